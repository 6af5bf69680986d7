#include "printing/cups/cups_answers.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string_view>

namespace merivane::cups_answers {

// --- Capabilities -------------------------------------------------------------------------

ipp_attribute_t* AttributeDescription::supported(const char* option) {
    std::string name = std::string(option) + "-supported";
    return ippFindAttribute(m_attributes, name.c_str(), IPP_TAG_ZERO);
}

bool AttributeDescription::supports(const char* option, const char* value) {
    ipp_attribute_t* a = supported(option);
    if (!a) return false;
    int count = ippGetCount(a);
    switch (ippGetValueTag(a)) {
        case IPP_TAG_INTEGER:
        case IPP_TAG_ENUM:
            for (int i = 0; i < count; ++i)
                if (ippGetInteger(a, i) == std::atoi(value)) return true;
            return false;
        case IPP_TAG_BOOLEAN:
            return ippGetBoolean(a, 0) != 0;
        case IPP_TAG_RANGE:
            for (int i = 0; i < count; ++i) {
                int upper = 0;
                int lower = ippGetRange(a, i, &upper);
                if (std::atoi(value) >= lower && std::atoi(value) <= upper) return true;
            }
            return false;
        case IPP_TAG_TEXT:
        case IPP_TAG_NAME:
        case IPP_TAG_KEYWORD:
        case IPP_TAG_CHARSET:
        case IPP_TAG_URI:
        case IPP_TAG_URISCHEME:
        case IPP_TAG_MIMETYPE:
        case IPP_TAG_LANGUAGE:
        case IPP_TAG_TEXTLANG:
        case IPP_TAG_NAMELANG:
            for (int i = 0; i < count; ++i) {
                const char* text = ippGetString(a, i, nullptr);
                if (text && std::strcmp(text, value) == 0) return true;
            }
            return false;
        default:
            return false;
    }
}

PrinterCapabilities read_capabilities(std::string printer, DestDescription& d) {
    PrinterCapabilities caps;
    caps.printer = std::move(printer);

    // The sizes by their self-describing names ("iso_a4_210x297mm"), as the scheduler lists
    // them in media-supported; the media database would list each size once per set of
    // margins, under names of its own ("…_borderless").
    if (ipp_attribute_t* a = d.supported("media")) {
        std::optional<pwg_media_t> low, high;
        std::set<std::string> seen;
        for (int i = 0; i < ippGetCount(a); ++i) {
            const char* name = ippGetString(a, i, nullptr);
            if (!name) continue;
            std::string_view text = name;
            pwg_media_t* media = pwgMediaForPWG(name);
            if (!media) continue;
            if (text.starts_with("custom_min_")) {
                low = *media;
            } else if (text.starts_with("custom_max_")) {
                high = *media;
            } else if (seen.insert(name).second) {
                // The size's common name ("A4", "Letter"); else the scheduler's wording, which
                // for a size without one is its dimensions.
                const char* readable = media->ppd ? media->ppd : d.localize("media", name);
                std::string display = readable ? readable : name;
                caps.media.push_back({name, display, media->width / 100.0, media->length / 100.0});
            }
        }
        if (low && high) {
            caps.custom_size = CustomSizeRange{low->width / 100.0, low->length / 100.0,
                                               high->width / 100.0, high->length / 100.0};
        }
    }

    if (ipp_attribute_t* a = d.supported("media-source")) {
        for (int i = 0; i < ippGetCount(a); ++i) {
            const char* name = ippGetString(a, i, nullptr);
            if (!name) continue;
            const char* readable = d.localize("media-source", name);
            caps.trays.push_back({name, readable ? readable : name});
        }
    }

    caps.duplex =
        d.supports("sides", "two-sided-long-edge") || d.supports("sides", "two-sided-short-edge");
    caps.color = d.supports("print-color-mode", "color");
    if (ipp_attribute_t* a = d.supported("copies"); a && ippGetValueTag(a) == IPP_TAG_RANGE) {
        int upper = 0;
        int lower = ippGetRange(a, 0, &upper);
        // A range below one copy (0-0, or negative bounds) still allows the one copy every
        // print makes; a negative bound must not turn into a huge unsigned one.
        int fewest = std::max(lower, 1);
        caps.copies_min = static_cast<std::uint32_t>(fewest);
        caps.copies_max = static_cast<std::uint32_t>(std::max(upper, fewest));
    }
    caps.collate = d.supports("multiple-document-handling", "separate-documents-collated-copies");
    if (ipp_attribute_t* a = d.supported("page-ranges");
        a && ippGetValueTag(a) == IPP_TAG_BOOLEAN) {
        caps.page_ranges = ippGetBoolean(a, 0) != 0;
    } else {
        caps.page_ranges = false;
    }
    return caps;
}

// --- Printer and job state ----------------------------------------------------------------

namespace {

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

// A reason a job status carries: not "none", and a keyword that its comma-joined list keeps
// apart (an empty one, or one with a comma, would read as other reasons there).
bool is_reason(std::string_view keyword) {
    return !keyword.empty() && keyword != "none" && keyword.find(',') == std::string_view::npos;
}

// The reasons among the keywords of a keyword attribute, each once.
void append_reasons(ipp_t* answer, const char* name, std::vector<std::string>& out) {
    ipp_attribute_t* a = ippFindAttribute(answer, name, IPP_TAG_KEYWORD);
    for (int i = 0; a && i < ippGetCount(a); ++i) {
        const char* reason = ippGetString(a, i, nullptr);
        if (!reason || !is_reason(reason)) continue;
        if (std::find(out.begin(), out.end(), reason) == out.end()) out.emplace_back(reason);
    }
}

}  // namespace

std::optional<PrinterState> read_printer_state(ipp_t* answer) {
    if (ippGetStatusCode(answer) > IPP_STATUS_OK_EVENTS_COMPLETE) return std::nullopt;
    PrinterState p;
    // A value outside the enumeration is not a state (and not one of ipp_pstate_t's values): it
    // counts as none given.
    if (ipp_attribute_t* a = ippFindAttribute(answer, "printer-state", IPP_TAG_ENUM)) {
        int value = ippGetInteger(a, 0);
        if (value >= IPP_PSTATE_IDLE && value <= IPP_PSTATE_STOPPED)
            p.state = static_cast<ipp_pstate_t>(value);
    }
    if (ipp_attribute_t* a =
            ippFindAttribute(answer, "printer-is-accepting-jobs", IPP_TAG_BOOLEAN)) {
        p.accepting = ippGetBoolean(a, 0) != 0;
    }
    if (ipp_attribute_t* a = ippFindAttribute(answer, "printer-state-reasons", IPP_TAG_KEYWORD)) {
        for (int i = 0; i < ippGetCount(a); ++i) {
            if (const char* reason = ippGetString(a, i, nullptr)) p.reasons.emplace_back(reason);
        }
    }
    if (ipp_attribute_t* a = ippFindAttribute(answer, "printer-state-message", IPP_TAG_TEXT)) {
        if (const char* message = ippGetString(a, 0, nullptr)) p.message = message;
    }
    return p;
}

bool is_unavailable(const PrinterState& p) {
    if (p.state == IPP_PSTATE_STOPPED || !p.accepting) return true;
    for (const auto& reason : p.reasons) {
        if (reason_means_offline(reason)) return true;
    }
    return p.state == IPP_PSTATE_PROCESSING && message_means_unreachable(p.message);
}

QueueState queue_state(PrinterState printer) {
    QueueState out;
    out.stopped = printer.state == IPP_PSTATE_STOPPED;
    out.unreachable = is_unavailable(printer) && !out.stopped;
    for (auto& reason : printer.reasons) {
        if (is_reason(reason)) out.reasons.push_back(std::move(reason));
    }
    return out;
}

std::optional<JobStatus> read_job_status(ipp_t* answer, const std::optional<QueueState>& queue) {
    ipp_attribute_t* state = ippFindAttribute(answer, "job-state", IPP_TAG_ENUM);
    if (ippGetStatusCode(answer) > IPP_STATUS_OK_EVENTS_COMPLETE || !state) return std::nullopt;
    JobStatus status;
    bool waits_on_printer = false;
    // Switched on as a number: a value outside the enumeration is no ipp_jstate_t, and leaves
    // the job queued.
    switch (ippGetInteger(state, 0)) {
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
    append_reasons(answer, "job-state-reasons", reasons);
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
    return status;
}

}  // namespace merivane::cups_answers
