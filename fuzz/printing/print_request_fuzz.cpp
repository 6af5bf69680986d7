// Fuzz target for the reading of a "printPdf" request's data (the JSON text of its "data"
// member): the document's address, the print folder and file names, and the print options
// with their paper size; and the job's title taken from the address.
//
// It stops (traps) when:
//   - a request reads without an address, or with a folder or file name that puts the file
//     anywhere but in its print folder directly in the base (or the base itself), or a
//     refusal is not one of the replies a refused print gets;
//   - the options hold a width without a height (or the other way), copies that were not a
//     non-negative integer, or another printer than the data names;
//   - the title is neither the fallback nor a non-empty UTF-8 text of at most 255 bytes;
//   - page ranges are not ascending from page 1, a paper name stands beside a size, or the
//     options fitted to a fixed printer keep what that printer does not offer (a tray, duplex,
//     collation, a size outside its papers and range) without a refusal.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "invariant.hpp"
#include "printing/capabilities.hpp"
#include "printing/download.hpp"
#include "printing/print_job.hpp"

namespace {

using nlohmann::json;

using fuzz_support::check;

bool is_utf8(const std::string& text) {
    try {
        (void)json(text).dump();
        return true;
    } catch (const json::type_error&) {
        return false;
    }
}

// The member `name` of `object` when it is a string.
const std::string* string_member(const json& object, const char* name) {
    if (!object.is_object()) return nullptr;
    auto it = object.find(name);
    return it != object.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

// A printer with a few papers, a custom range and one tray, to fit the options to.
merivane::PrinterCapabilities fixture_printer() {
    merivane::PrinterCapabilities caps;
    caps.printer = "lab";
    caps.media = {{"iso_a4_210x297mm", "A4", 210, 297}, {"na_letter_8.5x11in", "Letter", 215.9, 279.4}};
    caps.custom_size = merivane::CustomSizeRange{50, 50, 220, 300};
    caps.trays = {{"tray-1", "Tray 1"}};
    return caps;
}

void check_new_options(const json& printer_options, merivane::PrintOptions options) {
    // Page ranges from page 1 on, each ascending and after the one before.
    std::uint32_t after = 0;
    for (const auto& range : options.page_ranges) {
        check(range.first >= 1 && range.first <= range.last && range.last <= 0x7FFFFFFFu &&
                  range.first > after,
              "page ranges out of order or out of range");
        after = range.last;
    }
    if (!options.page_ranges.empty())
        check(printer_options.at("pageRanges").is_string(), "page ranges from a non-string");
    // A paper name is kept only when no size was read, and never blank.
    if (options.media_name) {
        check(!options.page_width_mm && !options.media_name->empty() &&
                  printer_options.at("paperSize").is_string(),
              "a media name beside a size, blank, or from a non-string");
    }
    if (options.tray) check(!options.tray->empty(), "a blank tray");

    auto refusal = merivane::fit_options_to_printer(options, fixture_printer());
    check(!options.media_name, "a media name left after fitting");
    if (refusal) {
        check(!refusal->empty() && is_utf8(*refusal), "a refusal without a readable text");
        return;
    }
    // What the printer accepted is what it offers.
    if (options.tray) check(*options.tray == "tray-1", "a tray the printer does not have");
    check(!options.duplex || *options.duplex == merivane::Duplex::none, "duplex accepted");
    check(!options.collate.value_or(false), "collation accepted");
    if (options.page_width_mm && *options.page_width_mm > 0 && *options.page_height_mm > 0 &&
        std::isfinite(*options.page_width_mm) && std::isfinite(*options.page_height_mm)) {
        double w = std::min(*options.page_width_mm, *options.page_height_mm);
        double h = std::max(*options.page_width_mm, *options.page_height_mm);
        check(w >= 49.5 && h <= 300.5 && w <= 220.5, "a paper size the printer does not take");
    }
}

void check_request(const json& data, const merivane::PrintRequest& request) {
    check(!request.pdf_url.empty(), "a print without an address");
    // The file lies in the print folder, a folder directly in the base or (for an empty name
    // or ".") the base itself.
    namespace fs = std::filesystem;
    const fs::path base = "/base";
    const std::string name = request.printer_temp + "temp.pdf";
    fs::path file = (base / request.printer_directory / name).lexically_normal();
    fs::path inside = file.lexically_relative(base);
    auto parts = std::distance(inside.begin(), inside.end());
    check(!inside.empty() && *inside.begin() != ".." && (parts == 1 || parts == 2) &&
              inside.filename() == name,
          "the print file lies outside its print folder");

    const auto& options = request.options;
    check(options.page_width_mm.has_value() == options.page_height_mm.has_value(),
          "a paper width without a height");
    json printer_options = json::object();
    if (auto it = data.find("printerOptions"); data.is_object() && it != data.end())
        printer_options = *it;
    if (options.copies) {
        const json& copies = printer_options.at("copies");
        check(copies.is_number_unsigned() ||
                  (copies.is_number_integer() && copies.get<std::int64_t>() >= 0),
              "copies read from something other than a non-negative integer");
    }
    const std::string* printer = string_member(printer_options, "printer");
    if (!printer) printer = string_member(data, "printerName");
    check(options.printer == (printer ? *printer : std::string()), "another printer read");
    check(options.title.empty(), "a title before the document is known");

    check_new_options(printer_options, options);

    std::string fallback = request.printer_temp + "temp.pdf";
    std::string title = merivane::document_title(request.pdf_url, fallback);
    check(title == fallback || (!title.empty() && title.size() <= 255 && is_utf8(title)),
          "a job title that the print queue cannot show");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(bytes), size);
    json data = json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (data.is_discarded()) return 0;
    auto request = merivane::read_print_request(data);
    if (request) {
        check_request(data, *request);
    } else {
        const json& reply = request.error();
        check(reply.is_object() && reply.size() == 2 && reply.contains("data") &&
                  reply["data"].is_string(),
              "a refusal that is not a reply");
        auto type = reply.value("type", std::string());
        check(type == "printError" || type == "directoryCreationError",
              "a refusal of another type");
        // An option value that means nothing is refused as an invalid argument.
        if (type == "printError" && reply["data"] != "缺少 printPdf 数据" &&
            reply["data"] != "缺少 pdfUrl") {
            check(reply["data"].get<std::string>().starts_with("参数错误: "),
                  "an option refused with another text");
        }
    }
    // A request without data at all.
    check(!merivane::read_print_request(std::nullopt), "a print read from no data");
    return 0;
}
