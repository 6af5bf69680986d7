// The Windows spooler's job and printer status bits in our states and reasons, the document
// name of a WebView2 print, and which queued job a print made.
#include <gtest/gtest.h>

#include <set>

#include "printing/spooler_jobs.hpp"

namespace merivane::spooler {
namespace {

using namespace std::chrono_literals;

// The rows fix which bit wins when several are set. Printed or complete beats a deletion, a
// deletion together with an error is a failure, and a deletion alone is a cancellation. Trouble on
// the job or its printer holds the job even while it is printing, and only without such trouble do
// printing and queued show.
TEST(SpoolerJobs, StatusBitsMapToStatesAndReasons) {
    struct Case {
        const char* what;
        // Bits joined with |; 0 is a job that just waits.
        std::uint32_t job;
        // The port's own words. They go in front of the reasons made from the bits: "Paper jam in
        // tray 2" with kJobError gives "Paper jam in tray 2,job-error".
        std::string text;
        std::uint32_t printer;
        JobState state;
        // Reasons joined by commas without spaces, each said once: paper out on both the job and
        // the printer gives a single "media-empty".
        std::string reason;
    };
    // The order of the reasons is fixed and does not follow the way a row is written: door open |
    // no toner gives "toner-empty,door-open". Low toner is reported but does not hold the job.
    const Case cases[] = {
        {"nothing set: waiting its turn", 0, "", 0, JobState::queued, ""},
        {"spooling", kJobSpooling, "", 0, JobState::queued, ""},
        {"printing", kJobPrinting, "", 0, JobState::printing, ""},
        {"printing while the spooler still takes the data", kJobSpooling | kJobPrinting, "", 0,
         JobState::printing, ""},
        {"printed", kJobPrinted, "", 0, JobState::completed, ""},
        {"complete", kJobComplete, "", 0, JobState::completed, ""},
        {"deleted after printing", kJobPrinted | kJobDeleting, "", 0, JobState::completed, ""},
        {"kept after printing", kJobPrinted | kJobRetained, "", 0, JobState::completed, ""},
        {"being deleted", kJobDeleting, "", 0, JobState::canceled, ""},
        {"deleted", kJobDeleted, "", 0, JobState::canceled, ""},
        {"deleted in error", kJobError | kJobDeleting, "", 0, JobState::failed, "job-error"},
        {"paused", kJobPaused, "", 0, JobState::held, "job-paused"},
        {"error with the port's words", kJobError | kJobPrinting, "Paper jam in tray 2", 0,
         JobState::held, "Paper jam in tray 2,job-error"},
        {"offline", kJobOffline, "", 0, JobState::held, "offline"},
        {"paper out", kJobPaperOut, "", 0, JobState::held, "media-empty"},
        {"blocked", kJobBlockedDevq, "", 0, JobState::held, "job-blocked"},
        {"user intervention", kJobUserIntervention, "", 0, JobState::held, "user-intervention"},
        {"the job's and the printer's paper out said once", kJobPaperOut, "", kPrinterPaperOut,
         JobState::held, "media-empty"},
        {"queued on a paused printer", 0, "", kPrinterPaused, JobState::held, "paused"},
        {"queued on an offline printer", kJobSpooling, "", kPrinterOffline, JobState::held,
         "offline-report"},
        {"printing on a printer without paper", kJobPrinting, "", kPrinterPaperOut,
         JobState::held, "media-empty"},
        {"printing with an open door and no toner", kJobPrinting, "",
         kPrinterDoorOpen | kPrinterNoToner, JobState::held, "toner-empty,door-open"},
        {"low toner keeps it printing", kJobPrinting, "", kPrinterTonerLow, JobState::printing,
         "toner-low"},
        {"a printed job leaves out the printer's trouble", kJobPrinted, "", kPrinterPaused,
         JobState::completed, ""},
        {"a canceled job too", kJobDeleting, "", kPrinterOffline, JobState::canceled, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        QueuedJob job;
        // Only the status and its text are filled in; the other members keep their defaults, as
        // the result must not depend on them.
        job.status = c.job;
        job.status_text = c.text;
        auto status = queued_job_status(job, c.printer);
        // Comparing the words makes a failure name the states instead of showing numbers.
        EXPECT_EQ(job_state_word(status.state), job_state_word(c.state));
        EXPECT_EQ(status.reason, c.reason);
    }
}

// A job that is gone can no longer be asked how it ended, so the end is worked out from the last
// bits seen and from whether we deleted it.
TEST(SpoolerJobs, AJobThatLeftTheQueueEndsByWhatWasLastSeen) {
    struct Case {
        const char* what;
        std::uint32_t last;
        std::uint32_t printer;
        // True when the deletion was asked for on our side. It beats an error, but not a job
        // already seen as printed.
        bool deleted_here;
        JobState state;
    };
    // Completed is the answer when nothing speaks against it, even after paper out or an offline
    // printer, which can be put right between two looks. A paused job or printer points to a
    // cancellation instead, since a paused job does not finish by itself.
    const Case cases[] = {
        {"last seen printing", kJobPrinting, 0, false, JobState::completed},
        {"last seen printed", kJobPrinted | kJobDeleting, 0, false, JobState::completed},
        {"last seen waiting its turn", 0, 0, false, JobState::completed},
        {"last seen spooling", kJobSpooling, 0, false, JobState::completed},
        {"last seen waiting for paper", kJobPaperOut, kPrinterPaperOut, false,
         JobState::completed},
        {"last seen on an offline printer", 0, kPrinterOffline, false, JobState::completed},
        {"deleted from here", 0, 0, true, JobState::canceled},
        {"deleted from here after it printed", kJobPrinted, 0, true, JobState::completed},
        {"last seen being deleted", kJobDeleting, 0, false, JobState::canceled},
        {"last seen paused", kJobPaused, 0, false, JobState::canceled},
        {"last seen on a paused printer", 0, kPrinterPaused, false, JobState::canceled},
        {"last seen in error", kJobError, 0, false, JobState::failed},
        {"in error and deleted from here", kJobError, 0, true, JobState::canceled},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Only the state is compared; a reason that comes with it is not looked at.
        EXPECT_EQ(job_state_word(left_queue_status(c.last, c.printer, c.deleted_here).state),
                  job_state_word(c.state));
    }
}

TEST(SpoolerJobs, DocumentNamesAsWebView2GivesThem) {
    EXPECT_EQ(print_document_name("jobtemp.pdf"), "jobtemp.pdf");
    EXPECT_EQ(print_document_name("发票 2024.pdf"), "发票 2024.pdf");
    // Each of the eleven special characters becomes one underscore, so the length stays the same.
    EXPECT_EQ(print_document_name("a/b\\c:d*e?f\"g<h>i|j'k~l"), "a_b_c_d_e_f_g_h_i_j_k_l");
    // Control characters, 0x7F among them, are dropped without a replacement: tab, newline and the
    // last byte go, and the words close up.
    EXPECT_EQ(print_document_name("tab\there\nnew\x7f"), "tabherenew");
    // 80 UTF-16 units stay; longer ones keep 39 and 38 around "...".
    const std::string eighty(80, 'x');
    EXPECT_EQ(print_document_name(eighty), eighty);
    // 100 units are cut to 39 + 3 + 38 = 80: the first 39 are all a, the last 38 all b.
    const std::string long_title = std::string(50, 'a') + std::string(50, 'b');
    EXPECT_EQ(print_document_name(long_title),
              std::string(39, 'a') + "..." + std::string(38, 'b'));
    // Characters are counted in UTF-16 units and never cut in half.
    std::string wide;
    // 50 characters make 100 units, so this name has to be shortened too.
    for (int i = 0; i < 50; ++i) wide += "\xF0\x9F\x93\x84";  // U+1F4C4, two units each
    auto shortened = print_document_name(wide);
    std::string head;
    // 39 units would end in the middle of a pair, so the front keeps 19 characters, 38 units. The
    // back's 38 units hold 19 exactly. The result is 38 + 3 + 38 = 79 units, one short of the
    // limit.
    for (int i = 0; i < 19; ++i) head += "\xF0\x9F\x93\x84";
    EXPECT_EQ(shortened, head + "..." + head);

    EXPECT_TRUE(document_matches("jobtemp.pdf", "jobtemp.pdf"));
    // The first argument is the name found in the queue, the second the title as we know it. The
    // title goes through the same replacement before the comparison, so its slash meets the
    // underscore.
    EXPECT_TRUE(document_matches("a_b.pdf", "a/b.pdf"));
    EXPECT_FALSE(document_matches("jobtemp.pdf", "other.pdf"));
    // The whole name has to agree; a common beginning is not enough.
    EXPECT_FALSE(document_matches("jobtemp", "jobtemp.pdf"));
}

TEST(SpoolerJobs, APrintTakesTheNewestOfItsJobsNotTakenYet) {
    // Taken once, so the offsets in the rows all count from the same moment.
    const auto requested = std::chrono::system_clock::now();
    auto job = [&](std::int64_t id, std::string document,
                   std::optional<std::chrono::milliseconds> after) {
        QueuedJob out;
        out.id = id;
        out.document = std::move(document);
        // Without an offset the submission time stays unset, as for a spooler that reports none.
        if (after) out.submitted = requested + *after;
        return out;
    };
    struct Case {
        const char* what;
        std::vector<QueuedJob> seen;
        // Ids that earlier prints have already claimed; two prints of the same document must not
        // follow one job.
        std::set<std::int64_t> taken;
        std::optional<std::int64_t> picked;
    };
    // Time comes before id: job 8 at 900 ms beats job 9 at 300 ms, and once 8 is taken the choice
    // falls to 9. Half a second before the request still counts as this print, ten seconds before
    // does not. Without times the highest id of the right document wins, so 4 is picked although 5
    // is in the list.
    const Case cases[] = {
        {"nothing queued", {}, {}, std::nullopt},
        {"the one job", {job(7, "jobtemp.pdf", 200ms)}, {}, 7},
        {"another document", {job(7, "report.pdf", 200ms)}, {}, std::nullopt},
        {"submitted well before the request",
         {job(7, "jobtemp.pdf", -10s)}, {}, std::nullopt},
        {"a moment before the request (the clock's resolution)",
         {job(7, "jobtemp.pdf", -500ms)}, {}, 7},
        {"the newest of two", {job(8, "jobtemp.pdf", 900ms), job(9, "jobtemp.pdf", 300ms)}, {}, 8},
        {"the newest not taken", {job(8, "jobtemp.pdf", 900ms), job(9, "jobtemp.pdf", 300ms)},
         {8}, 9},
        {"every one taken", {job(8, "jobtemp.pdf", 900ms)}, {8}, std::nullopt},
        {"no submission time (the spooler leaves it unset): the highest id",
         {job(3, "jobtemp.pdf", std::nullopt), job(4, "jobtemp.pdf", std::nullopt),
          job(5, "other.pdf", std::nullopt)},
         {},
         4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto picked = pick_print_job(c.seen, "jobtemp.pdf", requested,
                                     [&](std::int64_t id) { return c.taken.contains(id); });
        // Stops the test when only one side has a value, which makes reading *c.picked below
        // valid.
        ASSERT_EQ(picked.has_value(), c.picked.has_value());
        if (picked) {
            EXPECT_EQ(picked->id, *c.picked);
        }
    }
}

}  // namespace
}  // namespace merivane::spooler
