#pragma once

#include <functional>
#include <memory>

#include "core/app.hpp"
#include "core/config.hpp"
#include "core/window_shell.hpp"
#include "shell/page_api.hpp"

typedef struct _WebKitContextMenu WebKitContextMenu;

namespace merivane {

// The window shell on GTK 3 and WebKitGTK. The GTK main loop runs on the thread that calls
// run(); that thread is the UI thread.
class GtkShell : public WindowShell {
  public:
    // Handlers the shell calls on the UI thread.
    struct Handlers {
        PageCommandHandler page_command;    // the application's own commands
        PageCommandHandler plugin_command;  // "updater:*", only reached when the grant allows
        std::function<void()> on_setup;     // once, after the configured windows exist
    };

    static std::shared_ptr<GtkShell> create(const AppConfig& config);
    ~GtkShell() override;

    void set_handlers(Handlers handlers);

    // Initialises GTK, creates the configured windows, calls on_setup and runs the main loop
    // until the last window has closed. Returns the process exit status.
    int run();

    Result<void> run_on_ui(std::function<void()> step) override;
    bool has_window(const std::string& label) override;
    Result<void> create_window(const WindowOptions& options) override;
    DialogAnswer ask_yes_no(const std::string& title, const std::string& text) override;
    void show_error(const std::string& title, const std::string& text) override;
    void close_all_windows() override;
    Result<void> run_on_webview(const std::string& label,
                                std::function<void(WebviewAdapter&)> step) override;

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
