// Fuzz target for the bridge's handle_text: any text a page may send, handled by the client's
// own bridge library on a local io_context, with real print-folder and cache maintenance in a
// sandbox that stands in for the temporary and cache folders. Texts that would reach outside
// the process are read but not handled: a "printPdf" whose data reads as a print (it would
// download the document) and "autoUpdater", whose update run stand-in services count instead
// of asking the update server; the reading of both is fuzzed (bridge_request, print_request).
//
// It stops (traps) when:
//   - a print folder resolves to anything but one folder directly inside the temp folder;
//   - a reply is missing where one is due, or present where none is;
//   - a reply's wire form is not compact JSON that reads back to the same message;
//   - a "printPdf" refused before its download is not answered with the refusal;
//   - anything outside the print folders and the cache folder disappears;
//   - read_request sees another request than the whole parsed document shows (type,
//     directory, data), or the in-place reply differs from the one handle_text gives.

#include <stdlib.h>
#include <unistd.h>

#include <boost/asio/executor_work_guard.hpp>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string_view>

#include "invariant.hpp"
#include "bridge/maintenance.hpp"
#include "bridge/protocol.hpp"
#include "bridge/sender.hpp"
#include "platform/folders.hpp"
#include "printing/print_job.hpp"
#include "printing/printer_backend.hpp"
#include "support/headless_shell.hpp"

namespace merivane {

// Stand-ins for the other modules (see above).
// A printer backend with no printers listed that never prints; it describes one printer,
// "lab", so that a capabilities reply is made as well as a refusal.
struct NoPrinters final : PrinterBackend {
    Result<std::vector<PrinterRecord>> list_printers() override {
        return std::vector<PrinterRecord>{};
    }
    std::expected<PrinterCapabilities, PrintError> printer_capabilities(
        const std::string& printer) override {
        if (printer != "lab")
            return std::unexpected(PrintError{PrintError::Kind::print_engine, "unavailable"});
        PrinterCapabilities caps;
        caps.printer = "lab";
        caps.media = {{"iso_a4_210x297mm", "A4", 210, 297}};
        caps.custom_size = CustomSizeRange{50, 50, 220, 300};
        caps.trays = {{"tray-1", "Tray 1"}};
        caps.copies_max = 99;
        return caps;
    }
    void start_job(std::string, PrintOptions, OutcomeSender, std::shared_ptr<void>,
                   OpenFile) override {}
    std::string_view engine_error_prefix() const override { return ""; }
};

std::atomic<int> g_update_flows = 0;

// The update run that "autoUpdater" starts, counted instead of run.
BridgeServices counting_services() {
    return {.start_update = [](const AppHandle&, const SenderHandle& sender) {
        if (!sender) __builtin_trap();
        ++g_update_flows;
    }};
}

}  // namespace merivane

namespace {

namespace fs = std::filesystem;
using namespace merivane;

class NullSender : public ConnectionSender {
  public:
    asio::awaitable<Result<void>> send_text(std::string) override { co_return Result<void>{}; }
};

fs::path g_root;
fs::path g_temp;
fs::path g_cache;
AppHandle g_app;
SenderHandle g_sender;
BridgeServices g_services;

using fuzz_support::check;

void write_file(const fs::path& path, std::size_t size) {
    std::ofstream(path, std::ios::binary) << std::string(size, 'x');
}

// Print folders and a disk cache worth measuring and clearing, remade when cleared.
void furnish() {
    for (const char* name : {"taviroprint", "a", "x y", "打印"}) {
        fs::create_directories(g_temp / name / "sub");
        if (!fs::exists(g_temp / name / "job.pdf")) write_file(g_temp / name / "job.pdf", 1000);
        if (!fs::exists(g_temp / name / "sub" / "inner"))
            write_file(g_temp / name / "sub" / "inner", 5);
    }
    fs::create_directories(g_cache / "WebKitCache" / "Version 17");
    if (!fs::exists(g_cache / "WebKitCache" / "Version 17" / "salt"))
        write_file(g_cache / "WebKitCache" / "Version 17" / "salt", 8);
}

template <class T>
T run(asio::awaitable<T> task) {
    asio::io_context io;
    auto guard = asio::make_work_guard(io);
    std::optional<T> result;
    bool failed = false;
    asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T value) {
        if (e)
            failed = true;
        else
            result = std::move(value);
    });
    while (!result && !failed) io.run_one();
    check(!failed, "handle_text threw");
    return std::move(*result);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    std::string pattern = (fs::temp_directory_path() / "merivane-fuzz-bridge-XXXXXX").string();
    if (!mkdtemp(pattern.data())) std::abort();
    g_root = pattern;
    fs::create_directories(g_root / "tmp");
    fs::create_directories(g_root / "cache");
    setenv("TMPDIR", (g_root / "tmp").c_str(), 1);
    setenv("XDG_CACHE_HOME", (g_root / "cache").c_str(), 1);
    setenv("XDG_DATA_HOME", (g_root / "data").c_str(), 1);
    setenv("HOME", g_root.c_str(), 1);
    write_file(g_root / "sentinel", 1);
    write_file(g_root / "cache" / "sentinel", 1);

    AppConfig config;
    config.identifier = "com.taviro.lomeka";
    g_app = std::make_shared<App>(config, std::make_shared<testing::HeadlessShell>());
    // The print folders lie in the user's private base below the temp folder.
    auto base = platform::print_base_folder(g_app->config().identifier);
    if (!base) std::abort();
    g_temp = *base;
    g_cache = platform::cache_folder(g_app->config().identifier).value_or("");
    g_sender = std::make_shared<NullSender>();
    g_services = counting_services();
    set_printer_backend(std::make_shared<NoPrinters>());
    furnish();
    std::atexit([] {
        std::error_code ec;
        fs::remove_all(g_root, ec);
    });
    std::fprintf(stderr, "bridge fuzz sandbox: %s\n", g_root.c_str());
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static unsigned runs = 0;
    if (++runs % 256 == 0) furnish();

    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto request = read_request(text);

    if (request && (request->type == RequestType::clear_directory ||
                    request->type == RequestType::get_directory_size)) {
        std::optional<std::string_view> name;
        if (request->directory) name = *request->directory;
        auto folder = resolve_print_folder(g_temp, name);
        if (folder) {
            check(folder->parent_path() == g_temp, "print folder outside the temp folder");
            auto leaf = folder->filename().string();
            check(!leaf.empty() && leaf != "." && leaf != "..",
                  "print folder is not a folder name");
            check(is_valid_print_folder_name(leaf), "refused name resolved");
        } else {
            check(folder.error().text == "非法的目录名: " + std::string(name.value_or("")),
                  "error text is not the refused name");
        }
    }

    // A print that reads as one would download its document: that is not handled here (see
    // the top of the file). An update run is counted by the stand-in services, not run.
    std::optional<nlohmann::json> refusal;
    if (request && request->type == RequestType::print_pdf) {
        auto print = read_print_request(request->data);
        if (print) return 0;
        refusal = std::move(print.error());
    }

    auto reply = run(handle_text(text, g_app, g_sender, g_services));
    bool reply_due = request && request->type != RequestType::auto_updater;
    check(reply.has_value() == reply_due, "reply present exactly when one is due");
    if (refusal) check(*reply == *refusal, "a refused print answered otherwise");
    if (reply) {
        std::string wire = encode_message(*reply);
        check(wire.find('\n') == std::string::npos, "wire form is not compact");
        auto back = nlohmann::json::parse(wire, nullptr, false);
        check(!back.is_discarded() && back == *reply, "wire form does not read back");
        check(back.is_object() && back.contains("type") && back["type"].is_string(),
              "reply without a type");
    }
    if (request) {
        auto in_place = reply_in_place(*request, *g_app);
        check(in_place.has_value() == (request->type == RequestType::get_directory_size),
              "answered in place exactly when the request is quick");
        if (in_place) check(*in_place == encode_message(*reply), "in-place reply differs");
    }

    check(fs::exists(g_root / "sentinel") && fs::exists(g_root / "cache" / "sentinel") &&
              fs::is_directory(g_temp) && fs::is_directory(g_cache / "WebKitCache"),
          "something outside the print folders and the cache went");
    return 0;
}
