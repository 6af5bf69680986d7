#pragma once

// The print engine of the Windows client: the PDF is opened in a hidden window of one pixel,
// whose WebView2 prints it silently with the job's options (print_settings.hpp says which).

#include <chrono>
#include <string>
#include <string_view>

#include "printing/print_service.hpp"
#include "shell/ui_wait.hpp"
#include "shell/webview2/webview2_shell.hpp"

namespace merivane::webview2 {

// The bounded waits of one print, one after the other: the window made (the UI thread's
// answer), the document loaded (the webview made and NavigationCompleted), the loaded document
// shown (PDF viewers draw after the load), the print handed to WebView2 on the UI thread, and
// the print's report, counted from the Print call.
struct PrintWindowTiming {
    std::chrono::milliseconds load = kUiWaitLimit;
    std::chrono::milliseconds settle{1500};
    std::chrono::milliseconds hand_over = kUiWaitLimit;
    std::chrono::milliseconds limit = kPrintTimeout;

    // The longest a print can take before it reports (closing the window aside).
    std::chrono::milliseconds longest() const {
        return std::chrono::milliseconds(kUiWaitLimit) + load + settle + hand_over + limit;
    }
};

// "file:///" and the path with every "\" as "/". Bytes a URL cannot carry as they are (blanks
// in a user name, "#", "%", non-ASCII letters) are percent-encoded, so that the address names
// the file itself.
std::string print_file_address(std::string_view path);

// The settings of the print window: about:blank, 1 x 1, hidden, no taskbar entry, no title,
// no decorations, no focus.
WindowOptions print_window_options(std::string label);

// Prints the PDF at `path` in a hidden window of `shell` and reports once through `sender`
// (failures before the print with the texts of the print step). The document must have
// loaded: a failed load is reported with its WebView2 error status and nothing prints. Blocks
// the calling thread, never the UI thread, until the print has reported or `timing.limit` has
// passed since the Print call (then the report is the time-out), and closes the window before
// it returns. The webview customisation is not applied to this window.
void print_in_hidden_window(Webview2Shell& shell, const std::string& path,
                            const PrintOptions& options, OutcomeSender sender,
                            PrintWindowTiming timing = {});

}  // namespace merivane::webview2
