/*
 * Turns a Windows result code into text for display: the system's message is fetched as UTF-16,
 * trimmed and narrowed, then joined with the hexadecimal code, which stands alone when the message
 * is empty.
 */
#include "shell/webview2/win_text.hpp"

#include <cstdio>

namespace merivane {

std::string system_message(HRESULT result) {
    wchar_t* buffer = nullptr;
    const DWORD length = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, static_cast<DWORD>(result), 0, reinterpret_cast<LPWSTR>(&buffer), 0, nullptr);
    std::wstring text(buffer != nullptr ? buffer : L"", buffer != nullptr ? length : 0);
    // FormatMessageW allocated the buffer, so it is freed here, after the copy; LocalFree accepts
    // the null left by a failed lookup.
    LocalFree(buffer);
    while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r' || text.back() == L' ' ||
                             text.back() == L'.' || text.back() == L'\x3002'))
        text.pop_back();
    return narrow(text);
}

std::string hresult_code(HRESULT result) {
    char code[16];
    std::snprintf(code, sizeof code, "0x%08lX", static_cast<unsigned long>(result));
    return code;
}

std::string com_error_text(HRESULT result) {
    const std::string message = system_message(result);
    return message.empty() ? hresult_code(result) : message + " (" + hresult_code(result) + ")";
}

}  // namespace merivane
