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

#include "core/window_shell.hpp"

namespace merivane::webview2 {

// The top-level items of one ContextMenuRequested event's menu.
class ContextMenuItems {
  public:
    virtual ~ContextMenuItems() = default;
    virtual HRESULT count(std::size_t& count) = 0;
    // The item's label as WebView2 gives it, with "&" before an access key.
    virtual HRESULT label(std::size_t index, std::string& label) = 0;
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

// A label as the user reads it: "&x" becomes "x" and "&&" becomes "&".
std::string without_access_keys(const std::string& label);

// Removes the items the filter picks from the labels (access keys taken out). Either every
// picked item is removed or the first failing call ends the filtering. Never marks the event
// handled, so WebView2 shows what is left of its own menu.
HRESULT filter_context_menu(ContextMenuItems& items, const ContextMenuFilter& filter);

// The key event the portable filter sees for an AcceleratorKeyPressed event: letters and digits
// by their character, Alt for the system kinds.
KeyEvent accelerator_key_event(AcceleratorKind kind, std::uint32_t virtual_key,
                               Modifiers modifiers);

// Marks every request handled, so that WebView2 never opens a pop-up of its own, and gives the
// address (possibly empty) to the handler. A request whose address cannot be read is left to
// WebView2.
HRESULT handle_new_window(NewWindowRequest& request, const NewWindowHandler& handler);

}  // namespace merivane::webview2
