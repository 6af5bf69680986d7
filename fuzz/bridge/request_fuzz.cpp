// Fuzz target for the reading of a bridge request: any text a page may send. read_request reads
// the common flat form without the JSON library and anything else by the library's events;
// both readings are held to each other and to the whole document as the library parses it.
//
// It stops (traps) when:
//   - read_request and the reading by events alone disagree on a text;
//   - either of them reads another request than the document holds (type, directory, data);
//   - a request keeps data it has no use for.

#include <climits>
#include <cstdint>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "invariant.hpp"
#include "bridge/protocol.hpp"

namespace {

using merivane::kMaxRequestDepth;
using merivane::Request;
using merivane::RequestType;
using nlohmann::json;

using fuzz_support::check;

// The request the whole document holds, parsed by the library's own parser with the bridge's
// nesting limit: an object whose "type" string names a request; "directory" when it is a
// string; "data" for "printPdf" and "cancelPrintJob" only; "printer" when it is a string, for
// "getPrinterCapabilities" only.
std::optional<Request> by_document(std::string_view text) {
    static constexpr std::pair<std::string_view, RequestType> kTypes[] = {
        {"printPdf", RequestType::print_pdf},
        {"clearCache", RequestType::clear_cache},
        {"clearDirectory", RequestType::clear_directory},
        {"getDirectorySize", RequestType::get_directory_size},
        {"autoUpdater", RequestType::auto_updater},
        {"getPrinterCapabilities", RequestType::get_printer_capabilities},
        {"cancelPrintJob", RequestType::cancel_print_job},
    };
    std::size_t depth = 0;
    bool too_deep = false;
    auto limit = [&](int, json::parse_event_t event, json&) {
        using Event = json::parse_event_t;
        if (event == Event::object_start || event == Event::array_start) {
            if (++depth > kMaxRequestDepth) too_deep = true;
        } else if (event == Event::object_end || event == Event::array_end) {
            --depth;
        }
        return !too_deep;
    };
    json root = json::parse(text, limit, /*allow_exceptions=*/false);
    if (too_deep || root.is_discarded() || !root.is_object()) return std::nullopt;
    auto type = root.find("type");
    if (type == root.end() || !type->is_string()) return std::nullopt;
    Request request{};
    bool known = false;
    for (const auto& [name, value] : kTypes) {
        if (type->get_ref<const std::string&>() == name) {
            request.type = value;
            known = true;
        }
    }
    if (!known) return std::nullopt;
    if (auto d = root.find("directory"); d != root.end() && d->is_string())
        request.directory = d->get<std::string>();
    if (auto d = root.find("data"); d != root.end() && (request.type == RequestType::print_pdf ||
                                                  request.type == RequestType::cancel_print_job))
        request.data = *d;
    if (auto p = root.find("printer"); p != root.end() && p->is_string() &&
                                       request.type == RequestType::get_printer_capabilities)
        request.printer = p->get<std::string>();
    return request;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto request = merivane::read_request(text);
    auto by_events = merivane::read_request_by_events(text);
    check(request == by_events, "the flat reading and the reading by events disagree");
    check(request == by_document(text), "read_request reads another request than the document");
    if (request && request->type != RequestType::print_pdf &&
        request->type != RequestType::cancel_print_job)
        check(!request->data, "data kept for a request that has no use for it");
    // A cancel request's job id is a positive integer of the document's "jobId", or refused.
    if (request && request->type == RequestType::cancel_print_job) {
        auto id = merivane::read_cancel_request(request->data);
        const json* member = nullptr;
        if (request->data && request->data->is_object()) {
            if (auto at = request->data->find("jobId"); at != request->data->end()) member = &*at;
        }
        if (id) {
            check(member && member->is_number_integer() && *id > 0 && *id <= INT32_MAX &&
                      member->get<std::int64_t>() == *id,
                  "a cancel request reads another job id than the document");
        } else {
            check(!id.error().empty(), "a refused cancel request without a text");
        }
    }
    if (request && request->type != RequestType::get_printer_capabilities)
        check(!request->printer, "a printer kept for a request that has no use for it");
    return 0;
}
