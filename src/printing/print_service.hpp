#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/app.hpp"
#include "core/runtime.hpp"
#include "printing/open_file.hpp"

namespace merivane {

enum class Duplex { none, long_edge, short_edge };

// How the document's pages meet the paper: "none" keeps their scale, "shrink" shrinks a page
// larger than the printable area into it, "fill" scales every page to fill the paper.
enum class Fit { none, shrink, fill };

struct PageRange {
    std::uint32_t first = 1;
    std::uint32_t last = 1;
    bool operator==(const PageRange&) const = default;
};

// The settings of one print. Width and height are both present or both absent.
struct PrintOptions {
    std::optional<double> page_width_mm;
    std::optional<double> page_height_mm;
    std::string printer;                     // empty: the default destination
    std::optional<std::string> orientation;  // "landscape" in any ASCII case, else portrait
    std::optional<std::uint32_t> copies;
    std::optional<bool> grayscale;
    bool print_backgrounds = true;
    std::string title;  // the job's name in the print queue; empty: the file's name

    // A paperSize that is neither a size nor a well-known paper name: one of the printer's own
    // media names, looked up against its capabilities (unknown there: the default paper).
    std::optional<std::string> media_name;
    std::optional<Duplex> duplex;
    // Pages to print, first to last, each range ascending and after the one before.
    std::vector<PageRange> page_ranges;
    std::optional<Fit> fit;
    std::optional<bool> collate;
    std::optional<std::string> tray;

    bool operator==(const PrintOptions&) const = default;
};

// Whether `options` ask for landscape: an orientation of "landscape" in any ASCII case; any
// other orientation is portrait.
bool asks_landscape(const PrintOptions& options);

// A failure of the print step. The display form is what a "printError" reply carries.
struct PrintError {
    enum class Kind {
        print_engine,      // the platform's print engine (CUPS) refused or failed
        invalid_argument,  // the request cannot be printed as given
        timeout,           // no outcome within the time limit
    };
    Kind kind;
    std::string text;

    std::string display() const;
};

// A job as the print system knows it: the queue it went to and the system's id for it.
struct PrintJobRef {
    std::string printer;
    std::int64_t id = 0;
    bool operator==(const PrintJobRef&) const = default;
};

// Where a job stands, in the words the bridge sends: waiting its turn, waiting for something
// that is not its turn (held by the system or a user, or a stopped printer), on the printer,
// and the three ends.
enum class JobState { queued, held, printing, completed, failed, canceled };

// "queued", "held", "printing", "completed", "failed" or "canceled".
std::string_view job_state_word(JobState state);

// True for completed, failed and canceled: nothing changes after them.
bool is_final(JobState state);

// A job's state as the print system reports it. `reason` is the system's own keywords for why,
// the job's then its printer's, joined by ","; empty when it gives none.
struct JobStatus {
    JobState state = JobState::queued;
    std::string reason;
    bool operator==(const JobStatus&) const = default;
};

// The success report of a print.
struct PrintOutcome {
    std::string status;
    std::string message;
    // The job the print system made, when the engine can name it (CUPS can; a WebView2 print
    // hands the document to the spooler without saying which job it became).
    std::optional<PrintJobRef> job;
    // The title of the printed document, when the engine names the print system's job after it
    // but cannot say which job it became (a WebView2 print): the backend looks the job up by it.
    std::optional<std::string> document_title;
};

using PrintReport = std::variant<PrintOutcome, PrintError>;

// The per-job channel from the print engine to the waiting job: any number of senders, one
// receiver. A report is sent at most once per sender; sends never block and fail once the
// receiver has stopped listening.
namespace detail {
struct OutcomeState {
    std::mutex mutex;
    std::condition_variable changed;
    std::optional<PrintReport> report;
    int senders = 0;
    bool receiver_gone = false;
};
}  // namespace detail

class OutcomeSender {
  public:
    explicit OutcomeSender(std::shared_ptr<detail::OutcomeState> state);
    OutcomeSender(const OutcomeSender& other);
    OutcomeSender(OutcomeSender&& other) noexcept;
    OutcomeSender& operator=(const OutcomeSender&) = delete;
    OutcomeSender& operator=(OutcomeSender&&) = delete;
    ~OutcomeSender();

    // False when the receiver no longer listens or another report came first.
    bool send(PrintReport report) const;
    // True while the receiver still listens and no report has come: work that waited its
    // turn checks this before it starts something the page can no longer hear about.
    bool awaited() const;

  private:
    std::shared_ptr<detail::OutcomeState> m_state;
};

class OutcomeReceiver {
  public:
    explicit OutcomeReceiver(std::shared_ptr<detail::OutcomeState> state);
    OutcomeReceiver(OutcomeReceiver&&) noexcept = default;
    ~OutcomeReceiver();

    struct TimedOut {};
    struct Disconnected {};
    using WaitResult = std::variant<PrintReport, TimedOut, Disconnected>;

    // Blocks until a report arrives, every sender is gone or the limit has passed.
    WaitResult wait_for(std::chrono::milliseconds limit);

  private:
    std::shared_ptr<detail::OutcomeState> m_state;
};

std::pair<OutcomeSender, OutcomeReceiver> make_outcome_channel();

// How long the print step waits for the engine's report.
inline constexpr std::chrono::milliseconds kPrintTimeout{30000};

// The print step: checks the path, hands the file to the print engine and waits at most the
// backend's report_limit() (kPrintTimeout unless the engine counts its own) for its report,
// off the runtime. Returns "succeeded: 打印成功" or the error.
// `file_hold` (optional) is passed to the engine and released once it has let go of the file.
// `document` (optional) is the file already open: the engine prints it, never what `path`
// names by the time it runs.
asio::awaitable<std::expected<std::string, PrintError>> print_pdf(
    AppHandle app, std::string path, PrintOptions options,
    std::shared_ptr<void> file_hold = nullptr, OpenFile document = {});

// print_pdf's success text with the job the print system made for it, when the engine names it.
struct PrintedJob {
    std::string text;
    std::optional<PrintJobRef> job;
};

// print_pdf, also giving the print system's job.
asio::awaitable<std::expected<PrintedJob, PrintError>> print_pdf_job(
    AppHandle app, std::string path, PrintOptions options,
    std::shared_ptr<void> file_hold = nullptr, OpenFile document = {});

}  // namespace merivane
