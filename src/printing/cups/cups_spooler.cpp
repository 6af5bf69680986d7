// Printer enumeration over CUPS.
#include <cups/cups.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "printing/cups/cups_backend.hpp"

namespace merivane {
namespace {

// A scheduler that accepts the connection and never answers would hold the caller for good;
// the enumeration gives up after this long.
constexpr int kListTimeoutMs = 10000;

}  // namespace

Result<std::vector<PrinterRecord>> cups_backend::list_printers() {
    // A connection of our own rather than CUPS's default one: it carries the time limit, and
    // a scheduler that cannot be reached is told apart from one that answered with an error.
    const char* server = cupsServer();
    std::unique_ptr<http_t, decltype(&httpClose)> http(
        httpConnect2(server, ippPort(), nullptr, AF_UNSPEC, cupsEncryption(), 1, kListTimeoutMs,
                     nullptr),
        httpClose);
    if (!http) {
        int error = errno;
        std::string where =
            server[0] == '/' ? server : std::string(server) + ":" + std::to_string(ippPort());
        return fail("cupsGetDests2 失败: 无法连接打印服务 CUPS (" + where +
                    ")，打印服务未运行或不可达: " + std::strerror(error));
    }
    httpSetTimeout(
        http.get(), kListTimeoutMs / 1000.0, [](http_t*, void*) { return 0; }, nullptr);

    cups_dest_t* dests = nullptr;
    int count = cupsGetDests2(http.get(), &dests);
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
        if (const char* name = cupsGetDefault2(http.get()); name && *name) {
            default_name = name;
        }
    }
    return build_printer_records(raw, default_name);
}

}  // namespace merivane
