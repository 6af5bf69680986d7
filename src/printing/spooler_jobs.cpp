/*
 * Works out from the spooler's status bits, names and times what became of a print. pick_print_job
 * finds the queued job a print made, comparing document names with the title and with what
 * print_document_name derives from it. While the job is listed, queued_job_status turns its bits
 * and its printer's into a state and reason; once it is gone, left_queue_status judges its end
 * from the bits last seen. No state is kept here, so the caller must remember those bits.
 */
#include "printing/spooler_jobs.hpp"

#include <algorithm>

namespace merivane::spooler {
namespace {

struct Keyword {
    std::uint32_t bit;
    const char* word;
};

// The job's bits that say why it waits, and what a page reads for them.
constexpr Keyword kJobReasons[] = {
    {kJobPaused, "job-paused"},
    {kJobError, "job-error"},
    {kJobOffline, "offline"},
    {kJobPaperOut, "media-empty"},
    {kJobBlockedDevq, "job-blocked"},
    {kJobUserIntervention, "user-intervention"},
    {kJobRestart, "job-restarted"},
};

// The printer's bits, in the words CUPS uses for the same conditions where it has them.
// `stops` marks those that keep a job from printing.
struct PrinterKeyword {
    std::uint32_t bit;
    const char* word;
    bool stops;
};
// The order here is the order of the words in a reason. Low toner does not stop a job: with only
// that bit set, a waiting job stays queued and reads "toner-low".
constexpr PrinterKeyword kPrinterReasons[] = {
    {kPrinterPaused, "paused", true},
    {kPrinterError, "printer-error", true},
    {kPrinterPendingDeletion, "deleting", true},
    {kPrinterPaperJam, "media-jam", true},
    {kPrinterPaperOut, "media-empty", true},
    {kPrinterManualFeed, "manual-feed", true},
    {kPrinterPaperProblem, "media-problem", true},
    {kPrinterOffline, "offline-report", true},
    {kPrinterOutputBinFull, "output-area-full", true},
    {kPrinterNotAvailable, "not-available", true},
    {kPrinterTonerLow, "toner-low", false},
    {kPrinterNoToner, "toner-empty", true},
    {kPrinterUserIntervention, "user-intervention", true},
    {kPrinterOutOfMemory, "out-of-memory", true},
    {kPrinterDoorOpen, "door-open", true},
    {kPrinterServerUnknown, "server-unknown", true},
};

// kJobRestart is left out although it has a keyword: a restart alone leaves the job queued or
// printing, and only the reason shows it.
constexpr std::uint32_t kJobWaits =
    kJobPaused | kJobError | kJobOffline | kJobPaperOut | kJobBlockedDevq | kJobUserIntervention;

// Appends a word unless the list already has it, so paper out on both job and printer gives one
// "media-empty". Whole words between commas are compared, so a longer word that contains this one
// does not hide it.
void add_reason(std::string& reason, std::string_view word) {
    if (word.empty()) return;
    for (std::size_t at = 0; at <= reason.size();) {
        std::size_t end = std::min(reason.find(',', at), reason.size());
        if (std::string_view(reason).substr(at, end - at) == word) return;
        at = end + 1;
    }
    if (!reason.empty()) reason += ',';
    reason += word;
}

// One code point of UTF-8 text from `at`, advancing it; malformed bytes read as themselves.
char32_t next_code_point(std::string_view text, std::size_t& at) {
    const auto byte = static_cast<unsigned char>(text[at]);
    std::size_t length = byte < 0x80 ? 1 : byte >> 5 == 0x6 ? 2 : byte >> 4 == 0xE ? 3
                                                           : byte >> 3 == 0x1E ? 4
                                                                               : 1;
    if (at + length > text.size()) length = 1;
    char32_t value = length == 1 ? byte : byte & (0x7F >> length);
    for (std::size_t i = 1; i < length; ++i) {
        const auto more = static_cast<unsigned char>(text[at + i]);
        if (more >> 6 != 0x2) {
            // A bad continuation byte voids the whole sequence: only the lead byte is consumed,
            // and the bytes after it are read again on their own.
            length = 1;
            value = byte;
            break;
        }
        value = (value << 6) | (more & 0x3F);
    }
    at += length;
    return value;
}

void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

std::size_t utf16_units(char32_t c) { return c >= 0x10000 ? 2 : 1; }

// The longest document name WebView2 gives a job, in UTF-16 units.
constexpr std::size_t kDocumentNameLimit = 80;

// How far a job's submission time may lie before the request: the spooler's clock is the
// same, but it records milliseconds and the request's time is taken a moment before.
constexpr auto kSubmittedSlack = std::chrono::seconds(2);

}  // namespace

JobStatus queued_job_status(const QueuedJob& job, std::uint32_t printer_status) {
    const std::uint32_t bits = job.status;
    JobStatus out;
    // The order of the tests decides: a job both printed and being deleted (0x80 | 0x4) counts as
    // completed, not canceled.
    if (bits & (kJobPrinted | kJobComplete)) {
        out.state = JobState::completed;
    } else if (bits & (kJobDeleting | kJobDeleted)) {
        // A job deleted in error ends in it; any other deletion is a cancel.
        out.state = bits & kJobError ? JobState::failed : JobState::canceled;
    } else if (bits & kJobWaits) {
        out.state = JobState::held;
    } else {
        // The printer matters only when the job's own bits neither end nor hold it, and a stop
        // outweighs the printing bit: a job with 0x10 (printing) on a printer with 0x10 (paper
        // out) is held, with "media-empty" as a reason.
        bool stopped = false;
        for (const auto& reason : kPrinterReasons) {
            if ((printer_status & reason.bit) && reason.stops) stopped = true;
        }
        if (stopped)
            out.state = JobState::held;
        else
            out.state = bits & kJobPrinting ? JobState::printing : JobState::queued;
    }

    add_reason(out.reason, job.status_text);
    for (const auto& reason : kJobReasons) {
        if (bits & reason.bit) add_reason(out.reason, reason.word);
    }
    // The printer's present condition does not explain a job that has already ended, so final
    // states keep just the job's own words.
    if (!is_final(out.state)) {
        for (const auto& reason : kPrinterReasons) {
            if (printer_status & reason.bit) add_reason(out.reason, reason.word);
        }
    }
    return out;
}

JobStatus left_queue_status(std::uint32_t last_status, std::uint32_t last_printer_status,
                            bool deleted_here) {
    if (last_status & (kJobPrinted | kJobComplete)) return {JobState::completed, ""};
    // Asked after the printed bits, so a cancel that came too late still reads as completed, and
    // before the error bit, so a faulty job deleted by this client reads as canceled.
    if (deleted_here) return {JobState::canceled, ""};
    if (last_status & kJobError) return {JobState::failed, "job-error"};
    if ((last_status & (kJobDeleting | kJobDeleted | kJobPaused)) ||
        (last_printer_status & kPrinterPaused))
        return {JobState::canceled, ""};
    return {JobState::completed, ""};
}

std::string print_document_name(std::string_view title) {
    // Kept as code points so that the cut below falls between characters and not inside a
    // surrogate pair.
    std::vector<char32_t> kept;
    std::size_t units = 0;
    for (std::size_t at = 0; at < title.size();) {
        char32_t c = next_code_point(title, at);
        if (c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x2028 || c == 0x2029) continue;
        if (std::u32string_view(U"\\/<>:\"'|?*~").find(c) != std::u32string_view::npos) c = U'_';
        kept.push_back(c);
        units += utf16_units(c);
    }
    std::string out;
    if (units <= kDocumentNameLimit) {
        for (char32_t c : kept) append_utf8(out, c);
        return out;
    }
    // The first half and the last half around "...", the first one unit longer.
    const std::size_t tail_units = (kDocumentNameLimit - 3) / 2;
    // Beside the three dots 77 of the 80 units remain: 38 for the tail and 39 for the head. A
    // title of 100 ASCII letters keeps its first 39 and last 38.
    const std::size_t head_units = tail_units + (kDocumentNameLimit - 3) % 2;
    std::size_t head = 0;
    // A two-unit character that no longer fits ends its half early, so the result can be a unit or
    // two short of 80.
    for (std::size_t used = 0; head < kept.size() && used + utf16_units(kept[head]) <= head_units;
         ++head)
        used += utf16_units(kept[head]);
    std::size_t tail = kept.size();
    for (std::size_t used = 0; tail > head && used + utf16_units(kept[tail - 1]) <= tail_units;
         --tail)
        used += utf16_units(kept[tail - 1]);
    for (std::size_t i = 0; i < head; ++i) append_utf8(out, kept[i]);
    out += "...";
    for (std::size_t i = tail; i < kept.size(); ++i) append_utf8(out, kept[i]);
    return out;
}

// Accepts the title unchanged as well as in its derived form: for "a/b", both "a/b" and "a_b"
// match.
bool document_matches(std::string_view job_document, std::string_view title) {
    return job_document == title || job_document == print_document_name(title);
}

std::optional<QueuedJob> pick_print_job(const std::vector<QueuedJob>& seen,
                                        std::string_view title,
                                        std::chrono::system_clock::time_point requested,
                                        const std::function<bool(std::int64_t)>& taken) {
    std::optional<QueuedJob> best;
    for (const auto& job : seen) {
        if (!document_matches(job.document, title)) continue;
        // A job stamped up to two seconds before the request still fits; one without a time cannot
        // be ruled out here.
        if (job.submitted && *job.submitted < requested - kSubmittedSlack) continue;
        if (taken && taken(job.id)) continue;
        // A job without a time ranks as if submitted at the clock's epoch, so one with a current
        // time beats it whatever their ids; between equal times the higher id wins.
        auto key = [](const QueuedJob& j) {
            return std::pair(j.submitted.value_or(std::chrono::system_clock::time_point{}), j.id);
        };
        if (!best || key(job) > key(*best)) best = job;
    }
    return best;
}

}  // namespace merivane::spooler
