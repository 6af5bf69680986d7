#pragma once

// What one window does when its page cannot be shown: a web process that died is reloaded with
// the back-off of CrashRecovery, and a server that cannot be reached gets the local unreachable
// page, retried on RetrySchedule, at once when the network is back or on the reload key. The
// decisions are written here once; each window-shell backend turns its native events into the
// calls below and carries out what PageHost is asked. Used on the UI thread only.

#include <chrono>
#include <string>

#include "shell/recovery.hpp"

namespace merivane {

// The native side of one window's webview, as the recovery drives it.
class PageHost {
  public:
    virtual ~PageHost() = default;
    // The address the webview shows or last asked for; empty when it has none.
    virtual std::string current_uri() = 0;
    virtual void load(const std::string& uri) = 0;
    // Shows our own page in place of `uri`. A webview that can keeps `uri` as its address.
    virtual void show_page(const std::string& html, const std::string& uri) = 0;
    // Has PageRecovery::on_timer called once after `delay`, replacing a timer already set.
    virtual void start_timer(std::chrono::milliseconds delay) = 0;
    virtual void cancel_timer() = 0;
};

// Why a web process went away, as the backends report it.
enum class ProcessGone {
    crashed,        // ended without being asked (killed, out of memory, a fault)
    unresponsive,   // hangs: treated as a crash, the page is loaded again
};

class PageRecovery {
  public:
    // `first_uri` is the window's own address, used while the webview has none yet.
    PageRecovery(std::string label, std::string first_uri, PageHost& host);

    void on_process_gone(ProcessGone why, RecoveryClock::time_point now);
    void on_load_started();
    // A load failed. Returns true when the unreachable page is shown and the load retried,
    // false when the failure is left to the webview (cancelled, refused by policy, …).
    bool on_load_failed(const std::string& uri, LoadFailure failure, const std::string& reason);
    // A load finished without failing: ours (a stand-in page) or the real page.
    void on_load_finished();
    // The network came back: a page waiting for its server is tried at once.
    void on_network_back();
    // The user asked for a reload (F5, Ctrl+R). Returns true when a page waiting for its
    // server was tried again at once; false leaves the reload to the webview.
    bool on_reload_requested();
    // The timer PageHost::start_timer set has fired.
    void on_timer();

    // The address that could not be reached and is retried, empty when nothing waits.
    const std::string& waiting_uri() const { return m_waiting_uri; }

  private:
    void load_after(const std::string& uri, std::chrono::milliseconds delay);
    void show_stand_in(const std::string& html, const std::string& uri);

    std::string m_label;
    std::string m_first_uri;
    PageHost& m_host;
    CrashRecovery m_crashes;
    RetrySchedule m_retries;
    std::string m_waiting_uri;
    std::string m_pending_uri;  // loaded when the timer fires
    bool m_timer_set = false;
    int m_stand_ins = 0;  // loads of our own pages under way
    bool m_failed = false;  // the current load failed
};

}  // namespace merivane
