#pragma once

#include <string>
#include <vector>

#include "core/result.hpp"
#include "core/window_options.hpp"

namespace merivane {

// Who may call the update functions of the page API: only these windows, and only while
// they show the application's own content.
struct PermissionGrant {
    std::vector<std::string> windows;
    bool local_only = true;
    std::vector<std::string> permissions;
};

// The read-only built-in settings. Built once at start-up, never changed.
struct AppConfig {
    std::string identifier;
    std::string product_name;
    std::string version;
    std::string description;
    std::string authors;
    std::string short_code;

    std::vector<WindowOptions> windows;

    std::string crm_url;
    std::string update_endpoint;
    std::string update_pubkey;
    std::string install_mode;
    std::vector<std::string> allowed_origins;

    PermissionGrant main_window_grant;
};

// The origin of the application's own embedded content.
inline constexpr const char* kOwnScheme = "merivane";
inline constexpr const char* kOwnOrigin = "merivane://localhost";

// Parses a configuration in the format of merivane.json.
Result<AppConfig> parse_config(std::string_view json_text);

// The configuration compiled into this binary.
Result<AppConfig> builtin_config();

}  // namespace merivane
