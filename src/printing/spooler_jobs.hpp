#pragma once

// The Windows print spooler's jobs in our words: its job and printer status bits mapped to a
// job's state and reason, the document name a WebView2 print gives its job, and which queued
// job is the one a print made. Portable, so that the rules are tested on every platform; the
// spooler backend (win32/spooler.cpp) feeds them what EnumJobsW, GetJobW and GetPrinterW say.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "printing/print_service.hpp"

namespace merivane::spooler {

// JOB_STATUS_* of winspool.h.
inline constexpr std::uint32_t kJobPaused = 0x1;
inline constexpr std::uint32_t kJobError = 0x2;
inline constexpr std::uint32_t kJobDeleting = 0x4;
inline constexpr std::uint32_t kJobSpooling = 0x8;
inline constexpr std::uint32_t kJobPrinting = 0x10;
inline constexpr std::uint32_t kJobOffline = 0x20;
inline constexpr std::uint32_t kJobPaperOut = 0x40;
inline constexpr std::uint32_t kJobPrinted = 0x80;
inline constexpr std::uint32_t kJobDeleted = 0x100;
inline constexpr std::uint32_t kJobBlockedDevq = 0x200;
inline constexpr std::uint32_t kJobUserIntervention = 0x400;
inline constexpr std::uint32_t kJobRestart = 0x800;
inline constexpr std::uint32_t kJobComplete = 0x1000;
inline constexpr std::uint32_t kJobRetained = 0x2000;

// PRINTER_STATUS_* of winspool.h.
inline constexpr std::uint32_t kPrinterPaused = 0x1;
inline constexpr std::uint32_t kPrinterError = 0x2;
inline constexpr std::uint32_t kPrinterPendingDeletion = 0x4;
inline constexpr std::uint32_t kPrinterPaperJam = 0x8;
inline constexpr std::uint32_t kPrinterPaperOut = 0x10;
inline constexpr std::uint32_t kPrinterManualFeed = 0x20;
inline constexpr std::uint32_t kPrinterPaperProblem = 0x40;
inline constexpr std::uint32_t kPrinterOffline = 0x80;
inline constexpr std::uint32_t kPrinterOutputBinFull = 0x800;
inline constexpr std::uint32_t kPrinterNotAvailable = 0x1000;
inline constexpr std::uint32_t kPrinterTonerLow = 0x20000;
inline constexpr std::uint32_t kPrinterNoToner = 0x40000;
inline constexpr std::uint32_t kPrinterUserIntervention = 0x100000;
inline constexpr std::uint32_t kPrinterOutOfMemory = 0x200000;
inline constexpr std::uint32_t kPrinterDoorOpen = 0x400000;
inline constexpr std::uint32_t kPrinterServerUnknown = 0x800000;

// A job as the spooler lists it.
struct QueuedJob {
    std::int64_t id = 0;
    std::string document;  // pDocument
    // Submitted; none when the spooler leaves it unset.
    std::optional<std::chrono::system_clock::time_point> submitted;
    std::uint32_t status = 0;  // JOB_STATUS_* bits
    std::string status_text;   // pStatus: the port monitor's own words, often empty
};

// The state and reason of a job in the queue with `job.status` and `job.status_text`, on a
// printer whose status bits are `printer_status`. The reason is the job's own text, then the
// keywords of its bits, then those of the printer's while the job waits or prints.
JobStatus queued_job_status(const QueuedJob& job, std::uint32_t printer_status);

// What a job that has left the queue ended as, from its and its printer's status bits when it
// was last seen and whether this client had it deleted. The spooler removes a job by itself
// only once it has sent the whole job to the printer; otherwise someone deleted it. A deletion
// shows as JOB_STATUS_DELETING, but that can pass between two looks, so the end is told from
// the last look: a job last seen printing, waiting its turn or held for paper or a printer
// that was offline printed; one last seen paused (or on a paused printer), which could not
// print, or being deleted was deleted; one last seen in error ended in it.
JobStatus left_queue_status(std::uint32_t last_status, std::uint32_t last_printer_status,
                            bool deleted_here);

// The name a WebView2 print gives its spooler job for a document titled `title`: control
// characters dropped, the characters a file name cannot hold (\ / < > : " ' | ? * ~) as "_",
// and a title longer than 80 UTF-16 units shortened in its middle to "…" of that length.
std::string print_document_name(std::string_view title);

// Whether a queued job's document name is that of a print of the document titled `title`.
bool document_matches(std::string_view job_document, std::string_view title);

// The job a print of the document titled `title`, asked for at `requested`, made: among
// `seen`, the jobs that were not in the queue before the print and that `taken` does not
// claim, one with that document name submitted at or after the request (or that does not
// say when), the newest (latest submitted, then highest id). Nothing when none fits.
std::optional<QueuedJob> pick_print_job(const std::vector<QueuedJob>& seen,
                                        std::string_view title,
                                        std::chrono::system_clock::time_point requested,
                                        const std::function<bool(std::int64_t)>& taken);

}  // namespace merivane::spooler
