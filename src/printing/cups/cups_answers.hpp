#pragma once

// The scheduler's answers read into the client's structures: a printer's capabilities from its
// description, a printer's state and a job's state and reasons from their IPP attributes. No
// connection here: the callers ask the scheduler and hand over what it answered, so that tests
// and a fuzz target read any answer with the same functions.

#include <cups/cups.h>

#include <optional>
#include <string>
#include <vector>

#include "printing/capabilities.hpp"
#include "printing/print_service.hpp"

namespace merivane::cups_answers {

// --- Capabilities -------------------------------------------------------------------------

// What the capability reading asks of a destination's description. The client's is libcups's
// description of the destination (cupsCopyDestInfo).
class DestDescription {
  public:
    virtual ~DestDescription() = default;
    // The "<option>-supported" attribute, or null (cupsFindDestSupported).
    virtual ipp_attribute_t* supported(const char* option) = 0;
    // True when the printer supports `value` for `option` (cupsCheckDestSupported).
    virtual bool supports(const char* option, const char* value) = 0;
    // The readable text of a value, or null (cupsLocalizeDestValue).
    virtual const char* localize(const char* option, const char* value) = 0;
};

// A description made of a printer's attributes as an IPP answer holds them, for those who have
// an answer but no scheduler (tests, the fuzz target). An option's values are checked as libcups
// checks a destination's description for the value tags a printer uses for the options read
// here: texts, names and keywords by their text, integers and enums by number, ranges by
// their bounds, a boolean by its value. No value has a readable text.
class AttributeDescription : public DestDescription {
  public:
    explicit AttributeDescription(ipp_t* attributes) : m_attributes(attributes) {}
    ipp_attribute_t* supported(const char* option) override;
    bool supports(const char* option, const char* value) override;
    const char* localize(const char*, const char*) override { return nullptr; }

  private:
    ipp_t* m_attributes;
};

// The capabilities of the printer named `printer` (its own name) from its description: the
// sizes by their self-describing names with their common names, the custom size range, the
// trays, two-sided and colour printing, the copies range (at least 1, and the most at least
// the fewest), collation and page ranges.
PrinterCapabilities read_capabilities(std::string printer, DestDescription& description);

// --- Printer and job state ----------------------------------------------------------------

// What the scheduler says about a printer right now.
struct PrinterState {
    ipp_pstate_t state = IPP_PSTATE_IDLE;
    bool accepting = true;
    std::vector<std::string> reasons;
    std::string message;
};

// A Get-Printer-Attributes answer's printer-state, printer-is-accepting-jobs,
// printer-state-reasons and printer-state-message. Nothing when the answer is an error.
std::optional<PrinterState> read_printer_state(ipp_t* answer);

// True when the scheduler knows that a job sent to the printer now would not print: stopped,
// refusing jobs, offline, or its device out of reach.
bool is_unavailable(const PrinterState& printer);

// What a printer's state means for the jobs on it: stopped or not, and its reasons.
struct QueueState {
    bool stopped = false;
    bool unreachable = false;
    std::vector<std::string> reasons;  // without "none", an empty keyword or one with a comma
};

QueueState queue_state(PrinterState printer);

// A Get-Job-Attributes answer's job-state and job-state-reasons, with the reasons of the
// printer the job waits on (`queue`, when it could be asked). Nothing when the answer is an
// error or names no state.
std::optional<JobStatus> read_job_status(ipp_t* answer, const std::optional<QueueState>& queue);

}  // namespace merivane::cups_answers
