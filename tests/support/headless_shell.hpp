#pragma once

// A window shell without a display, for tests and benchmarks that need an App but no GTK.
// Steps queued with run_on_ui run one after another on a thread of their own, which plays the
// UI thread; there are no windows; the Yes/No question answers what the test has set and is
// recorded so that a test can check what was asked.

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/app.hpp"
#include "core/config.hpp"
#include "core/window_shell.hpp"

namespace merivane::testing {

class HeadlessShell : public WindowShell {
  public:
    struct Question {
        std::string title;
        std::string text;
    };

    explicit HeadlessShell(DialogAnswer answer = DialogAnswer::no) : m_answer(answer) {
        m_ui = std::thread([this] { ui_loop(); });
    }

    ~HeadlessShell() override {
        {
            std::lock_guard lock(m_mutex);
            m_stopping = true;
        }
        m_wake.notify_all();
        if (m_ui.joinable()) m_ui.join();
    }

    HeadlessShell(const HeadlessShell&) = delete;
    HeadlessShell& operator=(const HeadlessShell&) = delete;

    Result<void> run_on_ui(std::function<void()> step) override {
        {
            std::lock_guard lock(m_mutex);
            if (m_stopping) return fail("the event loop has ended");
            m_steps.push_back(std::move(step));
        }
        m_wake.notify_one();
        return {};
    }

    bool has_window(const std::string&) override { return false; }

    Result<void> create_window(const WindowOptions& options) override {
        return fail("no windows in a headless shell: " + options.label);
    }

    DialogAnswer ask_yes_no(const std::string& title, const std::string& text) override {
        std::lock_guard lock(m_mutex);
        m_questions.push_back({title, text});
        return m_answer;
    }

    void close_all_windows() override { m_closed = true; }

    void set_answer(DialogAnswer answer) {
        std::lock_guard lock(m_mutex);
        m_answer = answer;
    }

    std::vector<Question> questions() const {
        std::lock_guard lock(m_mutex);
        return m_questions;
    }

    bool windows_closed() const { return m_closed; }

  private:
    void ui_loop() {
        for (;;) {
            std::function<void()> step;
            {
                std::unique_lock lock(m_mutex);
                m_wake.wait(lock, [this] { return m_stopping || !m_steps.empty(); });
                if (m_steps.empty()) return;
                step = std::move(m_steps.front());
                m_steps.pop_front();
            }
            step();
        }
    }

    mutable std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<std::function<void()>> m_steps;
    bool m_stopping = false;
    DialogAnswer m_answer;
    std::vector<Question> m_questions;
    std::atomic<bool> m_closed = false;
    std::thread m_ui;
};

// An application on a headless shell with the given configuration (the built-in one when
// none is given).
inline AppHandle make_headless_app(std::shared_ptr<HeadlessShell> shell,
                                   std::optional<AppConfig> config = std::nullopt) {
    if (!config) {
        auto builtin = builtin_config();
        config = builtin ? std::move(*builtin) : AppConfig{};
    }
    return std::make_shared<App>(std::move(*config), std::move(shell));
}

}  // namespace merivane::testing
