#include "printing/print_job.hpp"

#include <charconv>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <system_error>

#include "platform/folders.hpp"
#include "platform/paths.hpp"
#include "printing/capabilities.hpp"
#include "printing/printer.hpp"
#include "printing/printer_backend.hpp"

namespace merivane {
namespace {

using nlohmann::json;

json reply(const char* type, std::string data) {
    return json{{"type", type}, {"data", std::move(data)}};
}

// A decimal floating-point number in the usual textual syntax, the whole text.
std::optional<double> read_float(std::string_view text) {
    if (text.empty()) return std::nullopt;
    // One optional sign; from_chars takes '-' but not '+'.
    std::string_view digits = text;
    if (digits.front() == '+') {
        digits.remove_prefix(1);
        if (digits.empty() || digits.front() == '-') return std::nullopt;
    }
    // from_chars also reads "nan(chars)", which is not plain syntax.
    if (digits.find('(') != std::string_view::npos) return std::nullopt;
    double value = 0;
    auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    return value;
}

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// A single plain name: no separators, no drive colon, no parent reference. A NUL would cut
// the name short in the file system, so it is refused too.
bool is_plain_name(const std::string& name) {
    return name.find_first_of(std::string_view("/\\:\0", 4)) == std::string::npos &&
           name.find("..") == std::string::npos;
}

std::string os_error_text(const std::error_code& ec) {
    return ec.message() + " (os error " + std::to_string(ec.value()) + ")";
}

// A lock that coroutines wait for without blocking a thread; waiters are served in order.
class AsyncLock : public std::enable_shared_from_this<AsyncLock> {
  public:
    asio::awaitable<std::shared_ptr<void>> acquire() {
        auto ex = co_await asio::this_coro::executor;
        // Named, not a temporary: see download_pdf.
        auto initiation = [this, ex](auto handler) {
            auto shared = std::make_shared<decltype(handler)>(std::move(handler));
            auto resume = [ex, shared] { asio::post(ex, std::move(*shared)); };
            std::unique_lock lock(m_mutex);
            if (!m_locked) {
                m_locked = true;
                lock.unlock();
                resume();
            } else {
                m_waiters.push_back(std::move(resume));
            }
        };
        co_await asio::async_initiate<const asio::use_awaitable_t<>, void()>(std::move(initiation),
                                                                             asio::use_awaitable);
        auto self = shared_from_this();
        co_return std::shared_ptr<void>(nullptr, [self](void*) { self->release(); });
    }

  private:
    void release() {
        std::function<void()> next;
        {
            std::lock_guard lock(m_mutex);
            if (m_waiters.empty()) {
                m_locked = false;
                return;
            }
            next = std::move(m_waiters.front());
            m_waiters.pop_front();
        }
        next();  // the lock passes straight to the next waiter
    }

    std::mutex m_mutex;
    bool m_locked = false;
    std::deque<std::function<void()>> m_waiters;
};

std::mutex g_file_locks_mutex;
std::map<std::string, std::weak_ptr<AsyncLock>> g_file_locks;

std::shared_ptr<AsyncLock> lock_for(const std::string& key) {
    std::lock_guard lock(g_file_locks_mutex);
    std::erase_if(g_file_locks, [](const auto& entry) { return entry.second.expired(); });
    auto& slot = g_file_locks[key];
    auto existing = slot.lock();
    if (existing) return existing;
    auto created = std::make_shared<AsyncLock>();
    slot = created;
    return created;
}

}  // namespace

std::optional<std::pair<double, double>> parse_paper_size(std::string_view input) {
    std::string text(trim_unicode_space(input));
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }

    double factor = 1.0;
    if (text.ends_with("cm"))
        factor = 10.0;
    else if (text.ends_with("mm"))
        factor = 1.0;
    else if (text.ends_with("inch") || text.ends_with("in"))
        factor = 25.4;

    std::string_view rest = text;
    while (!rest.empty() && is_ascii_letter(rest.back())) rest.remove_suffix(1);

    auto x = rest.find('x');
    if (x == std::string_view::npos) return std::nullopt;
    std::string_view first = rest.substr(0, x);
    std::string_view second = rest.substr(x + 1);
    second = second.substr(0, second.find('x'));

    auto width = read_float(trim_unicode_space(first));
    auto height = read_float(trim_unicode_space(second));
    if (!width || !height) return std::nullopt;
    return std::pair{*width * factor, *height * factor};
}

namespace {

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

std::string quoted(const std::string& text) { return "\"" + text + "\""; }

// A page number: decimal digits only, 1 to 2^31-1 (what an IPP integer holds).
std::optional<std::uint32_t> read_page_number(std::string_view text) {
    text = trim_unicode_space(text);
    if (text.empty() || text.size() > 10) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    if (value < 1 || value > 0x7FFFFFFF) return std::nullopt;
    return static_cast<std::uint32_t>(value);
}

}  // namespace

std::optional<std::vector<PageRange>> parse_page_ranges(std::string_view text) {
    std::vector<PageRange> ranges;
    if (trim_unicode_space(text).empty()) return std::nullopt;
    while (true) {
        auto comma = text.find(',');
        std::string_view piece = text.substr(0, comma);
        PageRange range;
        if (auto dash = piece.find('-'); dash != std::string_view::npos) {
            auto first = read_page_number(piece.substr(0, dash));
            auto last = read_page_number(piece.substr(dash + 1));
            if (!first || !last || *first > *last) return std::nullopt;
            range = {*first, *last};
        } else {
            auto page = read_page_number(piece);
            if (!page) return std::nullopt;
            range = {*page, *page};
        }
        // Ascending and apart, as the print systems take them.
        if (!ranges.empty() && range.first <= ranges.back().last) return std::nullopt;
        ranges.push_back(range);
        if (comma == std::string_view::npos) break;
        text.remove_prefix(comma + 1);
    }
    return ranges;
}

std::expected<PrintOptions, std::string> build_print_options(const json& printer_options,
                                                             const std::string& printer_name) {
    PrintOptions options;
    options.printer = printer_name;
    if (!printer_options.is_object()) return options;

    if (auto it = printer_options.find("printer"); it != printer_options.end() && it->is_string()) {
        options.printer = it->get<std::string>();
    }
    if (auto it = printer_options.find("orientation");
        it != printer_options.end() && it->is_string()) {
        options.orientation = it->get<std::string>();
    }
    // Integers only: 0..2^64-1 as written in JSON, of which the low 32 bits count. The parser
    // keeps non-negative integers unsigned; a signed one counts only when not negative.
    if (auto it = printer_options.find("copies"); it != printer_options.end()) {
        if (it->is_number_unsigned()) {
            options.copies = static_cast<std::uint32_t>(it->get<std::uint64_t>());
        } else if (it->is_number_integer() && it->get<std::int64_t>() >= 0) {
            options.copies = static_cast<std::uint32_t>(it->get<std::int64_t>());
        }
    }
    if (auto it = printer_options.find("grayscale");
        it != printer_options.end() && it->is_boolean()) {
        options.grayscale = it->get<bool>();
    }
    // A size ("210x297mm"), else a well-known paper name ("A4"), else possibly one of the
    // printer's own media names, looked up when the printer is known. A text that is none of
    // them leaves the printer's default paper.
    if (auto it = printer_options.find("paperSize");
        it != printer_options.end() && it->is_string()) {
        const auto& text = it->get_ref<const std::string&>();
        auto size = parse_paper_size(text);
        if (!size) size = named_paper_size(text);
        if (size) {
            options.page_width_mm = size->first;
            options.page_height_mm = size->second;
        } else if (auto name = trim_unicode_space(text); !name.empty()) {
            options.media_name = std::string(name);
        }
    }

    // The options below came later. A value of another JSON type is ignored as with the
    // options above; a string that means nothing is refused, so that a page never gets a
    // print it did not ask for.
    auto keyword = [&](const char* name) -> std::optional<std::string> {
        auto it = printer_options.find(name);
        if (it == printer_options.end() || !it->is_string()) return std::nullopt;
        return ascii_lower(trim_unicode_space(it->get_ref<const std::string&>()));
    };
    auto raw = [&](const char* name) {
        return quoted(printer_options.at(name).get<std::string>());
    };
    if (auto value = keyword("duplex")) {
        if (*value == "none") {
            options.duplex = Duplex::none;
        } else if (*value == "long-edge") {
            options.duplex = Duplex::long_edge;
        } else if (*value == "short-edge") {
            options.duplex = Duplex::short_edge;
        } else {
            return std::unexpected("duplex " + raw("duplex") +
                                   " 无法识别，可用: none, long-edge, short-edge");
        }
    }
    if (auto it = printer_options.find("pageRanges");
        it != printer_options.end() && it->is_string()) {
        const auto& text = it->get_ref<const std::string&>();
        if (!trim_unicode_space(text).empty()) {
            auto ranges = parse_page_ranges(text);
            if (!ranges) {
                return std::unexpected("pageRanges " + quoted(text) +
                                       " 无法识别，应为递增的页码或页码范围，如 \"1-3,5\"");
            }
            options.page_ranges = std::move(*ranges);
        }
    }
    if (auto value = keyword("fit")) {
        if (*value == "none") {
            options.fit = Fit::none;
        } else if (*value == "shrink") {
            options.fit = Fit::shrink;
        } else if (*value == "fill") {
            options.fit = Fit::fill;
        } else {
            return std::unexpected("fit " + raw("fit") + " 无法识别，可用: none, shrink, fill");
        }
    }
    if (auto it = printer_options.find("collate"); it != printer_options.end() && it->is_boolean()) {
        options.collate = it->get<bool>();
    }
    if (auto it = printer_options.find("tray"); it != printer_options.end() && it->is_string()) {
        if (auto tray = trim_unicode_space(it->get_ref<const std::string&>()); !tray.empty())
            options.tray = std::string(tray);
    }
    options.print_backgrounds = true;
    return options;
}

asio::awaitable<std::shared_ptr<void>> hold_print_file(const std::filesystem::path& file) {
    auto lock = lock_for(platform::utf8_from_path(file.lexically_normal()));
    co_return co_await lock->acquire();
}

std::expected<PrintRequest, json> read_print_request(const std::optional<json>& data) {
    if (!data) return std::unexpected(reply("printError", "缺少 printPdf 数据"));

    auto string_member = [&](const char* name) -> std::optional<std::string> {
        if (!data->is_object()) return std::nullopt;
        auto it = data->find(name);
        if (it == data->end() || !it->is_string()) return std::nullopt;
        return it->get<std::string>();
    };

    auto pdf_url = string_member("pdfUrl");
    if (!pdf_url || pdf_url->empty()) return std::unexpected(reply("printError", "缺少 pdfUrl"));

    PrintRequest request;
    request.pdf_url = std::move(*pdf_url);
    request.printer_temp = string_member("printerTemp").value_or("job");
    request.printer_directory = string_member("printerDirectory").value_or("taviroprint");

    json printer_options = json::object();
    if (data->is_object()) {
        if (auto it = data->find("printerOptions"); it != data->end()) printer_options = *it;
    }
    auto options = build_print_options(printer_options, string_member("printerName").value_or(""));

    for (const auto* name : {&request.printer_directory, &request.printer_temp}) {
        if (!is_plain_name(*name))
            return std::unexpected(reply("directoryCreationError", "非法的目录名: " + *name));
    }
    if (!options) {
        return std::unexpected(reply(
            "printError", PrintError{PrintError::Kind::invalid_argument, options.error()}.display()));
    }
    request.options = std::move(*options);
    return request;
}

asio::awaitable<json> handle_print_pdf(AppHandle app, std::optional<json> data) {
    co_return co_await handle_print_pdf(std::move(app), std::move(data), DownloadLimits{});
}

asio::awaitable<json> handle_print_pdf(AppHandle app, std::optional<json> data,
                                       DownloadLimits limits) {
    auto result = co_await run_print_job(std::move(app), std::move(data), limits);
    co_return std::move(result.reply);
}

asio::awaitable<PrintJobResult> run_print_job(AppHandle app, std::optional<json> data,
                                              DownloadLimits limits) {
    auto reply = [](const char* type, std::string text) {
        return PrintJobResult{merivane::reply(type, std::move(text)), std::nullopt};
    };
    auto request = read_print_request(data);
    if (!request) co_return PrintJobResult{std::move(request.error()), std::nullopt};
    const std::string& pdf_url = request->pdf_url;
    PrintOptions& options = request->options;

    // Options only some printers honour are checked against the printer before anything is
    // made or downloaded, so that a refused print leaves nothing behind.
    if (needs_capabilities(options)) {
        auto backend = printer_backend();
        auto ask = [backend, printer = options.printer] {
            return backend->printer_capabilities(printer);
        };
        auto caps = co_await run_blocking(std::move(ask));
        PrintOptions without_size = options;
        without_size.page_width_mm.reset();
        without_size.page_height_mm.reset();
        if (!caps) {
            // A size in millimetres was always handed to the print step unasked: a printer that
            // cannot say what it offers still gets it, and the print step answers as before.
            if (needs_capabilities(without_size))
                co_return reply("printError", caps.error().display());
        } else if (auto refusal = fit_options_to_printer(options, *caps)) {
            co_return reply("printError",
                            PrintError{PrintError::Kind::invalid_argument, *refusal}.display());
        }
    }

    auto base = platform::print_base_folder(app->config().identifier);
    if (!base) co_return reply("directoryCreationError", base.error().text);
    // The names are UTF-8, as the page sent them.
    std::filesystem::path folder = *base / platform::path_from_utf8(request->printer_directory);
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) co_return reply("directoryCreationError", os_error_text(ec));
    std::filesystem::path file =
        folder / platform::path_from_utf8(request->printer_temp + "temp.pdf");

    // The file is held from the download until the print engine has let go of it, so that a
    // second job on the same file never rewrites it while the first one prints it.
    auto hold = co_await hold_print_file(file);

    auto downloaded = co_await download_pdf(pdf_url, file, limits);
    if (!downloaded) co_return reply("downloadError", downloaded.error().text);

    options.title = document_title(pdf_url, platform::utf8_from_path(file.filename()));
    auto printed = co_await print_pdf_job(app, platform::utf8_from_path(file), std::move(options),
                                          std::move(hold), std::move(*downloaded));
    if (!printed) co_return reply("printError", printed.error().display());
    auto result = reply("printSuccess", std::move(printed->text));
    result.job = std::move(printed->job);
    co_return result;
}

}  // namespace merivane
