#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace merivane {

// One installed printer as pages see it.
struct PrinterRecord {
    std::string name;
    std::string display_name;
    bool is_default = false;
    // "description" is always "", "status" always "idle", "options" always {}.

    bool operator==(const PrinterRecord&) const = default;
};

// One destination as the spooler reports it, before the page's rules are applied.
struct SpoolerDestination {
    std::string name;
    bool default_flag = false;
};

// True when the text is empty or made only of Unicode white space (invalid UTF-8 is not space).
bool is_blank_text(std::string_view text);

// The text without Unicode white space at either end.
std::string_view trim_unicode_space(std::string_view text);

// Applies the record rules: spooler order kept, names blank after trimming Unicode white space
// skipped, isDefault from the flag or a byte-exact match with the default printer's name.
std::vector<PrinterRecord> build_printer_records(const std::vector<SpoolerDestination>& dests,
                                                 const std::optional<std::string>& default_name);

// Records as the page command returns them: members in declaration order.
nlohmann::ordered_json printers_to_page_json(const std::vector<PrinterRecord>& records);
// Records as the bridge sends them: members in byte order of their names.
nlohmann::json printers_to_bridge_json(const std::vector<PrinterRecord>& records);

}  // namespace merivane
