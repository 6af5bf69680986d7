/*
 * Builds the script that gives a page its API object, and decides which calls may use the update
 * commands. The page script picks a sender for the channel, wraps it in invoke, then appends the
 * update functions, which go through invoke themselves. On the host side, grant_allows combines
 * the calling window's label with the origin test on the page's address.
 */
#include "shell/page_api.hpp"

#include <algorithm>

namespace merivane {

// With web messages a post returns nothing, so each promise waits in `pending` under its id until
// a message with that id arrives. The entry is deleted before settling, so a repeated answer is
// ignored.
std::string page_api_script(PageChannel channel) {
    // Each channel gives a function that posts one call and settles with its envelope, or
    // nothing when the page has no such channel (a frame of another kind, a file).
    const char* send = channel == PageChannel::message_with_reply ? R"JS(function () {
    var handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.merivane;
    if (!handler) return null;
    return function (call) {
      return handler.postMessage(JSON.stringify(call)).then(function (text) { return JSON.parse(text); });
    };
  })JS"
                                                                  : R"JS(function () {
    var webview = window.chrome && window.chrome.webview;
    if (!webview) return null;
    var pending = new Map();
    var next = 1;
    webview.addEventListener("message", function (event) {
      if (typeof event.data !== "string") return;
      var reply;
      try { reply = JSON.parse(event.data); } catch (e) { return; }
      if (!reply || !pending.has(reply.id)) return;
      var settle = pending.get(reply.id);
      pending.delete(reply.id);
      settle(reply.answer);
    });
    return function (call) {
      var id = next++;
      return new Promise(function (settle) {
        pending.set(id, settle);
        webview.postMessage(JSON.stringify({ id: id, command: call.command, args: call.args }));
      });
    };
  })JS";
    // The chosen text is pasted between "(" and ")()" and called at once, so each variant must be
    // a function expression returning a sender or null. On null the object is never defined, and
    // the appended script then does nothing either. Undefined args become null because
    // JSON.stringify would drop the key.
    return std::string(R"JS((function () {
  if (window.__MERIVANE__) return;
  var send = ()JS") +
           send + R"JS()();
  if (!send) return;
  Object.defineProperty(window, "__MERIVANE__", {
    value: {},
    configurable: false, writable: false
  });
  Object.defineProperty(window.__MERIVANE__, "invoke", {
    value: function (command, args) {
      return send({ command: String(command), args: args === undefined ? null : args }).then(function (answer) {
        if (answer.ok) return answer.value;
        throw answer.error;
      });
    }
  });
})();
)JS" + page_api_extensions_script();
}

std::string page_api_extensions_script() {
    // check(x) becomes invoke("updater:check", x); the prefix must stay equal to
    // kUpdaterCommandPrefix, by which the dispatcher routes. The test of api.updater lets the
    // script run twice, since redefining the property would throw.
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
    // Labels must match exactly, and an empty window list grants nothing.
    bool window_ok = std::find(grant.windows.begin(), grant.windows.end(), call.window_label) !=
                     grant.windows.end();
    if (!window_ok) return false;
    if (grant.local_only && !is_own_origin(call.page_uri)) return false;
    return true;
}

}  // namespace merivane
