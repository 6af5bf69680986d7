#pragma once

// Where the main window goes: sizes in the configuration are logical pixels (96 per inch) and
// become physical pixels at the monitor's scale.

#include <windows.h>

namespace merivane {

// Logical pixels at `dpi`.
int scale_to_dpi(int logical, UINT dpi);

// The outer rectangle of a window whose client area is `client` logical pixels at `dpi`,
// centred in the work area (and kept inside it at its top left when larger).
RECT centred_window_rect(SIZE client, UINT dpi, const RECT& work_area, DWORD style, DWORD ex_style);

}  // namespace merivane
