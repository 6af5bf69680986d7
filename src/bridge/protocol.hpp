#pragma once

// The bridge's message protocol: what a text message from a page asks for, and the reply.

#include <nlohmann/json.hpp>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "bridge/sender.hpp"
#include "bridge/services.hpp"
#include "core/app.hpp"
#include "core/result.hpp"
#include "core/runtime.hpp"

namespace merivane {

// Requests nested deeper than this are not understood (a page's requests are a few levels
// deep; the limit keeps a hostile message from costing gigabytes or the stack).
inline constexpr std::size_t kMaxRequestDepth = 512;

enum class RequestType {
    print_pdf,
    clear_cache,
    clear_directory,
    get_directory_size,
    auto_updater,
    get_printer_capabilities,
    cancel_print_job
};

// One request as a page sent it.
struct Request {
    RequestType type;
    // "data", absent when the request has none. Read for "printPdf" and "cancelPrintJob" only.
    std::optional<nlohmann::json> data;
    // The top-level "directory" member when it is a string.
    std::optional<std::string> directory;
    // The top-level "printer" member when it is a string. Read for "getPrinterCapabilities"
    // only.
    std::optional<std::string> printer;

    bool operator==(const Request&) const = default;
};

// Reads one text message. Nothing when it is not JSON, is nested too deep, is not an object,
// or has no "type" string naming a request (names compare exactly, case included).
std::optional<Request> read_request(std::string_view text);

// Reads one text message as read_request does, always with the JSON library's events (the
// reading of every text that is not in the common flat form). For the tests and fuzz targets
// that hold read_request's two readings to each other.
std::optional<Request> read_request_by_events(std::string_view text);

// The reply to a request answered in place, without waiting: "getDirectorySize" (one listing
// of one folder), already in its wire form. Nothing for every other request; those go to
// handle_request.
std::optional<std::string> reply_in_place(const Request& request, const App& app);

// Handles one request and returns its reply, if it has one (see handle_text).
asio::awaitable<std::optional<nlohmann::json>> handle_request(Request request, AppHandle app,
                                                              SenderHandle sender,
                                                              const BridgeServices& services);

// Handles one text message and returns its reply, if it has one. Maintenance runs here;
// "printPdf" runs the whole print job before returning; "autoUpdater" starts an update run
// through `services` that sends through `sender`, and returns at once without a reply (with an
// "updaterStatus" error when there is no update run to start). `text` and `services` must stay
// valid until the returned awaitable completes. Never fails: input that is not understood gets
// no reply.
asio::awaitable<std::optional<nlohmann::json>> handle_text(std::string_view text, AppHandle app,
                                                           SenderHandle sender,
                                                           const BridgeServices& services);

// Following a print. A "printPdf" whose data has "track": true is followed after its reply
// when it succeeded: each change of its job's state comes as
//   {"data":{"jobId":N,"printer":"…","reason":"…","requestId":…,"state":"…"},"type":"printJobStatus"}
// until a final state ("completed", "failed", "canceled"). "jobId" is the print system's id of
// the job, the identifier "cancelPrintJob" takes; "requestId" is the request data's own
// "requestId" (a string or an integer) given back unchanged, absent when it has none, so that a
// page with several prints under way can tell which status belongs to which request.
// "reason" is the print system's keywords for the state, "" when it gives none.

// Reads the job id of a "cancelPrintJob" request's data: {"jobId": N}, N a positive integer.
// Fails with the reply's error text.
std::expected<std::int64_t, std::string> read_cancel_request(
    const std::optional<nlohmann::json>& data);

// The greeting of every connection: the "printerList" message with the installed printers,
// an empty list when they cannot be listed. Fails only when the message cannot be sent.
asio::awaitable<Result<void>> send_printer_list(const SenderHandle& sender);

}  // namespace merivane
