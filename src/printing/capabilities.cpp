/*
 * Matches the options of a print against what a printer offers, and keeps the answers of printers
 * already asked. needs_capabilities decides from the options alone whether the printer has to be
 * consulted. fit_options_to_printer then rewrites names into the printer's own terms and returns
 * the first refusal it meets. Sizes are compared in millimetres with a small tolerance and in
 * either orientation. The cache stands apart from these checks and guards its map with a mutex.
 */
#include "printing/capabilities.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "printing/printer.hpp"

namespace merivane {
namespace {

using nlohmann::json;

// Changes only A to Z, independent of the locale; the bytes of other UTF-8 characters stay as they
// are.
std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

bool ascii_iequals(std::string_view a, std::string_view b) {
    // The length is compared first, which spares the two lower-case copies for most differing
    // names.
    return a.size() == b.size() && ascii_lower(a) == ascii_lower(b);
}

// Millimetres as the refusals write them: at most one decimal, none when whole.
std::string mm(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", value);
    std::string out = text;
    // Tested after rounding, so 209.96 gives "210" just as 210 does, while 215.9 keeps its
    // decimal.
    if (out.ends_with(".0")) out.resize(out.size() - 2);
    return out;
}

std::string size_text(double width, double height) {
    return mm(width) + " x " + mm(height) + " mm";
}

// Within 1 mm in both directions, the paper either way round.
bool same_size(double w, double h, const MediaSize& m) {
    // The tolerance absorbs rounding between sources: 216 x 279 still matches Letter at 215.9 x
    // 279.4.
    auto close_to = [](double a, double b) { return std::fabs(a - b) <= 1.0; };
    return (close_to(w, m.width_mm) && close_to(h, m.height_mm)) ||
           (close_to(w, m.height_mm) && close_to(h, m.width_mm));
}

bool within(double w, double h, const CustomSizeRange& r) {
    // Each bound gives way by half a millimetre. Both sides are tried in one orientation at a
    // time: with a range of 100 x 150 to 216 x 356, a 300 x 200 sheet fails upright but fits when
    // turned to 200 x 300.
    auto fits = [&](double x, double y) {
        return x >= r.min_width_mm - 0.5 && x <= r.max_width_mm + 0.5 &&
               y >= r.min_height_mm - 0.5 && y <= r.max_height_mm + 0.5;
    };
    return fits(w, h) || fits(h, w);
}

// The trailing space separates the printer's name from the words that the refusals put after it.
std::string printer_text(const PrinterCapabilities& caps) { return "打印机 " + caps.printer + " "; }

std::string offered_media(const PrinterCapabilities& caps) {
    std::string out;
    for (const auto& m : caps.media) {
        if (!out.empty()) out += ", ";
        out += m.display_name.empty() ? m.name : m.display_name;
    }
    // Stands for an empty media list; a custom range, if there is one, is still added after it.
    if (out.empty()) out = "无";
    if (caps.custom_size) {
        const auto& r = *caps.custom_size;
        out += "；自定义尺寸 " + size_text(r.min_width_mm, r.min_height_mm) + " 至 " +
               size_text(r.max_width_mm, r.max_height_mm);
    }
    return out;
}

// Names are in lower case because named_paper_size lowers its key before comparing; sizes are
// portrait, in millimetres.
struct NamedSize {
    const char* name;
    double width_mm;
    double height_mm;
};

// ISO 216 A and B series and the common North American sizes.
constexpr NamedSize kNamedSizes[] = {
    {"a0", 841, 1189},   {"a1", 594, 841},     {"a2", 420, 594},        {"a3", 297, 420},
    {"a4", 210, 297},    {"a5", 148, 210},     {"a6", 105, 148},        {"a7", 74, 105},
    {"a8", 52, 74},      {"a9", 37, 52},       {"a10", 26, 37},         {"b0", 1000, 1414},
    {"b1", 707, 1000},   {"b2", 500, 707},     {"b3", 353, 500},        {"b4", 250, 353},
    {"b5", 176, 250},    {"b6", 125, 176},     {"b7", 88, 125},         {"b8", 62, 88},
    {"b9", 44, 62},      {"b10", 31, 44},      {"letter", 215.9, 279.4}, {"legal", 215.9, 355.6},
    {"tabloid", 279.4, 431.8}, {"executive", 184.15, 266.7},
};

}  // namespace

json capabilities_to_bridge_json(const PrinterCapabilities& caps) {
    // Created as an array so that a printer without media gives [] and not null.
    json media = json::array();
    for (const auto& m : caps.media) {
        media.push_back({{"name", m.name},
                         {"displayName", m.display_name},
                         {"width", m.width_mm},
                         {"height", m.height_mm}});
    }
    json trays = json::array();
    for (const auto& t : caps.trays) {
        trays.push_back({{"name", t.name}, {"displayName", t.display_name}});
    }
    // Stays null when the printer takes no custom sizes.
    json custom = nullptr;
    if (caps.custom_size) {
        const auto& r = *caps.custom_size;
        custom = {{"minWidth", r.min_width_mm},
                  {"minHeight", r.min_height_mm},
                  {"maxWidth", r.max_width_mm},
                  {"maxHeight", r.max_height_mm}};
    }
    return json{{"name", caps.printer},
                {"media", std::move(media)},
                {"customMedia", std::move(custom)},
                {"trays", std::move(trays)},
                {"duplex", caps.duplex},
                {"color", caps.color},
                {"copies", {{"min", caps.copies_min}, {"max", caps.copies_max}}},
                {"collate", caps.collate},
                {"pageRanges", caps.page_ranges}};
}

std::optional<std::pair<double, double>> named_paper_size(std::string_view name) {
    // Blanks go first, then case: " Letter " becomes "letter" and yields 215.9 x 279.4. The match
    // must be exact, so "a4 plus" finds nothing.
    std::string key = ascii_lower(trim_unicode_space(name));
    for (const auto& size : kNamedSizes) {
        if (key == size.name) return std::pair{size.width_mm, size.height_mm};
    }
    return std::nullopt;
}

bool needs_capabilities(const PrintOptions& o) {
    // A size that is not a positive finite number is refused by the print step as before.
    bool checkable_size = o.page_width_mm && o.page_height_mm && std::isfinite(*o.page_width_mm) &&
                          std::isfinite(*o.page_height_mm) && *o.page_width_mm > 0 &&
                          *o.page_height_mm > 0;
    // Values that ask for nothing special do not count: duplex none, collate false or unset, and a
    // width without a height.
    return checkable_size || o.media_name || (o.duplex && *o.duplex != Duplex::none) ||
           !o.page_ranges.empty() || o.collate.value_or(false) || o.tray;
}

// Changes the options in place and checks in a fixed order, ending at the first refusal. A refusal
// may therefore leave them partly changed, with the media name already replaced by its size.
std::optional<std::string> fit_options_to_printer(PrintOptions& o,
                                                  const PrinterCapabilities& caps) {
    // Resolved before the size check, so that the size found here passes through it as well.
    if (o.media_name) {
        for (const auto& m : caps.media) {
            if (ascii_iequals(*o.media_name, m.name) || ascii_iequals(*o.media_name, m.display_name)) {
                // Replaces a size the options already had; the first medium that matches wins.
                o.page_width_mm = m.width_mm;
                o.page_height_mm = m.height_mm;
                break;
            }
        }
        // A name the printer does not know leaves its default paper, as a size that does not
        // read does.
        o.media_name.reset();
    }
    if (o.page_width_mm && o.page_height_mm) {
        double w = *o.page_width_mm, h = *o.page_height_mm;
        // Sizes that are not finite and positive are passed over here, not refused.
        if (std::isfinite(w) && std::isfinite(h) && w > 0 && h > 0) {
            bool listed = std::any_of(caps.media.begin(), caps.media.end(),
                                      [&](const MediaSize& m) { return same_size(w, h, m); });
            // A listed size is enough; the custom range is consulted only when no medium comes
            // close.
            if (!listed && !(caps.custom_size && within(w, h, *caps.custom_size))) {
                return "paperSize " + size_text(w, h) + " 不受" + printer_text(caps) +
                       "支持，可用纸张: " + offered_media(caps);
            }
        }
    }
    // One flag covers both edges, so long-edge and short-edge are accepted or refused together.
    if (o.duplex && *o.duplex != Duplex::none && !caps.duplex) {
        return std::string("duplex \"") +
               (*o.duplex == Duplex::long_edge ? "long-edge" : "short-edge") + "\" 不受" +
               printer_text(caps) + "支持，可用: none";
    }
    if (!o.page_ranges.empty() && !caps.page_ranges) {
        return "pageRanges 不受" + printer_text(caps) + "支持，只能打印全部页面";
    }
    // An unset collate counts as false and is accepted by any printer.
    if (o.collate.value_or(false) && !caps.collate) {
        return "collate 不受" + printer_text(caps) + "支持，可用: false";
    }
    if (o.tray) {
        // Points into caps.trays, which does not change during this call.
        const PaperTray* found = nullptr;
        for (const auto& t : caps.trays) {
            if (ascii_iequals(*o.tray, t.name) || ascii_iequals(*o.tray, t.display_name)) {
                found = &t;
                break;
            }
        }
        if (!found) {
            std::string offered;
            for (const auto& t : caps.trays) {
                if (!offered.empty()) offered += ", ";
                offered += t.name;
                // The readable name is added only when it says something new, as in "tray-1
                // (Upper)".
                if (!t.display_name.empty() && t.display_name != t.name)
                    offered += " (" + t.display_name + ")";
            }
            return "tray \"" + *o.tray + "\" 不受" + printer_text(caps) +
                   "支持，可用纸盒: " + (offered.empty() ? "无" : offered);
        }
        // Whichever name and letter case the request used, the print step gets the print system's
        // spelling.
        o.tray = found->name;
    }
    return std::nullopt;
}

// Returns a copy, so the caller can use it after the lock is released and while other threads
// store or clear.
std::optional<PrinterCapabilities> CapabilitiesCache::find(const std::string& printer,
                                                           const std::string& version) const {
    std::lock_guard lock(m_mutex);
    auto it = m_entries.find(printer);
    // An unknown printer, another version and an expired entry all count as a miss. The entry is
    // not removed; the next store for that printer replaces it.
    if (it == m_entries.end() || it->second.version != version ||
        Clock::now() >= it->second.expires) {
        return std::nullopt;
    }
    return it->second.caps;
}

void CapabilitiesCache::store(const std::string& printer, std::string version,
                              PrinterCapabilities caps, Clock::duration time_to_live) {
    std::lock_guard lock(m_mutex);
    // Replaces any earlier entry of the printer, whatever its version. The lifetime runs from this
    // moment on a steady clock, so changes to the system time do not affect it; a lifetime of zero
    // is expired at once.
    m_entries[printer] = Entry{std::move(version), Clock::now() + time_to_live, std::move(caps)};
}

// Forgets all printers, so the next find for each is a miss until it is stored again.
void CapabilitiesCache::clear() {
    std::lock_guard lock(m_mutex);
    m_entries.clear();
}

}  // namespace merivane
