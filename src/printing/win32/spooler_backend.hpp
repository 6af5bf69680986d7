#pragma once

// The printer backend of the Windows build: the printers of the print spooler, and jobs printed
// by an engine handed in at start-up (the client's hidden WebView2 print window).

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "printing/print_service.hpp"
#include "printing/printer_backend.hpp"

namespace merivane {

// Prints the PDF at `path` with `options` and reports once through the sender (or lets it go
// when no report can come). Blocks the calling thread, never the UI thread, until then.
using WindowsPrintEngine =
    std::function<void(const std::string& path, const PrintOptions& options, OutcomeSender sender)>;

// The spooler backend printing with `engine`, each job on a thread of its own. Without an
// engine (the services without the client's window) a print is refused at once with
// kNoPrintEngineText. `engine_limit` is the longest the engine takes to report (it reports
// its own time-out); a job waits that long and a little more. `settings_records` is the folder
// that keeps the user's printer settings while a print has set its tray in them (and where
// the backend, once made, puts back what a client that ended meanwhile left); without one, a
// print that asks for a tray is refused.
std::shared_ptr<PrinterBackend> make_spooler_backend(
    WindowsPrintEngine engine, std::chrono::milliseconds engine_limit = kPrintTimeout,
    std::filesystem::path settings_records = {});

}  // namespace merivane
