// The readers of the scheduler's answers, on answers made here: what the private scheduler
// never says (bounds below one copy, values outside an enumeration, empty keywords) and the
// mapping of job and printer states. The scheduler's real answers are read by the capability
// and job-status tests against the private cupsd.
#include <gtest/gtest.h>

#include <climits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "printing/cups/cups_answers.hpp"

namespace merivane {
namespace {

using Answer = std::unique_ptr<ipp_t, decltype(&ippDelete)>;

// Makes an empty IPP answer with a status, standing in for what a scheduler would send. The tests
// fill it with attributes through get() and hand the same raw pointer to the readers in
// cups_answers, so no scheduler takes part. The returned Answer owns the message and frees it with
// ippDelete, attributes included, and therefore has to outlive whatever reads from it.
Answer answer(ipp_status_t status = IPP_STATUS_OK) {
    Answer a(ippNew(), ippDelete);
    ippSetStatusCode(a.get(), status);
    return a;
}

void add_keywords(ipp_t* a, ipp_tag_t group, const char* name,
                  const std::vector<const char*>& values) {
    // Adds one attribute with several values, not several attributes. ippAddStrings needs at least
    // one value, so callers whose list may be empty check that first and leave the attribute out.
    // The null argument is the language, which keywords do not have.
    ippAddStrings(a, group, IPP_TAG_KEYWORD, name, static_cast<int>(values.size()), nullptr,
                  values.data());
}

TEST(CupsAnswers, TheCopiesRangeAllowsOneCopyAtLeast) {
    struct Case {
        const char* what;
        int lower, upper;
        std::uint32_t min, max;
    };
    // The lower bound is raised to 1 and the upper bound then to at least the lower: 0 to 100
    // becomes 1 to 100, and 5 to 2 becomes 5 to 5. The negative cases matter because the results
    // are unsigned; a plain conversion would turn -5 into 4294967291 copies.
    const Case cases[] = {
        {"a usual range", 1, 9999, 1, 9999},
        {"from none", 0, 100, 1, 100},
        {"none at all", 0, 0, 1, 1},
        {"negative bounds", -5, -3, 1, 1},
        {"the most negative", INT_MIN, INT_MIN, 1, 1},
        {"bounds the wrong way round", 5, 2, 5, 5},
        {"the largest", 1, INT_MAX, 1, INT_MAX},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto a = answer();
        ippAddRange(a.get(), IPP_TAG_PRINTER, "copies-supported", c.lower, c.upper);
        // The answer is declared before the description built from its pointer, so it is destroyed
        // after it.
        cups_answers::AttributeDescription description(a.get());
        auto caps = cups_answers::read_capabilities("lab", description);
        EXPECT_EQ(caps.copies_min, c.min);
        EXPECT_EQ(caps.copies_max, c.max);
    }
}

TEST(CupsAnswers, CapabilitiesFromThePrintersAttributes) {
    auto a = answer();
    // Six keywords yield two papers: the custom_min and custom_max pair becomes the custom range,
    // the unknown name is skipped and the repeated A4 counts once.
    add_keywords(a.get(), IPP_TAG_PRINTER, "media-supported",
                 {"iso_a4_210x297mm", "custom_min_3x5in", "custom_max_8.5x14in", "no-such-size",
                  "iso_a4_210x297mm", "na_letter_8.5x11in"});
    add_keywords(a.get(), IPP_TAG_PRINTER, "media-source-supported", {"auto", "tray-1"});
    add_keywords(a.get(), IPP_TAG_PRINTER, "sides-supported",
                 {"one-sided", "two-sided-short-edge"});
    add_keywords(a.get(), IPP_TAG_PRINTER, "print-color-mode-supported", {"monochrome"});
    ippAddBoolean(a.get(), IPP_TAG_PRINTER, "page-ranges-supported", 1);
    cups_answers::AttributeDescription description(a.get());
    auto caps = cups_answers::read_capabilities("lab", description);
    EXPECT_EQ(caps.printer, "lab");
    ASSERT_EQ(caps.media.size(), 2u);
    // The size and the readable name are both worked out from the keyword, as the answer holds
    // nothing else about the paper.
    EXPECT_EQ(caps.media[0], (MediaSize{"iso_a4_210x297mm", "A4", 210, 297}));
    EXPECT_EQ(caps.media[1].name, "na_letter_8.5x11in");
    ASSERT_TRUE(caps.custom_size);
    // The range comes from the inches in the two keywords: 3 x 25.4 = 76.2 mm for the smallest
    // width and 14 x 25.4 = 355.6 mm for the largest height.
    EXPECT_DOUBLE_EQ(caps.custom_size->min_width_mm, 76.2);
    EXPECT_DOUBLE_EQ(caps.custom_size->max_height_mm, 355.6);
    ASSERT_EQ(caps.trays.size(), 2u);
    // With no readable name in the answer, a tray's keyword serves as both names. "auto" is kept
    // as a tray like the other.
    EXPECT_EQ(caps.trays[1], (PaperTray{"tray-1", "tray-1"}));
    // One two-sided value is enough for duplex; the long edge is not offered here.
    EXPECT_TRUE(caps.duplex);
    EXPECT_FALSE(caps.color);
    // This answer has no attribute about collation or the number of copies, and what is not stated
    // is taken as the least: no collation, and exactly one copy below.
    EXPECT_FALSE(caps.collate);
    EXPECT_TRUE(caps.page_ranges);
    EXPECT_EQ(caps.copies_min, 1u);
    EXPECT_EQ(caps.copies_max, 1u);
}

TEST(CupsAnswers, JobStatusFromTheJobAndItsPrinter) {
    struct Case {
        const char* what;
        ipp_status_t status = IPP_STATUS_OK;
        std::optional<int> job_state;
        std::vector<const char*> job_reasons;
        std::optional<int> printer_state;  // nothing: the printer could not be asked
        std::vector<const char*> printer_reasons;
        std::optional<JobStatus> expected;
    };
    // The job's reasons come first, then those of its printer, with "none" and repeats left out:
    // "job-incoming" with "paused, job-incoming" gives "job-incoming,paused". A stopped printer
    // turns a pending job into a held one. Once a job has ended its printer no longer matters, so
    // a completed job on a paused printer shows only its own reason.
    const Case cases[] = {
        {"pending on an idle printer",
         IPP_STATUS_OK,
         IPP_JSTATE_PENDING,
         {"none"},
         IPP_PSTATE_IDLE,
         {"none"},
         JobStatus{JobState::queued, ""}},
        {"pending on a stopped printer takes its reasons",
         IPP_STATUS_OK,
         IPP_JSTATE_PENDING,
         {"job-incoming"},
         IPP_PSTATE_STOPPED,
         {"paused", "job-incoming"},
         JobStatus{JobState::held, "job-incoming,paused"}},
        {"printing on an offline printer",
         IPP_STATUS_OK,
         IPP_JSTATE_PROCESSING,
         {"job-printing"},
         IPP_PSTATE_PROCESSING,
         {"offline-report"},
         JobStatus{JobState::printing, "job-printing,offline-report"}},
        {"an ended job leaves the printer's reasons out",
         IPP_STATUS_OK,
         IPP_JSTATE_COMPLETED,
         {"job-completed-successfully"},
         IPP_PSTATE_STOPPED,
         {"paused"},
         JobStatus{JobState::completed, "job-completed-successfully"}},
        {"held",
         IPP_STATUS_OK,
         IPP_JSTATE_HELD,
         {},
         std::nullopt,
         {},
         JobStatus{JobState::held, ""}},
        {"canceled",
         IPP_STATUS_OK,
         IPP_JSTATE_CANCELED,
         {},
         std::nullopt,
         {},
         JobStatus{JobState::canceled, ""}},
        {"aborted",
         IPP_STATUS_OK,
         IPP_JSTATE_ABORTED,
         {},
         std::nullopt,
         {},
         JobStatus{JobState::failed, ""}},
        {"stopped",
         IPP_STATUS_OK,
         IPP_JSTATE_STOPPED,
         {},
         IPP_PSTATE_IDLE,
         {"media-empty-error"},
         JobStatus{JobState::held, "media-empty-error"}},
        // Values outside the enumerations: a printer state that is none of them is no state
        // (not "stopped"), a job state that is none leaves the job queued.
        {"a printer state outside the enumeration",
         IPP_STATUS_OK,
         IPP_JSTATE_PENDING,
         {},
         2949120,
         {"paused"},
         JobStatus{JobState::queued, "paused"}},
        {"a job state outside the enumeration",
         IPP_STATUS_OK,
         42,
         {"job-printing"},
         std::nullopt,
         {},
         JobStatus{JobState::queued, "job-printing"}},
        // Keywords a comma-joined list cannot keep apart are no reasons.
        {"empty keywords and commas",
         IPP_STATUS_OK,
         IPP_JSTATE_PROCESSING,
         {"", "job-printing", "a,b"},
         IPP_PSTATE_PROCESSING,
         {"", "job-printing", "toner-low"},
         JobStatus{JobState::printing, "job-printing,toner-low"}},
        {"no job state",
         IPP_STATUS_OK,
         std::nullopt,
         {"job-printing"},
         std::nullopt,
         {},
         std::nullopt},
        {"an error answer",
         IPP_STATUS_ERROR_NOT_FOUND,
         IPP_JSTATE_COMPLETED,
         {},
         std::nullopt,
         {},
         std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Stays empty when the case has no printer state, which is how the job reader learns that
        // the printer could not be asked.
        std::optional<cups_answers::QueueState> queue;
        if (c.printer_state) {
            auto p = answer();
            ippAddInteger(p.get(), IPP_TAG_PRINTER, IPP_TAG_ENUM, "printer-state",
                          *c.printer_state);
            // The attribute is left out altogether when there are no reasons, so the readers are
            // also tried on answers that lack it.
            if (!c.printer_reasons.empty())
                add_keywords(p.get(), IPP_TAG_PRINTER, "printer-state-reasons", c.printer_reasons);
            auto printer = cups_answers::read_printer_state(p.get());
            ASSERT_TRUE(printer);
            // The printer's answer is reduced to what a job's status needs from it; this value,
            // not the answer itself, goes to read_job_status().
            queue = cups_answers::queue_state(*printer);
        }
        auto j = answer(c.status);
        // Without a state the attribute is missing, not zero, and the expected result is then no
        // status at all, even though a reason is present.
        if (c.job_state)
            ippAddInteger(j.get(), IPP_TAG_JOB, IPP_TAG_ENUM, "job-state", *c.job_state);
        if (!c.job_reasons.empty())
            add_keywords(j.get(), IPP_TAG_JOB, "job-state-reasons", c.job_reasons);
        // Compares optionals, so a status where none is expected fails too. The error case carries
        // a valid completed state to show that the answer's status code is looked at as well.
        EXPECT_EQ(cups_answers::read_job_status(j.get(), queue), c.expected);
    }
}

TEST(CupsAnswers, PrinterStateAndAvailability) {
    struct Case {
        const char* what;
        ipp_status_t status = IPP_STATUS_OK;
        int state;
        bool accepting;
        std::vector<const char*> reasons;
        const char* message;
        std::optional<bool> unavailable;  // nothing: no state read
    };
    // Any one sign makes a printer unavailable: a stopped state, refusing jobs, an offline reason
    // or the message that it is not responding. The reason counts with a severity ending too, as
    // "offline-warning" shows. An unknown state number is no such sign by itself.
    const Case cases[] = {
        {"idle", IPP_STATUS_OK, IPP_PSTATE_IDLE, true, {"none"}, "", false},
        {"stopped", IPP_STATUS_OK, IPP_PSTATE_STOPPED, true, {"paused"}, "", true},
        {"refusing jobs", IPP_STATUS_OK, IPP_PSTATE_IDLE, false, {}, "", true},
        {"offline with a severity",
         IPP_STATUS_OK,
         IPP_PSTATE_IDLE,
         true,
         {"offline-warning"},
         "",
         true},
        {"its device not responding",
         IPP_STATUS_OK,
         IPP_PSTATE_PROCESSING,
         true,
         {},
         "The printer is not responding.",
         true},
        {"a state outside the enumeration is not stopped",
         IPP_STATUS_OK,
         2949120,
         true,
         {},
         "",
         false},
        {"an error answer",
         IPP_STATUS_ERROR_NOT_FOUND,
         IPP_PSTATE_STOPPED,
         true,
         {},
         "",
         std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto a = answer(c.status);
        ippAddInteger(a.get(), IPP_TAG_PRINTER, IPP_TAG_ENUM, "printer-state", c.state);
        ippAddBoolean(a.get(), IPP_TAG_PRINTER, "printer-is-accepting-jobs", c.accepting);
        if (!c.reasons.empty())
            add_keywords(a.get(), IPP_TAG_PRINTER, "printer-state-reasons", c.reasons);
        // Added even when empty, so most cases also show that an empty message does not make a
        // printer unavailable.
        ippAddString(a.get(), IPP_TAG_PRINTER, IPP_TAG_TEXT, "printer-state-message", nullptr,
                     c.message);
        auto printer = cups_answers::read_printer_state(a.get());
        // Ends the test on a mismatch, so that the expected value below is dereferenced only when
        // the case has one. The error answer includes a stopped state, yet nothing may be read
        // from it.
        ASSERT_EQ(printer.has_value(), c.unavailable.has_value());
        if (printer) {
            EXPECT_EQ(cups_answers::is_unavailable(*printer), *c.unavailable);
        }
    }
}

}  // namespace
}  // namespace merivane
