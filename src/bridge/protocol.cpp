#include "bridge/protocol.hpp"

#include <array>
#include <boost/asio/strand.hpp>
#include <climits>
#include <cstdint>
#include <filesystem>
#include <utility>
#include <vector>

#include "bridge/maintenance.hpp"
#include "bridge/update_status.hpp"
#include "printing/capabilities.hpp"
#include "printing/job_tracker.hpp"
#include "printing/print_job.hpp"
#include "printing/printer_backend.hpp"

namespace merivane {
namespace {

using nlohmann::json;

// Builds one JSON value from the reader's events, for "data" while its value is a container
// being read. A member given twice keeps the last value, as a parsed document has it.
class ValueBuilder {
  public:
    explicit ValueBuilder(json& root) : m_root(root) {}

    void value(json item) { place() = std::move(item); }
    void key(std::string& name) { m_key = std::move(name); }

    void start(bool object) {
        json& slot = place();
        slot = object ? json::object() : json::array();
        m_open.push_back(&slot);
    }
    // Returns true when the outermost container has been closed.
    bool end() {
        m_open.pop_back();
        return m_open.empty();
    }

  private:
    // Where the next value goes: the root, the next element of an array, or the member named
    // by the last key.
    json& place() {
        if (m_open.empty()) return m_root;
        json& container = *m_open.back();
        if (container.is_array()) return container.emplace_back();
        return container[m_key];
    }

    json& m_root;
    std::vector<json*> m_open;
    std::string m_key;
};

// Reads a request without building the document: the top-level "type" and "directory" are
// kept when they are strings, and only "data" is built as a value (for "printPdf"). A member
// given twice counts as the document would have it: the last one wins. Members of nested
// objects are not the request's own. Reading stops as soon as the message is not an object or
// nests deeper than kMaxRequestDepth.
class RequestReader final : public nlohmann::json_sax<json> {
    enum class Member { type, directory, data, printer, other };

  public:
    std::optional<std::string> type;
    std::optional<std::string> directory;
    std::optional<std::string> printer;
    std::optional<json> data;

    bool null() override { return scalar(nullptr); }
    bool boolean(bool value) override { return scalar(value); }
    bool number_integer(number_integer_t value) override { return scalar(value); }
    bool number_unsigned(number_unsigned_t value) override { return scalar(value); }
    bool number_float(number_float_t value, const string_t&) override { return scalar(value); }

    bool string(string_t& value) override {
        if (m_build) {
            m_build->value(std::move(value));
            return true;
        }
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
            case Member::printer:
                printer = std::move(value);
                break;
            case Member::other:
                break;
        }
        return true;
    }
    bool binary(binary_t&) override { return false; }  // never in JSON text

    bool key(string_t& name) override {
        if (m_build) {
            m_build->key(name);
        } else if (m_depth == 1) {
            m_member = name == "type"        ? Member::type
                       : name == "directory" ? Member::directory
                       : name == "data"      ? Member::data
                       : name == "printer"   ? Member::printer
                                             : Member::other;
        }
        return true;
    }

    bool start_object(std::size_t) override { return start(true); }
    bool start_array(std::size_t) override { return start(false); }
    bool end_object() override { return end(); }
    bool end_array() override { return end(); }

    bool parse_error(std::size_t, const std::string&, const json::exception&) override {
        return false;
    }

  private:
    // A value other than a string or a container.
    template <class T>
    bool scalar(T value) {
        if (m_build) {
            m_build->value(json(value));
            return true;
        }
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
        if (m_member == Member::printer) printer.reset();
    }

    bool start(bool object) {
        if (++m_depth > kMaxRequestDepth) return false;
        if (m_depth == 1) return object;
        if (m_depth == 2) {
            member_is_not_a_string();
            if (m_member == Member::data) m_build.emplace(data.emplace());
        }
        if (m_build) m_build->start(object);
        return true;
    }

    bool end() {
        --m_depth;
        if (m_build && m_build->end()) m_build.reset();
        return true;
    }

    std::size_t m_depth = 0;
    Member m_member = Member::other;
    // Builds "data" while its value is a container being read.
    std::optional<ValueBuilder> m_build;
};

constexpr std::array<std::pair<std::string_view, RequestType>, 7> kRequestTypes = {{
    {"printPdf", RequestType::print_pdf},
    {"clearCache", RequestType::clear_cache},
    {"clearDirectory", RequestType::clear_directory},
    {"getDirectorySize", RequestType::get_directory_size},
    {"autoUpdater", RequestType::auto_updater},
    {"getPrinterCapabilities", RequestType::get_printer_capabilities},
    {"cancelPrintJob", RequestType::cancel_print_job},
}};

// Requests whose "data" is read.
bool reads_data(RequestType type) {
    return type == RequestType::print_pdf || type == RequestType::cancel_print_job;
}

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

// The wire form of error_message(text), written out for the replies given in place: the text
// is the only part that needs escaping, and the members are already in order.
std::string encode_error_message(const std::string& text) {
    std::string reply = R"({"message":)";
    reply += encode_message(json(text));
    reply += R"(,"type":"error"})";
    return reply;
}

std::string join(const std::vector<std::string>& parts, std::string_view separator) {
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i) out.append(separator);
        out.append(parts[i]);
    }
    return out;
}

std::optional<RequestType> request_type(std::string_view name) {
    for (const auto& [type_name, value] : kRequestTypes)
        if (name == type_name) return value;
    return std::nullopt;
}

// The string members of a request in its most common form, as they stand in the text.
struct FlatRequest {
    std::optional<std::string_view> type;
    std::optional<std::string_view> directory;
    std::optional<std::string_view> data;
    std::optional<std::string_view> printer;
};

// Reads a request of the form a page sends many times a second, one object whose values are
// all strings of printable ASCII without escapes ({"type":"getDirectorySize","directory":
// "jobs"}), without the JSON library and without allocating. Nothing for any other text, valid
// or not (other values, escapes, other bytes, anything malformed): RequestReader reads those.
// What it reads is what RequestReader reads from the same text: such a string stands for
// itself, and a member given twice keeps the last value.
std::optional<FlatRequest> read_flat_request(std::string_view text) {
    std::size_t at = 0;
    auto skip_space = [&] {
        while (at < text.size() &&
               (text[at] == ' ' || text[at] == '\t' || text[at] == '\n' || text[at] == '\r'))
            ++at;
    };
    auto take = [&](char c) {
        skip_space();
        if (at == text.size() || text[at] != c) return false;
        ++at;
        return true;
    };
    auto plain_string = [&]() -> std::optional<std::string_view> {
        if (!take('"')) return std::nullopt;
        for (std::size_t start = at; at < text.size(); ++at) {
            auto c = static_cast<unsigned char>(text[at]);
            if (c == '"') return text.substr(start, at++ - start);
            if (c == '\\' || c < 0x20 || c > 0x7e) return std::nullopt;
        }
        return std::nullopt;
    };

    FlatRequest request;
    if (!take('{')) return std::nullopt;
    if (!take('}')) {
        for (bool more = true; more;) {
            auto name = plain_string();
            if (!name || !take(':')) return std::nullopt;
            auto value = plain_string();
            if (!value) return std::nullopt;
            if (*name == "type") request.type = value;
            if (*name == "directory") request.directory = value;
            if (*name == "data") request.data = value;
            if (*name == "printer") request.printer = value;
            more = take(',');
            if (!more && !take('}')) return std::nullopt;
        }
    }
    skip_space();
    if (at != text.size()) return std::nullopt;
    return request;
}

constexpr std::string_view kCancelFailed = "取消打印任务失败: ";

// A "printPdf" whose data asks to be followed: "track" is exactly true.
bool wants_tracking(const std::optional<json>& data) {
    if (!data || !data->is_object()) return false;
    auto track = data->find("track");
    return track != data->end() && track->is_boolean() && track->get<bool>();
}

json job_status_message(const PrintJobRef& job, const std::optional<json>& request_id,
                        const JobStatus& status) {
    json data = json::object();
    data["jobId"] = job.id;
    data["printer"] = job.printer;
    data["reason"] = status.reason;
    if (request_id) data["requestId"] = *request_id;
    data["state"] = job_state_word(status.state);
    json out = message("printJobStatus");
    out["data"] = std::move(data);
    return out;
}

// Follows a printed job for the connection of `sender`: every status goes out on it, in order,
// after the print's reply. Sends go through a strand of the job's own so that they reach the
// connection in the order the tracker reported them.
void track_job(const AppHandle& app, const SenderHandle& sender, PrintJobRef job,
               std::optional<json> request_id) {
    auto strand = asio::make_strand(app->runtime().executor());
    std::weak_ptr<ConnectionSender> weak = sender;
    const void* owner = sender.get();
    auto notify = [strand, weak, owner, job, request_id](const JobStatus& status) {
        auto send = [](std::weak_ptr<ConnectionSender> weak, const void* owner,
                       json message) -> asio::awaitable<void> {
            auto sender = weak.lock();
            if (!sender) co_return;
            auto sent = co_await send_message(sender, message);
            // The connection has closed: nobody is left to tell.
            if (!sent) job_tracker().forget(owner);
        };
        asio::co_spawn(strand, send(weak, owner, job_status_message(job, request_id, status)),
                       asio::detached);
    };
    job_tracker().track(std::weak_ptr<void>(sender), std::move(job), std::move(notify));
}

}  // namespace

std::expected<std::int64_t, std::string> read_cancel_request(const std::optional<json>& data) {
    std::string missing = std::string(kCancelFailed) + "缺少 jobId";
    if (!data || !data->is_object()) return std::unexpected(missing);
    auto id = data->find("jobId");
    if (id == data->end() || !id->is_number_integer()) return std::unexpected(missing);
    // An unsigned value above the signed range reads as negative here and is refused with it.
    auto value = id->get<std::int64_t>();
    if (value <= 0 || value > INT32_MAX) return std::unexpected(missing);
    return value;
}

std::optional<Request> read_request(std::string_view text) {
    Request request{};
    if (auto flat = read_flat_request(text)) {
        auto type = flat->type ? request_type(*flat->type) : std::nullopt;
        if (!type) return std::nullopt;
        request.type = *type;
        if (reads_data(request.type) && flat->data) request.data = json(*flat->data);
        if (flat->directory) request.directory.emplace(*flat->directory);
        if (request.type == RequestType::get_printer_capabilities && flat->printer)
            request.printer.emplace(*flat->printer);
        return request;
    }
    return read_request_by_events(text);
}

std::optional<Request> read_request_by_events(std::string_view text) {
    Request request{};
    RequestReader reader;
    if (!json::sax_parse(text, &reader) || !reader.type) return std::nullopt;
    auto type = request_type(*reader.type);
    if (!type) return std::nullopt;
    request.type = *type;
    // Moved, not copied: the value may be large.
    if (reads_data(request.type)) request.data = std::move(reader.data);
    request.directory = std::move(reader.directory);
    if (request.type == RequestType::get_printer_capabilities)
        request.printer = std::move(reader.printer);
    return request;
}

std::optional<std::string> reply_in_place(const Request& request, const App& app) {
    if (request.type != RequestType::get_directory_size) return std::nullopt;
    auto name = print_folder_name(request.directory);
    if (!name) return encode_error_message(name.error().text);
    auto size = measure_print_folder(app, *name);
    if (!size) return encode_error_message(size.error().text);
    // Written out rather than built as a document: a number and a fixed name need no escaping,
    // and the members are already in order.
    std::string reply = R"({"data":)";
    reply += std::to_string(*size);
    reply += R"(,"type":"getDirectorySize"})";
    return reply;
}

asio::awaitable<std::optional<json>> handle_request(Request request, AppHandle app,
                                                    SenderHandle sender,
                                                    const BridgeServices& services) {
    switch (request.type) {
        case RequestType::print_pdf: {
            if (!wants_tracking(request.data))
                co_return co_await handle_print_pdf(app, std::move(request.data));
            std::optional<json> request_id;
            if (auto at = request.data->find("requestId");
                at != request.data->end() && (at->is_string() || at->is_number_integer()))
                request_id = *at;
            auto result = co_await run_print_job(app, std::move(request.data));
            if (!result.job) co_return std::move(result.reply);
            // The reply goes out here, before the job is followed, so that the page hears of
            // its job only after the print's own reply.
            auto sent = co_await send_message(sender, result.reply);
            if (sent) track_job(app, sender, std::move(*result.job), std::move(request_id));
            co_return std::nullopt;
        }

        case RequestType::cancel_print_job: {
            auto id = read_cancel_request(request.data);
            if (!id) co_return error_message(std::move(id.error()));
            // Only the jobs this connection printed and still follows can be canceled from it.
            auto job = job_tracker().find(sender.get(), *id);
            if (!job) {
                co_return error_message(std::string(kCancelFailed) + "未找到打印任务 " +
                                        std::to_string(*id));
            }
            auto cancel = [job = *job] { return printer_backend()->cancel_job(job); };
            auto canceled = co_await run_blocking(std::move(cancel));
            if (!canceled) co_return error_message(std::string(kCancelFailed) + canceled.error().text);
            // The "canceled" status answers the request.
            job_tracker().poll_now();
            co_return std::nullopt;
        }

        case RequestType::clear_cache: {
            // Emptying a large cache takes a while; it runs off the runtime's workers.
            // (Work for run_blocking is always named first; see runtime.hpp.)
            auto clear = [app] {
                clear_browser_cache(*app);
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

        case RequestType::get_printer_capabilities: {
            // Asking the print system blocks: never on a runtime worker.
            auto ask = [printer = request.printer.value_or("")] {
                return printer_backend()->printer_capabilities(printer);
            };
            auto caps = co_await run_blocking(std::move(ask));
            if (!caps) co_return error_message(caps.error().display());
            json reply = message("getPrinterCapabilities");
            reply["data"] = capabilities_to_bridge_json(*caps);
            co_return reply;
        }

        case RequestType::auto_updater:
            if (!services.start_update)
                co_return update_status_message("error", kNoUpdateServiceText);
            services.start_update(app, sender);
            co_return std::nullopt;
    }
    co_return std::nullopt;
}

asio::awaitable<std::optional<json>> handle_text(std::string_view text, AppHandle app,
                                                 SenderHandle sender,
                                                 const BridgeServices& services) {
    auto request = read_request(text);
    if (!request) co_return std::nullopt;
    co_return co_await handle_request(std::move(*request), std::move(app), std::move(sender),
                                      services);
}

asio::awaitable<Result<void>> send_printer_list(const SenderHandle& sender) {
    // Listing asks the CUPS server, which may be slow or far away: never on a runtime worker.
    auto list = [] {
        try {
            auto records = printer_backend()->list_printers();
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
