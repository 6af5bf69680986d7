#include "bridge/protocol.hpp"

#include <array>
#include <utility>

#include "bridge/maintenance.hpp"
#include "printing/print_job.hpp"
#include "printing/printer.hpp"
#include "updater/update_flow.hpp"

namespace merivane {
namespace {

using nlohmann::json;

// Reads a request without building the document: the top-level "type" and "directory" are
// kept when they are strings, and only "data" is built as a value (for "printPdf"). A member
// given twice counts as the document would have it: the last one wins. Reading stops as soon
// as the message is not an object or nests deeper than kMaxRequestDepth.
class RequestReader {
    using DomBuilder = nlohmann::detail::json_sax_dom_parser<json>;
    enum class Member { type, directory, data, other };

  public:
    std::optional<std::string> type;
    std::optional<std::string> directory;
    std::optional<json> data;

    bool null() { return m_build ? m_build->null() : scalar(nullptr); }
    bool boolean(bool value) { return m_build ? m_build->boolean(value) : scalar(value); }
    bool number_integer(json::number_integer_t value) {
        return m_build ? m_build->number_integer(value) : scalar(value);
    }
    bool number_unsigned(json::number_unsigned_t value) {
        return m_build ? m_build->number_unsigned(value) : scalar(value);
    }
    bool number_float(json::number_float_t value, const std::string& text) {
        return m_build ? m_build->number_float(value, text) : scalar(value);
    }
    bool string(std::string& value) {
        if (m_build) return m_build->string(value);
        if (m_depth == 0) return false;
        if (m_depth > 1) return true;
        switch (m_member) {
            case Member::type:
                type = std::move(value);
                break;
            case Member::directory:
                directory = std::move(value);
                break;
            case Member::data:
                data = std::move(value);
                break;
            case Member::other:
                break;
        }
        return true;
    }
    bool binary(json::binary_t&) { return false; }  // never in JSON text

    bool key(std::string& name) {
        if (m_build) return m_build->key(name);
        if (m_depth == 1) {
            m_member = name == "type"        ? Member::type
                       : name == "directory" ? Member::directory
                       : name == "data"      ? Member::data
                                             : Member::other;
        }
        return true;
    }

    bool start_object(std::size_t elements) { return start(true, elements); }
    bool start_array(std::size_t elements) { return start(false, elements); }
    bool end_object() { return end(true); }
    bool end_array() { return end(false); }

    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
        return false;
    }

  private:
    // A value other than a string or a container.
    template <class T>
    bool scalar(T value) {
        if (m_depth == 0) return false;
        if (m_depth == 1) {
            if (m_member == Member::data) data = json(value);
            member_is_not_a_string();
        }
        return true;
    }

    void member_is_not_a_string() {
        if (m_member == Member::type) type.reset();
        if (m_member == Member::directory) directory.reset();
    }

    bool start(bool object, std::size_t elements) {
        if (++m_depth > kMaxRequestDepth) return false;
        if (m_depth == 1) return object;
        if (m_depth == 2) {
            member_is_not_a_string();
            if (m_member == Member::data) m_build.emplace(data.emplace(), false);
        }
        if (!m_build) return true;
        return object ? m_build->start_object(elements) : m_build->start_array(elements);
    }

    bool end(bool object) {
        --m_depth;
        if (!m_build) return true;
        bool ok = object ? m_build->end_object() : m_build->end_array();
        if (m_depth == 1) m_build.reset();
        return ok;
    }

    std::size_t m_depth = 0;
    Member m_member = Member::other;
    // Builds "data" while its value is a container being read.
    std::optional<DomBuilder> m_build;
};

constexpr std::array<std::pair<std::string_view, RequestType>, 5> kRequestTypes = {{
    {"printPdf", RequestType::print_pdf},
    {"clearCache", RequestType::clear_cache},
    {"clearDirectory", RequestType::clear_directory},
    {"getDirectorySize", RequestType::get_directory_size},
    {"autoUpdater", RequestType::auto_updater},
}};

json message(std::string_view type) {
    json out = json::object();
    out["type"] = type;
    return out;
}

json error_message(std::string text) {
    json out = message("error");
    out["message"] = std::move(text);
    return out;
}

std::string join(const std::vector<std::string>& parts, std::string_view separator) {
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i) out.append(separator);
        out.append(parts[i]);
    }
    return out;
}

}  // namespace

std::optional<Request> read_request(std::string_view text) {
    RequestReader reader;
    if (!json::sax_parse(text, &reader) || !reader.type) return std::nullopt;

    Request request{};
    bool known = false;
    for (const auto& [type_name, value] : kRequestTypes) {
        if (*reader.type == type_name) {
            request.type = value;
            known = true;
            break;
        }
    }
    if (!known) return std::nullopt;

    // Moved, not copied: the value may be large.
    if (request.type == RequestType::print_pdf) request.data = std::move(reader.data);
    request.directory = std::move(reader.directory);
    return request;
}

std::optional<std::string> reply_in_place(const Request& request, const App& app) {
    if (request.type != RequestType::get_directory_size) return std::nullopt;
    auto name = print_folder_name(request.directory);
    if (!name) return encode_message(error_message(std::move(name.error().text)));
    auto base = app.temp_dir();
    if (!base) return encode_message(error_message(std::move(base.error().text)));
    // The folder's name is put together as text: building a path costs more than the request.
    std::string folder = base->native();
    folder += '/';
    folder += *name;
    // Written out rather than built as a document: a number and a fixed name need no escaping,
    // and the members are already in order.
    std::string reply = R"({"data":)";
    reply += std::to_string(measure_print_folder(folder.c_str()));
    reply += R"(,"type":"getDirectorySize"})";
    return reply;
}

asio::awaitable<std::optional<json>> handle_request(Request request, AppHandle app,
                                                    SenderHandle sender) {
    switch (request.type) {
        case RequestType::print_pdf:
            co_return co_await handle_print_pdf(app, std::move(request.data));

        case RequestType::clear_cache: {
            // Emptying a large cache takes a while; it runs off the runtime's workers.
            // (Work for run_blocking is always named first; see runtime.hpp.)
            auto clear = [cache_dir = app->cache_dir()] {
                clear_browser_cache(cache_dir);
                return true;
            };
            co_await run_blocking(std::move(clear));
            co_return message("clearCacheSuccess");
        }

        case RequestType::clear_directory: {
            auto folder = resolve_print_folder(*app, request.directory);
            if (!folder) co_return error_message(folder.error().text);
            auto clear = [path = *folder] { return clear_print_folder(path); };
            auto failures = co_await run_blocking(std::move(clear));
            if (!failures.empty()) co_return error_message(join(failures, "; "));
            co_return message("clearDirectory");
        }

        case RequestType::get_directory_size: {
            // The wire form read back; the connection encodes it again unchanged.
            auto text = reply_in_place(request, *app);
            co_return json::parse(*text);
        }

        case RequestType::auto_updater:
            app->runtime().spawn(run_update_flow(app, sender));
            co_return std::nullopt;
    }
    co_return std::nullopt;
}

asio::awaitable<std::optional<json>> handle_text(std::string_view text, AppHandle app,
                                                 SenderHandle sender) {
    auto request = read_request(text);
    if (!request) co_return std::nullopt;
    co_return co_await handle_request(std::move(*request), std::move(app), std::move(sender));
}

asio::awaitable<Result<void>> send_printer_list(const SenderHandle& sender) {
    // Listing asks the CUPS server, which may be slow or far away: never on a runtime worker.
    auto list = [] {
        try {
            auto records = list_printers();
            return records ? printers_to_bridge_json(*records) : json::array();
        } catch (const std::exception&) {
            return json::array();
        }
    };
    json printers = co_await run_blocking(std::move(list));
    json greeting = message("printerList");
    greeting["data"] = std::move(printers);
    co_return co_await send_message(sender, greeting);
}

}  // namespace merivane
