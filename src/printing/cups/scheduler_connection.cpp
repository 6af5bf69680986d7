#include "printing/cups/scheduler_connection.hpp"

#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

namespace merivane::cups_backend {
namespace {

using Clock = std::chrono::steady_clock;

// One thread for every deadline of the process. Each entry holds a duplicate of its
// connection's socket, so the socket it shuts down is the connection's own even if libcups
// has closed its descriptor and the number has been given to another file since.
class DeadlineWatch {
  public:
    static DeadlineWatch& instance() {
        // Never destroyed: connections may still be open while the process exits.
        static auto* watch = new DeadlineWatch;
        return *watch;
    }

    std::uint64_t add(int fd, Clock::time_point deadline) {
        int own = ::dup(fd);
        std::lock_guard lock(m_mutex);
        if (!m_started) {
            std::thread([this] { run(); }).detach();
            m_started = true;
        }
        std::uint64_t id = m_next++;
        m_entries[id] = Entry{deadline, own, false};
        m_changed.notify_one();
        return id;
    }

    void remove(std::uint64_t id) {
        std::lock_guard lock(m_mutex);
        auto it = m_entries.find(id);
        if (it == m_entries.end()) return;
        if (it->second.fd >= 0) ::close(it->second.fd);
        m_entries.erase(it);
    }

    bool passed(std::uint64_t id) {
        std::lock_guard lock(m_mutex);
        auto it = m_entries.find(id);
        return it != m_entries.end() && it->second.passed;
    }

  private:
    struct Entry {
        Clock::time_point deadline;
        int fd = -1;
        bool passed = false;
    };

    void run() {
        std::unique_lock lock(m_mutex);
        for (;;) {
            auto now = Clock::now();
            auto next = Clock::time_point::max();
            for (auto& [id, entry] : m_entries) {
                if (entry.passed) continue;
                if (entry.deadline <= now) {
                    if (entry.fd >= 0) ::shutdown(entry.fd, SHUT_RDWR);
                    entry.passed = true;
                } else if (entry.deadline < next) {
                    next = entry.deadline;
                }
            }
            if (next == Clock::time_point::max()) {
                m_changed.wait(lock);
            } else {
                m_changed.wait_until(lock, next);
            }
        }
    }

    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::map<std::uint64_t, Entry> m_entries;
    std::uint64_t m_next = 1;
    bool m_started = false;
};

}  // namespace

http_t* connect_scheduler(std::chrono::milliseconds limit) {
    http_t* http = httpConnect2(cupsServer(), ippPort(), nullptr, AF_UNSPEC, cupsEncryption(), 1,
                                static_cast<int>(limit.count()), nullptr);
    if (!http) return nullptr;
    // libcups's own time limit (httpSetTimeout with a time) polls before every read and then
    // reads an answer a few bytes at a time: a printer's description took three times as long
    // and every job a dozen milliseconds more. The socket carries the limit instead; the
    // callback, set with no time of its own, makes libcups give up on a read or write that ran
    // into it rather than try again.
    httpSetTimeout(http, 0.0, [](http_t*, void*) { return 0; }, nullptr);
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(limit);
    timeval tv{};
    tv.tv_sec = static_cast<decltype(tv.tv_sec)>(seconds.count());
    tv.tv_usec = static_cast<decltype(tv.tv_usec)>(
        std::chrono::duration_cast<std::chrono::microseconds>(limit - seconds).count());
    int fd = httpGetFd(http);
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    return http;
}

std::string printer_uri(const std::string& name) {
    char uri[HTTP_MAX_URI];
    httpAssembleURIf(HTTP_URI_CODING_ALL, uri, sizeof uri, "ipp", nullptr, "localhost", 0,
                     "/printers/%s", name.c_str());
    return uri;
}

std::string printer_uri(const cups_dest_t& dest) {
    const char* supported = cupsGetOption("printer-uri-supported", dest.num_options, dest.options);
    if (supported && *supported) return supported;
    return printer_uri(std::string(dest.name));
}

SchedulerDeadline::SchedulerDeadline(http_t* http, Clock::time_point deadline)
    : m_id(DeadlineWatch::instance().add(httpGetFd(http), deadline)) {}

SchedulerDeadline::~SchedulerDeadline() { DeadlineWatch::instance().remove(m_id); }

bool SchedulerDeadline::passed() const { return DeadlineWatch::instance().passed(m_id); }

}  // namespace merivane::cups_backend
