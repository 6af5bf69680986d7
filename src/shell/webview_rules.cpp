/*
 * Answers the shell's questions about labels, menu entries, keys, zoom and addresses from the
 * arguments and constants alone, so the calls share no state and need no order. Menu filtering
 * runs by label words first, then by role or name, and merges both into one index list. Key
 * handling is a single decision table, which the print key check narrows to consume or pass.
 * Address parsing isolates the authority, hands it to the host and port check, and returns the
 * text unchanged or a failure quoting it.
 */
#include "shell/customizer.hpp"
#include "shell/window_registry.hpp"

// The pure decisions of the webview customisation (user-agent tag, context-menu filter, print
// key, pop-up label and address check). They touch no window and no thread, so every window
// shell builds them, the Windows one included.

#include <algorithm>
#include <array>

namespace merivane {
namespace {

// Tested in this order; the first one contained in a label removes the item.
constexpr std::array<std::string_view, 5> kRemovalWords = {"另存为", "保存", "打印", "Save",
                                                           "Print"};

// Schemes whose addresses always name a host.
constexpr std::array<std::string_view, 5> kHostSchemes = {"http", "https", "ws", "wss", "ftp"};

bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex_digit(char c) {
    return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// An empty port passes, so "host:" is accepted. The limit of five digits keeps the sum at 99999 or
// less, so it cannot overflow before the range check: 65535 passes, 65536 fails.
bool valid_port(std::string_view port) {
    if (port.size() > 5) return false;
    unsigned value = 0;
    for (char c : port) {
        if (!is_ascii_digit(c)) return false;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    return value <= 65535;
}

// host[:port] or [ipv6][:port], after any user information has been cut off.
bool valid_host_and_port(std::string_view host_port, bool host_required) {
    std::string_view host;
    std::string_view after_host;
    if (host_port.starts_with('[')) {
        auto close = host_port.find(']');
        if (close == std::string_view::npos) return false;
        // For "[::1]:80" the closing bracket is at 4, so the literal is "::1" and the remainder is
        // ":80".
        std::string_view literal = host_port.substr(1, close - 1);
        if (literal.empty()) return false;
        for (char c : literal)
            if (!is_hex_digit(c) && c != ':' && c != '.') return false;
        host = host_port.substr(0, close + 1);
        after_host = host_port.substr(close + 1);
    } else {
        auto colon = host_port.find(':');
        host = host_port.substr(0, colon);
        // The colon stays in the remainder because the checks below expect it in front. The split
        // is at the first colon, so "a:b:1" leaves ":b:1", which fails as a port.
        after_host = colon == std::string_view::npos ? std::string_view{} : host_port.substr(colon);
        for (std::size_t i = 0; i < host.size(); ++i) {
            if (std::string_view("<>[]\\^|\"{}`").find(host[i]) != std::string_view::npos)
                return false;
            // A percent sign needs two hexadecimal digits after it inside the host: "a%2F" passes,
            // "a%2" fails. The length test comes first so that the two lookups stay in range.
            if (host[i] == '%' &&
                (i + 2 >= host.size() || !is_hex_digit(host[i + 1]) || !is_hex_digit(host[i + 2])))
                return false;
        }
    }
    if (host.empty() && host_required) return false;
    if (after_host.empty()) return true;
    // Only a bracketed host can fail here, as in "[::1]x"; the other branch leaves either nothing
    // or a text that starts with a colon.
    if (after_host.front() != ':') return false;
    return valid_port(after_host.substr(1));
}

}  // namespace

std::string user_agent_tag(std::string_view version) {
    return " " + std::string(kUserAgentProduct) + std::string(version);
}

std::optional<std::string> tagged_user_agent(std::string_view user_agent, std::string_view tag) {
    // No value means the product is already named, so a caller that tags twice does not append it
    // twice.
    if (user_agent.find(kUserAgentProduct) != std::string_view::npos) return std::nullopt;
    return std::string(user_agent) + std::string(tag);
}

std::vector<std::size_t> context_menu_removals(const std::vector<std::string>& labels) {
    std::vector<std::size_t> removals;
    for (std::size_t i = 0; i < labels.size(); ++i) {
        // A word matches anywhere in the label, byte for byte and with its case: "Save image" is
        // removed, "print" in lower case is not matched by "Print".
        bool matches = std::any_of(
            kRemovalWords.begin(), kRemovalWords.end(),
            [&](std::string_view word) { return labels[i].find(word) != std::string::npos; });
        if (matches) removals.push_back(i);
    }
    return removals;
}

std::string timed_window_label(std::string_view prefix, std::uint32_t pid,
                               std::chrono::system_clock::time_point now) {
    auto since_1970 =
        std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
    // A clock set before 1970 gives a negative count, which would become a huge number as
    // unsigned; it counts as 0 instead.
    std::uint64_t nanoseconds = since_1970 > 0 ? static_cast<std::uint64_t>(since_1970) : 0;
    return std::string(prefix) + std::to_string(pid) + "_" + std::to_string(nanoseconds);
}

std::string popup_window_label(std::uint32_t pid, std::chrono::system_clock::time_point now) {
    return timed_window_label(kPopupLabelPrefix, pid, now);
}

MenuItemRole menu_item_role_of_name(std::string_view name) {
    constexpr std::array<std::string_view, 5> kSaving = {"saveAs", "saveLinkAs", "saveImageAs",
                                                         "saveMediaAs", "saveFrameAs"};
    if (name == "print") return MenuItemRole::print;
    if (std::find(kSaving.begin(), kSaving.end(), name) != kSaving.end()) return MenuItemRole::save;
    return MenuItemRole::other;
}

std::vector<std::size_t> context_menu_removals(const std::vector<MenuEntry>& items) {
    std::vector<std::string> labels;
    labels.reserve(items.size());
    for (const auto& item : items) labels.push_back(item.label);
    std::vector<std::size_t> removals = context_menu_removals(labels);
    for (std::size_t i = 0; i < items.size(); ++i)
        if (items[i].role != MenuItemRole::other ||
            menu_item_role_of_name(items[i].name) != MenuItemRole::other)
            removals.push_back(i);
    // An entry can match by label and again by role: label match 2 and role matches 0 and 2 give
    // 2, 0, 2, which becomes 0, 2. The sort must come first because std::unique drops only
    // neighbouring duplicates.
    std::sort(removals.begin(), removals.end());
    removals.erase(std::unique(removals.begin(), removals.end()), removals.end());
    return removals;
}

KeyAction browser_key_action(const KeyEvent& event) {
    if (event.kind == KeyEventKind::wheel_up || event.kind == KeyEventKind::wheel_down) {
        if (!event.ctrl) return KeyAction::pass;
        return event.kind == KeyEventKind::wheel_up ? KeyAction::zoom_in : KeyAction::zoom_out;
    }
    if (event.kind != KeyEventKind::key_down) return KeyAction::pass;
    // The Latin letter decides when there is one; zero falls back to the typed character.
    char32_t letter = event.latin ? event.latin : event.character;
    if (event.ctrl) {
        // Tested before Alt and Shift, so Ctrl+P is consumed with either of them held too. Below
        // the Alt test, Ctrl+Alt+P would pass through to the page.
        if (letter == U'p') return KeyAction::consume;
        if (event.alt) return KeyAction::pass;  // AltGr combinations type characters
        if (letter == U'r' && !event.shift) return KeyAction::reload;
        if (letter == U'f' && !event.shift) return KeyAction::find;
        // Plus is Shift+= on many layouts; the keypad keys give the characters themselves.
        if (event.character == U'+' || event.character == U'=' || letter == U'=')
            return KeyAction::zoom_in;
        if (event.character == U'-' || letter == U'-') return KeyAction::zoom_out;
        if (event.character == U'0' || letter == U'0') return KeyAction::zoom_reset;
        return KeyAction::pass;
    }
    if (event.alt && !event.shift) {
        if (event.named == NamedKey::left) return KeyAction::back;
        if (event.named == NamedKey::right) return KeyAction::forward;
        return KeyAction::pass;
    }
    if (event.named == NamedKey::f5 && !event.shift) return KeyAction::reload;
    return KeyAction::pass;
}

char32_t us_key_for_keycode(unsigned keycode) {
    // X key codes are the kernel's plus 8: rows of digits, QWERTY, ASDF and ZXCV.
    constexpr std::string_view kDigits = "1234567890-=";  // 10..21
    constexpr std::string_view kTop = "qwertyuiop";       // 24..33
    constexpr std::string_view kMiddle = "asdfghjkl";     // 38..46
    constexpr std::string_view kBottom = "zxcvbnm";       // 52..58
    // Gives 0 for a key code outside the row, which lets the next row be tried. Key code 33 is
    // index 9 of the row starting at 24, so 'p'; 22 lies between rows and ends as 0.
    auto in = [&](std::string_view row, unsigned first) -> char32_t {
        if (keycode < first || keycode >= first + row.size()) return 0;
        return static_cast<char32_t>(row[keycode - first]);
    };
    if (char32_t c = in(kDigits, 10)) return c;
    if (char32_t c = in(kTop, 24)) return c;
    if (char32_t c = in(kMiddle, 38)) return c;
    return in(kBottom, 52);
}

double next_zoom_level(double current, int direction) {
    // Levels are compared with a little slack: WebKit hands back what it was given, but a
    // level set elsewhere (Ctrl+wheel in between) need not be one of ours.
    constexpr double kSlack = 0.001;
    // Both searches rely on kZoomLevels being in ascending order: the first level above the
    // current one, or the last below it. A direction of zero zooms out. With the slack, a current
    // 0.9995 already counts as a level of 1.0 and moves past it.
    if (direction > 0) {
        for (double level : kZoomLevels)
            if (level > current + kSlack) return level;
        // A current level beyond the last one is kept, so zooming in never shrinks the page; the
        // minimum at the end does the same for zooming out.
        return std::max(current, kZoomLevels[std::size(kZoomLevels) - 1]);
    }
    for (auto it = std::rbegin(kZoomLevels); it != std::rend(kZoomLevels); ++it)
        if (*it < current - kSlack) return *it;
    return std::min(current, kZoomLevels[0]);
}

bool page_may_close_window(std::string_view label) { return label != kMainWindowLabel; }

std::string download_file_name(std::string_view suggested) {
    // Only a name: a folder part the server sent never chooses where the file goes.
    if (auto slash = suggested.find_last_of("/\\"); slash != std::string_view::npos)
        suggested.remove_prefix(slash + 1);
    if (suggested.empty() || suggested == "." || suggested == "..")
        return std::string(kDownloadFallbackName);
    return std::string(suggested);
}

KeyAction print_key_action(const KeyEvent& event) {
    // Relies on Ctrl+P being the only combination that browser_key_action consumes; another one
    // added there would be consumed here as well.
    return browser_key_action(event) == KeyAction::consume ? KeyAction::consume : KeyAction::pass;
}

Result<std::string> parse_absolute_url(std::string_view text) {
    auto invalid = [&](std::string_view why) {
        return fail(std::string(why) + ": " + std::string(text));
    };
    for (char c : text) {
        // Where char is signed, UTF-8 bytes from 0x80 up are negative and would be refused as
        // control characters without this cast.
        auto byte = static_cast<unsigned char>(c);
        if (byte <= 0x20 || byte == 0x7f) return invalid("white space or a control character");
    }
    auto colon = text.find(':');
    // Refusing a colon at position 0 also guarantees that the scheme has a first character to look
    // at below.
    if (colon == std::string_view::npos || colon == 0) return invalid("no scheme");
    std::string_view scheme = text.substr(0, colon);
    if (!is_ascii_alpha(scheme.front())) return invalid("bad scheme");
    for (char c : scheme)
        if (!is_ascii_alpha(c) && !is_ascii_digit(c) && c != '+' && c != '-' && c != '.')
            return invalid("bad scheme");

    // Lower case serves only the comparison, so "HTTP" needs a host too; the returned address
    // keeps its spelling.
    std::string lower_scheme = ascii_lower(scheme);
    bool host_scheme =
        std::find(kHostSchemes.begin(), kHostSchemes.end(), lower_scheme) != kHostSchemes.end();
    std::string_view rest = text.substr(colon + 1);
    if (!rest.starts_with("//")) {
        // "http:x" fails here, while "mailto:x" is accepted with nothing after its scheme checked
        // beyond the character test above.
        if (host_scheme) return invalid("no host");
        return std::string(text);
    }
    std::string_view authority = rest.substr(2);
    authority = authority.substr(0, authority.find_first_of("/?#"));
    auto at = authority.rfind('@');
    std::string_view host_port =
        at == std::string_view::npos ? authority : authority.substr(at + 1);
    if (!valid_host_and_port(host_port, host_scheme)) return invalid("bad host or port");
    return std::string(text);
}

}  // namespace merivane
