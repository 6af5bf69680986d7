// The printer backend of the Windows build: enumeration through the print spooler; printing
// through the engine start-up hands in (the WebView2 print window).
#include <windows.h>
#include <winspool.h>

#include <exception>
#include <memory>
#include <thread>
#include <variant>
#include <vector>

#include "platform/win32/text.hpp"
#include "printing/win32/spooler_backend.hpp"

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

PrintError engine_error(std::string text) {
    return PrintError{PrintError::Kind::print_engine, std::move(text)};
}

// The same text as a WebView2 print to a printer that is not there.
constexpr const char* kUnavailable = "指定打印机不可用、离线或处于错误状态";

// The spooler says nothing about when a driver's settings changed, so its answers are kept
// for a short while only.
constexpr auto kCapabilitiesLife = std::chrono::seconds(30);

CapabilitiesCache& capabilities_cache() {
    static CapabilitiesCache instance;
    return instance;
}

// Fixed-width wide strings of DeviceCapabilitiesW (paper names 64, bin names 24 characters),
// each ending at its first NUL or at its width.
std::vector<std::string> fixed_names(const std::vector<wchar_t>& buffer, std::size_t width) {
    std::vector<std::string> out;
    for (std::size_t at = 0; at + width <= buffer.size(); at += width) {
        std::wstring_view name(buffer.data() + at, width);
        name = name.substr(0, name.find(L'\0'));
        out.push_back(platform::win32::narrow(name));
    }
    return out;
}

std::expected<PrinterCapabilities, PrintError> spooler_capabilities(const std::string& printer) {
    std::string name(trim_unicode_space(printer));
    if (name.empty()) name = default_printer_name().value_or("");
    if (name.empty()) return std::unexpected(engine_error(kUnavailable));
    std::wstring wide = platform::win32::widen(name);
    HANDLE handle = nullptr;
    if (!OpenPrinterW(wide.data(), &handle, nullptr)) {
        return std::unexpected(engine_error(kUnavailable));
    }
    ClosePrinter(handle);
    if (auto cached = capabilities_cache().find(name, "")) return *cached;

    auto ask = [&](WORD what, void* out) {
        return DeviceCapabilitiesW(wide.c_str(), nullptr, what, static_cast<LPWSTR>(out), nullptr);
    };
    PrinterCapabilities caps;
    caps.printer = name;

    int papers = ask(DC_PAPERS, nullptr);
    if (papers > 0) {
        std::vector<WORD> ids(static_cast<std::size_t>(papers));
        std::vector<wchar_t> names(static_cast<std::size_t>(papers) * 64);
        std::vector<POINT> sizes(static_cast<std::size_t>(papers));
        if (ask(DC_PAPERS, ids.data()) == papers && ask(DC_PAPERNAMES, names.data()) == papers &&
            ask(DC_PAPERSIZE, sizes.data()) == papers) {
            auto readable = fixed_names(names, 64);
            for (int i = 0; i < papers; ++i) {
                // Sizes come in tenths of a millimetre.
                caps.media.push_back({std::to_string(ids[i]), readable[i], sizes[i].x / 10.0,
                                      sizes[i].y / 10.0});
            }
        }
    }
    int bins = ask(DC_BINS, nullptr);
    if (bins > 0) {
        std::vector<WORD> ids(static_cast<std::size_t>(bins));
        std::vector<wchar_t> names(static_cast<std::size_t>(bins) * 24);
        if (ask(DC_BINS, ids.data()) == bins && ask(DC_BINNAMES, names.data()) == bins) {
            auto readable = fixed_names(names, 24);
            for (int i = 0; i < bins; ++i) caps.trays.push_back({std::to_string(ids[i]), readable[i]});
        }
    }
    // DC_MINEXTENT and DC_MAXEXTENT return the sizes packed as POINTS, in tenths of a mm.
    DWORD low = static_cast<DWORD>(ask(DC_MINEXTENT, nullptr));
    DWORD high = static_cast<DWORD>(ask(DC_MAXEXTENT, nullptr));
    if (low != static_cast<DWORD>(-1) && high != static_cast<DWORD>(-1) && LOWORD(high) > 0 &&
        HIWORD(high) > 0) {
        caps.custom_size = CustomSizeRange{LOWORD(low) / 10.0, HIWORD(low) / 10.0,
                                           LOWORD(high) / 10.0, HIWORD(high) / 10.0};
    }
    caps.duplex = ask(DC_DUPLEX, nullptr) == 1;
    caps.color = ask(DC_COLORDEVICE, nullptr) == 1;
    int copies = ask(DC_COPIES, nullptr);
    caps.copies_min = 1;
    caps.copies_max = copies > 0 ? static_cast<std::uint32_t>(copies) : 1;
    caps.collate = ask(DC_COLLATE, nullptr) == 1;
    // WebView2 prints page ranges itself.
    caps.page_ranges = true;
    capabilities_cache().store(name, "", caps, kCapabilitiesLife);
    return caps;
}

// Runs the engine on the job's thread. The engine opens the file by its path; the open document
// stays open meanwhile, so that nobody can write to it before the print has read it. The file
// is let go before the job learns the outcome, as with every engine.
void print_with_engine(const WindowsPrintEngine& engine, const std::string& path,
                       const PrintOptions& options, OutcomeSender sender,
                       std::shared_ptr<void> file_hold, OpenFile document) {
    auto [engine_sender, engine_receiver] = make_outcome_channel();
    try {
        engine(path, options, std::move(engine_sender));
    } catch (const std::exception& e) {
        document = OpenFile();
        file_hold.reset();
        sender.send(engine_error(std::string("打印失败: ") + e.what()));
        return;
    }
    // The engine has returned, so its report is in or will never come.
    auto waited = engine_receiver.wait_for(std::chrono::milliseconds(0));
    document = OpenFile();
    file_hold.reset();
    if (auto* report = std::get_if<PrintReport>(&waited)) sender.send(std::move(*report));
    // Otherwise the sender goes with this frame: the job learns that no report is coming.
}

class SpoolerPrinterBackend final : public PrinterBackend {
  public:
    SpoolerPrinterBackend(WindowsPrintEngine engine, std::chrono::milliseconds engine_limit)
        : m_engine(engine ? std::make_shared<const WindowsPrintEngine>(std::move(engine))
                          : nullptr),
          m_engine_limit(engine_limit) {}

    // The engine's report, or its own time-out, arrives within its limit; the margin covers
    // handing it on.
    std::chrono::milliseconds report_limit() const override {
        return m_engine_limit + std::chrono::seconds(5);
    }

    Result<std::vector<PrinterRecord>> list_printers() override { return spooler_printers(); }

    std::expected<PrinterCapabilities, PrintError> printer_capabilities(
        const std::string& printer) override {
        return spooler_capabilities(printer);
    }

    void start_job(std::string path, PrintOptions options, OutcomeSender sender,
                   std::shared_ptr<void> file_hold, OpenFile document) override {
        if (!m_engine) {
            // Answered at once, so that a page learns why nothing prints instead of waiting
            // for the time limit.
            document = OpenFile();
            file_hold.reset();
            sender.send(engine_error(kNoPrintEngineText));
            return;
        }
        try {
            std::thread([engine = m_engine, path = std::move(path), options = std::move(options),
                         sender, file_hold = std::move(file_hold),
                         document = std::move(document)]() mutable {
                print_with_engine(*engine, path, options, std::move(sender), std::move(file_hold),
                                  std::move(document));
            }).detach();
        } catch (const std::exception&) {
            // No thread: the sender goes with this frame and the job learns that the channel
            // has no senders left.
        }
    }

    std::string_view engine_error_prefix() const override { return "WebView2 错误: "; }

  private:
    std::shared_ptr<const WindowsPrintEngine> m_engine;
    std::chrono::milliseconds m_engine_limit;
};

}  // namespace

std::shared_ptr<PrinterBackend> make_spooler_backend(WindowsPrintEngine engine,
                                                     std::chrono::milliseconds engine_limit) {
    return std::make_shared<SpoolerPrinterBackend>(std::move(engine), engine_limit);
}

}  // namespace merivane
