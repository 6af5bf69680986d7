#include "shell/page_api.hpp"

#include <algorithm>

namespace merivane {

std::string page_api_extensions_script() {
    return R"JS((function () {
  var api = window.__MERIVANE__;
  if (!api || api.updater) return;
  var call = function (name) { return function (args) { return api.invoke("updater:" + name, args); }; };
  Object.defineProperty(api, "updater", { value: Object.freeze({
    check: call("check"), download: call("download"), install: call("install"),
    downloadAndInstall: call("download_and_install")
  }) });
})();)JS";
}

bool is_own_origin(std::string_view page_uri) {
    std::string_view origin = kOwnOrigin;
    if (!page_uri.starts_with(origin)) return false;
    return page_uri.size() == origin.size() || page_uri[origin.size()] == '/' ||
           page_uri[origin.size()] == '?' || page_uri[origin.size()] == '#';
}

bool grant_allows(const PermissionGrant& grant, const PageCall& call) {
    bool window_ok = std::find(grant.windows.begin(), grant.windows.end(), call.window_label) !=
                     grant.windows.end();
    if (!window_ok) return false;
    if (grant.local_only && !is_own_origin(call.page_uri)) return false;
    return true;
}

}  // namespace merivane
