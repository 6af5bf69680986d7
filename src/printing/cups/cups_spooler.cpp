#include <cups/cups.h>

#include "printing/printer.hpp"

namespace merivane {

Result<std::vector<PrinterRecord>> list_printers() {
    cups_dest_t* dests = nullptr;
    int count = cupsGetDests2(CUPS_HTTP_DEFAULT, &dests);
    std::vector<SpoolerDestination> raw;
    for (int i = 0; i < count; ++i) {
        if (dests[i].instance) continue;
        raw.push_back({dests[i].name ? dests[i].name : "", dests[i].is_default != 0});
    }
    cupsFreeDests(count, dests);
    return build_printer_records(raw, std::nullopt);
}

}  // namespace merivane
