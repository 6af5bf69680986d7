/*
 * Translates WebView2's numbers, labels and event arguments into the client's own values, and
 * answers events by asking a filter or handler passed in. The two functions that change an event
 * read what they need first, so a failed read leaves it as WebView2 raised it. The status and
 * process tables are lookups with a fallback for numbers they do not list. LocalNetworkPolicy
 * alone keeps state: a list of origins filled by its constructor and only read afterwards.
 */
#include "shell/webview2/webview2_events.hpp"

#include <iterator>
#include <string>

#include <algorithm>
#include <vector>

namespace merivane::webview2 {

std::string without_access_keys(const std::string& label) {
    std::string out;
    out.reserve(label.size());
    for (std::size_t i = 0; i < label.size(); ++i) {
        // The character after "&" is copied without being looked at: in "R&&D" i moves from 1 to 2
        // and the second "&" goes out, giving "R&D". A lone "&" at the end is dropped.
        if (label[i] == '&' && i + 1 < label.size())
            ++i;
        else if (label[i] == '&')
            continue;
        out += label[i];
    }
    return out;
}

// Calls the filter once, with the whole menu. entries[i] describes menu item i, so the indices the
// filter returns can be used on the menu directly.
HRESULT filter_context_menu(ContextMenuItems& items, const ContextMenuFilter& filter) {
    std::size_t count = 0;
    if (HRESULT result = items.count(count); FAILED(result)) return result;
    std::vector<MenuEntry> entries(count);
    for (std::size_t i = 0; i < count; ++i) {
        std::string label;
        if (HRESULT result = items.label(i, label); FAILED(result)) return result;
        entries[i].label = without_access_keys(label);
        if (HRESULT result = items.name(i, entries[i].name); FAILED(result)) return result;
    }
    std::vector<std::size_t> removals = filter(entries);
    // From the back, so that the indices still to come keep naming the same items.
    std::sort(removals.begin(), removals.end());
    // A repeated index would hit the item that moved into the gap: {2, 2} on A B C D would remove
    // C and then D.
    removals.erase(std::unique(removals.begin(), removals.end()), removals.end());
    for (auto index = removals.rbegin(); index != removals.rend(); ++index) {
        // An index past the menu's end is skipped and does not fail the event.
        if (*index >= count) continue;
        if (HRESULT result = items.remove(*index); FAILED(result)) return result;
    }
    return S_OK;
}

// Ctrl+P arrives as 0x50 and becomes 'a' + 15 = 'p' with ctrl set. Shift is reported as a flag and
// never changes the character. A key outside the table leaves character and name at their
// defaults.
KeyEvent accelerator_key_event(AcceleratorKind kind, std::uint32_t virtual_key,
                               Modifiers modifiers) {
    KeyEvent event;
    event.kind = kind == AcceleratorKind::key_down || kind == AcceleratorKind::system_key_down
                     ? KeyEventKind::key_down
                     : KeyEventKind::key_up;
    // The virtual keys of letters and digits are their upper-case ASCII codes.
    if (virtual_key >= 'A' && virtual_key <= 'Z')
        event.character = U'a' + (virtual_key - 'A');
    else if (virtual_key >= '0' && virtual_key <= '9')
        event.character = virtual_key;
    else if (virtual_key == VK_F5)
        event.named = NamedKey::f5;
    else if (virtual_key == VK_LEFT)
        event.named = NamedKey::left;
    else if (virtual_key == VK_RIGHT)
        event.named = NamedKey::right;
    else if (virtual_key == VK_ESCAPE)
        event.named = NamedKey::escape;
    // Virtual keys name the key, not the character of the active layout.
    event.latin = event.character;
    event.ctrl = modifiers.ctrl;
    event.shift = modifiers.shift;
    event.alt = kind == AcceleratorKind::system_key_down || kind == AcceleratorKind::system_key_up;
    return event;
}

// Handled is set before the handler runs, so the pop-up is already suppressed whatever the handler
// does with the address.
HRESULT handle_new_window(NewWindowRequest& request, const NewWindowHandler& handler) {
    std::string uri;
    if (HRESULT result = request.uri(uri); FAILED(result)) return result;
    if (HRESULT result = request.set_handled(true); FAILED(result)) return result;
    handler(uri);
    return S_OK;
}

// An address that yields no origin adds no entry, so with an unusable crm_url only the
// application's own origin is allowed.
LocalNetworkPolicy::LocalNetworkPolicy(std::string_view crm_url) {
    if (auto crm = origin_of_url(crm_url)) m_allowed.push_back(*crm);
    if (auto own = origin_of_url(kOwnOrigin)) m_allowed.push_back(*own);
}

PermissionAnswer LocalNetworkPolicy::decide(std::string_view uri,
                                            std::int32_t permission_kind) const {
    if (permission_kind != kPermissionKindLocalNetwork &&
        permission_kind != kPermissionKindLoopbackNetwork)
        return PermissionAnswer::runtime_default;
    // A document without an origin of its own (about:blank, data:, a file) is no allowed one.
    const auto origin = origin_of_url(uri);
    // Origins are compared, not addresses, so every path below an allowed origin gets the same
    // answer.
    if (origin && std::find(m_allowed.begin(), m_allowed.end(), *origin) != m_allowed.end())
        return PermissionAnswer::allow;
    return PermissionAnswer::deny;
}

// Statuses not listed fall to other, including 8 (an invalid response), where a server did answer.
LoadFailure load_failure_of(std::int32_t web_error_status) {
    switch (web_error_status) {
        case 6:   // SERVER_UNREACHABLE
        case 7:   // TIMEOUT
        case 9:   // CONNECTION_ABORTED
        case 10:  // CONNECTION_RESET
        case 11:  // DISCONNECTED
        case 12:  // CANNOT_CONNECT
        case 13:  // HOST_NAME_NOT_RESOLVED
            return LoadFailure::network;
        case 14:  // OPERATION_CANCELED
            return LoadFailure::cancelled;
        default:
            return LoadFailure::other;
    }
}

std::string web_error_name(std::int32_t web_error_status) {
    // The position is the status number, so the order must stay: 12 gives CANNOT_CONNECT.
    static constexpr const char* kNames[] = {
        "UNKNOWN",
        "CERTIFICATE_COMMON_NAME_IS_INCORRECT",
        "CERTIFICATE_EXPIRED",
        "CLIENT_CERTIFICATE_CONTAINS_ERRORS",
        "CERTIFICATE_REVOKED",
        "CERTIFICATE_IS_INVALID",
        "SERVER_UNREACHABLE",
        "TIMEOUT",
        "ERROR_HTTP_INVALID_SERVER_RESPONSE",
        "CONNECTION_ABORTED",
        "CONNECTION_RESET",
        "DISCONNECTED",
        "CANNOT_CONNECT",
        "HOST_NAME_NOT_RESOLVED",
        "OPERATION_CANCELED",
        "REDIRECT_FAILED",
        "UNEXPECTED_ERROR",
        "VALID_AUTHENTICATION_CREDENTIALS_REQUIRED",
        "VALID_PROXY_AUTHENTICATION_REQUIRED",
    };
    // With 19 names, 18 is the last one found; 19 or a negative number is written out as a number.
    if (web_error_status >= 0 && web_error_status < static_cast<std::int32_t>(std::size(kNames)))
        return kNames[web_error_status];
    return "WEB_ERROR_STATUS " + std::to_string(web_error_status);
}

ProcessFailureStep process_failure_step(std::int32_t process_failed_kind) {
    switch (process_failed_kind) {
        case 0:  // BROWSER_PROCESS_EXITED
            return ProcessFailureStep::remake;
        case 1:  // RENDER_PROCESS_EXITED
            return ProcessFailureStep::reload_crashed;
        case 2:  // RENDER_PROCESS_UNRESPONSIVE
            return ProcessFailureStep::reload_unresponsive;
        default:
            return ProcessFailureStep::none;
    }
}

}  // namespace merivane::webview2
