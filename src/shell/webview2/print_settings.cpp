#include "shell/webview2/print_settings.hpp"

#include <algorithm>
#include <cstdint>
#include <string_view>

#include "shell/webview2/win_text.hpp"

namespace merivane::webview2 {
namespace {

constexpr double kMillimetresPerInch = 25.4;

bool is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// The result is a view into the caller's text and must not outlive it; text of blanks alone gives
// an empty view.
std::string_view trimmed(std::string_view text) {
    while (!text.empty() && is_blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_blank(text.back())) text.remove_suffix(1);
    return text;
}

}  // namespace

PrintError webview2_print_error(std::string text) {
    return PrintError{PrintError::Kind::print_engine, std::move(text)};
}

std::optional<std::string> apply_print_settings(const PrintOptions& options,
                                                PrintSettingsTarget& target) {
    auto failed = [](std::string_view call, HRESULT result) -> std::optional<std::string> {
        return std::string(call) + " 失败: " + com_error_text(result);
    };
    // The tray is set in the user's printer settings by the spooler backend before the print
    // starts. WebView2 scales a page to the paper only as far as it fits: the spooler backend
    // hands it a copy of the document with pages of the paper's size instead, so a "fill" that
    // reaches this point is refused rather than printed otherwise than asked.
    if (options.fit == Fit::fill) return "fit \"fill\" 无法通过 WebView2 打印设置实现，可用: none, shrink";
    HRESULT result = S_OK;
    if (std::string_view name = trimmed(options.printer); !name.empty()) {
        if (FAILED(result = target.set_printer_name(widen(name))))
            return failed("SetPrinterName", result);
    }
    if (options.page_width_mm && options.page_height_mm) {
        if (FAILED(result = target.set_media_size(kMediaSizeCustom)))
            return failed("SetMediaSize", result);
        if (FAILED(result = target.set_page_width(*options.page_width_mm / kMillimetresPerInch)))
            return failed("SetPageWidth", result);
        if (FAILED(result = target.set_page_height(*options.page_height_mm / kMillimetresPerInch)))
            return failed("SetPageHeight", result);
    }
    if (options.orientation) {
        const std::int32_t orientation =
            asks_landscape(options) ? kOrientationLandscape : kOrientationPortrait;
        if (FAILED(result = target.set_orientation(orientation)))
            return failed("SetOrientation", result);
    }
    if (options.copies) {
        // WebView2 takes a signed count; a count beyond its range is one it rejects anyway.
        const auto copies =
            static_cast<std::int32_t>(std::min<std::uint32_t>(*options.copies, INT32_MAX));
        if (FAILED(result = target.set_copies(copies))) return failed("SetCopies", result);
    }
    if (options.grayscale) {
        if (FAILED(result = target.set_color_mode(*options.grayscale ? kColorModeGrayscale
                                                                     : kColorModeColor)))
            return failed("SetColorMode", result);
    }
    if (FAILED(result = target.set_should_print_backgrounds(options.print_backgrounds)))
        return failed("SetShouldPrintBackgrounds", result);
    // "none" prints at the document's own scale; "shrink" is WebView2's own way (pages fitted
    // into the printable area).
    if (options.fit == Fit::none) {
        if (FAILED(result = target.set_scale_factor(1.0))) return failed("SetScaleFactor", result);
    }
    if (!options.page_ranges.empty()) {
        std::string ranges;
        for (const auto& r : options.page_ranges) {
            if (!ranges.empty()) ranges += ',';
            ranges += r.first == r.last ? std::to_string(r.first)
                                        : std::to_string(r.first) + "-" + std::to_string(r.last);
        }
        if (FAILED(result = target.set_page_ranges(widen(ranges))))
            return failed("SetPageRanges", result);
    }
    if (options.collate) {
        if (FAILED(result = target.set_collation(*options.collate ? kCollationCollated
                                                                  : kCollationUncollated)))
            return failed("SetCollation", result);
    }
    if (options.duplex) {
        std::int32_t duplex = *options.duplex == Duplex::long_edge    ? kDuplexTwoSidedLongEdge
                              : *options.duplex == Duplex::short_edge ? kDuplexTwoSidedShortEdge
                                                                      : kDuplexOneSided;
        if (FAILED(result = target.set_duplex(duplex))) return failed("SetDuplex", result);
    }
    return std::nullopt;
}

// The status is read only when the result code reports success; a failed call returns its own
// error first, whatever the status holds.
PrintReport print_completion_report(HRESULT result, std::int32_t status) {
    if (FAILED(result))
        return webview2_print_error("Print 回调返回错误 (" + hresult_code(result) +
                                    "): " + system_message(result));
    switch (status) {
        case 0:
            return PrintOutcome{"succeeded", "打印成功", std::nullopt, std::nullopt};
        case 1:
            return webview2_print_error("指定打印机不可用、离线或处于错误状态");
        case 2:
            return webview2_print_error("打印失败（OTHER_ERROR）");
        default:
            return webview2_print_error("打印返回未知状态码: " + std::to_string(status));
    }
}

}  // namespace merivane::webview2
