/*
 * Turns the destinations a spooler reports into printer records, and those records into two JSON
 * forms, one for pages and one for the bridge. The white-space functions read UTF-8 one code point
 * at a time through a shared decoder, so they see wide spaces such as U+3000 and stop at malformed
 * bytes. A destination whose name is blank by that test gets no record. Nothing here keeps state
 * between calls.
 */
#include "printing/printer.hpp"

#include <cstdint>

namespace merivane {
namespace {

// The code points with the Unicode White_Space property.
bool is_unicode_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

// Decodes the UTF-8 sequence at `pos`; an invalid sequence reads as one non-space byte.
char32_t decode_at(std::string_view s, std::size_t pos, std::size_t& length) {
    auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(s[i]); };
    std::uint8_t b0 = byte(pos);
    length = 1;
    if (b0 < 0x80) return b0;
    std::size_t n = b0 >= 0xF0 ? 4 : b0 >= 0xE0 ? 3 : b0 >= 0xC0 ? 2 : 0;
    // A stray continuation byte gives n = 0, and a sequence cut off by the end fails the size
    // test. Both return with length still 1, so a caller cannot step past the text.
    if (n == 0 || pos + n > s.size()) return 0xFFFD;
    // The mask strips the length bits from the lead byte: for E3 80 80, n is 3, 0xE3 & 0x0F leaves
    // 3, and two six-bit shifts make 0x3000, a space.
    char32_t c = b0 & (0x7F >> n);
    for (std::size_t i = 1; i < n; ++i) {
        if ((byte(pos + i) & 0xC0) != 0x80) return 0xFFFD;
        c = (c << 6) | (byte(pos + i) & 0x3F);
    }
    length = n;
    return c;
}

}  // namespace

bool is_blank_text(std::string_view text) {
    for (std::size_t pos = 0; pos < text.size();) {
        std::size_t length = 1;
        if (!is_unicode_space(decode_at(text, pos, length))) return false;
        pos += length;
    }
    return true;
}

std::string_view trim_unicode_space(std::string_view text) {
    // Leading: decode forwards.
    while (!text.empty()) {
        std::size_t length = 1;
        if (!is_unicode_space(decode_at(text, 0, length))) break;
        text.remove_prefix(length);
    }
    // Trailing: find the start of the last sequence (at most four bytes back).
    while (!text.empty()) {
        std::size_t start = text.size() - 1;
        while (start > 0 && text.size() - start < 4 &&
               (static_cast<std::uint8_t>(text[start]) & 0xC0) == 0x80) {
            --start;
        }
        std::size_t length = 1;
        char32_t c = decode_at(text, start, length);
        // The sequence must reach the end exactly. In 20 80 the walk back lands on the space,
        // which is one byte long, so the stray 80 ends the trimming instead of being cut off in
        // its place.
        if (start + length != text.size() || !is_unicode_space(c)) break;
        text.remove_suffix(length);
    }
    return text;
}

std::vector<PrinterRecord> build_printer_records(const std::vector<SpoolerDestination>& dests,
                                                 const std::optional<std::string>& default_name) {
    std::vector<PrinterRecord> out;
    out.reserve(dests.size());
    for (const auto& d : dests) {
        if (is_blank_text(d.name)) continue;
        bool is_default = d.default_flag || (default_name && *default_name == d.name);
        out.push_back({d.name, d.name, is_default});
    }
    return out;
}

nlohmann::ordered_json printers_to_page_json(const std::vector<PrinterRecord>& records) {
    auto arr = nlohmann::ordered_json::array();
    for (const auto& r : records) {
        // ordered_json keeps insertion order, so the order of these assignments is the order in
        // the output.
        nlohmann::ordered_json o;
        o["name"] = r.name;
        o["displayName"] = r.display_name;
        o["description"] = "";
        o["status"] = "idle";
        o["isDefault"] = r.is_default;
        o["options"] = nlohmann::ordered_json::object();
        arr.push_back(std::move(o));
    }
    return arr;
}

nlohmann::json printers_to_bridge_json(const std::vector<PrinterRecord>& records) {
    auto arr = nlohmann::json::array();
    for (const auto& r : records) {
        // json sorts object members by key, so the order written here does not reach the output.
        arr.push_back({{"name", r.name},
                       {"displayName", r.display_name},
                       {"description", ""},
                       {"status", "idle"},
                       {"isDefault", r.is_default},
                       {"options", nlohmann::json::object()}});
    }
    return arr;
}

}  // namespace merivane
