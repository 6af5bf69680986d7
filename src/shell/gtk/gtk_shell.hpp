#pragma once

#include <functional>
#include <memory>

#include "core/app.hpp"
#include "core/config.hpp"
#include "shell/app_shell.hpp"

typedef struct _WebKitContextMenu WebKitContextMenu;

namespace merivane {

// The window shell on GTK 3 and WebKitGTK. The GTK main loop runs on the thread that calls
// run(); that thread is the UI thread. Page commands arrive through a script message handler
// with reply; what they mean is the portable dispatcher's business.
class GtkShell : public AppShell {
  public:
    static std::shared_ptr<GtkShell> create(const AppConfig& config);
    ~GtkShell() override;

    void set_handlers(Handlers handlers) override;
    int run() override;

    Result<void> run_on_ui(std::function<void()> step) override;
    bool has_window(const std::string& label) override;
    Result<void> create_window(const WindowOptions& options) override;
    DialogAnswer ask_yes_no(const std::string& title, const std::string& text) override;
    void show_error(const std::string& title, const std::string& text) override;
    void close_all_windows() override;
    Result<void> run_on_webview(const std::string& label,
                                std::function<void(WebviewAdapter&)> step) override;
    Result<std::vector<WebCookie>> webview_cookies(const std::string& label, const std::string& url,
                                                   std::chrono::milliseconds limit) override;

    struct Impl;

  private:
    explicit GtkShell(const AppConfig& config);
    std::unique_ptr<Impl> m_impl;
};

// Removes the top-level items of a WebKit context menu that the filter names. The filter sees
// each label as the user reads it, with GTK's mnemonic underscores taken out. Runs on the UI
// thread; used by the context-menu handler of every adapted webview.
void filter_context_menu(WebKitContextMenu* menu, const ContextMenuFilter& filter);

}  // namespace merivane
