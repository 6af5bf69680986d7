/*
 * Puts the cups_backend free functions behind the PrinterBackend interface; the class has no
 * fields, so the capabilities cache and the status connection belong to the process, not to an
 * instance.
 */
#include "printing/cups/cups_backend.hpp"

namespace merivane {
namespace {

class CupsPrinterBackend final : public PrinterBackend {
  public:
    Result<std::vector<PrinterRecord>> list_printers() override {
        return cups_backend::list_printers();
    }
    std::expected<PrinterCapabilities, PrintError> printer_capabilities(
        const std::string& printer) override {
        return cups_backend::printer_capabilities(printer);
    }
    void start_job(std::string path, PrintOptions options, OutcomeSender sender,
                   std::shared_ptr<void> file_hold, OpenFile document) override {
        // Ownership moves on to the submission thread, which closes the document and drops
        // file_hold before it sends the report.
        cups_backend::start_job(std::move(path), std::move(options), std::move(sender),
                                std::move(file_hold), std::move(document));
    }
    std::vector<std::optional<JobStatus>> job_statuses(
        const std::vector<PrintJobRef>& jobs) override {
        // Reuses one static connection without a lock, so even calls through separate instances
        // must not overlap.
        return cups_backend::job_statuses(jobs);
    }
    Result<void> cancel_job(const PrintJobRef& job) override {
        return cups_backend::cancel_job(job);
    }
    std::string_view engine_error_prefix() const override { return "CUPS 错误: "; }
};

}  // namespace

std::shared_ptr<PrinterBackend> make_cups_backend() {
    return std::make_shared<CupsPrinterBackend>();
}

}  // namespace merivane
