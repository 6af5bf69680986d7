#pragma once

// Adapts the webviews of the main window and of the pop-up windows opened from it: the user
// agent carries the product tag, the save and print entries leave the context menu, Ctrl+P is
// swallowed and pages' new-window requests open application windows. Portable: everything the
// webview needs goes through WebviewAdapter.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/app.hpp"
#include "core/result.hpp"
#include "core/window_shell.hpp"

namespace merivane {

inline constexpr std::string_view kUserAgentProduct = "taviro/";
inline constexpr std::string_view kPopupLabelPrefix = "__tav_link_";
// The hidden print windows: never adapted, they keep the webview's own user agent, menu and keys.
inline constexpr std::string_view kPrintWindowLabelPrefix = "__tav_print_silent_";
inline constexpr std::string_view kPopupTitle = "Merivane";
inline constexpr int kPopupWidth = 1200;
inline constexpr int kPopupHeight = 800;

// " taviro/" followed by the version.
std::string user_agent_tag(std::string_view version);

// The user agent a webview should get: the old one followed directly by the tag, or nothing
// when the old one already contains "taviro/" (the tag is never doubled).
std::optional<std::string> tagged_user_agent(std::string_view user_agent, std::string_view tag);

// Which top-level context-menu items go: those whose label contains "另存为", "保存", "打印",
// "Save" or "Print" (case-sensitive). Returns their indices in ascending order.
std::vector<std::size_t> context_menu_removals(const std::vector<std::string>& labels);

// The role of an item by the webview's own name for it: WebView2's "saveAs", "saveLinkAs",
// "saveImageAs", "saveMediaAs" and "saveFrameAs" save, "print" prints.
MenuItemRole menu_item_role_of_name(std::string_view name);

// The same for a menu whose items may carry a role or a name: every item that saves or prints
// by its role or its name goes first, whatever its label says and in any language of the
// webview ("Download Linked File", "下载链接的文件", "另存新檔"); then the labels decide.
std::vector<std::size_t> context_menu_removals(const std::vector<MenuEntry>& items);

// "__tav_link_" + process id + "_" + whole nanoseconds since 1970 (0 before 1970).
std::string popup_window_label(std::uint32_t pid, std::chrono::system_clock::time_point now);
// `prefix`, the process id, "_" and the nanoseconds since 1970 (0 before it): a label that
// differs between calls in practice.
std::string timed_window_label(std::string_view prefix, std::uint32_t pid,
                               std::chrono::system_clock::time_point now);

// The keys of an application window. Ctrl+P (with or without Shift) pressed down is consumed,
// so the page never sees it; F5 and Ctrl+R reload; Ctrl with plus, minus or 0, and Ctrl with
// the wheel, zoom; Alt+Left and Alt+Right go back and forward; Ctrl+F finds in the page.
// Letters are taken from the physical key (KeyEvent::latin), so they work on any layout.
// Everything else passes to the page.
KeyAction browser_key_action(const KeyEvent& event);

// The one key a webview with its own browser keys (WebView2) takes from pages: Ctrl+P pressed
// down, by its key; everything else passes.
KeyAction print_key_action(const KeyEvent& event);

// The Latin character printed on a key of a US keyboard, by its X key code (evdev numbering:
// 24 is Q, 33 is P); 0 for a key without one. Used when no group of the active keymap has a
// Latin character on the key, as with a Russian layout alone.
char32_t us_key_for_keycode(unsigned keycode);

// The zoom levels Ctrl+plus and Ctrl+minus step through; 1.0 is 100 %.
inline constexpr double kZoomLevels[] = {0.25, 0.33, 0.5,  0.67, 0.75, 0.8, 0.9, 1.0, 1.1,
                                         1.25, 1.5,  1.75, 2.0,  2.5,  3.0, 4.0, 5.0};
// The next level up (direction > 0) or down from `current`; the ends stay where they are.
double next_zoom_level(double current, int direction);

// A file the CRM sends is saved where the user says, in a dialog with this title that opens on
// the Downloads folder with the server's file name, or this name when the server gave none.
inline constexpr std::string_view kDownloadDialogTitle = "保存文件";
inline constexpr std::string_view kDownloadFallbackName = "download";
std::string download_file_name(std::string_view suggested);

// A page's window.close() closes its window, except the main window's.
bool page_may_close_window(std::string_view label);

// Checks that the text is an absolute URL: a scheme, ':', no white space or control
// characters, and for a hierarchical address a well-formed authority (a host where the scheme
// needs one, a port of at most 65535, a closed IPv6 literal). Returns the text unchanged.
Result<std::string> parse_absolute_url(std::string_view text);

// Adapts one window's webview: the tagged user agent, the context-menu filter, new-window
// requests and the browser keys. Every window shell calls it on the UI thread for each window,
// the main window and pop-ups alike, before the webview's first navigation, so that the first
// request and the first page already carry the tag; the print windows are left as they are. Each
// step that fails is logged on its own line and skips only itself.
void customize_webview(WebviewAdapter& webview, const AppHandle& app, const std::string& label);

// A page asked for a new window. Runs on the UI thread and returns at once: an empty address
// opens nothing, any other is opened by open_popup_window on a detached thread.
void on_new_window_requested(const AppHandle& app, const std::string& uri);

// Opens the address in a new application window, which the shell adapts as it makes it. Runs
// on a thread of its own (never the UI thread): it waits until the window exists.
void open_popup_window(const AppHandle& app, const std::string& uri);

}  // namespace merivane
