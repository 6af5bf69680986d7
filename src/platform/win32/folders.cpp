/*
 * Finds the per-user folders the program writes to and reports failures as a Result with the
 * system's error text. Temporary paths all start from temp_folder, which print_base_folder returns
 * as it is and private_temp_folder extends by one directory that it creates. Data and cache paths
 * share one place under the local application data folder, and neither is created here.
 */
#include "platform/folders.hpp"

#include <shlobj.h>

#include "platform/win32/text.hpp"

namespace merivane::platform {
namespace {

using GetTempPath2Function = DWORD(WINAPI*)(DWORD, LPWSTR);

}  // namespace

Result<std::filesystem::path> temp_folder() {
    // GetTempPath2W exists from Windows 10 build 20348 (and in recent wine); it gives SYSTEM
    // processes a folder of their own. Elsewhere GetTempPathW gives the same per-user folder.
    static const auto get_temp_path2 =
        reinterpret_cast<GetTempPath2Function>(reinterpret_cast<void*>(
            GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "GetTempPath2W")));
    wchar_t buffer[MAX_PATH + 1];
    DWORD length =
        get_temp_path2 ? get_temp_path2(MAX_PATH + 1, buffer) : GetTempPathW(MAX_PATH + 1, buffer);
    // On success the length leaves out the terminator, so MAX_PATH characters still fit; a larger
    // value is the size a bigger buffer would need, and the buffer then holds no path.
    if (length == 0 || length > MAX_PATH)
        return fail("cannot find the temporary folder: " + win32::error_text(GetLastError()));
    return std::filesystem::path(std::wstring(buffer, length));
}

Result<std::filesystem::path> print_base_folder(std::string_view) { return temp_folder(); }

Result<std::filesystem::path> private_temp_folder(std::string_view name) {
    auto temp = temp_folder();
    if (!temp) return std::unexpected(temp.error());
    std::filesystem::path folder = *temp / win32::widen(name);
    // ERROR_ALREADY_EXISTS counts as success, so a second call with the same name returns the same
    // path.
    if (!CreateDirectoryW(folder.c_str(), nullptr)) {
        DWORD error = GetLastError();
        if (error != ERROR_ALREADY_EXISTS)
            return fail("cannot create " + win32::narrow(folder.wstring()) + ": " +
                        win32::error_text(error));
    }
    return folder;
}

Result<std::filesystem::path> data_folder(std::string_view identifier) {
    wchar_t* local = nullptr;
    HRESULT hr = SHGetKnownFolderPath(FOLDERID_LocalAppData, KF_FLAG_DEFAULT, nullptr, &local);
    if (FAILED(hr)) {
        // The shell's buffer has to be released by the caller even when the call fails;
        // CoTaskMemFree ignores null.
        CoTaskMemFree(local);
        return fail("cannot find the local application data folder: " +
                    win32::error_text(static_cast<DWORD>(hr)));
    }
    std::filesystem::path folder(local);
    CoTaskMemFree(local);
    return folder / win32::widen(identifier);
}

Result<std::filesystem::path> cache_folder(std::string_view identifier) {
    return data_folder(identifier);
}

}  // namespace merivane::platform
