/*
 * Turns JSON text into an AppConfig. The helpers split settings into two kinds: text_at fails when
 * a required text is absent or of another type, while the others fall back to a default or skip
 * what does not fit. parse_config reads the identity and deployment texts first, then the windows,
 * which all open on the deployment's crmUrl, and last the main window's grant. The first missing
 * required setting ends the parse, and no partial configuration is returned.
 */
#include "core/config.hpp"

#include <nlohmann/json.hpp>

namespace merivane {
namespace {

using nlohmann::json;

Result<std::string> text_at(const json& obj, const char* key) {
    auto it = obj.find(key);
    if (it == obj.end() || !it->is_string()) return fail(std::string("missing text setting ") + key);
    return it->get<std::string>();
}

// A fraction counts as no integer: with fallback 800, a width of 900.5 gives 800.
int int_at(const json& obj, const char* key, int fallback) {
    auto it = obj.find(key);
    return it != obj.end() && it->is_number_integer() ? it->get<int>() : fallback;
}

bool bool_at(const json& obj, const char* key, bool fallback) {
    auto it = obj.find(key);
    return it != obj.end() && it->is_boolean() ? it->get<bool>() : fallback;
}

std::vector<std::string> texts_at(const json& obj, const char* key) {
    std::vector<std::string> out;
    auto it = obj.find(key);
    if (it == obj.end() || !it->is_array()) return out;
    for (const auto& v : *it)
        if (v.is_string()) out.push_back(v.get<std::string>());
    return out;
}

}  // namespace

Result<AppConfig> parse_config(std::string_view json_text) {
    // Malformed text gives a discarded value instead of an exception; it is no object, so the next
    // check rejects it too.
    json root = json::parse(json_text, nullptr, /*allow_exceptions=*/false);
    if (!root.is_object()) return fail("configuration is not a JSON object");
    // value() returns a copy; binding it to a reference keeps it alive for the Field entries
    // below.
    const json& identity = root.value("identity", json::object());
    const json& deployment = root.value("deployment", json::object());

    AppConfig cfg;
    struct Field {
        const json& obj;
        const char* key;
        std::string* out;
    };
    Field fields[] = {
        {identity, "identifier", &cfg.identifier},
        {identity, "productName", &cfg.product_name},
        {identity, "version", &cfg.version},
        {identity, "description", &cfg.description},
        {identity, "authors", &cfg.authors},
        {identity, "shortCode", &cfg.short_code},
        {deployment, "crmUrl", &cfg.crm_url},
        {deployment, "updateEndpoint", &cfg.update_endpoint},
        {deployment, "updatePubkey", &cfg.update_pubkey},
    };
    for (auto& f : fields) {
        auto v = text_at(f.obj, f.key);
        if (!v) return std::unexpected(v.error());
        *f.out = std::move(*v);
    }
    cfg.allowed_origins = texts_at(deployment, "allowedOrigins");
    cfg.install_mode = root.value("update", json::object()).value("installMode", "passive");

    auto windows = root.find("windows");
    if (windows == root.end() || !windows->is_array() || windows->empty())
        return fail("configuration has no windows");
    for (const auto& w : *windows) {
        WindowOptions wc;
        // Must come before the title's value() call, which throws on a non-object; for such an
        // entry text_at finds no label and fails first.
        auto label = text_at(w, "label");
        if (!label) return std::unexpected(label.error());
        wc.label = *label;
        wc.title = w.value("title", "");
        wc.url = cfg.crm_url;
        wc.width = int_at(w, "width", 800);
        wc.height = int_at(w, "height", 600);
        wc.min_width = int_at(w, "minWidth", 0);
        wc.min_height = int_at(w, "minHeight", 0);
        wc.resizable = bool_at(w, "resizable", true);
        // Defaults to true, unlike WindowOptions itself, where centered starts false.
        wc.centered = bool_at(w, "centered", true);
        wc.decorations = bool_at(w, "decorations", true);
        wc.visible = bool_at(w, "visible", true);
        wc.focus = bool_at(w, "focus", true);
        cfg.windows.push_back(std::move(wc));
    }

    // Without a grant section the window and permission lists stay empty and local_only is true.
    const json grant =
        root.value("security", json::object()).value("mainWindowGrant", json::object());
    cfg.main_window_grant.windows = texts_at(grant, "windows");
    cfg.main_window_grant.local_only = bool_at(grant, "localOnly", true);
    cfg.main_window_grant.permissions = texts_at(grant, "permissions");
    return cfg;
}

}  // namespace merivane
