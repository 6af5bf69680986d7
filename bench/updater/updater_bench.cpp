// Verification speed and memory of the self-update, against the minisign tool itself.
//
//   updater_bench SOURCE_DIR WORK_DIR [ROUNDS]
//
// Writes AppImage-like packages of 10 MiB and 100 MiB into WORK_DIR, signs them with the test
// key by the real minisign, then prints a Markdown table: the peak memory (VmHWM) of whole
// update runs for each package, served by the test update server on loopback, and the time our
// verification (the small program updater_verify beside this one) and `minisign -V` take for
// the 100 MiB package, each a process of its own that reads the file (medians of ROUNDS runs,
// taken in turns).
//
// Each update run reads its own VmHWM from /proc/self/status when it ends (a run that installs
// reads it as the windows are closed, just before the process exits) and writes it to the file
// named by MERIVANE_BENCH_PEAK_FILE. The kernel's maximum resident size of a child, as wait4
// gives it, may include the peak of the process that started it.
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

constexpr std::size_t kMiB = 1u << 20;

// This process's peak resident memory (VmHWM) in MiB, or -1.
double own_peak_mib() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmHWM:", 0) == 0) return std::strtod(line.c_str() + 6, nullptr) / 1024.0;
    }
    return -1;
}

// Writes this process's VmHWM to the file named by MERIVANE_BENCH_PEAK_FILE, if any.
void report_own_peak() {
    const char* file = std::getenv("MERIVANE_BENCH_PEAK_FILE");
    if (!file) return;
    std::ofstream(file) << own_peak_mib() << "\n";
}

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
    // The last step before a run that installed ends the process.
    void close_all_windows() override { report_own_peak(); }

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
    auto done =
        asio::co_spawn(app->runtime().io(),
                       run_update_flow(app, connection_update_reporter(sender)), asio::use_future);
    done.get();
    report_own_peak();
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

// Writes a package of `size` bytes (an ELF header and random bytes, in small pieces) and its
// signature by the real minisign.
bool make_package(const fs::path& package, std::size_t size, const fs::path& key_dir) {
    {
        std::ofstream out(package, std::ios::binary);
        std::mt19937_64 random(42);
        std::vector<std::uint64_t> chunk(1 << 17);
        for (std::size_t written = 0; written < size; written += chunk.size() * 8) {
            for (auto& v : chunk) v = random();
            if (written == 0) std::memcpy(chunk.data(), "\177ELF", 4);
            out.write(reinterpret_cast<const char*>(chunk.data()), chunk.size() * 8);
        }
    }
    return run_and_wait({"minisign", "-S", "-s", (key_dir / "test.key").string(), "-m",
                         package.string(), "-x", package.string() + ".minisig", "-t", "bench"})
               .status == 0;
}

// Runs one update run as a child and returns its own VmHWM (MiB) and status.
Finished run_flow_child(const fs::path& self, const fs::path& work, const std::string& endpoint,
                        const std::string& pubkey, const char* answer) {
    const fs::path peak_file = work / "peak";
    fs::remove(peak_file);
    setenv("MERIVANE_BENCH_PEAK_FILE", peak_file.c_str(), 1);
    Finished f = run_and_wait({self.string(), "flow", endpoint, pubkey, answer});
    unsetenv("MERIVANE_BENCH_PEAK_FILE");
    std::ifstream in(peak_file);
    if (!(in >> f.peak_mib)) f.peak_mib = -1;
    return f;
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
    const fs::path self = fs::read_symlink("/proc/self/exe");
    const std::string pubkey = base64_of_file(key_dir / "test.pub");

    const std::size_t sizes[] = {10 * kMiB, 100 * kMiB};
    for (std::size_t size : sizes) {
        const std::string name = "package-" + std::to_string(size / kMiB);
        if (!make_package(root / name, size, key_dir)) {
            std::fprintf(stderr, "minisign could not sign the package\n");
            return 1;
        }
    }

    // Whole runs against the test update server: check, download, verify, dialog, install.
    // The updates land in a temporary folder of the benchmark's own.
    fs::create_directories(work / "tmp");
    setenv("TMPDIR", (work / "tmp").c_str(), 1);
    Server server = start_server(source, root);
    nlohmann::json routes = {{"/none/linux/x86_64/1.8.6", {{"status", 204}}}};
    for (std::size_t size : sizes) {
        const std::string name = "package-" + std::to_string(size / kMiB);
        nlohmann::json answer = {{"version", "1.8.7"},
                                 {"platforms",
                                  {{"linux-x86_64",
                                    {{"url", server.base + "/" + name},
                                     {"signature", base64_of_file(root / (name + ".minisig"))}}}}}};
        routes["/" + name + "/linux/x86_64/1.8.6"] = {{"status", 200}, {"body", answer.dump()}};
        routes["/" + name] = {{"status", 200}, {"file", name}};
    }
    write_file(root / "routes.json", routes.dump());
    const fs::path image = work / "Merivane.AppImage";
    setenv("APPIMAGE", image.c_str(), 1);
    setenv("APPDIR", self.parent_path().c_str(), 1);
    auto endpoint_of = [&](const std::string& path) {
        return server.base + "/" + path + "/{{target}}/{{arch}}/{{current_version}}";
    };
    write_file(image, "\177ELF old");
    Finished baseline_run = run_flow_child(self, work, endpoint_of("none"), pubkey, "no");
    struct Runs {
        std::size_t size;
        Finished no, yes;
        bool replaced;
    };
    std::vector<Runs> runs;
    for (std::size_t size : sizes) {
        const std::string name = "package-" + std::to_string(size / kMiB);
        write_file(image, "\177ELF old");
        Runs r{size, run_flow_child(self, work, endpoint_of(name), pubkey, "no"),
               run_flow_child(self, work, endpoint_of(name), pubkey, "yes"), false};
        r.replaced = fs::file_size(image) == size;
        runs.push_back(r);
        if (r.no.status != 0 || r.yes.status != 0 || !r.replaced) {
            std::fprintf(stderr, "update runs failed (%zu MiB; no: %d, yes: %d, replaced: %d)\n",
                         size / kMiB, r.no.status, r.yes.status, r.replaced);
            return 1;
        }
    }
    kill(server.pid, SIGTERM);
    waitpid(server.pid, nullptr, 0);
    std::fclose(server.out);
    if (baseline_run.status != 0) {
        std::fprintf(stderr, "the run without an update failed\n");
        return 1;
    }
    if (!fs::is_empty(work / "tmp" / ("merivane-updates-" + std::to_string(::geteuid())))) {
        std::fprintf(stderr, "a package file was left behind\n");
        return 1;
    }

    // Verification of the 100 MiB package, each a process of its own, in turns.
    const fs::path package = root / "package-100";
    const std::string signature = package.string() + ".minisig";
    const std::vector<std::string> tool_verify = {
        "minisign",       "-V", "-q",     "-p", (key_dir / "test.pub").string(), "-m",
        package.string(), "-x", signature};
    const std::vector<std::string> our_verify = {(self.parent_path() / "updater_verify").string(),
                                                 package.string(), signature,
                                                 (key_dir / "test.pub").string()};
    std::vector<double> ours, tool;
    Finished tool_peak, our_peak;
    for (int round = 0; round < rounds; ++round) {
        our_peak = run_and_wait(our_verify);
        tool_peak = run_and_wait(tool_verify);
        if (our_peak.status != 0 || tool_peak.status != 0) {
            std::fprintf(stderr, "verification failed (ours: %d, minisign -V: %d)\n",
                         our_peak.status, tool_peak.status);
            return 1;
        }
        ours.push_back(our_peak.seconds);
        tool.push_back(tool_peak.seconds);
    }

    double ours_ms = median(ours) * 1000;
    double tool_ms = median(tool) * 1000;
    std::printf("| updater | merivane | minisign -V | ratio |\n");
    std::printf("|---|---|---|---|\n");
    std::printf(
        "| verify the 100 MiB package file (ms, median of %d processes) | %.0f | %.0f | "
        "%.2f |\n",
        rounds, ours_ms, tool_ms, ours_ms / tool_ms);
    std::printf(
        "| peak memory of that verification (wait4 maximum RSS, MiB; includes the benchmark's own) "
        "| "
        "%.1f | %.1f | |\n",
        our_peak.peak_mib, tool_peak.peak_mib);
    std::printf("| peak memory, run that finds no update (VmHWM, MiB) | %.1f | | |\n",
                baseline_run.peak_mib);
    for (const Runs& r : runs) {
        std::printf(
            "| peak memory, %zu MiB package, whole run answered No (VmHWM, MiB) | %.1f "
            "| | |\n",
            r.size / kMiB, r.no.peak_mib);
        std::printf(
            "| peak memory, %zu MiB package, whole run to installation (VmHWM, MiB) | "
            "%.1f | | |\n",
            r.size / kMiB, r.yes.peak_mib);
        std::printf("| %zu MiB package, whole run to installation on loopback (s) | %.2f | | |\n",
                    r.size / kMiB, r.yes.seconds);
    }
    return 0;
}
