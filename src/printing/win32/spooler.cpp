// The printer backend of the Windows build: enumeration through the print spooler; printing
// through the engine start-up hands in (the WebView2 print window).
#include <windows.h>
#include <winspool.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <variant>
#include <vector>

#include "platform/files.hpp"
#include "platform/win32/text.hpp"
#include "printing/paper_fill.hpp"
#include "printing/spooler_jobs.hpp"
#include "printing/win32/opened_printer.hpp"
#include "printing/win32/spooler_backend.hpp"
#include "printing/win32/user_printer_settings.hpp"

namespace merivane {
namespace {

std::optional<std::string> default_printer_name() {
    DWORD size = 0;
    GetDefaultPrinterW(nullptr, &size);
    if (size == 0) return std::nullopt;
    std::wstring name(size, L'\0');
    if (!GetDefaultPrinterW(name.data(), &size) || size == 0) return std::nullopt;
    name.resize(size - 1);
    return platform::win32::narrow(name);
}

Result<std::vector<PrinterRecord>> spooler_printers() {
    auto default_name = default_printer_name();
    constexpr DWORD kFlags = PRINTER_ENUM_LOCAL | PRINTER_ENUM_CONNECTIONS;
    DWORD needed = 0;
    DWORD count = 0;
    EnumPrintersW(kFlags, nullptr, 4, nullptr, 0, &needed, &count);
    if (needed == 0) return std::vector<PrinterRecord>{};
    // PRINTER_INFO_4W holds pointers, so the buffer is allocated with their alignment.
    std::vector<std::uint64_t> buffer((needed + sizeof(std::uint64_t) - 1) / sizeof(std::uint64_t));
    if (!EnumPrintersW(kFlags, nullptr, 4, reinterpret_cast<BYTE*>(buffer.data()), needed, &needed,
                       &count)) {
        DWORD error = GetLastError();
        // The printer set grew between the two calls: an empty list, not an error.
        if (error == ERROR_INSUFFICIENT_BUFFER) return std::vector<PrinterRecord>{};
        return fail("EnumPrintersW 失败: " + platform::win32::error_text(error));
    }
    const auto* infos = reinterpret_cast<const PRINTER_INFO_4W*>(buffer.data());
    std::vector<SpoolerDestination> destinations;
    destinations.reserve(count);
    for (DWORD i = 0; i < count; ++i) {
        const wchar_t* name = infos[i].pPrinterName;
        destinations.push_back({name ? platform::win32::narrow(name) : std::string(),
                                (infos[i].Attributes & PRINTER_ATTRIBUTE_DEFAULT) != 0});
    }
    return build_printer_records(destinations, default_name);
}

PrintError engine_error(std::string text) {
    return PrintError{PrintError::Kind::print_engine, std::move(text)};
}

// The same text as a WebView2 print to a printer that is not there.
constexpr const char* kUnavailable = "指定打印机不可用、离线或处于错误状态";

// The spooler says nothing about when a driver's settings changed, so its answers are kept
// for a short while only.
constexpr auto kCapabilitiesLife = std::chrono::seconds(30);

CapabilitiesCache& capabilities_cache() {
    static CapabilitiesCache instance;
    return instance;
}

// Fixed-width wide strings of DeviceCapabilitiesW (paper names 64, bin names 24 characters),
// each ending at its first NUL or at its width.
std::vector<std::string> fixed_names(const std::vector<wchar_t>& buffer, std::size_t width) {
    std::vector<std::string> out;
    for (std::size_t at = 0; at + width <= buffer.size(); at += width) {
        std::wstring_view name(buffer.data() + at, width);
        name = name.substr(0, name.find(L'\0'));
        out.push_back(platform::win32::narrow(name));
    }
    return out;
}

std::expected<PrinterCapabilities, PrintError> spooler_capabilities(const std::string& printer) {
    std::string name(trim_unicode_space(printer));
    if (name.empty()) name = default_printer_name().value_or("");
    if (name.empty()) return std::unexpected(engine_error(kUnavailable));
    std::wstring wide = platform::win32::widen(name);
    HANDLE handle = nullptr;
    if (!OpenPrinterW(wide.data(), &handle, nullptr)) {
        return std::unexpected(engine_error(kUnavailable));
    }
    ClosePrinter(handle);
    if (auto cached = capabilities_cache().find(name, "")) return *cached;

    auto ask = [&](WORD what, void* out) {
        return DeviceCapabilitiesW(wide.c_str(), nullptr, what, static_cast<LPWSTR>(out), nullptr);
    };
    PrinterCapabilities caps;
    caps.printer = name;

    int papers = ask(DC_PAPERS, nullptr);
    if (papers > 0) {
        std::vector<WORD> ids(static_cast<std::size_t>(papers));
        std::vector<wchar_t> names(static_cast<std::size_t>(papers) * 64);
        std::vector<POINT> sizes(static_cast<std::size_t>(papers));
        if (ask(DC_PAPERS, ids.data()) == papers && ask(DC_PAPERNAMES, names.data()) == papers &&
            ask(DC_PAPERSIZE, sizes.data()) == papers) {
            auto readable = fixed_names(names, 64);
            for (int i = 0; i < papers; ++i) {
                // Sizes come in tenths of a millimetre.
                caps.media.push_back({std::to_string(ids[i]), readable[i], sizes[i].x / 10.0,
                                      sizes[i].y / 10.0});
            }
        }
    }
    int bins = ask(DC_BINS, nullptr);
    if (bins > 0) {
        std::vector<WORD> ids(static_cast<std::size_t>(bins));
        std::vector<wchar_t> names(static_cast<std::size_t>(bins) * 24);
        if (ask(DC_BINS, ids.data()) == bins && ask(DC_BINNAMES, names.data()) == bins) {
            auto readable = fixed_names(names, 24);
            for (int i = 0; i < bins; ++i) caps.trays.push_back({std::to_string(ids[i]), readable[i]});
        }
    }
    // DC_MINEXTENT and DC_MAXEXTENT return the sizes packed as POINTS, in tenths of a mm.
    DWORD low = static_cast<DWORD>(ask(DC_MINEXTENT, nullptr));
    DWORD high = static_cast<DWORD>(ask(DC_MAXEXTENT, nullptr));
    if (low != static_cast<DWORD>(-1) && high != static_cast<DWORD>(-1) && LOWORD(high) > 0 &&
        HIWORD(high) > 0) {
        caps.custom_size = CustomSizeRange{LOWORD(low) / 10.0, HIWORD(low) / 10.0,
                                           LOWORD(high) / 10.0, HIWORD(high) / 10.0};
    }
    caps.duplex = ask(DC_DUPLEX, nullptr) == 1;
    caps.color = ask(DC_COLORDEVICE, nullptr) == 1;
    int copies = ask(DC_COPIES, nullptr);
    caps.copies_min = 1;
    caps.copies_max = copies > 0 ? static_cast<std::uint32_t>(copies) : 1;
    caps.collate = ask(DC_COLLATE, nullptr) == 1;
    // WebView2 prints page ranges itself.
    caps.page_ranges = true;
    capabilities_cache().store(name, "", caps, kCapabilitiesLife);
    return caps;
}

// ---- Jobs ----

static_assert(spooler::kJobPaused == JOB_STATUS_PAUSED && spooler::kJobError == JOB_STATUS_ERROR &&
              spooler::kJobDeleting == JOB_STATUS_DELETING &&
              spooler::kJobSpooling == JOB_STATUS_SPOOLING &&
              spooler::kJobPrinting == JOB_STATUS_PRINTING &&
              spooler::kJobOffline == JOB_STATUS_OFFLINE &&
              spooler::kJobPaperOut == JOB_STATUS_PAPEROUT &&
              spooler::kJobPrinted == JOB_STATUS_PRINTED &&
              spooler::kJobDeleted == JOB_STATUS_DELETED &&
              spooler::kJobBlockedDevq == JOB_STATUS_BLOCKED_DEVQ &&
              spooler::kJobUserIntervention == JOB_STATUS_USER_INTERVENTION &&
              spooler::kJobRestart == JOB_STATUS_RESTART &&
              spooler::kJobComplete == JOB_STATUS_COMPLETE);  // mingw-w64 has no _RETAINED
static_assert(spooler::kPrinterPaused == PRINTER_STATUS_PAUSED &&
              spooler::kPrinterError == PRINTER_STATUS_ERROR &&
              spooler::kPrinterPendingDeletion == PRINTER_STATUS_PENDING_DELETION &&
              spooler::kPrinterPaperJam == PRINTER_STATUS_PAPER_JAM &&
              spooler::kPrinterPaperOut == PRINTER_STATUS_PAPER_OUT &&
              spooler::kPrinterManualFeed == PRINTER_STATUS_MANUAL_FEED &&
              spooler::kPrinterPaperProblem == PRINTER_STATUS_PAPER_PROBLEM &&
              spooler::kPrinterOffline == PRINTER_STATUS_OFFLINE &&
              spooler::kPrinterOutputBinFull == PRINTER_STATUS_OUTPUT_BIN_FULL &&
              spooler::kPrinterNotAvailable == PRINTER_STATUS_NOT_AVAILABLE &&
              spooler::kPrinterTonerLow == PRINTER_STATUS_TONER_LOW &&
              spooler::kPrinterNoToner == PRINTER_STATUS_NO_TONER &&
              spooler::kPrinterUserIntervention == PRINTER_STATUS_USER_INTERVENTION &&
              spooler::kPrinterOutOfMemory == PRINTER_STATUS_OUT_OF_MEMORY &&
              spooler::kPrinterDoorOpen == PRINTER_STATUS_DOOR_OPEN &&
              spooler::kPrinterServerUnknown == PRINTER_STATUS_SERVER_UNKNOWN);

std::optional<std::chrono::system_clock::time_point> submitted_time(const SYSTEMTIME& time) {
    FILETIME file{};
    // A spooler that does not keep the time leaves it zero.
    if (time.wYear == 0 || !SystemTimeToFileTime(&time, &file)) return std::nullopt;
    // FILETIME counts 100 ns from 1601; the system clock counts from 1970.
    constexpr std::uint64_t kFrom1601To1970 = 116444736000000000ULL;
    const std::uint64_t ticks = (std::uint64_t{file.dwHighDateTime} << 32) | file.dwLowDateTime;
    if (ticks < kFrom1601To1970) return std::nullopt;
    return std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::microseconds((ticks - kFrom1601To1970) / 10)));
}

spooler::QueuedJob read_job(const JOB_INFO_2W& info) {
    spooler::QueuedJob job;
    job.id = info.JobId;
    if (info.pDocument) job.document = platform::win32::narrow(info.pDocument);
    job.submitted = submitted_time(info.Submitted);
    job.status = info.Status;
    if (info.pStatus) job.status_text = platform::win32::narrow(info.pStatus);
    return job;
}

// One job by its id; nothing when the spooler does not know it (any more), with the error in
// `error`.
std::optional<spooler::QueuedJob> ask_job(HANDLE printer, std::int64_t id, DWORD& error) {
    DWORD needed = 0;
    const auto job_id = static_cast<DWORD>(id);
    GetJobW(printer, job_id, 2, nullptr, 0, &needed);
    if (needed == 0) {
        error = GetLastError();
        return std::nullopt;
    }
    std::vector<std::uint64_t> buffer((needed + sizeof(std::uint64_t) - 1) / sizeof(std::uint64_t));
    if (!GetJobW(printer, job_id, 2, reinterpret_cast<BYTE*>(buffer.data()), needed, &needed)) {
        error = GetLastError();
        return std::nullopt;
    }
    return read_job(*reinterpret_cast<const JOB_INFO_2W*>(buffer.data()));
}

// The printer's PRINTER_STATUS_* bits; none when it cannot be asked.
std::uint32_t printer_status(HANDLE printer) {
    DWORD needed = 0;
    GetPrinterW(printer, 2, nullptr, 0, &needed);
    if (needed == 0) return 0;
    std::vector<std::uint64_t> buffer((needed + sizeof(std::uint64_t) - 1) / sizeof(std::uint64_t));
    if (!GetPrinterW(printer, 2, reinterpret_cast<BYTE*>(buffer.data()), needed, &needed)) return 0;
    return reinterpret_cast<const PRINTER_INFO_2W*>(buffer.data())->Status;
}

// How many ids around the highest one seen are asked one by one where the spooler cannot list
// its jobs.
constexpr std::int64_t kProbeSpan = 32;

// The jobs in the printer's queue. A spooler that cannot list them (EnumJobsW fails without
// asking for a larger buffer, as wine's does) is asked with GetJobW for the ids around
// `highest_id`, the highest one seen so far: spoolers number jobs upwards.
std::vector<spooler::QueuedJob> list_jobs(HANDLE printer, std::int64_t highest_id) {
    constexpr DWORD kMostJobs = 4096;
    std::vector<spooler::QueuedJob> jobs;
    for (int attempt = 0; attempt < 3; ++attempt) {
        DWORD needed = 0;
        DWORD count = 0;
        SetLastError(ERROR_SUCCESS);
        if (EnumJobsW(printer, 0, kMostJobs, 2, nullptr, 0, &needed, &count)) return jobs;
        if (GetLastError() != ERROR_INSUFFICIENT_BUFFER || needed == 0) break;
        std::vector<std::uint64_t> buffer((needed + sizeof(std::uint64_t) - 1) /
                                          sizeof(std::uint64_t));
        if (EnumJobsW(printer, 0, kMostJobs, 2, reinterpret_cast<BYTE*>(buffer.data()), needed,
                      &needed, &count)) {
            const auto* infos = reinterpret_cast<const JOB_INFO_2W*>(buffer.data());
            for (DWORD i = 0; i < count; ++i) jobs.push_back(read_job(infos[i]));
            return jobs;
        }
        // The queue grew between the two calls: asked again.
        if (GetLastError() != ERROR_INSUFFICIENT_BUFFER) return jobs;
    }
    for (std::int64_t id = std::max<std::int64_t>(1, highest_id - kProbeSpan);
         id <= highest_id + kProbeSpan; ++id) {
        DWORD error = 0;
        if (auto job = ask_job(printer, id, error)) jobs.push_back(std::move(*job));
    }
    return jobs;
}

// What the backend remembers of the jobs its prints made: the status bits each was last seen
// with and whether this client deleted it, so that a job that has left the queue can be told
// an end; and, with that, which jobs are taken, so that no two prints claim the same one.
// Shared by the print threads, the tracker's thread and cancels.
class JobBook {
  public:
    struct Entry {
        std::uint32_t last_status = 0;
        std::uint32_t last_printer_status = 0;
        bool deleted_here = false;
        std::chrono::steady_clock::time_point touched;
    };

    bool taken(const std::string& printer, std::int64_t id) {
        std::lock_guard lock(m_mutex);
        return m_entries.contains({printer, id});
    }
    // Claims the job for a print; false when another print has it.
    bool claim(const std::string& printer, const spooler::QueuedJob& job) {
        std::lock_guard lock(m_mutex);
        forget_stale();
        auto [at, added] = m_entries.try_emplace({printer, job.id});
        if (added) at->second = Entry{job.status, 0, false, std::chrono::steady_clock::now()};
        return added;
    }
    std::optional<Entry> find(const PrintJobRef& job) {
        std::lock_guard lock(m_mutex);
        auto at = m_entries.find({job.printer, job.id});
        if (at == m_entries.end()) return std::nullopt;
        at->second.touched = std::chrono::steady_clock::now();
        return at->second;
    }
    void seen(const PrintJobRef& job, std::uint32_t status, std::uint32_t printer_status) {
        std::lock_guard lock(m_mutex);
        auto at = m_entries.find({job.printer, job.id});
        if (at == m_entries.end()) return;
        at->second.last_status = status;
        at->second.last_printer_status = printer_status;
        at->second.touched = std::chrono::steady_clock::now();
    }
    void deleted(const PrintJobRef& job) {
        std::lock_guard lock(m_mutex);
        auto at = m_entries.find({job.printer, job.id});
        if (at != m_entries.end()) at->second.deleted_here = true;
    }
    void ended(const PrintJobRef& job) {
        std::lock_guard lock(m_mutex);
        m_entries.erase({job.printer, job.id});
    }
    std::int64_t highest_id() const { return m_highest_id.load(); }
    void saw_id(std::int64_t id) {
        std::int64_t known = m_highest_id.load();
        while (id > known && !m_highest_id.compare_exchange_weak(known, id)) {
        }
    }

  private:
    // A job nobody follows (its print was not tracked, or the page has gone) is not asked
    // about; after a while it is let go.
    void forget_stale() {
        const auto limit = std::chrono::steady_clock::now() - std::chrono::minutes(10);
        std::erase_if(m_entries, [&](const auto& entry) { return entry.second.touched < limit; });
    }

    std::mutex m_mutex;
    std::map<std::pair<std::string, std::int64_t>, Entry> m_entries;
    std::atomic<std::int64_t> m_highest_id{0};
};

// How often the queue is looked at while a print runs.
constexpr auto kWatchInterval = std::chrono::milliseconds(100);

// Watches a printer's queue while a print runs, from before the engine starts until after it
// reports, and remembers every job that appeared meanwhile as last seen: a fast printer can
// take a job out of the queue before WebView2 reports the print.
class QueueWatch {
  public:
    QueueWatch(std::string printer, std::shared_ptr<JobBook> book)
        : m_printer(std::move(printer)),
          m_book(std::move(book)),
          m_opened(platform::win32::widen(m_printer)) {
        if (!m_opened.handle()) return;
        for (const auto& job : list_jobs(m_opened.handle(), m_book->highest_id())) {
            m_before.insert(job.id);
            m_book->saw_id(job.id);
        }
        try {
            m_thread = std::thread([this] { run(); });
        } catch (const std::exception&) {
        }
    }
    QueueWatch(const QueueWatch&) = delete;
    QueueWatch& operator=(const QueueWatch&) = delete;
    ~QueueWatch() { stop(); }

    // Stops watching after one last look.
    void stop() {
        {
            std::lock_guard lock(m_mutex);
            m_stop = true;
        }
        m_changed.notify_all();
        if (m_thread.joinable()) m_thread.join();
    }

    // Claims the job the print of the document titled `title`, asked for at `requested`,
    // made: see spooler::pick_print_job. Call after stop().
    std::optional<PrintJobRef> claim(std::string_view title,
                                     std::chrono::system_clock::time_point requested) {
        std::vector<spooler::QueuedJob> seen;
        for (const auto& [id, job] : m_seen) seen.push_back(job);
        for (;;) {
            auto job = spooler::pick_print_job(seen, title, requested, [&](std::int64_t id) {
                return m_book->taken(m_printer, id);
            });
            if (!job) return std::nullopt;
            if (m_book->claim(m_printer, *job)) return PrintJobRef{m_printer, job->id};
            // Another print claimed it in the meantime: the next one.
            std::erase_if(seen, [&](const auto& other) { return other.id == job->id; });
        }
    }

  private:
    void look() {
        for (auto& job : list_jobs(m_opened.handle(), m_book->highest_id())) {
            m_book->saw_id(job.id);
            if (!m_before.contains(job.id)) m_seen[job.id] = std::move(job);
        }
    }

    void run() {
        std::unique_lock lock(m_mutex);
        for (;;) {
            bool stopping = m_changed.wait_for(lock, kWatchInterval, [this] { return m_stop; });
            lock.unlock();
            look();
            lock.lock();
            if (stopping) return;
        }
    }

    std::string m_printer;
    std::shared_ptr<JobBook> m_book;
    spooler::OpenedPrinter m_opened;
    std::set<std::int64_t> m_before;
    std::map<std::int64_t, spooler::QueuedJob> m_seen;  // the watch thread's until stop()
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_stop = false;
    std::thread m_thread;
};

// The printer a print goes to: the named one, or the default printer.
std::string print_destination(const PrintOptions& options) {
    std::string name(trim_unicode_space(options.printer));
    if (name.empty()) name = default_printer_name().value_or("");
    return name;
}

// Whether GetJobW failed for a reason that passes (the spooler is busy or out of reach), rather
// than because the job is not in the queue (ERROR_INVALID_PARAMETER on Windows).
bool passing_failure(DWORD error) {
    return error == ERROR_NOT_ENOUGH_MEMORY || error == ERROR_OUTOFMEMORY ||
           error == RPC_S_SERVER_UNAVAILABLE || error == RPC_S_SERVER_TOO_BUSY ||
           error == RPC_S_CALL_FAILED || error == RPC_S_CALL_FAILED_DNE;
}

// The statuses of `jobs` that are on `printer`, at `at` in `out`.
void ask_printer_jobs(const std::string& printer, const std::vector<PrintJobRef>& jobs,
                      const std::vector<std::size_t>& at, JobBook& book,
                      std::vector<std::optional<JobStatus>>& out) {
    spooler::OpenedPrinter opened(platform::win32::widen(printer));
    // A printer that cannot be opened right now tells nothing.
    if (!opened.handle()) return;
    const std::uint32_t printer_bits = printer_status(opened.handle());
    for (std::size_t index : at) {
        const auto& ref = jobs[index];
        auto known = book.find(ref);
        DWORD error = 0;
        if (auto job = ask_job(opened.handle(), ref.id, error)) {
            auto status = spooler::queued_job_status(*job, printer_bits);
            // A job deleted from here that is still on its way out is canceled already.
            if (known && known->deleted_here && status.state != JobState::completed)
                status = {JobState::canceled, ""};
            book.seen(ref, job->status, printer_bits);
            if (is_final(status.state)) book.ended(ref);
            out[index] = std::move(status);
        } else if (known && !passing_failure(error)) {
            out[index] = spooler::left_queue_status(known->last_status, known->last_printer_status,
                                                    known->deleted_here);
            book.ended(ref);
        }
        // A job the spooler does not list and this backend never saw (another client's, or one
        // whose record was let go) is not given an end: nothing says how it ended. It never is
        // a tracked job of this backend's, whose sighting is what its print's job was made of.
    }
}

// WebView2 prints a page at its own size, or shrinks it into the printable area, but never
// scales it up to the paper. For "fill" the engine gets a copy of the document whose pages are
// the paper's size, to print at their own scale on that very paper (the asked one, else the
// printer's default). The copy is made beside the document, in its private folder, and removed
// when its owner goes.
class FilledCopy {
  public:
    FilledCopy() = default;
    FilledCopy(const FilledCopy&) = delete;
    FilledCopy& operator=(const FilledCopy&) = delete;
    ~FilledCopy() { remove(); }

    // Makes the copy for a print of `path` on `printer` and gives the options to print it
    // with; fails with the refusal, before anything prints.
    std::expected<PrintOptions, PrintError> make(const std::string& printer,
                                                 const std::string& path, PrintOptions options) {
        auto refusal = [](const std::string& why) {
            return std::unexpected(engine_error("fit \"fill\" 无法实现: " + why));
        };
        if (!options.page_width_mm || !options.page_height_mm) {
            if (printer.empty()) return refusal("没有默认打印机");
            auto paper = spooler::default_paper(printer);
            if (!paper) return refusal(paper.error());
            if (!paper->size_mm) {
                // A paper named by its number has the size the printer lists for it.
                auto caps = spooler_capabilities(printer);
                const std::string number = std::to_string(paper->number);
                for (const auto& m : caps ? caps->media : std::vector<MediaSize>{}) {
                    if (m.name == number && m.width_mm > 0 && m.height_mm > 0) {
                        paper->size_mm = std::pair{m.width_mm, m.height_mm};
                        break;
                    }
                }
                if (!paper->size_mm) return refusal("打印机不认识其设置中的纸张 " + number);
            }
            options.page_width_mm = paper->size_mm->first;
            options.page_height_mm = paper->size_mm->second;
        }
        // The copy keeps the document's name in front, which names the spooler's job.
        const std::filesystem::path source(platform::win32::widen(path));
        auto copy = write_filled_copy(
            source, source.parent_path(), platform::win32::narrow(source.stem().wstring()) + "-fill-",
            fill_paper_for(options, *options.page_width_mm, *options.page_height_mm));
        if (!copy) return refusal(copy.error().text);
        m_path = *copy;
        options.fit = Fit::none;
        return options;
    }

    std::string path() const { return platform::win32::narrow(m_path.wstring()); }

    void remove() {
        if (!m_path.empty()) (void)platform::remove_no_follow(m_path);
        m_path.clear();
    }

  private:
    std::filesystem::path m_path;
};

// Runs the engine on the job's thread. The engine opens the file by its path; the open document
// stays open meanwhile, so that nobody can write to it before the print has read it. The file
// is let go before the job learns the outcome, as with every engine. The destination's queue is
// watched meanwhile: a print that succeeds reports the job it made there, found by the
// document's title among the jobs that appeared during the print (none when none did: then
// nothing can be said of the job, and the print is reported without one). The print first
// takes its turn on the printer (waiting at most `turn_limit`), which sets the tray it asks for.
void print_with_engine(const WindowsPrintEngine& engine, const std::shared_ptr<JobBook>& book,
                       spooler::UserPrinterSettings& settings, std::chrono::milliseconds turn_limit,
                       const std::string& path, const PrintOptions& options, OutcomeSender sender,
                       std::shared_ptr<void> file_hold, OpenFile document) {
    const auto requested = std::chrono::system_clock::now();
    const std::string printer = print_destination(options);
    std::optional<spooler::PrinterTurn> turn;
    if (!printer.empty()) {
        auto taken = [&]() -> std::expected<spooler::PrinterTurn, PrintError> {
            try {
                return settings.take_turn(printer, options.tray, turn_limit);
            } catch (const std::exception& e) {
                return std::unexpected(engine_error(std::string("打印失败: ") + e.what()));
            }
        }();
        if (!taken) {
            document = OpenFile();
            file_hold.reset();
            sender.send(std::move(taken.error()));
            return;
        }
        turn.emplace(std::move(*taken));
        // The page stopped waiting while the print waited for its turn: it is not printed.
        if (!sender.awaited()) return;
    } else if (options.tray) {
        document = OpenFile();
        file_hold.reset();
        sender.send(engine_error("tray \"" + *options.tray + "\" 无法设置: 没有默认打印机"));
        return;
    }
    std::optional<QueueWatch> watch;
    if (!printer.empty()) {
        try {
            watch.emplace(printer, book);
        } catch (const std::exception&) {
        }
    }
    FilledCopy filled;
    std::string engine_path = path;
    PrintOptions engine_options = options;
    if (options.fit == Fit::fill) {
        auto made = filled.make(printer, path, options);
        if (!made) {
            document = OpenFile();
            file_hold.reset();
            sender.send(std::move(made.error()));
            return;
        }
        engine_options = std::move(*made);
        engine_path = filled.path();
    }
    auto [engine_sender, engine_receiver] = make_outcome_channel();
    try {
        engine(engine_path, engine_options, std::move(engine_sender));
    } catch (const std::exception& e) {
        document = OpenFile();
        file_hold.reset();
        filled.remove();
        sender.send(engine_error(std::string("打印失败: ") + e.what()));
        return;
    }
    // The engine has returned, so its report is in or will never come.
    auto waited = engine_receiver.wait_for(std::chrono::milliseconds(0));
    document = OpenFile();
    file_hold.reset();
    filled.remove();
    if (watch) watch->stop();
    if (auto* report = std::get_if<PrintReport>(&waited)) {
        if (auto* printed = std::get_if<PrintOutcome>(report);
            printed && watch && printed->document_title && !printed->job) {
            printed->job = watch->claim(*printed->document_title, requested);
        }
        sender.send(std::move(*report));
    }
    // Otherwise the sender goes with this frame: the job learns that no report is coming.
}

class SpoolerPrinterBackend final : public PrinterBackend {
  public:
    SpoolerPrinterBackend(WindowsPrintEngine engine, std::chrono::milliseconds engine_limit,
                          std::filesystem::path settings_records)
        : m_engine(engine ? std::make_shared<const WindowsPrintEngine>(std::move(engine))
                          : nullptr),
          m_engine_limit(engine_limit),
          m_book(std::make_shared<JobBook>()),
          m_settings(std::make_shared<spooler::UserPrinterSettings>(std::move(settings_records))) {
        // Settings a client that ended during a print left with its tray are put back; a
        // spooler slow to answer must not hold up the start. The next print with a tray on
        // that printer puts them back too, should this fail.
        try {
            std::thread([settings = m_settings] {
                try {
                    settings->put_back_left_settings();
                } catch (const std::exception&) {
                }
            }).detach();
        } catch (const std::exception&) {
        }
    }

    // The engine's report, or its own time-out, arrives within its limit; the margin covers
    // handing it on.
    std::chrono::milliseconds report_limit() const override {
        return m_engine_limit + std::chrono::seconds(5);
    }

    Result<std::vector<PrinterRecord>> list_printers() override { return spooler_printers(); }

    std::expected<PrinterCapabilities, PrintError> printer_capabilities(
        const std::string& printer) override {
        return spooler_capabilities(printer);
    }

    void start_job(std::string path, PrintOptions options, OutcomeSender sender,
                   std::shared_ptr<void> file_hold, OpenFile document) override {
        if (!m_engine) {
            // Answered at once, so that a page learns why nothing prints instead of waiting
            // for the time limit.
            document = OpenFile();
            file_hold.reset();
            sender.send(engine_error(kNoPrintEngineText));
            return;
        }
        try {
            std::thread([engine = m_engine, book = m_book, settings = m_settings,
                         limit = m_engine_limit, path = std::move(path),
                         options = std::move(options), sender, file_hold = std::move(file_hold),
                         document = std::move(document)]() mutable {
                print_with_engine(*engine, book, *settings, limit, path, options,
                                  std::move(sender), std::move(file_hold), std::move(document));
            }).detach();
        } catch (const std::exception&) {
            // No thread: the sender goes with this frame and the job learns that the channel
            // has no senders left.
        }
    }

    // One GetPrinterW per printer and one GetJobW per job.
    std::vector<std::optional<JobStatus>> job_statuses(
        const std::vector<PrintJobRef>& jobs) override {
        std::vector<std::optional<JobStatus>> out(jobs.size());
        std::map<std::string, std::vector<std::size_t>> by_printer;
        for (std::size_t i = 0; i < jobs.size(); ++i) by_printer[jobs[i].printer].push_back(i);
        for (const auto& [printer, at] : by_printer)
            ask_printer_jobs(printer, jobs, at, *m_book, out);
        return out;
    }

    Result<void> cancel_job(const PrintJobRef& job) override {
        spooler::OpenedPrinter opened(platform::win32::widen(job.printer));
        if (!opened.handle())
            return fail("OpenPrinterW 失败: " + platform::win32::error_text(opened.error()));
        if (!SetJobW(opened.handle(), static_cast<DWORD>(job.id), 0, nullptr,
                     JOB_CONTROL_DELETE))
            return fail("SetJobW 失败: " + platform::win32::error_text(GetLastError()));
        m_book->deleted(job);
        return {};
    }

    std::string_view engine_error_prefix() const override { return "WebView2 错误: "; }

  private:
    std::shared_ptr<const WindowsPrintEngine> m_engine;
    std::chrono::milliseconds m_engine_limit;
    std::shared_ptr<JobBook> m_book;
    std::shared_ptr<spooler::UserPrinterSettings> m_settings;
};

}  // namespace

std::shared_ptr<PrinterBackend> make_spooler_backend(WindowsPrintEngine engine,
                                                     std::chrono::milliseconds engine_limit,
                                                     std::filesystem::path settings_records) {
    return std::make_shared<SpoolerPrinterBackend>(std::move(engine), engine_limit,
                                                   std::move(settings_records));
}

}  // namespace merivane
