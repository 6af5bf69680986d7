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
#include <string_view>
#include <thread>
#include <vector>

#include "printing/cups/cups_backend.hpp"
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

// What the scheduler says about a printer right now.
struct PrinterState {
    ipp_pstate_t state = IPP_PSTATE_IDLE;
    bool accepting = true;
    std::vector<std::string> reasons;
    std::string message;
};

// Reasons that mean the device cannot be reached (an IPP printer reports "offline-report";
// a driver may say "offline" or "shutdown"), with or without a severity suffix.
bool reason_means_offline(std::string_view reason) {
    for (std::string_view suffix : {"-report", "-warning", "-error"}) {
        if (reason.ends_with(suffix)) {
            reason.remove_suffix(suffix.size());
            break;
        }
    }
    return reason == "offline" || reason == "shutdown" || reason == "timed-out";
}

// The network backends (socket, ipp, lpd) set no reason while they keep failing to reach the
// device; they keep retrying the job and say so in the printer's state message, worded in
// the language of the job that met the failure. The client's users run English or Chinese
// desktops.
bool message_means_unreachable(std::string_view message) {
    static constexpr std::string_view kUnreachable[] = {
        "The printer may not exist or is unavailable at this time.",
        "The printer is unreachable at this time.",
        "The printer is not responding.",
        "Unable to locate printer.",
        "打印机暂时不存在或不可用。",
        "打印机暂时无法访问。",
        "打印机无响应。",
        "无法定位打印机。",
    };
    for (std::string_view text : kUnreachable) {
        if (message.find(text) != std::string_view::npos) return true;
    }
    return false;
}

// True when the scheduler knows that a job sent to the printer now would not print: stopped,
// refusing jobs, offline, or its device out of reach.
bool is_unavailable(const PrinterState& p) {
    if (p.state == IPP_PSTATE_STOPPED || !p.accepting) return true;
    for (const auto& reason : p.reasons) {
        if (reason_means_offline(reason)) return true;
    }
    return p.state == IPP_PSTATE_PROCESSING && message_means_unreachable(p.message);
}

// Asks the scheduler for the printer's state (its state message is not among the
// destination's options). Nothing when it cannot say.
std::optional<PrinterState> query_printer_state(http_t* http, const cups_dest_t& dest) {
    char uri[HTTP_MAX_URI];
    const char* supported = cupsGetOption("printer-uri-supported", dest.num_options, dest.options);
    if (supported && *supported) {
        std::snprintf(uri, sizeof uri, "%s", supported);
    } else {
        httpAssembleURIf(HTTP_URI_CODING_ALL, uri, sizeof uri, "ipp", nullptr, "localhost", 0,
                         "/printers/%s", dest.name);
    }
    static const char* const kWanted[] = {"printer-state", "printer-state-reasons",
                                          "printer-state-message", "printer-is-accepting-jobs"};
    ipp_t* request = ippNewRequest(IPP_OP_GET_PRINTER_ATTRIBUTES);
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, uri);
    ippAddStrings(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes",
                  static_cast<int>(std::size(kWanted)), nullptr, kWanted);
    ipp_t* response = cupsDoRequest(http, request, "/");
    if (!response) return std::nullopt;
    std::optional<PrinterState> out;
    if (ippGetStatusCode(response) <= IPP_STATUS_OK_EVENTS_COMPLETE) {
        PrinterState p;
        if (ipp_attribute_t* a = ippFindAttribute(response, "printer-state", IPP_TAG_ENUM)) {
            p.state = static_cast<ipp_pstate_t>(ippGetInteger(a, 0));
        }
        if (ipp_attribute_t* a =
                ippFindAttribute(response, "printer-is-accepting-jobs", IPP_TAG_BOOLEAN)) {
            p.accepting = ippGetBoolean(a, 0) != 0;
        }
        if (ipp_attribute_t* a =
                ippFindAttribute(response, "printer-state-reasons", IPP_TAG_KEYWORD)) {
            for (int i = 0; i < ippGetCount(a); ++i) {
                if (const char* reason = ippGetString(a, i, nullptr))
                    p.reasons.emplace_back(reason);
            }
        }
        if (ipp_attribute_t* a =
                ippFindAttribute(response, "printer-state-message", IPP_TAG_TEXT)) {
            if (const char* message = ippGetString(a, 0, nullptr)) p.message = message;
        }
        out = std::move(p);
    }
    ippDelete(response);
    return out;
}

// The state a destination was listed with, everything but the state message; nothing when it
// came without one.
std::optional<PrinterState> state_of_destination(const cups_dest_t& dest) {
    PrinterState p;
    auto option = [&](const char* name) -> std::string_view {
        const char* value = cupsGetOption(name, dest.num_options, dest.options);
        return value ? value : "";
    };
    std::string_view state = option("printer-state");
    if (state.empty()) return std::nullopt;
    p.state = static_cast<ipp_pstate_t>(std::atoi(std::string(state).c_str()));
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

bool ascii_iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

// Owns the CUPS objects of one submission.
struct Submission {
    http_t* http = nullptr;
    cups_dest_t* dest = nullptr;
    cups_option_t* options = nullptr;
    int num_options = 0;
    int fd = -1;

    ~Submission() {
        if (fd >= 0) ::close(fd);
        cupsFreeOptions(num_options, options);
        if (dest) cupsFreeDests(1, dest);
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
        bool landscape = ascii_iequals(*o.orientation, "landscape");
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

PrintReport submit(const std::string& path, const PrintOptions& options, OpenFile& document) {
    Submission s;
    s.http = httpConnect2(cupsServer(), ippPort(), nullptr, AF_UNSPEC, cupsEncryption(), 1,
                          static_cast<int>(kPrintTimeout.count()), nullptr);
    if (!s.http) return other_error_from_cups();
    // A scheduler that stops answering would hold this thread forever; give up after the
    // job's own limit (the job has stopped waiting by then).
    httpSetTimeout(
        s.http, static_cast<double>(kPrintTimeout.count()) / 1000.0,
        [](http_t*, void*) { return 0; }, nullptr);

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
    if (known && is_unavailable(*known)) return engine_error(kUnavailable);
    // A queue whose device cannot be reached keeps accepting jobs that never print: it stays
    // busy with a job the backend keeps retrying and says so only in its state message, which
    // is not among the destination's options. Once the scheduler knows, no job goes to it (a
    // job sent before it has tried the device may stay).
    if (!known || known->state == IPP_PSTATE_PROCESSING) {
        if (auto current = query_printer_state(s.http, *s.dest); current && is_unavailable(*current))
            return engine_error(kUnavailable);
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
        cupsCancelJob2(s.http, printer, job_id, 0);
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

// The keywords of a keyword attribute, "none" left out.
void append_reasons(ipp_t* response, const char* name, std::vector<std::string>& out) {
    ipp_attribute_t* a = ippFindAttribute(response, name, IPP_TAG_KEYWORD);
    for (int i = 0; a && i < ippGetCount(a); ++i) {
        const char* reason = ippGetString(a, i, nullptr);
        if (!reason || std::strcmp(reason, "none") == 0) continue;
        if (std::find(out.begin(), out.end(), reason) == out.end()) out.emplace_back(reason);
    }
}

std::string printer_uri(const std::string& printer) {
    char uri[HTTP_MAX_URI];
    httpAssembleURIf(HTTP_URI_CODING_ALL, uri, sizeof uri, "ipp", nullptr, "localhost", 0,
                     "/printers/%s", printer.c_str());
    return uri;
}

// What the scheduler says about a printer for the jobs on it: stopped or not, and its reasons.
struct QueueState {
    bool stopped = false;
    bool unreachable = false;
    std::vector<std::string> reasons;
};

std::optional<QueueState> ask_queue_state(http_t* http, const std::string& printer) {
    cups_dest_t dest{};
    dest.name = const_cast<char*>(printer.c_str());
    auto state = query_printer_state(http, dest);
    if (!state) return std::nullopt;
    QueueState out;
    out.stopped = state->state == IPP_PSTATE_STOPPED;
    out.unreachable = is_unavailable(*state) && !out.stopped;
    for (auto& reason : state->reasons) {
        if (reason != "none") out.reasons.push_back(std::move(reason));
    }
    return out;
}

std::optional<JobStatus> ask_job_status(http_t* http, const PrintJobRef& job,
                                        const std::optional<QueueState>& queue) {
    static const char* const kWanted[] = {"job-state", "job-state-reasons"};
    ipp_t* request = ippNewRequest(IPP_OP_GET_JOB_ATTRIBUTES);
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr,
                 printer_uri(job.printer).c_str());
    ippAddInteger(request, IPP_TAG_OPERATION, IPP_TAG_INTEGER, "job-id",
                  static_cast<int>(job.id));
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr,
                 cupsUser());
    ippAddStrings(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes",
                  static_cast<int>(std::size(kWanted)), nullptr, kWanted);
    ipp_t* response = cupsDoRequest(http, request, "/");
    if (!response) return std::nullopt;
    std::optional<JobStatus> out;
    ipp_attribute_t* state = ippFindAttribute(response, "job-state", IPP_TAG_ENUM);
    if (ippGetStatusCode(response) <= IPP_STATUS_OK_EVENTS_COMPLETE && state) {
        JobStatus status;
        bool waits_on_printer = false;
        switch (static_cast<ipp_jstate_t>(ippGetInteger(state, 0))) {
            case IPP_JSTATE_PENDING:
                // A job waiting on a stopped queue waits for someone to start the queue.
                status.state = queue && queue->stopped ? JobState::held : JobState::queued;
                waits_on_printer = true;
                break;
            case IPP_JSTATE_HELD:
                status.state = JobState::held;
                break;
            case IPP_JSTATE_PROCESSING:
                status.state = JobState::printing;
                waits_on_printer = true;
                break;
            case IPP_JSTATE_STOPPED:
                status.state = JobState::held;
                waits_on_printer = true;
                break;
            case IPP_JSTATE_CANCELED:
                status.state = JobState::canceled;
                break;
            case IPP_JSTATE_ABORTED:
                status.state = JobState::failed;
                break;
            case IPP_JSTATE_COMPLETED:
                status.state = JobState::completed;
                break;
        }
        std::vector<std::string> reasons;
        append_reasons(response, "job-state-reasons", reasons);
        // While the job waits on the printer, the printer's reasons say why (out of paper,
        // stopped, offline); once it has ended they no longer concern it.
        if (waits_on_printer && queue) {
            for (const auto& reason : queue->reasons) {
                if (std::find(reasons.begin(), reasons.end(), reason) == reasons.end())
                    reasons.push_back(reason);
            }
        }
        for (const auto& reason : reasons) {
            if (!status.reason.empty()) status.reason += ',';
            status.reason += reason;
        }
        out = std::move(status);
    }
    ippDelete(response);
    return out;
}

http_t* connect_scheduler() {
    http_t* http = httpConnect2(cupsServer(), ippPort(), nullptr, AF_UNSPEC, cupsEncryption(), 1,
                                static_cast<int>(kPrintTimeout.count()), nullptr);
    if (http) {
        httpSetTimeout(
            http, static_cast<double>(kPrintTimeout.count()) / 1000.0,
            [](http_t*, void*) { return 0; }, nullptr);
    }
    return http;
}

}  // namespace

std::vector<std::optional<JobStatus>> cups_backend::job_statuses(
    const std::vector<PrintJobRef>& jobs) {
    std::vector<std::optional<JobStatus>> out(jobs.size());
    if (jobs.empty()) return out;
    // One connection for the round; the tracker's thread is its only user. A scheduler that
    // has gone (restarted) is connected to again on the next round.
    static http_t* http = nullptr;
    if (!http) http = connect_scheduler();
    if (!http) return out;
    // Each printer is asked once per round, however many jobs it has.
    std::map<std::string, std::optional<QueueState>> queues;
    for (std::size_t i = 0; i < jobs.size(); ++i) {
        auto [at, fresh] = queues.try_emplace(jobs[i].printer);
        if (fresh) at->second = ask_queue_state(http, jobs[i].printer);
        out[i] = ask_job_status(http, jobs[i], at->second);
    }
    if (httpError(http) != 0 || cupsLastError() == IPP_STATUS_ERROR_SERVICE_UNAVAILABLE) {
        httpClose(http);
        http = nullptr;
    }
    return out;
}

Result<void> cups_backend::cancel_job(const PrintJobRef& job) {
    http_t* http = connect_scheduler();
    if (!http) return fail(cupsLastErrorString());
    ipp_status_t status =
        cupsCancelJob2(http, job.printer.c_str(), static_cast<int>(job.id), 0);
    std::string text = cupsLastErrorString();
    httpClose(http);
    if (status > IPP_STATUS_OK_EVENTS_COMPLETE) return fail(text);
    return {};
}

void cups_backend::start_job(std::string path, PrintOptions options, OutcomeSender sender,
                             std::shared_ptr<void> file_hold, OpenFile document) {
    try {
        std::thread([path = std::move(path), options = std::move(options), sender,
                     file_hold = std::move(file_hold), document = std::move(document)]() mutable {
            try {
                PrintReport report = submit(path, options, document);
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
