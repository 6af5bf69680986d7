/*
 * Turns one posted text into one handler call, and whatever comes of it into one envelope.
 * dispatch reads the call, wraps the transport so that it delivers once, then routes by command
 * prefix, with the grant checked before an update command reaches its handler. A refusal, an
 * exception and an unknown name all leave through the same reject path.
 */
#include "shell/page_dispatch.hpp"

#include <exception>
#include <mutex>
#include <nlohmann/json.hpp>
#include <utility>

namespace merivane {

// The value is pasted in unparsed: (true, "3") gives {"ok":true,"value":3}. An empty text would
// make the envelope invalid JSON, so a command without a result must pass "null".
std::string reply_envelope(bool ok, std::string_view json_value) {
    std::string answer = ok ? R"({"ok":true,"value":)" : R"({"ok":false,"error":)";
    answer += json_value;
    answer += '}';
    return answer;
}

std::string json_string(std::string_view text) {
    // The default error handler throws on invalid UTF-8; dispatch calls this inside its catch
    // block, where a second exception would escape and leave the page unanswered.
    return nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

PageCall read_page_call(std::string_view message, std::string window_label, std::string page_uri) {
    PageCall call;
    call.window_label = std::move(window_label);
    call.page_uri = std::move(page_uri);
    // With exceptions off, a failed parse gives a discarded value, which is not an object and so
    // falls through to the empty command.
    auto parsed = nlohmann::json::parse(message, nullptr, false);
    if (parsed.is_object()) {
        auto command = parsed.find("command");
        if (command != parsed.end() && command->is_string()) {
            call.command = command->get<std::string>();
            call.args = parsed.value("args", nlohmann::json());
        }
    }
    return call;
}

PageCommandDispatcher::PageCommandDispatcher(PermissionGrant grant, PageCommandHandlers handlers)
    : m_grant(std::move(grant)), m_handlers(std::move(handlers)) {}

void PageCommandDispatcher::dispatch(std::string_view message, std::string window_label,
                                     std::string page_uri, PageReplyTransport transport) const {
    PageCall call = read_page_call(message, std::move(window_label), std::move(page_uri));

    // Handlers may keep the reply and settle it later from any thread, more than once by
    // mistake: only the first settles the page's promise.
    auto settled = std::make_shared<std::once_flag>();
    // A once_flag can be neither copied nor moved, while std::function needs a copyable target,
    // hence the shared pointer. Resolve and reject hold copies of this lambda and so share one
    // flag.
    auto finish = [settled, transport = std::move(transport)](bool ok,
                                                               const std::string& json_value) {
        std::call_once(*settled, [&] { transport(reply_envelope(ok, json_value)); });
    };
    PageReply reply{[finish](const std::string& v) { finish(true, v); },
                    [finish](const std::string& v) { finish(false, v); }};

    bool handled = false;
    try {
        // A prefixed name never falls through to page_command; without a plugin handler it ends as
        // "not found".
        if (call.command.starts_with(kUpdaterCommandPrefix)) {
            if (!grant_allows(m_grant, call)) {
                reply.reject(json_string(call.command + " not allowed on this page"));
                return;
            }
            if (m_handlers.plugin_command) handled = m_handlers.plugin_command(call, reply);
        } else if (m_handlers.page_command) {
            handled = m_handlers.page_command(call, reply);
        }
    } catch (const std::exception& e) {
        // A handler that failed before settling would leave the page's promise pending.
        reply.reject(json_string(e.what()));
        return;
    }
    // If a handler settled the reply but returned false, the flag drops this rejection. One that
    // returns true has taken over the duty to settle.
    if (!handled) reply.reject(json_string("command " + call.command + " not found"));
}

}  // namespace merivane
