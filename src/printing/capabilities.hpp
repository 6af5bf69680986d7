#pragma once

// What a printer can do, as the print system describes it, and the checks of a print's options
// against it. Portable: the backends fill PrinterCapabilities from CUPS or the spooler.

#include <chrono>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "printing/print_service.hpp"

namespace merivane {

// One paper size a printer offers.
struct MediaSize {
    std::string name;          // the print system's name ("iso_a4_210x297mm", or "9" on Windows)
    std::string display_name;  // readable ("A4")
    double width_mm = 0;       // portrait: width <= height as the print system lists it
    double height_mm = 0;

    bool operator==(const MediaSize&) const = default;
};

// One input tray (media source) a printer offers.
struct PaperTray {
    std::string name;          // the print system's name ("tray-1", or the bin number on Windows)
    std::string display_name;  // readable

    bool operator==(const PaperTray&) const = default;
};

// The sizes a printer accepts besides its listed media, in millimetres.
struct CustomSizeRange {
    double min_width_mm = 0;
    double min_height_mm = 0;
    double max_width_mm = 0;
    double max_height_mm = 0;

    bool operator==(const CustomSizeRange&) const = default;
};

struct PrinterCapabilities {
    std::string printer;  // the printer's own name (the default printer's when none was asked)
    std::vector<MediaSize> media;
    std::optional<CustomSizeRange> custom_size;
    std::vector<PaperTray> trays;
    bool duplex = false;
    bool color = false;
    std::uint32_t copies_min = 1;
    std::uint32_t copies_max = 1;
    bool collate = false;
    bool page_ranges = true;

    bool operator==(const PrinterCapabilities&) const = default;
};

// The "data" of a "getPrinterCapabilities" reply (members in byte order of their names).
nlohmann::json capabilities_to_bridge_json(const PrinterCapabilities& caps);

// The width and height in millimetres of a well-known paper name ("A4", "a5", "Letter",
// "Legal", "B4", …; ISO A0–A10 and B0–B10, US Letter, Legal, Tabloid, Executive), letter case
// and surrounding blanks ignored. Nothing for any other text.
std::optional<std::pair<double, double>> named_paper_size(std::string_view name);

// True when the options ask for something only some printers do, so that the printer's
// capabilities must be consulted before printing.
bool needs_capabilities(const PrintOptions& options);

// Fits the options to the printer: a paperSize that names one of the printer's own media
// (by its print-system name or its readable name, letter case ignored) gets that medium's size.
// Then checks every option against what the printer offers and returns the refusal text (which
// names the option and what the printer offers), or nothing when the printer can print it.
std::optional<std::string> fit_options_to_printer(PrintOptions& options,
                                                  const PrinterCapabilities& caps);

// The capabilities of printers already asked, each kept while the print system reports the
// same version of the printer (e.g. its configuration change time) and for at most its time
// to live. Safe to use from several threads.
class CapabilitiesCache {
  public:
    using Clock = std::chrono::steady_clock;

    std::optional<PrinterCapabilities> find(const std::string& printer,
                                            const std::string& version) const;
    void store(const std::string& printer, std::string version, PrinterCapabilities caps,
               Clock::duration time_to_live);
    void clear();

  private:
    struct Entry {
        std::string version;
        Clock::time_point expires;
        PrinterCapabilities caps;
    };
    mutable std::mutex m_mutex;
    std::map<std::string, Entry> m_entries;
};

}  // namespace merivane
