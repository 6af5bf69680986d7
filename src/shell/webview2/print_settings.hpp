#pragma once

// The silent print on WebView2 above its COM calls: which print settings a job's options write,
// in which order, the texts of a failure, and what a completed print reports. The thin layer
// (webview2_layer.*) provides the settings object behind PrintSettingsTarget and calls
// print_completion_report from its completion handler. Runs on the UI thread.

#include <windows.h>

#include <cstdint>
#include <optional>
#include <string>

#include "printing/print_service.hpp"

namespace merivane::webview2 {

// COREWEBVIEW2_PRINT_* values written by the mapping.
inline constexpr std::int32_t kMediaSizeCustom = 1;
inline constexpr std::int32_t kOrientationPortrait = 0;
inline constexpr std::int32_t kOrientationLandscape = 1;
inline constexpr std::int32_t kColorModeColor = 1;
inline constexpr std::int32_t kColorModeGrayscale = 2;
inline constexpr std::int32_t kCollationCollated = 1;
inline constexpr std::int32_t kCollationUncollated = 2;
inline constexpr std::int32_t kDuplexOneSided = 1;
inline constexpr std::int32_t kDuplexTwoSidedLongEdge = 2;
inline constexpr std::int32_t kDuplexTwoSidedShortEdge = 3;

// A WebView2 print-settings object (ICoreWebView2PrintSettings and ...Settings2).
class PrintSettingsTarget {
  public:
    virtual ~PrintSettingsTarget() = default;
    virtual HRESULT set_printer_name(const std::wstring& name) = 0;
    virtual HRESULT set_media_size(std::int32_t media_size) = 0;
    virtual HRESULT set_page_width(double inches) = 0;
    virtual HRESULT set_page_height(double inches) = 0;
    virtual HRESULT set_orientation(std::int32_t orientation) = 0;
    virtual HRESULT set_copies(std::int32_t copies) = 0;
    virtual HRESULT set_color_mode(std::int32_t color_mode) = 0;
    virtual HRESULT set_should_print_backgrounds(bool print_backgrounds) = 0;
    virtual HRESULT set_scale_factor(double scale) = 0;
    virtual HRESULT set_page_ranges(const std::wstring& ranges) = 0;
    virtual HRESULT set_collation(std::int32_t collation) = 0;
    virtual HRESULT set_duplex(std::int32_t duplex) = 0;
};

// Writes the options into the settings, in a fixed order; only what the options give is
// written, everything else keeps WebView2's defaults. The first failing call ends it and its
// text is returned ("SetCopies 失败: " and the error text), else nothing. What WebView2's
// settings cannot say (a tray, a fit that fills the paper) is refused before anything is
// written, with a text that names the option.
std::optional<std::string> apply_print_settings(const PrintOptions& options,
                                                PrintSettingsTarget& target);

// What a completed print reports, from the completion handler's result code and
// COREWEBVIEW2_PRINT_STATUS.
PrintReport print_completion_report(HRESULT result, std::int32_t status);

// A failure of the WebView2 print step with its text.
PrintError webview2_print_error(std::string text);

}  // namespace merivane::webview2
