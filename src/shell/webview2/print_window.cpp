#include "shell/webview2/print_window.hpp"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/process.hpp"
#include "shell/customizer.hpp"
#include "shell/webview2/print_settings.hpp"
#include "shell/webview2/webview2_events.hpp"

namespace merivane::webview2 {

std::string print_file_address(std::string_view path) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string address = "file:///";
    for (const char c : path) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '\\') {
            address += '/';
        } else if ((byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
                   (byte >= '0' && byte <= '9') || std::string_view("-._~/:").find(c) !=
                                                        std::string_view::npos) {
            address += c;
        } else {
            address += '%';
            address += kHex[byte >> 4];
            address += kHex[byte & 0xF];
        }
    }
    return address;
}

WindowOptions print_window_options(std::string label) {
    WindowOptions options;
    options.label = std::move(label);
    options.url = "about:blank";
    options.title = "";
    options.width = 1;
    options.height = 1;
    options.visible = false;
    options.decorations = false;
    options.resizable = false;
    options.centered = false;
    options.focus = false;
    options.taskbar = false;
    return options;
}

namespace {

// Set once the print has reported or can no longer report; the window stays until then. The
// print's time limit counts from the hand-over, the moment the UI thread calls Print.
struct Reported {
    using Clock = std::chrono::steady_clock;
    enum class Ending { reported, not_handed_over, timed_out };

    std::mutex mutex;
    std::condition_variable changed;
    bool done = false;
    std::optional<Clock::time_point> handed_over;

    void set() {
        {
            std::lock_guard lock(mutex);
            done = true;
        }
        changed.notify_all();
    }
    void hand_over() {
        {
            std::lock_guard lock(mutex);
            handed_over = Clock::now();
        }
        changed.notify_all();
    }
    // Waits at most `hand_over_limit` for the hand-over, then at most `limit` from it for the
    // report.
    Ending wait(std::chrono::milliseconds hand_over_limit, std::chrono::milliseconds limit) {
        std::unique_lock lock(mutex);
        if (!changed.wait_for(lock, hand_over_limit, [this] { return done || handed_over; }))
            return Ending::not_handed_over;
        if (done) return Ending::reported;
        return changed.wait_until(lock, *handed_over + limit, [this] { return done; })
                   ? Ending::reported
                   : Ending::timed_out;
    }
};

// The job's sender, handed to the UI thread. When the last holder lets it go (the print has
// reported, or the step was dropped because the window or its webview went away) the waiting
// thread learns it, and the job learns that no report is coming.
struct Handover {
    Handover(OutcomeSender sender, std::shared_ptr<Reported> reported)
        : sender(std::move(sender)), reported(std::move(reported)) {}
    Handover(const Handover&) = delete;
    Handover& operator=(const Handover&) = delete;
    ~Handover() { reported->set(); }

    OutcomeSender sender;
    std::shared_ptr<Reported> reported;
};

PrintError invalid_argument(std::string text) {
    return PrintError{PrintError::Kind::invalid_argument, std::move(text)};
}

}  // namespace

void print_in_hidden_window(Webview2Shell& shell, const std::string& path,
                            const PrintOptions& options, OutcomeSender sender,
                            PrintWindowTiming timing) {
    const std::string label = timed_window_label(
        kPrintWindowLabelPrefix, platform::current_process_id(), std::chrono::system_clock::now());
    if (auto made = shell.create_window(print_window_options(label)); !made) {
        sender.send(webview2_print_error("创建隐藏 WebView 窗口失败: " + made.error().text));
        return;
    }
    auto url = parse_absolute_url(print_file_address(path));
    std::optional<PrintError> error;
    if (!url) {
        error = invalid_argument("URL 解析失败: " + url.error().text);
    } else if (auto loaded = shell.load(label, *url, timing.load); !loaded) {
        error = webview2_print_error("导航失败: " + loaded.error().text);
    } else if (!loaded->success) {
        // WebView2 shows its error page instead, which must not reach the printer.
        error = webview2_print_error("PDF 加载失败: WebErrorStatus " +
                                     web_error_name(loaded->web_error_status));
    }
    if (error) {
        sender.send(std::move(*error));
        shell.close_window(label);
        return;
    }
    // The document has loaded; its viewer draws the pages a little later.
    std::this_thread::sleep_for(timing.settle);

    const OutcomeSender late = sender;  // for the time-out, sent from here
    auto reported = std::make_shared<Reported>();
    auto handover = std::make_shared<Handover>(std::move(sender), reported);
    auto queued = shell.run_on_control(label, [options, handover](WebviewControl& control) {
        handover->reported->hand_over();
        control.print(options, [handover](PrintReport report) {
            handover->sender.send(std::move(report));
            handover->reported->set();
        });
    });
    if (!queued)
        handover->sender.send(webview2_print_error("run_on_webview 调用失败: " + queued.error().text));
    handover.reset();
    switch (reported->wait(timing.hand_over, timing.limit)) {
        case Reported::Ending::reported:
            break;
        case Reported::Ending::not_handed_over:
            late.send(webview2_print_error("run_on_webview 调用失败: the window thread did not "
                                           "answer within " +
                                           std::to_string(timing.hand_over.count()) + " ms"));
            break;
        case Reported::Ending::timed_out:
            late.send(PrintError{PrintError::Kind::timeout,
                                 "打印超时 (" + std::to_string(timing.limit.count()) + "ms)"});
            break;
    }
    shell.close_window(label);
}

}  // namespace merivane::webview2
