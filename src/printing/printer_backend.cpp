#include "printing/printer_backend.hpp"

#include <mutex>

namespace merivane {
namespace {

// Answers every request at once, so that nothing waits for a backend that start-up never
// installed.
class MissingBackend final : public PrinterBackend {
  public:
    Result<std::vector<PrinterRecord>> list_printers() override {
        return fail(kNoPrinterBackendText);
    }
    std::expected<PrinterCapabilities, PrintError> printer_capabilities(
        const std::string&) override {
        return std::unexpected(PrintError{PrintError::Kind::print_engine, kNoPrinterBackendText});
    }
    void start_job(std::string, PrintOptions, OutcomeSender sender, std::shared_ptr<void> file_hold,
                   OpenFile document) override {
        // Both holds on the file go before the report, since the waiting side may run as soon as
        // it is sent.
        document = OpenFile();
        file_hold.reset();
        sender.send(PrintError{PrintError::Kind::print_engine, kNoPrinterBackendText});
    }
    std::string_view engine_error_prefix() const override { return ""; }
};

std::mutex backend_mutex;
std::shared_ptr<PrinterBackend> installed_backend;

}  // namespace

void set_printer_backend(std::shared_ptr<PrinterBackend> backend) {
    std::lock_guard lock(backend_mutex);
    installed_backend = std::move(backend);
}

std::shared_ptr<PrinterBackend> printer_backend() {
    {
        std::lock_guard lock(backend_mutex);
        if (installed_backend) return installed_backend;
    }
    // Built on first need and shared by later calls; it has no state.
    static const auto missing = std::make_shared<MissingBackend>();
    return missing;
}

}  // namespace merivane
