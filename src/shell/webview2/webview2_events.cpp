#include "shell/webview2/webview2_events.hpp"

#include <algorithm>
#include <vector>

namespace merivane::webview2 {

std::string without_access_keys(const std::string& label) {
    std::string out;
    out.reserve(label.size());
    for (std::size_t i = 0; i < label.size(); ++i) {
        if (label[i] == '&' && i + 1 < label.size())
            ++i;
        else if (label[i] == '&')
            continue;
        out += label[i];
    }
    return out;
}

HRESULT filter_context_menu(ContextMenuItems& items, const ContextMenuFilter& filter) {
    std::size_t count = 0;
    if (HRESULT result = items.count(count); FAILED(result)) return result;
    std::vector<MenuEntry> entries(count);
    for (std::size_t i = 0; i < count; ++i) {
        std::string label;
        if (HRESULT result = items.label(i, label); FAILED(result)) return result;
        entries[i].label = without_access_keys(label);
    }
    std::vector<std::size_t> removals = filter(entries);
    // From the back, so that the indices still to come keep naming the same items.
    std::sort(removals.begin(), removals.end());
    removals.erase(std::unique(removals.begin(), removals.end()), removals.end());
    for (auto index = removals.rbegin(); index != removals.rend(); ++index) {
        if (*index >= count) continue;
        if (HRESULT result = items.remove(*index); FAILED(result)) return result;
    }
    return S_OK;
}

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
    // Virtual keys name the key, not the character of the active layout.
    event.latin = event.character;
    event.ctrl = modifiers.ctrl;
    event.shift = modifiers.shift;
    event.alt = kind == AcceleratorKind::system_key_down || kind == AcceleratorKind::system_key_up;
    return event;
}

HRESULT handle_new_window(NewWindowRequest& request, const NewWindowHandler& handler) {
    std::string uri;
    if (HRESULT result = request.uri(uri); FAILED(result)) return result;
    if (HRESULT result = request.set_handled(true); FAILED(result)) return result;
    handler(uri);
    return S_OK;
}

}  // namespace merivane::webview2
