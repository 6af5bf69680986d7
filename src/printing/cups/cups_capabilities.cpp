// What a CUPS destination can do: its media, trays, sides, colour, copies and collation, from
// the scheduler's description of the printer (cupsCopyDestInfo), kept per printer until the
// scheduler reports its configuration changed.
#include <cups/cups.h>

#include <chrono>
#include <memory>
#include <optional>

#include "printing/cups/cups_answers.hpp"
#include "printing/cups/cups_backend.hpp"
#include "printing/cups/scheduler_connection.hpp"
#include "printing/printer.hpp"

namespace merivane {
namespace {

constexpr const char* kUnavailable = "指定打印机不可用、离线或处于错误状态";

// A scheduler that accepts the connection and never answers gives up after this long.
constexpr std::chrono::milliseconds kCapabilitiesTimeout{10000};

// A printer whose configuration change time is known stays cached until that time moves; the
// time to live only bounds how stale an entry can get if the scheduler ever missed a change.
// Without the time, entries live briefly.
constexpr auto kVersionedLife = std::chrono::minutes(10);
constexpr auto kUnversionedLife = std::chrono::seconds(5);

CapabilitiesCache& cache() {
    static CapabilitiesCache instance;
    return instance;
}

PrintError engine_error(std::string text) {
    return PrintError{PrintError::Kind::print_engine, std::move(text)};
}

PrintError other_error_from_cups() {
    return engine_error(std::string("打印失败（OTHER_ERROR）: ") + cupsLastErrorString());
}

struct Connection {
    http_t* http = nullptr;
    std::optional<cups_backend::SchedulerDeadline> deadline;
    cups_dest_t* dest = nullptr;
    cups_dinfo_t* info = nullptr;
    ~Connection() {
        if (info) cupsFreeDestInfo(info);
        if (dest) cupsFreeDests(1, dest);
        deadline.reset();
        if (http) httpClose(http);
    }
    // The scheduler stopped answering: the question ends here.
    bool timed_out() const { return deadline && deadline->passed(); }
};

// The printer's configuration change time as the scheduler reports it, empty when it does not.
// (Its state change time moves with every job, so it would empty the cache at each print.)
std::string config_version(http_t* http, const cups_dest_t& dest) {
    std::string uri = cups_backend::printer_uri(dest);
    static const char* const kWanted[] = {"printer-config-change-time"};
    ipp_t* request = ippNewRequest(IPP_OP_GET_PRINTER_ATTRIBUTES);
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, uri.c_str());
    ippAddStrings(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", 1, nullptr,
                  kWanted);
    ipp_t* response = cupsDoRequest(http, request, "/");
    if (!response) return {};
    std::string version;
    if (ipp_attribute_t* a =
            ippFindAttribute(response, "printer-config-change-time", IPP_TAG_INTEGER)) {
        version = std::to_string(ippGetInteger(a, 0));
    }
    ippDelete(response);
    return version;
}

// A named printer's own name and configuration version in one request, without fetching the
// whole destination: what a cached answer needs. Nothing when the scheduler has no printer of
// that name (a class, or no such printer: the full look-up decides).
std::optional<std::pair<std::string, std::string>> identify(http_t* http, const std::string& name) {
    std::string uri = cups_backend::printer_uri(name);
    static const char* const kWanted[] = {"printer-name", "printer-config-change-time"};
    ipp_t* request = ippNewRequest(IPP_OP_GET_PRINTER_ATTRIBUTES);
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, uri.c_str());
    ippAddStrings(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", 2, nullptr,
                  kWanted);
    ipp_t* response = cupsDoRequest(http, request, "/");
    if (!response) return std::nullopt;
    std::optional<std::pair<std::string, std::string>> out;
    ipp_attribute_t* printer = ippFindAttribute(response, "printer-name", IPP_TAG_NAME);
    ipp_attribute_t* changed =
        ippFindAttribute(response, "printer-config-change-time", IPP_TAG_INTEGER);
    if (ippGetStatusCode(response) <= IPP_STATUS_OK_EVENTS_COMPLETE && printer && changed) {
        out.emplace(ippGetString(printer, 0, nullptr),
                    std::to_string(ippGetInteger(changed, 0)));
    }
    ippDelete(response);
    return out;
}

// The destination's description as libcups holds it.
class ConnectionDescription : public cups_answers::DestDescription {
  public:
    explicit ConnectionDescription(Connection& c) : m_c(c) {}
    ipp_attribute_t* supported(const char* option) override {
        return cupsFindDestSupported(m_c.http, m_c.dest, m_c.info, option);
    }
    bool supports(const char* option, const char* value) override {
        return cupsCheckDestSupported(m_c.http, m_c.dest, m_c.info, option, value) != 0;
    }
    const char* localize(const char* option, const char* value) override {
        return cupsLocalizeDestValue(m_c.http, m_c.dest, m_c.info, option, value);
    }

  private:
    Connection& m_c;
};

}  // namespace

std::expected<PrinterCapabilities, PrintError> cups_backend::printer_capabilities(
    const std::string& printer) {
    Connection c;
    c.http = cups_backend::connect_scheduler(kCapabilitiesTimeout);
    if (!c.http) return std::unexpected(other_error_from_cups());
    c.deadline.emplace(c.http, std::chrono::steady_clock::now() + kCapabilitiesTimeout);

    std::string name(trim_unicode_space(printer));
    // A named printer that is cached and unchanged costs one request.
    if (!name.empty()) {
        if (auto known = identify(c.http, name)) {
            if (auto cached = cache().find(known->first, known->second)) return *cached;
        }
        if (c.timed_out()) return std::unexpected(other_error_from_cups());
    }
    c.dest = cupsGetNamedDest(c.http, name.empty() ? nullptr : name.c_str(), nullptr);
    if (!c.dest) {
        ipp_status_t status = cupsLastError();
        if (status <= IPP_STATUS_OK_EVENTS_COMPLETE || status == IPP_STATUS_ERROR_NOT_FOUND) {
            return std::unexpected(engine_error(kUnavailable));
        }
        return std::unexpected(other_error_from_cups());
    }

    std::string version = config_version(c.http, *c.dest);
    if (c.timed_out()) return std::unexpected(other_error_from_cups());
    if (auto cached = cache().find(c.dest->name, version)) return *cached;

    c.info = cupsCopyDestInfo(c.http, c.dest);
    if (!c.info) return std::unexpected(other_error_from_cups());
    ConnectionDescription description(c);
    PrinterCapabilities caps = cups_answers::read_capabilities(c.dest->name, description);
    cache().store(c.dest->name, version, caps,
                  version.empty() ? std::chrono::steady_clock::duration(kUnversionedLife)
                                  : std::chrono::steady_clock::duration(kVersionedLife));
    return caps;
}

void cups_backend::forget_capabilities() { cache().clear(); }

}  // namespace merivane
