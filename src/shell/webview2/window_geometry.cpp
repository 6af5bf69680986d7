/*
 * Converts a logical client size into an outer window rectangle in physical pixels, centred in a
 * work area.
 */
#include "shell/webview2/window_geometry.hpp"

#include <algorithm>

namespace merivane {

int scale_to_dpi(int logical, UINT dpi) { return MulDiv(logical, static_cast<int>(dpi), 96); }

RECT centred_window_rect(SIZE client, UINT dpi, const RECT& work_area, DWORD style,
                         DWORD ex_style) {
    RECT frame{0, 0, scale_to_dpi(client.cx, dpi), scale_to_dpi(client.cy, dpi)};
    AdjustWindowRectExForDpi(&frame, style, FALSE, ex_style, dpi);
    const LONG width = frame.right - frame.left;
    const LONG height = frame.bottom - frame.top;
    // A 2000 wide window in a work area from 0 to 1920 would start at -40; the maximum puts it at
    // 0.
    const LONG left =
        std::max(work_area.left, work_area.left + (work_area.right - work_area.left - width) / 2);
    const LONG top =
        std::max(work_area.top, work_area.top + (work_area.bottom - work_area.top - height) / 2);
    return RECT{left, top, left + width, top + height};
}

}  // namespace merivane
