#pragma once

// What the client does with the WebView2 events of an adapted webview: the context-menu filter,
// the print key and new-window requests. The thin layer (webview2_layer.*) registers the
// handlers and hands each event's arguments up through the small interfaces below, so that
// these decisions run, and are tested, without a WebView2 runtime. All of it runs on the UI
// thread. A failing call is returned as its HRESULT, which goes back to WebView2.

#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/handshake_policy.hpp"
#include "core/window_shell.hpp"
#include "shell/recovery.hpp"
#include "shell/webview2/webview_control.hpp"

namespace merivane::webview2 {

// The top-level items of one ContextMenuRequested event's menu.
class ContextMenuItems {
  public:
    virtual ~ContextMenuItems() = default;
    virtual HRESULT count(std::size_t& count) = 0;
    // The item's label as WebView2 gives it, with "&" before an access key.
    virtual HRESULT label(std::size_t index, std::string& label) = 0;
    // The item's name, the same in every language ("saveAs", "print", …).
    virtual HRESULT name(std::size_t index, std::string& name) = 0;
    virtual HRESULT remove(std::size_t index) = 0;
};

// The arguments of one NewWindowRequested event.
class NewWindowRequest {
  public:
    virtual ~NewWindowRequest() = default;
    virtual HRESULT uri(std::string& uri) = 0;
    virtual HRESULT set_handled(bool handled) = 0;
};

// COREWEBVIEW2_KEY_EVENT_KIND.
enum class AcceleratorKind : std::int32_t {
    key_down = 0,
    key_up = 1,
    system_key_down = 2,
    system_key_up = 3
};

// Modifier keys held while an accelerator key event was raised.
struct Modifiers {
    bool ctrl = false;
    bool shift = false;
};

// What a failed top-level navigation is, by WebView2's COREWEBVIEW2_WEB_ERROR_STATUS: the
// server could not be reached (cannot connect, host name not resolved, server unreachable,
// timeout, disconnected, connection aborted or reset), the navigation was cancelled, or
// anything else (certificates, credentials, a bad response).
LoadFailure load_failure_of(std::int32_t web_error_status);
// The status's name as WebView2 spells it after COREWEBVIEW2_WEB_ERROR_STATUS_, for log lines.
std::string web_error_name(std::int32_t web_error_status);

// What the window does when one of its webview's processes failed.
enum class ProcessFailureStep {
    none,  // a process WebView2 starts again by itself (GPU, utility, a frame's renderer)
    reload_crashed,       // the page's renderer exited: load the page again, with the back-off
    reload_unresponsive,  // the page's renderer hangs: the same, said so in the log
    remake,  // the browser process exited: every webview of it is dead, make them again
};
// By WebView2's COREWEBVIEW2_PROCESS_FAILED_KIND.
ProcessFailureStep process_failure_step(std::int32_t process_failed_kind);

// A label as the user reads it: "&x" becomes "x" and "&&" becomes "&".
std::string without_access_keys(const std::string& label);

// Removes the items the filter picks from the names and labels (access keys taken out). Either every
// picked item is removed or the first failing call ends the filtering. Never marks the event
// handled, so WebView2 shows what is left of its own menu.
HRESULT filter_context_menu(ContextMenuItems& items, const ContextMenuFilter& filter);

// The key event the portable filter sees for an AcceleratorKeyPressed event: letters and digits
// by their character, Alt for the system kinds.
KeyEvent accelerator_key_event(AcceleratorKind kind, std::uint32_t virtual_key,
                               Modifiers modifiers);

// COREWEBVIEW2_PERMISSION_KIND numbers of a page reaching the local network (devices such as
// printers) and this computer (loopback: localhost, the bridge). The pinned SDK's header, and
// the newest stable one, have no names for them yet; runtimes that check such access raise
// PermissionRequested with them.
// NOT CONFIRMED from a header: the newest stable SDK's enumeration ends with
// PERSISTENT_STORAGE = 13, and the SDK that introduces the two kinds names them
// LOCAL_NETWORK and LOOPBACK_NETWORK, in that order, as new members; the numbers below assume
// they follow. Check them against the first stable header that names them.
inline constexpr std::int32_t kPermissionKindLocalNetwork = 14;
inline constexpr std::int32_t kPermissionKindLoopbackNetwork = 15;

// Who may reach the local network and this computer from a page: the CRM's origin (that of
// `crm_url`) and the application's own origin are allowed, every other origin is denied.
// Other permission kinds are left to WebView2. Safe to use from any thread.
class LocalNetworkPolicy {
  public:
    explicit LocalNetworkPolicy(std::string_view crm_url);
    PermissionAnswer decide(std::string_view uri, std::int32_t permission_kind) const;

  private:
    std::vector<WebOrigin> m_allowed;
};

// Marks every request handled, so that WebView2 never opens a pop-up of its own, and gives the
// address (possibly empty) to the handler. A request whose address cannot be read is left to
// WebView2.
HRESULT handle_new_window(NewWindowRequest& request, const NewWindowHandler& handler);

}  // namespace merivane::webview2
