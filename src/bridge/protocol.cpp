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

// The DOM parser with a limit on nesting: parsing stops as soon as the limit is passed, before
// anything deeper is built.
class DepthLimitedParser : public nlohmann::detail::json_sax_dom_parser<json> {
    using Base = nlohmann::detail::json_sax_dom_parser<json>;

  public:
    explicit DepthLimitedParser(json& root) : Base(root, /*allow_exceptions=*/false) {}

    bool start_object(std::size_t elements) {
        return ++m_depth <= kMaxRequestDepth && Base::start_object(elements);
    }
    bool end_object() {
        --m_depth;
        return Base::end_object();
    }
    bool start_array(std::size_t elements) {
        return ++m_depth <= kMaxRequestDepth && Base::start_array(elements);
    }
    bool end_array() {
        --m_depth;
        return Base::end_array();
    }

  private:
    std::size_t m_depth = 0;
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
    json root;
    DepthLimitedParser parser(root);
    if (!json::sax_parse(text, &parser) || !root.is_object()) return std::nullopt;

    auto type = root.find("type");
    if (type == root.end() || !type->is_string()) return std::nullopt;
    const auto& name = type->get_ref<const std::string&>();
    Request request{};
    bool known = false;
    for (const auto& [type_name, value] : kRequestTypes) {
        if (name == type_name) {
            request.type = value;
            known = true;
            break;
        }
    }
    if (!known) return std::nullopt;

    if (request.type == RequestType::print_pdf) {
        // Moved, not copied: the value may be large.
        if (auto data = root.find("data"); data != root.end()) request.data = std::move(*data);
    }
    if (auto directory = root.find("directory"); directory != root.end() && directory->is_string())
        request.directory = std::move(directory->get_ref<std::string&>());
    return request;
}

asio::awaitable<std::optional<json>> handle_text(std::string_view text, AppHandle app,
                                                 SenderHandle sender) {
    auto request = read_request(text);
    if (!request) co_return std::nullopt;

    switch (request->type) {
        case RequestType::print_pdf:
            co_return co_await handle_print_pdf(app, std::move(request->data));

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
            auto folder = resolve_print_folder(*app, request->directory);
            if (!folder) co_return error_message(folder.error().text);
            auto clear = [path = *folder] { return clear_print_folder(path); };
            auto failures = co_await run_blocking(std::move(clear));
            if (!failures.empty()) co_return error_message(join(failures, "; "));
            co_return message("clearDirectory");
        }

        case RequestType::get_directory_size: {
            auto folder = resolve_print_folder(*app, request->directory);
            if (!folder) co_return error_message(folder.error().text);
            // One listing of one folder: quick enough to run in place.
            json reply = message("getDirectorySize");
            reply["data"] = measure_print_folder(*folder);
            co_return reply;
        }

        case RequestType::auto_updater:
            app->runtime().spawn(run_update_flow(app, sender));
            co_return std::nullopt;
    }
    co_return std::nullopt;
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
