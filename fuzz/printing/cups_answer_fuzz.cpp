// Fuzz target for the readers of the scheduler's IPP answers (printing/cups/cups_answers.hpp):
// any bytes read as one IPP message by libcups (ippReadIO, as cupsDoRequest reads an answer),
// then handed to the client's readers: the printer's capabilities from its attributes (through
// AttributeDescription, libcups's checks of a destination's description), its state, and a
// job's state and reasons with and without the printer's.
//
// It stops (traps) when:
//   - the fewest copies is below 1 or above the most, or the most beyond an IPP integer;
//   - a listed paper size has no name, is listed twice or is a custom size bound;
//   - the same answer reads twice differently;
//   - a printer's own paper size or tray, asked for by its name, is refused by the options
//     check;
//   - the capabilities do not make a bridge reply;
//   - an answer that is not an error gives no printer state, or a job state is missing;
//   - a job's reasons hold "none", an empty keyword or one twice.

#include <cups/cups.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "invariant.hpp"
#include "printing/capabilities.hpp"
#include "printing/cups/cups_answers.hpp"

namespace {

using namespace merivane;

using fuzz_support::check;

struct Input {
    const std::uint8_t* data;
    std::size_t size;
    std::size_t at = 0;
};

ssize_t read_input(void* context, ipp_uchar_t* buffer, size_t bytes) {
    auto* in = static_cast<Input*>(context);
    std::size_t n = std::min(bytes, in->size - in->at);
    std::memcpy(buffer, in->data + in->at, n);
    in->at += n;
    return static_cast<ssize_t>(n);
}

void check_capabilities(ipp_t* answer) {
    cups_answers::AttributeDescription description(answer);
    auto caps = cups_answers::read_capabilities("printer", description);
    check(caps == cups_answers::read_capabilities("printer", description),
          "the same attributes read twice differently");
    check(caps.copies_min >= 1, "fewer than one copy");
    check(caps.copies_min <= caps.copies_max, "the fewest copies above the most");
    check(caps.copies_max <= INT32_MAX, "more copies than an IPP integer holds");
    std::set<std::string> names;
    for (const auto& m : caps.media) {
        check(!m.name.empty(), "a paper size without a name");
        check(names.insert(m.name).second, "a paper size listed twice");
        check(!m.name.starts_with("custom_min_") && !m.name.starts_with("custom_max_"),
              "a custom size bound listed as a paper size");
    }
    (void)capabilities_to_bridge_json(caps).dump(-1, ' ', false,
                                                 nlohmann::json::error_handler_t::replace);
    for (const auto& m : caps.media) {
        PrintOptions o;
        o.media_name = m.name;
        check(!fit_options_to_printer(o, caps), "the printer's own paper size refused");
    }
    for (const auto& t : caps.trays) {
        PrintOptions o;
        o.tray = t.name;
        check(!fit_options_to_printer(o, caps), "the printer's own tray refused");
    }
}

void check_job_status(const JobStatus& status) {
    std::set<std::string_view> seen;
    std::string_view rest = status.reason;
    while (!rest.empty()) {
        auto comma = rest.find(',');
        std::string_view keyword = rest.substr(0, comma);
        check(!keyword.empty(), "an empty reason");
        check(keyword != "none", "the reason \"none\"");
        check(seen.insert(keyword).second, "a reason given twice");
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
        check(!rest.empty(), "an empty last reason");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Input in{data, size};
    ipp_t* answer = ippNew();
    ipp_state_t read = ippReadIO(&in, read_input, 1, nullptr, answer);
    if (read != IPP_STATE_DATA) {
        ippDelete(answer);
        return 0;
    }
    bool ok = ippGetStatusCode(answer) <= IPP_STATUS_OK_EVENTS_COMPLETE;

    check_capabilities(answer);

    auto printer = cups_answers::read_printer_state(answer);
    check(printer.has_value() == ok, "a printer state from an error, or none from an answer");
    std::optional<cups_answers::QueueState> queue;
    if (printer) {
        (void)cups_answers::is_unavailable(*printer);
        queue = cups_answers::queue_state(*printer);
    }
    bool has_state = ippFindAttribute(answer, "job-state", IPP_TAG_ENUM) != nullptr;
    for (const auto& with : {queue, std::optional<cups_answers::QueueState>{}}) {
        auto job = cups_answers::read_job_status(answer, with);
        check(job.has_value() == (ok && has_state), "a job state missing or made up");
        if (job) check_job_status(*job);
    }
    ippDelete(answer);
    return 0;
}
