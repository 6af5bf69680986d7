/*
 * Lists installed programs that have a known install folder, from two sources: the Windows
 * Installer database and the Uninstall keys of the registry. Each reader appends to one shared
 * vector and skips what it cannot read, so a failure shortens the list instead of reaching the
 * caller. Nothing merges the sources, so a program found in both appears twice.
 */
#include "platform/installed_programs.hpp"

#include "platform/win32/text.hpp"
// After windows.h, which it needs.
#include <msi.h>

namespace merivane::platform {
namespace {

constexpr const wchar_t* kUninstallKey = L"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall";

// A string value of `entry` (REG_EXPAND_SZ expanded); empty when it is missing or unreadable.
std::wstring string_value(HKEY entry, const wchar_t* name) {
    std::wstring value;
    // The size is asked for first and the value read second, so another process can change it in
    // between; after three tries the value counts as unreadable.
    for (int attempt = 0; attempt < 3; ++attempt) {
        DWORD bytes = 0;
        if (RegGetValueW(entry, nullptr, name, RRF_RT_REG_SZ, nullptr, nullptr, &bytes) !=
                ERROR_SUCCESS ||
            bytes < sizeof(wchar_t))
            return {};
        value.assign(bytes / sizeof(wchar_t), L'\0');
        LONG read =
            RegGetValueW(entry, nullptr, name, RRF_RT_REG_SZ, nullptr, value.data(), &bytes);
        if (read == ERROR_MORE_DATA) continue;  // it grew in between
        if (read != ERROR_SUCCESS) return {};
        // The byte count includes the terminator: "C:\A" gives 10 bytes, thus 5 characters, and
        // the loop below trims it to 4.
        value.resize(bytes / sizeof(wchar_t));
        while (!value.empty() && value.back() == L'\0') value.pop_back();
        return value;
    }
    return {};
}

bool dword_value_is_one(HKEY entry, const wchar_t* name) {
    DWORD value = 0;
    DWORD bytes = sizeof value;
    return RegGetValueW(entry, nullptr, name, RRF_RT_REG_DWORD, nullptr, &value, &bytes) ==
               ERROR_SUCCESS &&
           value == 1;
}

// `view` selects the 32-bit or 64-bit registry view, 0 being the default for this process. It goes
// into both opens, so that an entry is looked up in the view it was listed from.
void read_entries(HKEY root, REGSAM view, std::vector<InstalledProgram>& programs) {
    HKEY uninstall = nullptr;
    if (RegOpenKeyExW(root, kUninstallKey, 0, KEY_READ | view, &uninstall) != ERROR_SUCCESS) return;
    for (DWORD index = 0;; ++index) {
        wchar_t name[256];  // a key's name has at most 255 characters
        // Reset on every pass, because RegEnumKeyExW takes the buffer size here, terminator
        // included, and replaces it with the name's length without it.
        DWORD length = 256;
        LONG listed =
            RegEnumKeyExW(uninstall, index, name, &length, nullptr, nullptr, nullptr, nullptr);
        if (listed == ERROR_NO_MORE_ITEMS) break;
        if (listed != ERROR_SUCCESS) continue;
        HKEY entry = nullptr;
        if (RegOpenKeyExW(uninstall, name, 0, KEY_QUERY_VALUE | view, &entry) != ERROR_SUCCESS)
            continue;
        std::wstring location = string_value(entry, L"InstallLocation");
        if (!location.empty())
            programs.push_back({win32::narrow(std::wstring_view(name, length)),
                                std::filesystem::path(location),
                                dword_value_is_one(entry, L"WindowsInstaller")});
        RegCloseKey(entry);
    }
    RegCloseKey(uninstall);
}

// The products that Windows Installer knows for this user, per-user and per-machine, with
// the folder each was installed into (the package's ARPINSTALLLOCATION). Per-user products have
// no uninstall entry of the kind read_entries reads; Windows Installer keeps them itself.
void read_msi_products(std::vector<InstalledProgram>& programs) {
    // All three contexts are enumerated together; `context` then receives the one each product was
    // found in, which the property query below needs.
    constexpr DWORD kContexts =
        MSIINSTALLCONTEXT_USERMANAGED | MSIINSTALLCONTEXT_USERUNMANAGED | MSIINSTALLCONTEXT_MACHINE;
    for (DWORD index = 0;; ++index) {
        wchar_t product[39];  // a product code: a GUID in braces
        MSIINSTALLCONTEXT context = MSIINSTALLCONTEXT_NONE;
        if (MsiEnumProductsExW(nullptr, nullptr, kContexts, index, product, &context, nullptr,
                               nullptr) != ERROR_SUCCESS)
            break;
        std::wstring location(MAX_PATH, L'\0');
        DWORD length = static_cast<DWORD>(location.size());
        UINT read = MsiGetProductInfoExW(product, nullptr, context, INSTALLPROPERTY_INSTALLLOCATION,
                                         location.data(), &length);
        if (read == ERROR_MORE_DATA) {
            // The reported length leaves out the terminator, so one more character is needed: for
            // a path of 300 the buffer becomes 301, and the second call sets the length back to
            // 300.
            location.assign(++length, L'\0');
            read = MsiGetProductInfoExW(product, nullptr, context, INSTALLPROPERTY_INSTALLLOCATION,
                                        location.data(), &length);
        }
        // A product whose package recorded no location is left out, just as read_entries drops
        // entries without one.
        if (read != ERROR_SUCCESS || length == 0) continue;
        location.resize(length);
        programs.push_back({win32::narrow(product), std::filesystem::path(location), true});
    }
}

}  // namespace

std::vector<InstalledProgram> installed_programs() {
    std::vector<InstalledProgram> programs;
    read_msi_products(programs);
    read_entries(HKEY_CURRENT_USER, 0, programs);
    // A 32-bit and a 64-bit program register in separate views of the machine hive, so both are
    // read, whichever kind of process this is.
    read_entries(HKEY_LOCAL_MACHINE, KEY_WOW64_64KEY, programs);
    read_entries(HKEY_LOCAL_MACHINE, KEY_WOW64_32KEY, programs);
    return programs;
}

}  // namespace merivane::platform
