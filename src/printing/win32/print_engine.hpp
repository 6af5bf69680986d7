#pragma once

// What prints a PDF in the Windows build: the client's hidden WebView2 print window. The
// spooler backend runs it for every job; the window shell installs it at start-up.

#include <functional>
#include <string>

#include "printing/print_service.hpp"

namespace merivane {

// Prints the PDF at `path` with `options` and reports once through the sender (or lets it go
// when no report can come). Blocks the calling thread, never the UI thread, until then.
using WindowsPrintEngine =
    std::function<void(const std::string& path, const PrintOptions& options, OutcomeSender sender)>;

// Installs the engine; until one is installed a print is refused at once with
// kNoPrintEngineText. Call before the bridge starts; jobs already running keep the engine they
// started with.
void set_windows_print_engine(WindowsPrintEngine engine);

}  // namespace merivane
