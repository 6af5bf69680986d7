// The printer backend of the Windows build: enumeration through the print spooler. Printing
// itself needs the WebView2 print window, which this build does not have yet.
#include <windows.h>
#include <winspool.h>

#include <vector>

#include "platform/win32/text.hpp"
#include "printing/printer_backend.hpp"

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

Result<std::vector<PrinterRecord>> spooler_printers() {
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

class SpoolerPrinterBackend final : public PrinterBackend {
  public:
    Result<std::vector<PrinterRecord>> list_printers() override { return spooler_printers(); }

    // Answers at once, so that a page learns why nothing prints instead of waiting for the
    // time limit.
    void start_job(std::string, PrintOptions, OutcomeSender sender, std::shared_ptr<void>,
                   OpenFile) override {
        sender.send(PrintError{PrintError::Kind::print_engine, kNoPrintEngineText});
    }

    std::string_view engine_error_prefix() const override { return "WebView2 错误: "; }
};

}  // namespace

PrinterBackend& printer_backend() {
    static SpoolerPrinterBackend backend;
    return backend;
}

}  // namespace merivane
