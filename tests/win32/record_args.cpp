// A stand-in installer: writes the arguments it was started with, one per line in UTF-8, to
// "<its own path>.args" (written whole, then renamed, so a reader never sees half of it), and
// before that the show state its starter asked for to "<its own path>.show" (the number, or
// "none" when the starter asked for none).
#include <windows.h>
// After windows.h, which it needs.
#include <shellapi.h>

#include <string>

namespace {

std::string narrow(const wchar_t* text) {
    int size = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), size, nullptr, nullptr);
    out.resize(out.size() - 1);
    return out;
}

// Writes `content` to `target` whole: a reader never sees half of it.
bool write_whole(const std::wstring& target, const std::string& content) {
    std::wstring temp = target + L".new";
    HANDLE file = CreateFileW(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    DWORD written = 0;
    WriteFile(file, content.data(), static_cast<DWORD>(content.size()), &written, nullptr);
    CloseHandle(file);
    return MoveFileExW(temp.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING);
}

}  // namespace

int main() {
    int count = 0;
    wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &count);
    std::string lines;
    for (int i = 1; i < count; ++i) lines += narrow(argv[i]) + "\n";
    wchar_t self[MAX_PATH];
    DWORD length = GetModuleFileNameW(nullptr, self, MAX_PATH);
    const std::wstring own(self, length);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    GetStartupInfoW(&startup);
    std::string show = (startup.dwFlags & STARTF_USESHOWWINDOW)
                           ? std::to_string(startup.wShowWindow)
                           : std::string("none");
    if (!write_whole(own + L".show", show)) return 1;
    return write_whole(own + L".args", lines) ? 0 : 1;
}
