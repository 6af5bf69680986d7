// Printer enumeration through the Windows print spooler.
#include <windows.h>
#include <winspool.h>

#include <vector>

#include "platform/win32/text.hpp"
#include "printing/printer.hpp"

namespace merivane {
namespace {

std::optional<std::string> default_printer_name() {
    DWORD size = 0;
    GetDefaultPrinterW(nullptr, &size);
    if (size == 0) return std::nullopt;
    std::wstring name(size, L'\0');
    if (!GetDefaultPrinterW(name.data(), &size) || size == 0) return std::nullopt;
    name.resize(size - 1);
    return platform::win32::narrow(name);
}

}  // namespace

Result<std::vector<PrinterRecord>> list_printers() {
    auto default_name = default_printer_name();
    constexpr DWORD kFlags = PRINTER_ENUM_LOCAL | PRINTER_ENUM_CONNECTIONS;
    DWORD needed = 0;
    DWORD count = 0;
    EnumPrintersW(kFlags, nullptr, 4, nullptr, 0, &needed, &count);
    if (needed == 0) return std::vector<PrinterRecord>{};
    // PRINTER_INFO_4W holds pointers, so the buffer is allocated with their alignment.
    std::vector<std::uint64_t> buffer((needed + sizeof(std::uint64_t) - 1) / sizeof(std::uint64_t));
    if (!EnumPrintersW(kFlags, nullptr, 4, reinterpret_cast<BYTE*>(buffer.data()), needed, &needed,
                       &count)) {
        DWORD error = GetLastError();
        // The printer set grew between the two calls: an empty list, not an error.
        if (error == ERROR_INSUFFICIENT_BUFFER) return std::vector<PrinterRecord>{};
        return fail("EnumPrintersW 失败: " + platform::win32::error_text(error));
    }
    const auto* infos = reinterpret_cast<const PRINTER_INFO_4W*>(buffer.data());
    std::vector<SpoolerDestination> destinations;
    destinations.reserve(count);
    for (DWORD i = 0; i < count; ++i) {
        const wchar_t* name = infos[i].pPrinterName;
        destinations.push_back({name ? platform::win32::narrow(name) : std::string(),
                                (infos[i].Attributes & PRINTER_ATTRIBUTE_DEFAULT) != 0});
    }
    return build_printer_records(destinations, default_name);
}

}  // namespace merivane
