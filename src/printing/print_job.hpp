#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/app.hpp"
#include "core/runtime.hpp"
#include "printing/download.hpp"
#include "printing/print_service.hpp"

namespace merivane {

// Runs one "printPdf" request to its end and returns its one reply, {"data":…,"type":…}.
// `data` is the request's "data" member, absent when the request has none. Never fails.
// Jobs that use the same print file run one after another; others run side by side.
asio::awaitable<nlohmann::json> handle_print_pdf(AppHandle app, std::optional<nlohmann::json> data);

// The same, with download limits other than the defaults (tests only).
asio::awaitable<nlohmann::json> handle_print_pdf(AppHandle app, std::optional<nlohmann::json> data,
                                                 DownloadLimits limits);

// A print job's one reply and, after a "printSuccess", the job the print system made for it
// when the print engine names it.
struct PrintJobResult {
    nlohmann::json reply;
    std::optional<PrintJobRef> job;
};

// handle_print_pdf, also giving the print system's job.
asio::awaitable<PrintJobResult> run_print_job(AppHandle app, std::optional<nlohmann::json> data,
                                              DownloadLimits limits = {});

// Reads "210x297mm", "21 x 29.7 cm", "8.5x11in" and the like into (width, height) in
// millimetres. Knows no paper names (see named_paper_size); gives nothing unless both numbers
// read.
std::optional<std::pair<double, double>> parse_paper_size(std::string_view text);

// Reads "1-3,5" into page ranges: page numbers and ranges of them, 1 to 2^31-1, separated by
// commas, blanks around numbers allowed, each range ascending and after the one before.
// Nothing when the text is not such a list.
std::optional<std::vector<PageRange>> parse_page_ranges(std::string_view text);

// The print settings of a request's "printerOptions" value and top-level "printerName". Fails
// with the refusal text when duplex, fit or pageRanges is a string that means none of their
// values.
std::expected<PrintOptions, std::string> build_print_options(const nlohmann::json& printer_options,
                                                             const std::string& printer_name);

// What a "printPdf" request's data asks for, read before anything is downloaded.
struct PrintRequest {
    std::string pdf_url;            // not empty
    std::string printer_directory;  // a plain name, "taviroprint" when the data names none
    std::string printer_temp;       // a plain name, "job" when the data names none
    PrintOptions options;           // without a title: that comes from the document
};

// Reads a "printPdf" request's data (absent when the request has none). Fails with the
// request's reply: "printError" without data or pdfUrl, "directoryCreationError" for a folder
// or file name that is not a single plain name, "printError" for an option value that means
// nothing.
std::expected<PrintRequest, nlohmann::json> read_print_request(
    const std::optional<nlohmann::json>& data);

// Holds the print file `file` for one job until released: a second job on the same file waits
// for the first to let go. The returned hold releases on destruction of its last copy.
asio::awaitable<std::shared_ptr<void>> hold_print_file(const std::filesystem::path& file);

}  // namespace merivane
