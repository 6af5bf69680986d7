#pragma once

#include <functional>
#include <string>

#include "core/result.hpp"

namespace merivane {

struct WindowOptions {
    std::string label;
    std::string url;
    std::string title;
    int width = 800;
    int height = 600;
    int min_width = 0;
    int min_height = 0;
    bool visible = true;
    bool decorations = true;
    bool resizable = true;
    bool centered = false;
    bool focus = true;
};

enum class DialogAnswer { yes, no };

// The windowing platform as the portable code sees it. Only the implementation behind it
// touches GTK or WebKit. Unless said otherwise, methods may be called from any thread.
class WindowShell {
public:
    virtual ~WindowShell() = default;

    // Queues a step to run on the UI thread. Fails when the event loop is gone.
    virtual Result<void> run_on_ui(std::function<void()> step) = 0;

    // True while a window with this label exists.
    virtual bool has_window(const std::string& label) = 0;

    // Creates a window with a webview. Called from a thread other than the UI thread, it waits
    // until the window exists.
    virtual Result<void> create_window(const WindowOptions& options) = 0;

    // Shows a modal Yes/No question with the information icon and no parent, and waits for the
    // answer. Never call it on the UI thread; a dialog that cannot be shown answers no.
    virtual DialogAnswer ask_yes_no(const std::string& title, const std::string& text) = 0;

    // Closes every window and webview; the event loop then ends.
    virtual void close_all_windows() = 0;
};

}  // namespace merivane
