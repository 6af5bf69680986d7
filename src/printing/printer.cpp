#include "printing/printer.hpp"

namespace merivane {

std::vector<PrinterRecord> build_printer_records(const std::vector<SpoolerDestination>& dests,
                                                 const std::optional<std::string>& default_name) {
    std::vector<PrinterRecord> out;
    for (const auto& d : dests) {
        out.push_back({d.name, d.name, d.default_flag || (default_name && *default_name == d.name)});
    }
    return out;
}

nlohmann::ordered_json printers_to_page_json(const std::vector<PrinterRecord>& records) {
    auto arr = nlohmann::ordered_json::array();
    for (const auto& r : records) {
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
    return nlohmann::json::parse(printers_to_page_json(records).dump());
}

}  // namespace merivane
