// Printer enumeration over CUPS.
#include <cups/cups.h>

#include "printing/printer.hpp"

namespace merivane {

Result<std::vector<PrinterRecord>> list_printers() {
    cups_dest_t* dests = nullptr;
    int count = cupsGetDests2(CUPS_HTTP_DEFAULT, &dests);
    if (count == 0) {
        // No destinations, or the scheduler could not be asked. A scheduler without printers
        // answers "not found", which is an empty list.
        ipp_status_t status = cupsLastError();
        if (status > IPP_STATUS_OK_EVENTS_COMPLETE && status != IPP_STATUS_ERROR_NOT_FOUND) {
            return fail(std::string("cupsGetDests2 失败: ") + cupsLastErrorString());
        }
        return std::vector<PrinterRecord>{};
    }

    // The default destination is the one CUPS flags: the user's choice (LPDEST, PRINTER,
    // lpoptions) or else the scheduler's. When the user's default is an instance
    // ("printer/instance"), its printer is the default through its name.
    std::vector<SpoolerDestination> raw;
    raw.reserve(static_cast<std::size_t>(count));
    std::optional<std::string> default_name;
    for (int i = 0; i < count; ++i) {
        std::string name = dests[i].name ? dests[i].name : "";
        if (dests[i].is_default && !default_name) default_name = name;
        // Instances are saved option sets of a printer, not printers of their own.
        if (dests[i].instance) continue;
        raw.push_back({std::move(name), dests[i].is_default != 0});
    }
    cupsFreeDests(count, dests);

    if (!default_name) {
        if (const char* name = cupsGetDefault2(CUPS_HTTP_DEFAULT); name && *name) {
            default_name = name;
        }
    }
    return build_printer_records(raw, default_name);
}

}  // namespace merivane
