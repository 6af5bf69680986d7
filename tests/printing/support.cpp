#include "support.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <thread>

namespace merivane::testing {
namespace {

fs::path g_scratch;
std::unique_ptr<PrivateCupsd> g_cupsd;

}  // namespace

fs::path scratch_root() { return g_scratch; }

void init_scratch() {
    const char* base = std::getenv("MERIVANE_TEST_SCRATCH");
    fs::path parent = base && *base ? fs::path(base) : fs::current_path() / "scratch";
    fs::create_directories(parent);
    std::string pattern = (parent / "run-XXXXXX").string();
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    g_scratch = pattern;
    // The private scheduler's filters run as "lp" and must reach its folders.
    chmod(g_scratch.c_str(), 0755);
    for (const char* sub : {"home", "tmp", "cache", "data", "config"}) {
        fs::create_directories(g_scratch / sub);
    }
    setenv("HOME", (g_scratch / "home").c_str(), 1);
    setenv("TMPDIR", (g_scratch / "tmp").c_str(), 1);
    setenv("XDG_CACHE_HOME", (g_scratch / "cache").c_str(), 1);
    setenv("XDG_DATA_HOME", (g_scratch / "data").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (g_scratch / "config").c_str(), 1);
    // A default printer named by the caller's environment would mask the scheduler's.
    unsetenv("LPDEST");
    unsetenv("PRINTER");
    unsetenv("CUPS_SERVER");
}

fs::path make_scratch_dir(const std::string& stem) {
    std::string pattern = (g_scratch / (stem + "-XXXXXX")).string();
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    chmod(pattern.c_str(), 0755);
    return pattern;
}

CommandResult run_command(const std::string& command_line) {
    CommandResult result;
    FILE* pipe = popen(command_line.c_str(), "r");
    if (!pipe) return result;
    char buffer[4096];
    std::size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) result.output.append(buffer, n);
    int status = pclose(pipe);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

std::string shell_quote(const std::string& text) {
    std::string out = "'";
    for (char c : text) {
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    return out + "'";
}

fs::path support_dir() { return MERIVANE_TEST_SUPPORT_DIR; }

PrivateCupsd& PrivateCupsd::instance() {
    if (!g_cupsd) g_cupsd = std::make_unique<PrivateCupsd>();
    return *g_cupsd;
}

void PrivateCupsd::shutdown() { g_cupsd.reset(); }

PrivateCupsd::PrivateCupsd() {
    m_dir = make_scratch_dir("cupsd");
    auto started = run_command(shell_quote((support_dir() / "cupsd.sh").string()) + " start " +
                               shell_quote(m_dir.string()));
    if (started.status != 0) throw std::runtime_error("the private cupsd did not start");
    std::istringstream lines(started.output);
    std::string line;
    while (std::getline(lines, line)) {
        auto eq = line.find('=');
        if (eq == std::string::npos) continue;
        // Values are printed with %q; ours contain no characters that need more than "\ ".
        std::string value;
        for (std::size_t i = eq + 1; i < line.size(); ++i) {
            if (line[i] == '\\' && i + 1 < line.size()) ++i;
            value += line[i];
        }
        m_env[line.substr(0, eq)] = value;
    }
    m_running = true;
    setenv("CUPS_SERVER", socket().c_str(), 1);
}

PrivateCupsd::~PrivateCupsd() { stop(); }

void PrivateCupsd::stop() {
    if (!m_running) return;
    m_running = false;
    run_command(shell_quote((support_dir() / "cupsd.sh").string()) + " stop " +
                shell_quote(m_dir.string()));
}

std::vector<std::string> PrivateCupsd::queues() const {
    std::vector<std::string> out;
    std::istringstream words(m_env.at("MERIVANE_CUPS_QUEUES"));
    for (std::string q; words >> q;) out.push_back(q);
    return out;
}

fs::path PrivateCupsd::output_dir(const std::string& queue) const {
    return fs::path(m_env.at("MERIVANE_CUPS_OUT")) / queue;
}

CommandResult PrivateCupsd::cups_command(const std::string& command_line) const {
    return run_command("CUPS_SERVER=" + shell_quote(socket()) + " " + command_line);
}

std::vector<fs::path> PrivateCupsd::outputs(const std::string& queue) const {
    std::vector<fs::path> files;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(output_dir(queue), ec)) {
        if (entry.path().extension() == ".pdf") files.push_back(entry.path());
    }
    // cups-pdf names files "<title>-job_<id>.pdf"; the job id orders them.
    auto job_id = [](const fs::path& p) {
        auto name = p.stem().string();
        auto pos = name.rfind("job_");
        return pos == std::string::npos ? 0L : std::atol(name.c_str() + pos + 4);
    };
    std::sort(files.begin(), files.end(),
              [&](const fs::path& a, const fs::path& b) { return job_id(a) < job_id(b); });
    return files;
}

std::vector<fs::path> PrivateCupsd::wait_for_outputs(const std::string& queue,
                                                     std::size_t count) const {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (;;) {
        auto files = outputs(queue);
        // cups-pdf writes the file in place; it is complete once the job has left the queue.
        if (files.size() >= count &&
            cups_command("lpstat -o " + shell_quote(queue)).output.empty()) {
            return files;
        }
        if (std::chrono::steady_clock::now() > deadline) return files;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

}  // namespace merivane::testing
