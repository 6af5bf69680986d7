#pragma once

// Text at the edge of the Windows API: UTF-8 inside the client, UTF-16 for Windows, and the
// display form of a failed call.

#include <windows.h>

#include <string>
#include <string_view>

#include "platform/win32/text.hpp"

namespace merivane {

using platform::win32::narrow;
using platform::win32::widen;

// The system's message for a result code, without its trailing line break and full stop;
// empty when the system has none.
std::string system_message(HRESULT result);

// "0x" and the code as eight upper-case hexadecimal digits.
std::string hresult_code(HRESULT result);

// The system's message, a blank and the code in parentheses ("... (0x80070057)"); only the
// code ("0x80070057") when the system has no message for it.
std::string com_error_text(HRESULT result);

}  // namespace merivane
