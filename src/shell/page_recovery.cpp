#include "shell/page_recovery.hpp"

#include <utility>

#include "core/log.hpp"
#include "shell/assets.hpp"

namespace merivane {
namespace {

// Rounds up, so 1500 ms reads as "2" and a short wait never shows as "0".
std::string seconds_text(std::chrono::milliseconds delay) {
    return std::to_string((delay.count() + 999) / 1000);
}

}  // namespace

PageRecovery::PageRecovery(std::string label, std::string first_uri, PageHost& host)
    : m_label(std::move(label)), m_first_uri(std::move(first_uri)), m_host(host) {}

// There is one pending address and one timer, so a newer plan replaces the older.
void PageRecovery::load_after(const std::string& uri, std::chrono::milliseconds delay) {
    m_pending_uri = uri;
    m_timer_set = true;
    m_host.start_timer(delay);
}

void PageRecovery::show_stand_in(const std::string& html, const std::string& uri) {
    // Counted before the host is asked, so a finish reported during the call is already expected.
    ++m_stand_ins;
    m_host.show_page(html, uri);
}

void PageRecovery::on_timer() {
    if (!m_timer_set) return;
    m_timer_set = false;
    m_stand_ins = 0;
    m_host.load(m_pending_uri);
}

void PageRecovery::on_process_gone(ProcessGone why, RecoveryClock::time_point now) {
    std::string uri = m_waiting_uri;
    if (uri.empty()) uri = m_host.current_uri();
    if (uri.empty()) uri = m_first_uri;
    CrashStep step = m_crashes.on_crash(now);
    const char* what = why == ProcessGone::unresponsive ? "的页面进程无响应" : "的页面进程已退出";
    if (step.show == CrashStep::Show::page) {
        log_error("窗口 " + m_label + " " + what + "，重新加载页面" +
                  (step.delay.count() ? "（" + seconds_text(step.delay) + " 秒后）" : "") + ": " +
                  uri);
    } else {
        log_error("窗口 " + m_label + " 的页面进程反复退出（连续 " +
                  std::to_string(step.crashes_in_loop) + " 次），显示占位页，" +
                  seconds_text(step.delay) + " 秒后重新加载页面: " + uri);
        if (auto placeholder = lookup_asset("/index.html")) show_stand_in(placeholder->body, uri);
    }
    // The waiting address is not set here, so after a crash alone neither the network's return nor
    // the reload key shortens this delay.
    load_after(uri, step.delay);
}

void PageRecovery::on_load_started() { m_failed = false; }

bool PageRecovery::on_load_failed(const std::string& uri, LoadFailure failure,
                                  const std::string& reason) {
    // Set also for failures left to the webview, so that a finish event following the failure is
    // not taken for a loaded page.
    m_failed = true;
    if (!retries_failed_load(uri, failure)) return false;
    auto delay = m_retries.next();
    m_waiting_uri = uri;
    log_error("窗口 " + m_label + " 无法连接 " + uri + ": " + reason + "，" + seconds_text(delay) +
              " 秒后重试");
    show_stand_in(unreachable_page(uri), uri);
    load_after(uri, delay);
    return true;
}

void PageRecovery::on_load_finished() {
    if (m_failed) return;
    if (m_stand_ins > 0) {
        --m_stand_ins;  // our own page is shown; the planned reload stays
        return;
    }
    // A real page loaded: nothing is waiting any more.
    m_waiting_uri.clear();
    m_retries.reset();
    // A page that loaded before the timer fired would otherwise be replaced by the planned load.
    // The crash count is left alone, so a page that loads and soon dies again still counts as
    // looping.
    if (m_timer_set) {
        m_timer_set = false;
        m_host.cancel_timer();
    }
}

void PageRecovery::on_network_back() {
    // Replaces the running timer but keeps the place in the retry schedule: if this attempt fails
    // too, the delays go on from there.
    if (!m_waiting_uri.empty()) load_after(m_waiting_uri, std::chrono::milliseconds(0));
}

bool PageRecovery::on_reload_requested() {
    if (m_waiting_uri.empty()) return false;
    load_after(m_waiting_uri, std::chrono::milliseconds(0));
    return true;
}

}  // namespace merivane
