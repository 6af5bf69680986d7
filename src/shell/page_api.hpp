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

// How a backend's pages reach the host.
enum class PageChannel {
    // WebKit's script message handler "merivane" with reply: each call's promise settles with
    // the envelope of reply_envelope.
    message_with_reply,
    // WebView2's web messages: each call carries an id, {"id":…,"command":…,"args":…}, and its
    // answer comes back as {"id":…,"answer":envelope}, so that pages match answers by id.
    web_messages,
};

// The script every page of every window runs before its own: the page API object
// window.__MERIVANE__ with invoke(command, args) over the channel (the call goes out as
// {"command":…,"args":…}), then the update functions of page_api_extensions_script.
std::string page_api_script(PageChannel channel);

// The update functions of the page API object, added only when the object exists.
std::string page_api_extensions_script();

// True when the page's address belongs to the application's own origin.
bool is_own_origin(std::string_view page_uri);

// The permission grant: may this call use the update functions?
bool grant_allows(const PermissionGrant& grant, const PageCall& call);

}  // namespace merivane
