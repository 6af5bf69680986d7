#pragma once

// UTF-8 / UTF-16 conversion and system error texts for the Win32 implementations.

#include <windows.h>

#include <string>
#include <string_view>

namespace merivane::platform::win32 {

// Invalid sequences become U+FFFD in both directions.
std::wstring widen(std::string_view utf8);
std::string narrow(std::wstring_view utf16);

// The system's message for a Win32 error code (from `module` when given, for WinHTTP's codes),
// without the trailing line break, followed by " (os error N)".
std::string error_text(DWORD code, HMODULE module = nullptr);

}  // namespace merivane::platform::win32
