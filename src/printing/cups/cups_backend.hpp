#pragma once

// The CUPS backend's two halves (cups_spooler.cpp and cups_print.cpp), put together as the
// PrinterBackend of the Linux build in cups_backend.cpp.

#include <memory>

#include "printing/printer_backend.hpp"

namespace merivane {

// The printer backend of the Linux build, which start-up installs.
std::shared_ptr<PrinterBackend> make_cups_backend();

}  // namespace merivane

namespace merivane::cups_backend {

// The CUPS destinations (the scheduler named by CUPS_SERVER, or the system's).
Result<std::vector<PrinterRecord>> list_printers();

// What the destination named `printer` can do (empty: the default destination), from the
// cache while the scheduler reports the printer's configuration unchanged.
std::expected<PrinterCapabilities, PrintError> printer_capabilities(const std::string& printer);

// Empties the capabilities cache (the benchmark's first, uncached answer).
void forget_capabilities();

// The jobs' states, each printer asked once; see PrinterBackend::job_statuses. Called from one
// thread at a time (the job tracker's).
std::vector<std::optional<JobStatus>> job_statuses(const std::vector<PrintJobRef>& jobs);

// Cancels a job by its id on its queue.
Result<void> cancel_job(const PrintJobRef& job);

// Submits the PDF to CUPS as an IPP job; see PrinterBackend::start_job.
void start_job(std::string path, PrintOptions options, OutcomeSender sender,
               std::shared_ptr<void> file_hold, OpenFile document);

}  // namespace merivane::cups_backend
