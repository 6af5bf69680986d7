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
