#include "shell/webview2/print_window.hpp"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/process.hpp"
#include "shell/customizer.hpp"
#include "shell/webview2/print_settings.hpp"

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

// Set once the print has reported or can no longer report; the window stays until then.
struct Reported {
    std::mutex mutex;
    std::condition_variable changed;
    bool done = false;

    void set() {
        {
            std::lock_guard lock(mutex);
            done = true;
        }
        changed.notify_all();
    }
    void wait(std::chrono::milliseconds limit) {
        std::unique_lock lock(mutex);
        changed.wait_for(lock, limit, [this] { return done; });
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
    } else if (auto r = shell.navigate(label, *url); !r) {
        error = webview2_print_error("导航失败: " + r.error().text);
    }
    if (error) {
        sender.send(std::move(*error));
        shell.close_window(label);
        return;
    }
    std::this_thread::sleep_for(timing.settle);

    auto reported = std::make_shared<Reported>();
    auto handover = std::make_shared<Handover>(std::move(sender), reported);
    auto queued = shell.run_on_control(label, [options, handover](WebviewControl& control) {
        control.print(options, [handover](PrintReport report) {
            handover->sender.send(std::move(report));
            handover->reported->set();
        });
    });
    if (!queued)
        handover->sender.send(webview2_print_error("run_on_webview 调用失败: " + queued.error().text));
    handover.reset();
    reported->wait(timing.limit);
    shell.close_window(label);
}

}  // namespace merivane::webview2
