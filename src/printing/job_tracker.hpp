#pragma once

// Following print jobs after they have been handed to the print system: one thread asks the
// print system about every followed job on a short interval and reports each change of a job's
// state until the job has ended or nobody listens any more.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "core/result.hpp"
#include "printing/print_service.hpp"

namespace merivane {

// How often the tracker asks the print system.
inline constexpr std::chrono::milliseconds kJobPollInterval{300};

class JobTracker {
  public:
    // Called on the tracker's thread with each new status of a job, the final one last. Must
    // not block for long: it hands the status on (e.g. queues a message) and returns.
    using Notify = std::function<void(const JobStatus& status)>;

    JobTracker() = default;
    // Stops the thread; reports nothing more.
    ~JobTracker();
    JobTracker(const JobTracker&) = delete;
    JobTracker& operator=(const JobTracker&) = delete;

    // Follows `job` for `owner` (a connection) until the job has ended or `owner` has gone.
    // The first report comes from the first round after this call. Callable from any thread.
    void track(std::weak_ptr<void> owner, PrintJobRef job, Notify notify);

    // Whether `owner` follows a job with this id, and which one.
    std::optional<PrintJobRef> find(const void* owner, std::int64_t id) const;

    // Stops following every job of `owner` (its connection has closed).
    void forget(const void* owner);

    // Jobs followed right now.
    std::size_t size() const;

    // Asks the print system about every job at once on the next occasion, without waiting for
    // the interval (after a cancel, so that the page hears of it at once).
    void poll_now();

  private:
    struct Entry {
        std::weak_ptr<void> owner;
        const void* owner_key = nullptr;
        PrintJobRef job;
        Notify notify;
        std::optional<JobStatus> last;
    };

    void run();

    mutable std::mutex m_mutex;
    std::condition_variable m_wake;
    std::vector<std::shared_ptr<Entry>> m_entries;
    bool m_stop = false;
    bool m_poll_now = false;
    std::thread m_thread;  // started with the first job
};

// The process's tracker, which every bridge connection shares.
JobTracker& job_tracker();

}  // namespace merivane
