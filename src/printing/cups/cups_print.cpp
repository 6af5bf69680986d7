// The print engine over CUPS: one IPP job per print, submitted on a thread of its own.
#include <cups/cups.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <map>
#include <optional>
#include <semaphore>
#include <string_view>
#include <thread>
#include <vector>

#include "printing/cups/cups_answers.hpp"
#include "printing/cups/cups_backend.hpp"
#include "printing/cups/scheduler_connection.hpp"
#include "printing/print_service.hpp"
#include "printing/printer.hpp"

namespace merivane {
namespace {

constexpr const char* kUnavailable = "指定打印机不可用、离线或处于错误状态";

PrintError engine_error(std::string text) {
    return PrintError{PrintError::Kind::print_engine, std::move(text)};
}

PrintError other_error(const std::string& text) {
    return engine_error("打印失败（OTHER_ERROR）: " + text);
}

PrintError other_error_from_cups() { return other_error(cupsLastErrorString()); }

// A printer that does not exist, is stopped or takes no jobs is unavailable.
bool means_unavailable(ipp_status_t status) {
    return status == IPP_STATUS_ERROR_NOT_FOUND || status == IPP_STATUS_ERROR_NOT_ACCEPTING_JOBS ||
           status == IPP_STATUS_ERROR_PRINTER_IS_DEACTIVATED;
}

// Asks the scheduler for the printer's state (its state message is not among the
// destination's options). Nothing when it cannot say.
std::optional<cups_answers::PrinterState> query_printer_state(http_t* http,
                                                              const cups_dest_t& dest) {
    std::string uri = cups_backend::printer_uri(dest);
    static const char* const kWanted[] = {"printer-state", "printer-state-reasons",
                                          "printer-state-message", "printer-is-accepting-jobs"};
    ipp_t* request = ippNewRequest(IPP_OP_GET_PRINTER_ATTRIBUTES);
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, uri.c_str());
    ippAddStrings(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes",
                  static_cast<int>(std::size(kWanted)), nullptr, kWanted);
    ipp_t* response = cupsDoRequest(http, request, "/");
    if (!response) return std::nullopt;
    auto state = cups_answers::read_printer_state(response);
    ippDelete(response);
    return state;
}

// The state a destination was listed with, everything but the state message; nothing when it
// came without one.
std::optional<cups_answers::PrinterState> state_of_destination(const cups_dest_t& dest) {
    cups_answers::PrinterState p;
    auto option = [&](const char* name) -> std::string_view {
        const char* value = cupsGetOption(name, dest.num_options, dest.options);
        return value ? value : "";
    };
    // A state CUPS does not define counts as none given: the scheduler is asked.
    const int state = std::atoi(std::string(option("printer-state")).c_str());
    if (state < IPP_PSTATE_IDLE || state > IPP_PSTATE_STOPPED) return std::nullopt;
    p.state = static_cast<ipp_pstate_t>(state);
    p.accepting = option("printer-is-accepting-jobs") != "false";
    std::string_view reasons = option("printer-state-reasons");
    while (!reasons.empty()) {
        std::size_t comma = reasons.find(',');
        std::string_view reason = reasons.substr(0, comma);
        if (!reason.empty()) p.reasons.emplace_back(reason);
        reasons = comma == std::string_view::npos ? std::string_view() : reasons.substr(comma + 1);
    }
    return p;
}

// Owns the CUPS objects of one submission.
struct Submission {
    http_t* http = nullptr;
    std::optional<cups_backend::SchedulerDeadline> deadline;
    cups_dest_t* dest = nullptr;
    cups_option_t* options = nullptr;
    int num_options = 0;
    int fd = -1;

    ~Submission() {
        if (fd >= 0) ::close(fd);
        cupsFreeOptions(num_options, options);
        if (dest) cupsFreeDests(1, dest);
        deadline.reset();
        if (http) httpClose(http);
    }
};

// Turns the print settings into job attributes. A PDF is turned by the requested orientation
// and scaled to the paper, as the webview prints it, instead of being turned back by the
// filter's automatic rotation or cut off at the paper's edge.
std::optional<PrintError> add_job_options(const PrintOptions& o, Submission& s) {
    auto add = [&](const char* name, const std::string& value) {
        s.num_options = cupsAddOption(name, value.c_str(), s.num_options, &s.options);
    };
    if (o.page_width_mm && o.page_height_mm) {
        double w = *o.page_width_mm, h = *o.page_height_mm;
        long w100 = std::isfinite(w) ? std::lround(w * 100) : 0;
        long h100 = std::isfinite(h) ? std::lround(h * 100) : 0;
        if (w100 <= 0 || h100 <= 0 || w100 > INT_MAX || h100 > INT_MAX) {
            char text[128];
            std::snprintf(text, sizeof text, "Unsupported media size %gx%gmm.", w, h);
            return other_error(text);
        }
        // The tray goes inside the media collection, where the scheduler looks for it when
        // the job names its media that way.
        std::string source = o.tray ? " media-source=" + *o.tray : "";
        add("media-col", "{media-size={x-dimension=" + std::to_string(w100) +
                             " y-dimension=" + std::to_string(h100) + "}" + source + "}");
    } else if (o.tray) {
        add("media-source", *o.tray);
    }
    // Without a fit the document is scaled as the webview prints it.
    std::string scaling = "auto-fit";
    if (o.orientation) {
        bool landscape = asks_landscape(o);
        add("orientation-requested", landscape ? "4" : "3");
        add("nopdfAutoRotate", "true");
        if (landscape) scaling = "fit";
    }
    if (o.fit) {
        switch (*o.fit) {
            case Fit::none:
                scaling = "none";
                break;
            case Fit::shrink:
                scaling = "auto-fit";
                break;
            case Fit::fill:
                scaling = "fill";
                break;
        }
    }
    add("print-scaling", scaling);
    if (o.duplex) {
        switch (*o.duplex) {
            case Duplex::none:
                add("sides", "one-sided");
                break;
            case Duplex::long_edge:
                add("sides", "two-sided-long-edge");
                break;
            case Duplex::short_edge:
                add("sides", "two-sided-short-edge");
                break;
        }
    }
    if (!o.page_ranges.empty()) {
        std::string ranges;
        for (const auto& r : o.page_ranges) {
            if (!ranges.empty()) ranges += ',';
            ranges += std::to_string(r.first) + "-" + std::to_string(r.last);
        }
        add("page-ranges", ranges);
    }
    if (o.collate) {
        add("multiple-document-handling", *o.collate ? "separate-documents-collated-copies"
                                                     : "separate-documents-uncollated-copies");
    }
    if (o.copies) {
        if (*o.copies > static_cast<std::uint32_t>(INT_MAX)) {
            return other_error("Bad copies value " + std::to_string(*o.copies) + ".");
        }
        add("copies", std::to_string(*o.copies));
    }
    if (o.grayscale) add("print-color-mode", *o.grayscale ? "monochrome" : "color");
    return std::nullopt;
}

PrintReport submit(const std::string& path, const PrintOptions& options, OpenFile& document,
                   std::chrono::steady_clock::time_point deadline) {
    Submission s;
    // A scheduler that stops answering would hold this thread forever; the submission ends at
    // the job's own deadline (the job has stopped waiting by then).
    s.http = cups_backend::connect_scheduler(kPrintTimeout);
    if (!s.http) return other_error_from_cups();
    s.deadline.emplace(s.http, deadline);

    std::string name(trim_unicode_space(options.printer));
    s.dest = cupsGetNamedDest(s.http, name.empty() ? nullptr : name.c_str(), nullptr);
    if (!s.dest) {
        ipp_status_t status = cupsLastError();
        if (status <= IPP_STATUS_OK_EVENTS_COMPLETE || means_unavailable(status)) {
            return engine_error(kUnavailable);
        }
        return other_error_from_cups();
    }
    // The destination came with its state, so an idle printer costs no second question.
    auto known = state_of_destination(*s.dest);
    if (known && cups_answers::is_unavailable(*known)) return engine_error(kUnavailable);
    // A queue whose device cannot be reached keeps accepting jobs that never print: it stays
    // busy with a job the backend keeps retrying and says so only in its state message, which
    // is not among the destination's options. Once the scheduler knows, no job goes to it (a
    // job sent before it has tried the device may stay).
    if (!known || known->state == IPP_PSTATE_PROCESSING) {
        auto current = query_printer_state(s.http, *s.dest);
        if (current && cups_answers::is_unavailable(*current)) return engine_error(kUnavailable);
    }

    if (auto error = add_job_options(options, s)) return *error;

    int fd = static_cast<int>(document.native_handle());
    if (document) {
        if (::lseek(fd, 0, SEEK_SET) < 0) return other_error(std::strerror(errno));
    } else {
        s.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (s.fd < 0) return other_error(std::strerror(errno));
        fd = s.fd;
    }

    // The job goes to the destination by name (as lp does), which spares asking the scheduler
    // for the destination's whole capability set first.
    const char* printer = s.dest->name;
    std::string title =
        options.title.empty() ? std::filesystem::path(path).filename().string() : options.title;
    int job_id = cupsCreateJob(s.http, printer, title.c_str(), s.num_options, s.options);
    if (job_id <= 0) {
        return means_unavailable(cupsLastError()) ? engine_error(kUnavailable)
                                                  : other_error_from_cups();
    }

    auto abandon = [&](PrintError error) {
        // Past the deadline the scheduler is not answering; asking again would only wait.
        if (!s.deadline->passed()) cupsCancelJob2(s.http, printer, job_id, 0);
        return error;
    };
    if (cupsStartDocument(s.http, printer, job_id, title.c_str(), CUPS_FORMAT_PDF, 1) !=
        HTTP_STATUS_CONTINUE) {
        return abandon(other_error_from_cups());
    }
    // The document goes to the scheduler in pieces; it keeps its own copy.
    static constexpr std::size_t kChunk = 256 * 1024;
    auto buffer = std::make_unique<char[]>(kChunk);
    for (;;) {
        ssize_t n = ::read(fd, buffer.get(), kChunk);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            std::string text = std::strerror(errno);
            cupsFinishDocument(s.http, printer);
            return abandon(other_error(text));
        }
        if (n == 0) break;
        if (cupsWriteRequestData(s.http, buffer.get(), static_cast<std::size_t>(n)) !=
            HTTP_STATUS_CONTINUE) {
            cupsFinishDocument(s.http, printer);
            return abandon(other_error_from_cups());
        }
    }
    ipp_status_t finished = cupsFinishDocument(s.http, printer);
    if (finished > IPP_STATUS_OK_EVENTS_COMPLETE) {
        return abandon(means_unavailable(finished) ? engine_error(kUnavailable)
                                                   : other_error_from_cups());
    }
    return PrintOutcome{"succeeded", "打印成功", PrintJobRef{printer, job_id}, std::nullopt};
}

std::optional<cups_answers::QueueState> ask_queue_state(http_t* http, const std::string& printer) {
    cups_dest_t dest{};
    dest.name = const_cast<char*>(printer.c_str());
    auto state = query_printer_state(http, dest);
    if (!state) return std::nullopt;
    return cups_answers::queue_state(std::move(*state));
}

std::optional<JobStatus> ask_job_status(http_t* http, const PrintJobRef& job,
                                        const std::optional<cups_answers::QueueState>& queue) {
    static const char* const kWanted[] = {"job-state", "job-state-reasons"};
    ipp_t* request = ippNewRequest(IPP_OP_GET_JOB_ATTRIBUTES);
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr,
                 cups_backend::printer_uri(job.printer).c_str());
    ippAddInteger(request, IPP_TAG_OPERATION, IPP_TAG_INTEGER, "job-id",
                  static_cast<int>(job.id));
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr,
                 cupsUser());
    ippAddStrings(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes",
                  static_cast<int>(std::size(kWanted)), nullptr, kWanted);
    ipp_t* response = cupsDoRequest(http, request, "/");
    if (!response) return std::nullopt;
    auto status = cups_answers::read_job_status(response, queue);
    ippDelete(response);
    return status;
}

}  // namespace

std::vector<std::optional<JobStatus>> cups_backend::job_statuses(
    const std::vector<PrintJobRef>& jobs) {
    std::vector<std::optional<JobStatus>> out(jobs.size());
    if (jobs.empty()) return out;
    // One connection for the round; the tracker's thread is its only user. A scheduler that
    // has gone (restarted) is connected to again on the next round.
    static http_t* http = nullptr;
    if (!http) http = cups_backend::connect_scheduler(kPrintTimeout);
    if (!http) return out;
    bool passed = false;
    {
        cups_backend::SchedulerDeadline round(http,
                                              std::chrono::steady_clock::now() + kPrintTimeout);
        // Each printer is asked once per round, however many jobs it has.
        std::map<std::string, std::optional<cups_answers::QueueState>> queues;
        for (std::size_t i = 0; i < jobs.size() && !round.passed(); ++i) {
            auto [at, fresh] = queues.try_emplace(jobs[i].printer);
            if (fresh) at->second = ask_queue_state(http, jobs[i].printer);
            out[i] = ask_job_status(http, jobs[i], at->second);
        }
        passed = round.passed();
    }
    if (passed || httpError(http) != 0 || cupsLastError() == IPP_STATUS_ERROR_SERVICE_UNAVAILABLE) {
        httpClose(http);
        http = nullptr;
    }
    return out;
}

Result<void> cups_backend::cancel_job(const PrintJobRef& job) {
    http_t* http = cups_backend::connect_scheduler(kPrintTimeout);
    if (!http) return fail(cupsLastErrorString());
    ipp_status_t status = IPP_STATUS_ERROR_SERVICE_UNAVAILABLE;
    std::string text;
    {
        cups_backend::SchedulerDeadline deadline(http,
                                                 std::chrono::steady_clock::now() + kPrintTimeout);
        status = cupsCancelJob2(http, job.printer.c_str(), static_cast<int>(job.id), 0);
        text = cupsLastErrorString();
    }
    httpClose(http);
    if (status > IPP_STATUS_OK_EVENTS_COMPLETE) return fail(text);
    return {};
}

namespace {

// The scheduler serves a bounded number of clients at once (cupsd's MaxClients, 100 by
// default, shared with every other program of the machine) and refuses the rest outright. A
// burst of prints therefore takes turns: a few submit at a time, the others wait here. Local
// submissions are short, so the turns cost a burst little over the scheduler's own pace.
constexpr std::ptrdiff_t kSubmissionsAtOnce = 4;
std::counting_semaphore<kSubmissionsAtOnce> g_submission_turns{kSubmissionsAtOnce};

class SubmissionTurn {
  public:
    bool wait_until(std::chrono::steady_clock::time_point deadline) {
        m_held = g_submission_turns.try_acquire_until(deadline);
        return m_held;
    }
    ~SubmissionTurn() {
        if (m_held) g_submission_turns.release();
    }

  private:
    bool m_held = false;
};

}  // namespace

void cups_backend::start_job(std::string path, PrintOptions options, OutcomeSender sender,
                             std::shared_ptr<void> file_hold, OpenFile document) {
    // The submission ends a moment after the job stops waiting for it, so that the page hears
    // the job's timeout rather than what the cut connection made of it.
    const auto deadline =
        std::chrono::steady_clock::now() + kPrintTimeout + std::chrono::seconds(1);
    try {
        std::thread([path = std::move(path), options = std::move(options), sender,
                     file_hold = std::move(file_hold), document = std::move(document),
                     deadline]() mutable {
            try {
                SubmissionTurn turn;
                if (!turn.wait_until(deadline)) {
                    sender.send(other_error("too many prints are waiting for the scheduler"));
                    return;
                }
                // A job whose page stopped waiting during its turn is not printed after the
                // page was told it failed.
                if (!sender.awaited()) return;
                PrintReport report = submit(path, options, document, deadline);
                document.close();
                file_hold.reset();
                sender.send(std::move(report));
            } catch (const std::exception& e) {
                sender.send(engine_error(std::string("打印失败（OTHER_ERROR）: ") + e.what()));
            }
        }).detach();
    } catch (const std::exception&) {
        // No thread: the sender goes with this frame and the job learns that the channel has
        // no senders left.
    }
}

}  // namespace merivane
