#pragma once

// The platform's printers: enumeration and print submission behind one interface, one backend
// per platform (CUPS on Linux, the print spooler on Windows), installed by start-up.

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "printing/capabilities.hpp"
#include "printing/open_file.hpp"
#include "printing/print_service.hpp"
#include "printing/printer.hpp"

namespace merivane {

class PrinterBackend {
  public:
    virtual ~PrinterBackend() = default;

    // Enumerates the installed printers anew on every call. Blocks the calling thread; safe
    // to call from several threads at once. Fails with "<call> 失败: " + the system's error
    // text when the print system cannot be asked.
    virtual Result<std::vector<PrinterRecord>> list_printers() = 0;

    // What the printer named `printer` can do (empty or blank: the default printer). Blocks the
    // calling thread; safe to call from several threads at once; answers from a cache while the
    // print system reports the printer unchanged. A printer the print system does not know
    // fails as a print to it would (display form "<engine prefix>指定打印机不可用、…").
    virtual std::expected<PrinterCapabilities, PrintError> printer_capabilities(
        const std::string& printer) = 0;

    // The print engine. Submits the PDF at `path` with `options` on a thread of its own and
    // reports once through `sender` (or lets it go without a report only when it fails in a
    // way it cannot describe). When `document` is open the engine reads it from its start
    // instead of opening `path`. `file_hold` is kept until the engine no longer reads the file.
    // Returns at once; callable from any thread.
    virtual void start_job(std::string path, PrintOptions options, OutcomeSender sender,
                           std::shared_ptr<void> file_hold, OpenFile document) = 0;

    // How long the job waits for the engine's report, counted from start_job. An engine whose
    // time limit counts from a later moment (the hand-over to a print window, after the window
    // and the document are ready) reports its own time-out and needs longer here.
    virtual std::chrono::milliseconds report_limit() const { return kPrintTimeout; }

    // The current state of each job in `jobs`, in the same order; nothing for a job the print
    // system cannot tell about right now. Blocks the calling thread (one round of questions
    // for all the jobs); called from the job tracker's one thread. Without support for it,
    // nothing for every job.
    virtual std::vector<std::optional<JobStatus>> job_statuses(const std::vector<PrintJobRef>& jobs) {
        return std::vector<std::optional<JobStatus>>(jobs.size());
    }

    // Cancels a job of the print system. Blocks the calling thread. Fails with the system's
    // text (e.g. the job has already ended).
    virtual Result<void> cancel_job(const PrintJobRef& job) {
        (void)job;
        return fail("此打印系统不支持取消打印任务");
    }

    // What the display form of the engine's failures starts with, e.g. "CUPS 错误: ".
    virtual std::string_view engine_error_prefix() const = 0;
};

// What a print reports when the build has no print engine: the Windows services without the
// client's window (its WebView2 print window is the engine there).
inline constexpr const char* kNoPrintEngineText = "没有可用的 WebView2 打印窗口，无法打印";

// What listing and printing report before a backend is installed.
inline constexpr const char* kNoPrinterBackendText = "没有可用的打印机后端";

// Installs the backend that printer_backend() returns from now on: start-up calls it once with
// its platform's backend, before the bridge or a page can ask for printers. Jobs already
// running keep the backend they started with. Callable from any thread.
void set_printer_backend(std::shared_ptr<PrinterBackend> backend);

// The installed backend; until there is one, a stand-in whose listing fails and whose prints
// are refused at once, both with kNoPrinterBackendText. Callable from any thread.
std::shared_ptr<PrinterBackend> printer_backend();

}  // namespace merivane
