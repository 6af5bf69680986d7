// Printer enumeration over CUPS.
#include <cups/cups.h>

#include <strings.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <iterator>
#include <memory>

#include "printing/cups/cups_backend.hpp"
#include "printing/cups/scheduler_connection.hpp"

namespace merivane {
namespace {

// A scheduler that accepts the connection and never answers would hold the caller for good;
// the enumeration gives up after this long.
constexpr std::chrono::milliseconds kListTimeout{10000};

}  // namespace

Result<std::vector<PrinterRecord>> cups_backend::list_printers() {
    // A connection of our own rather than CUPS's default one: it carries the time limit, and
    // a scheduler that cannot be reached is told apart from one that answered with an error.
    const char* server = cupsServer();
    std::unique_ptr<http_t, decltype(&httpClose)> http(connect_scheduler(kListTimeout), httpClose);
    if (!http) {
        int error = errno;
        std::string where =
            server[0] == '/' ? server : std::string(server) + ":" + std::to_string(ippPort());
        return fail("cupsGetDests2 失败: 无法连接打印服务 CUPS (" + where +
                    ")，打印服务未运行或不可达: " + std::strerror(error));
    }

    SchedulerDeadline deadline(http.get(), std::chrono::steady_clock::now() + kListTimeout);

    // The scheduler's printers and classes by name alone: the list every page gets on
    // connecting costs one short answer even on a print server with hundreds of queues
    // (cupsGetDests2 asks for some twenty attributes of each, ten times the bytes to read).
    static const char* const kWanted[] = {"printer-name"};
    ipp_t* request = ippNewRequest(IPP_OP_CUPS_GET_PRINTERS);
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr,
                 cupsUser());
    ippAddStrings(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes",
                  static_cast<int>(std::size(kWanted)), nullptr, kWanted);
    std::unique_ptr<ipp_t, decltype(&ippDelete)> response(cupsDoRequest(http.get(), request, "/"),
                                                          ippDelete);
    // No answer, or an error; a scheduler without printers answers "not found", which is an
    // empty list.
    ipp_status_t status = cupsLastError();
    if (!response || status > IPP_STATUS_OK_EVENTS_COMPLETE) {
        if (response && status == IPP_STATUS_ERROR_NOT_FOUND) return std::vector<PrinterRecord>{};
        return fail(std::string("cupsGetDests2 失败: ") + cupsLastErrorString());
    }
    std::vector<SpoolerDestination> raw;
    for (ipp_attribute_t* a = ippFirstAttribute(response.get()); a;
         a = ippNextAttribute(response.get())) {
        const char* name = ippGetName(a);
        if (!name || std::strcmp(name, "printer-name") != 0 || ippGetValueTag(a) != IPP_TAG_NAME)
            continue;
        if (const char* value = ippGetString(a, 0, nullptr)) raw.push_back({value, false});
    }
    // In the order CUPS keeps its destinations: by name, ASCII letters in any case alike.
    std::stable_sort(raw.begin(), raw.end(), [](const auto& a, const auto& b) {
        return strcasecmp(a.name.c_str(), b.name.c_str()) < 0;
    });

    // The user's choice (LPDEST, PRINTER, lpoptions) or else the scheduler's. A user default
    // that is an instance ("printer/instance", a saved option set) makes its printer the
    // default.
    std::optional<std::string> default_name;
    if (cups_dest_t* chosen =
            deadline.passed() ? nullptr : cupsGetNamedDest(http.get(), nullptr, nullptr)) {
        if (chosen->name && *chosen->name) default_name = chosen->name;
        cupsFreeDests(1, chosen);
    }
    return build_printer_records(raw, default_name);
}

}  // namespace merivane
