/*
 * Keeps a shared list of followed jobs that callers edit under one mutex while a single thread,
 * started by the first track(), polls them. Each round copies the list, then queries the backend
 * and calls the listeners with the mutex released, so a listener may call back into the tracker.
 * Entries leave the list when their job ends, their owner expires or forget() names the owner.
 */
#include "printing/job_tracker.hpp"

#include <algorithm>
#include <exception>

#include "printing/printer_backend.hpp"

namespace merivane {

JobTracker::~JobTracker() {
    {
        // Set under the mutex, so the thread can't miss it between testing its predicate and
        // falling asleep. The join comes after unlocking because run() must retake the mutex to
        // wake.
        std::lock_guard lock(m_mutex);
        m_stop = true;
    }
    m_wake.notify_all();
    if (m_thread.joinable()) m_thread.join();
}

void JobTracker::track(std::weak_ptr<void> owner, PrintJobRef job, Notify notify) {
    auto entry = std::make_shared<Entry>();
    // Read before the move below empties `owner`. An owner already gone yields a null key, and the
    // next round drops the entry.
    entry->owner_key = owner.lock().get();
    entry->owner = std::move(owner);
    entry->job = std::move(job);
    entry->notify = std::move(notify);
    {
        std::lock_guard lock(m_mutex);
        m_entries.push_back(std::move(entry));
        if (!m_thread.joinable()) m_thread = std::thread([this] { run(); });
        m_poll_now = true;
    }
    m_wake.notify_all();
}

std::optional<PrintJobRef> JobTracker::find(const void* owner, std::int64_t id) const {
    std::lock_guard lock(m_mutex);
    for (const auto& entry : m_entries) {
        if (entry->owner_key == owner && entry->job.id == id) return entry->job;
    }
    return std::nullopt;
}

void JobTracker::forget(const void* owner) {
    std::lock_guard lock(m_mutex);
    std::erase_if(m_entries, [owner](const auto& entry) { return entry->owner_key == owner; });
}

std::size_t JobTracker::size() const {
    std::lock_guard lock(m_mutex);
    return m_entries.size();
}

void JobTracker::poll_now() {
    {
        std::lock_guard lock(m_mutex);
        m_poll_now = true;
    }
    m_wake.notify_all();
}

// Runs on the tracker's own thread: one round of questions for all jobs per interval, then
// the changes reported outside the lock. The thread sleeps while no job is followed.
void JobTracker::run() {
    std::unique_lock lock(m_mutex);
    for (;;) {
        // A timeout also falls through to a round; m_poll_now merely cuts the 300 ms short.
        m_wake.wait_for(lock, kJobPollInterval, [this] {
            return m_stop || (m_poll_now && !m_entries.empty());
        });
        if (m_stop) return;
        if (m_entries.empty()) {
            m_wake.wait(lock, [this] { return m_stop || !m_entries.empty(); });
            continue;
        }
        m_poll_now = false;
        std::erase_if(m_entries, [](const auto& entry) { return entry->owner.expired(); });
        // Shared pointers keep these entries alive if forget() erases them mid-round.
        std::vector<std::shared_ptr<Entry>> round = m_entries;
        lock.unlock();

        std::vector<PrintJobRef> jobs;
        jobs.reserve(round.size());
        for (const auto& entry : round) jobs.push_back(entry->job);
        std::vector<std::optional<JobStatus>> statuses;
        try {
            statuses = printer_backend()->job_statuses(jobs);
        } catch (const std::exception&) {
        }
        // A failed query leaves this empty, so every slot becomes nullopt, is skipped below and is
        // asked again next round.
        statuses.resize(round.size());

        std::vector<std::shared_ptr<Entry>> ended;
        for (std::size_t i = 0; i < round.size(); ++i) {
            auto& entry = *round[i];
            if (!statuses[i] || statuses[i] == entry.last) continue;
            entry.last = statuses[i];
            if (entry.owner.expired()) continue;
            try {
                entry.notify(*statuses[i]);
            } catch (const std::exception&) {
            }
            if (is_final(statuses[i]->state)) ended.push_back(round[i]);
        }

        lock.lock();
        // Matched by pointer, so jobs added during the round stay.
        std::erase_if(m_entries, [&](const auto& entry) {
            return std::find(ended.begin(), ended.end(), entry) != ended.end();
        });
    }
}

JobTracker& job_tracker() {
    static JobTracker tracker;
    return tracker;
}

}  // namespace merivane
