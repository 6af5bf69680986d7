#pragma once

#include <functional>
#include <nlohmann/json.hpp>
#include <string>

#include "core/config.hpp"

namespace merivane {

// One call of the page API object: window.__MERIVANE__.invoke(command, args).
struct PageCall {
    std::string window_label;
    std::string page_uri;  // the address of the calling page
    std::string command;
    nlohmann::json args;
};

// Settles the page's promise, exactly once. Callable from any thread.
struct PageReply {
    std::function<void(const std::string& json_value)> resolve;
    std::function<void(const std::string& json_value)> reject;
};

// Answers a command. Returns false when it does not know the name (the call is then rejected
// as a command that does not exist). Runs on the UI thread.
using PageCommandHandler = std::function<bool(const PageCall&, const PageReply&)>;

// Commands of the update facility, e.g. "updater:check".
inline constexpr std::string_view kUpdaterCommandPrefix = "updater:";

// The update functions of the page API object, added only when the object exists. Every shell
// backend runs it in every page after its own script, which defines
// window.__MERIVANE__.invoke(command, args) over the backend's message channel: the call goes
// out as {"command":…,"args":…} and the answer comes back as the envelope of reply_envelope.
std::string page_api_extensions_script();

// True when the page's address belongs to the application's own origin.
bool is_own_origin(std::string_view page_uri);

// The permission grant: may this call use the update functions?
bool grant_allows(const PermissionGrant& grant, const PageCall& call);

}  // namespace merivane
