// Verification speed and memory of the self-update, against the minisign tool itself.
//
//   updater_bench SOURCE_DIR WORK_DIR [ROUNDS]
//
// Writes a 100 MiB AppImage-like package into WORK_DIR, signs it with the test key by the real
// minisign, then prints a Markdown table: the time our verification and `minisign -V` take for
// it (medians of ROUNDS runs, taken in turns), and the peak memory of whole update runs for
// that package, served by the test update server on loopback.
//
// A child's peak memory as the kernel reports it includes the peak of the process that started
// it, so every child is measured before this process holds any large buffer.
#include <fcntl.h>
#include <signal.h>
#include <sodium.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "app/update_wiring.hpp"
#include "core/app.hpp"
#include "core/config.hpp"
#include "updater/minisign.hpp"
#include "updater/update_flow.hpp"
#include "updater/updater.hpp"

extern char** environ;

namespace fs = std::filesystem;
using namespace merivane;

namespace {

constexpr std::size_t kPackageSize = 100u << 20;

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::string data;
    data.resize(fs::file_size(path));
    in.read(data.data(), static_cast<std::streamsize>(data.size()));
    return data;
}

void write_file(const fs::path& path, const std::string& data) {
    std::ofstream(path, std::ios::binary)
        .write(data.data(), static_cast<std::streamsize>(data.size()));
}

std::string base64_of_file(const fs::path& path) {
    std::string data = read_file(path);
    std::string out(sodium_base64_ENCODED_LEN(data.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(data.data()),
                      data.size(), sodium_base64_VARIANT_ORIGINAL);
    out.resize(out.size() - 1);  // the terminating NUL
    return out;
}

// Starts a program and returns its pid.
pid_t spawn(const std::vector<std::string>& args, posix_spawn_file_actions_t* actions = nullptr) {
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawnp(&pid, argv[0], actions, nullptr, argv.data(), environ) != 0) {
        std::fprintf(stderr, "cannot start %s\n", argv[0]);
        std::exit(1);
    }
    return pid;
}

struct Finished {
    int status = -1;
    double seconds = 0;
    double peak_mib = 0;
};

Finished run_and_wait(const std::vector<std::string>& args) {
    auto start = std::chrono::steady_clock::now();
    pid_t pid = spawn(args);
    Finished f;
    rusage usage{};
    wait4(pid, &f.status, 0, &usage);
    f.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    f.peak_mib = usage.ru_maxrss / 1024.0;
    return f;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// A shell without windows whose dialog answers as told.
class BenchShell : public WindowShell {
  public:
    explicit BenchShell(DialogAnswer answer) : m_answer(answer) {}
    Result<void> run_on_ui(std::function<void()> step) override {
        step();
        return {};
    }
    bool has_window(const std::string&) override { return false; }
    Result<void> create_window(const WindowOptions&) override { return fail("no windows"); }
    DialogAnswer ask_yes_no(const std::string&, const std::string&) override { return m_answer; }
    void close_all_windows() override {}

  private:
    DialogAnswer m_answer;
};

// Keeps the last status, to explain a run that ended early.
class LastStatus : public ConnectionSender {
  public:
    asio::awaitable<Result<void>> send_text(std::string text) override {
        last = std::move(text);
        co_return Result<void>{};
    }
    std::string last;
};

// One update run in this process: "flow ENDPOINT PUBKEY_B64 yes|no". Exits 0 after installing
// (the flow ends the process) or when the run ends without installing.
int run_flow(const std::string& endpoint, const std::string& pubkey, const std::string& answer) {
    auto config = builtin_config();
    if (!config) return 2;
    config->update_endpoint = endpoint;
    config->update_pubkey = pubkey;
    auto shell =
        std::make_shared<BenchShell>(answer == "yes" ? DialogAnswer::yes : DialogAnswer::no);
    auto app = std::make_shared<App>(*config, shell);
    auto sender = std::make_shared<LastStatus>();
    auto done = asio::co_spawn(app->runtime().io(),
                               run_update_flow(app, connection_update_reporter(sender)),
                               asio::use_future);
    done.get();
    if (answer == "yes") std::fprintf(stderr, "the run ended with %s\n", sender->last.c_str());
    std::fflush(nullptr);
    std::_Exit(answer == "yes" ? 4 : 0);  // a Yes that gets here did not install
}

// Starts the test update server on a free port; it ends when this process does.
struct Server {
    pid_t pid = -1;
    FILE* out = nullptr;
    std::string base;
};

Server start_server(const fs::path& source, const fs::path& root) {
    int out[2];
    int in[2];
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(in, O_CLOEXEC) != 0) std::exit(1);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    Server server;
    server.pid = spawn({"/usr/bin/python3", (source / "tests/updater/update_server.py").string(),
                        "--root", root.string()},
                       &actions);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    close(in[0]);  // in[1] stays open, unused, until this process ends
    server.out = fdopen(out[0], "r");
    char line[64] = {0};
    int port = 0;
    if (!std::fgets(line, sizeof line, server.out) || std::sscanf(line, "PORT %d", &port) != 1) {
        std::fprintf(stderr, "the update server did not start\n");
        std::exit(1);
    }
    server.base = "http://127.0.0.1:" + std::to_string(port);
    return server;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 5 && std::string(argv[1]) == "flow") return run_flow(argv[2], argv[3], argv[4]);
    if (argc < 3) {
        std::fprintf(stderr, "usage: updater_bench SOURCE_DIR WORK_DIR [ROUNDS]\n");
        return 2;
    }
    const fs::path source = argv[1];
    const fs::path work = argv[2];
    const int rounds = argc > 3 ? std::atoi(argv[3]) : 5;
    const fs::path key_dir = source / "tests" / "keys";
    const fs::path root = work / "server";
    fs::create_directories(root);

    // The package: an ELF header and random bytes, written in small pieces.
    const fs::path package = root / "package";
    {
        std::ofstream out(package, std::ios::binary);
        std::mt19937_64 random(42);
        std::vector<std::uint64_t> chunk(1 << 17);
        for (std::size_t written = 0; written < kPackageSize; written += chunk.size() * 8) {
            for (auto& v : chunk) v = random();
            if (written == 0) std::memcpy(chunk.data(), "\177ELF", 4);
            out.write(reinterpret_cast<const char*>(chunk.data()), chunk.size() * 8);
        }
    }
    const fs::path signature = work / "package.minisig";
    const std::vector<std::string> tool_verify = {"minisign",
                                                  "-V",
                                                  "-q",
                                                  "-p",
                                                  (key_dir / "test.pub").string(),
                                                  "-m",
                                                  package.string(),
                                                  "-x",
                                                  signature.string()};
    if (run_and_wait({"minisign", "-S", "-s", (key_dir / "test.key").string(), "-m",
                      package.string(), "-x", signature.string(), "-t", "bench"})
            .status != 0) {
        std::fprintf(stderr, "minisign could not sign the package\n");
        return 1;
    }
    const std::string pubkey = base64_of_file(key_dir / "test.pub");
    const std::string sig_b64 = base64_of_file(signature);

    // Whole runs against the test update server: check, download, verify, dialog, install.
    Server server = start_server(source, root);
    nlohmann::json answer = {
        {"version", "1.8.7"},
        {"platforms",
         {{"linux-x86_64", {{"url", server.base + "/package"}, {"signature", sig_b64}}}}}};
    nlohmann::json routes = {
        {"/updates/linux/x86_64/1.8.6", {{"status", 200}, {"body", answer.dump()}}},
        {"/none/linux/x86_64/1.8.6", {{"status", 204}}},
        {"/package", {{"status", 200}, {"file", "package"}}}};
    write_file(root / "routes.json", routes.dump());
    const std::string endpoint = server.base + "/updates/{{target}}/{{arch}}/{{current_version}}";
    const std::string no_update = server.base + "/none/{{target}}/{{arch}}/{{current_version}}";
    const fs::path self = fs::read_symlink("/proc/self/exe");
    const fs::path image = work / "Merivane.AppImage";
    write_file(image, "\177ELF old");
    setenv("APPIMAGE", image.c_str(), 1);
    setenv("APPDIR", self.parent_path().c_str(), 1);
    auto baseline_run = run_and_wait({self.string(), "flow", no_update, pubkey, "no"});
    auto no_run = run_and_wait({self.string(), "flow", endpoint, pubkey, "no"});
    auto yes_run = run_and_wait({self.string(), "flow", endpoint, pubkey, "yes"});
    auto tool_peak = run_and_wait(tool_verify);
    kill(server.pid, SIGTERM);
    waitpid(server.pid, nullptr, 0);
    std::fclose(server.out);
    bool replaced = fs::file_size(image) == kPackageSize;
    if (baseline_run.status != 0 || no_run.status != 0 || yes_run.status != 0 || !replaced ||
        tool_peak.status != 0) {
        std::fprintf(stderr, "update runs failed (none: %d, no: %d, yes: %d, replaced: %d)\n",
                     baseline_run.status, no_run.status, yes_run.status, replaced);
        return 1;
    }

    // Verification speed, in turns. Ours verifies the downloaded package in memory; the file is
    // read once beforehand, and the time to read it is shown on a row of its own.
    UpdaterSettings settings{{"http://127.0.0.1:1/"}, pubkey, "passive", "1.8.6", "bench"};
    auto updater = Updater::create(settings, {});
    if (!updater) {
        std::fprintf(stderr, "%s\n", updater.error().text.c_str());
        return 1;
    }
    std::vector<double> ours, ours_with_read, tool;
    for (int round = 0; round < rounds; ++round) {
        auto start = std::chrono::steady_clock::now();
        std::string data = read_file(package);
        auto read_done = std::chrono::steady_clock::now();
        auto verdict = updater->verify(package_bytes(data), sig_b64);
        auto end = std::chrono::steady_clock::now();
        if (!verdict) {
            std::fprintf(stderr, "our verification failed: %s\n", verdict.error().text.c_str());
            return 1;
        }
        ours.push_back(std::chrono::duration<double>(end - read_done).count());
        ours_with_read.push_back(std::chrono::duration<double>(end - start).count());
        data = std::string();

        auto ran = run_and_wait(tool_verify);
        if (ran.status != 0) {
            std::fprintf(stderr, "minisign -V failed\n");
            return 1;
        }
        tool.push_back(ran.seconds);
    }

    double ours_ms = median(ours) * 1000;
    double read_ms = median(ours_with_read) * 1000;
    double tool_ms = median(tool) * 1000;
    std::printf("| updater, 100 MiB package | merivane | minisign -V | ratio |\n");
    std::printf("|---|---|---|---|\n");
    std::printf("| verify the package (ms, median of %d) | %.0f | %.0f | %.2f |\n", rounds, ours_ms,
                tool_ms, ours_ms / tool_ms);
    std::printf("| verify, with reading the file into memory first (ms) | %.0f | %.0f | %.2f |\n",
                read_ms, tool_ms, read_ms / tool_ms);
    std::printf("| peak memory, run that finds no update (MiB) | %.0f | | |\n",
                baseline_run.peak_mib);
    std::printf("| peak memory, whole run answered No (MiB) | %.0f | %.0f | |\n", no_run.peak_mib,
                tool_peak.peak_mib);
    std::printf("| peak memory, whole run to installation (MiB) | %.0f | | |\n", yes_run.peak_mib);
    std::printf("| whole run to installation on loopback (s) | %.2f | | |\n", yes_run.seconds);
    return 0;
}
