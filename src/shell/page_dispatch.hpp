#pragma once

// The page-to-host command channel without its transport: reading a posted call, the
// permission check of the update functions, and the reply envelope the page script unwraps.
// A shell backend only carries the posted text in and the envelope back.

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/config.hpp"
#include "shell/page_api.hpp"

namespace merivane {

// Handlers of the page commands. Called on the UI thread.
struct PageCommandHandlers {
    PageCommandHandler page_command;    // the application's own commands
    PageCommandHandler plugin_command;  // "updater:*", only reached when the grant allows
};

// The answer the page script reads: {"ok":true,"value":…} or {"ok":false,"error":…}, where
// `json_value` is already JSON text.
std::string reply_envelope(bool ok, std::string_view json_value);

// A text as a JSON string value (invalid UTF-8 replaced).
std::string json_string(std::string_view text);

// Reads one posted call, {"command":…,"args":…}. A message that is not JSON or has no
// "command" string gives an empty command name (which no handler knows); "args" is null when
// absent.
PageCall read_page_call(std::string_view message, std::string window_label, std::string page_uri);

// Delivers one reply envelope to the page. Called exactly once per call, from any thread; the
// backend hops to its own thread when it must.
using PageReplyTransport = std::function<void(std::string envelope)>;

class PageCommandDispatcher {
  public:
    PageCommandDispatcher(PermissionGrant grant, PageCommandHandlers handlers);

    // Answers one posted message: the update functions only where the grant allows, the
    // application's commands otherwise, "command … not found" for a name nobody knows. The
    // reply may come later and from another thread; however often a handler settles it, the
    // page gets one envelope. Runs on the UI thread.
    void dispatch(std::string_view message, std::string window_label, std::string page_uri,
                  PageReplyTransport transport) const;

  private:
    PermissionGrant m_grant;
    PageCommandHandlers m_handlers;
};

}  // namespace merivane
