/*
 * Converts text between UTF-8 and UTF-16 and turns Win32 error codes into readable messages. Both
 * conversions call the system twice, first for the length and then to fill a string of exactly
 * that size. error_text uses narrow for its result, so its messages are UTF-8 as well.
 */
#include "platform/win32/text.hpp"

namespace merivane::platform::win32 {

std::wstring widen(std::string_view utf8) {
    // The system call rejects a length of 0, so empty text is answered here.
    if (utf8.empty()) return {};
    // The explicit length means the view needs no terminator, and none is counted in the result.
    int size =
        MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
    std::wstring out(static_cast<std::size_t>(size), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), size);
    return out;
}

std::string narrow(std::wstring_view utf16) {
    if (utf16.empty()) return {};
    int size = WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()),
                                   nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()), out.data(), size,
                        nullptr, nullptr);
    return out;
}

std::string error_text(DWORD code, HMODULE module) {
    wchar_t* buffer = nullptr;
    // With ALLOCATE_BUFFER the system allocates the text and stores its address in buffer, hence
    // the cast below. IGNORE_INSERTS leaves placeholders such as %1 alone, as no arguments are
    // passed.
    DWORD flags = FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_IGNORE_INSERTS |
                  (module ? FORMAT_MESSAGE_FROM_HMODULE : FORMAT_MESSAGE_FROM_SYSTEM);
    DWORD length =
        FormatMessageW(flags, module, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    std::wstring message(buffer ? buffer : L"", length);
    if (buffer) LocalFree(buffer);
    // Strips the ending so that the code can follow: "Access is denied.\r\n" becomes "Access is
    // denied (os error 5)".
    while (!message.empty() && (message.back() == L'\n' || message.back() == L'\r' ||
                                message.back() == L' ' || message.back() == L'.'))
        message.pop_back();
    std::string text = message.empty() ? "unknown error" : narrow(message);
    return text + " (os error " + std::to_string(code) + ")";
}

}  // namespace merivane::platform::win32
