/*
 * Sets up a private world for the printing tests and measures what comes out of it. init_scratch()
 * comes first: it makes the run's folder and points the environment at it, and child processes
 * started later inherit both. The HTTP server, the proxy and the scheduler are child processes
 * owned by objects, which start them in the constructor, wait until they are ready and stop them
 * in the destructor. External tools run through run_command(), with paths passed through
 * shell_quote(), and the PDF helpers read facts from those tools' text output with regular
 * expressions.
 */
#include "support.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <sstream>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <memory>
#include <stdexcept>
#include <thread>

namespace merivane::testing {
namespace {

// Empty until init_scratch() has run; make_scratch_dir() builds its paths on it.
fs::path g_scratch;
// Made by the first instance() and ended by shutdown(), which must come before remove_scratch(),
// since the scheduler's folder lies under the scratch root.
std::unique_ptr<PrivateCupsd> g_cupsd;

}  // namespace

fs::path scratch_root() { return g_scratch; }

void init_scratch() {
    const char* base = std::getenv("MERIVANE_TEST_SCRATCH");
    // An empty variable counts as unset, so both cases give "scratch" under the current folder.
    fs::path parent = base && *base ? fs::path(base) : fs::current_path() / "scratch";
    fs::create_directories(parent);
    // mkdtemp replaces the X's in place, so the string must be writable and afterwards holds the
    // real folder name.
    std::string pattern = (parent / "run-XXXXXX").string();
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    g_scratch = pattern;
    // The private scheduler's filters run as "lp" and must reach its folders.
    chmod(g_scratch.c_str(), 0755);
    for (const char* sub : {"home", "tmp", "cache", "data", "config"}) {
        fs::create_directories(g_scratch / sub);
    }
    // The last argument 1 overwrites a value the caller's environment already has, so nothing
    // reaches the real home or cache through these variables.
    setenv("HOME", (g_scratch / "home").c_str(), 1);
    setenv("TMPDIR", (g_scratch / "tmp").c_str(), 1);
    setenv("XDG_CACHE_HOME", (g_scratch / "cache").c_str(), 1);
    setenv("XDG_DATA_HOME", (g_scratch / "data").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (g_scratch / "config").c_str(), 1);
    // A default printer named by the caller's environment would mask the scheduler's.
    unsetenv("LPDEST");
    unsetenv("PRINTER");
    // Stays unset until PrivateCupsd's constructor points it at its own socket.
    unsetenv("CUPS_SERVER");
}

void remove_scratch() {
    // The error code overload keeps a failed clean-up from throwing after the tests have finished.
    std::error_code ec;
    if (!g_scratch.empty()) fs::remove_all(g_scratch, ec);
}

fs::path make_scratch_dir(const std::string& stem) {
    std::string pattern = (g_scratch / (stem + "-XXXXXX")).string();
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    // mkdtemp makes the folder for its owner alone; the scheduler's filters run as another user
    // and need to enter it.
    chmod(pattern.c_str(), 0755);
    return pattern;
}

// Runs the line through the shell and collects standard output only; standard error goes wherever
// this process's own goes, unless the line redirects it.
CommandResult run_command(const std::string& command_line) {
    CommandResult result;
    FILE* pipe = popen(command_line.c_str(), "r");
    if (!pipe) return result;
    char buffer[4096];
    std::size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) result.output.append(buffer, n);
    // The output is read to its end before this wait, so a program with much to say cannot block
    // on a full pipe. "exit 3" gives status 3, and an end by signal gives -1.
    int status = pclose(pipe);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

// Makes one shell word of any text. A single quote cannot stand inside single quotes, so it closes
// them, adds an escaped quote and opens them again: it's becomes 'it'\''s'.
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

// args goes to the shell unquoted so that it can carry several options; the caller quotes any
// value in it that needs quoting.
void make_pdf(const fs::path& file, const std::string& args) {
    run_command("/usr/bin/python3 " + shell_quote((support_dir() / "make_pdf.py").string()) + " " +
                args + " " + shell_quote(file.string()));
}

// The C library's own variable, passed to the spawn calls so that children see the changes made by
// init_scratch() and ScopedEnv.
extern "C" char** environ;

HttpServer::HttpServer() : HttpServer(std::vector<std::string>{}) {}

namespace {

// Owns the server, so the process lives exactly as long as the pointer handed to the test.
class StartedDownloadServer : public DownloadServer {
  public:
    std::string url(const std::string& path) const override { return m_server.url(path); }

  private:
    HttpServer m_server;
};

}  // namespace

std::unique_ptr<DownloadServer> start_download_server() {
    return std::make_unique<StartedDownloadServer>();
}

std::unique_ptr<HttpServer> HttpServer::https(const fs::path& cert, const fs::path& key) {
    auto server =
        std::unique_ptr<HttpServer>(new HttpServer({"--tls", cert.string(), key.string()}));
    // Read by url() on each call, so setting it after construction is early enough.
    server->m_scheme = "https";
    return server;
}

std::unique_ptr<HttpServer> HttpServer::silent_unix_socket(const std::string& socket_path) {
    return std::unique_ptr<HttpServer>(new HttpServer({"--silent-unix", socket_path}));
}

// Starts http_server.py with one pipe on its standard output, for the port it reports, and one on
// its standard input, whose closing tells it to exit. Returns once the first output line has been
// read.
HttpServer::HttpServer(const std::vector<std::string>& extra_args) {
    int fds[2];
    int life[2];  // the server exits when the write end closes with this process
    // Close-on-exec keeps the original descriptors out of every child. Otherwise another child
    // could hold the write end of life open, and the server would not see its input end. The
    // copies made by adddup2 on 0 and 1 do not carry the flag.
    if (pipe2(fds, O_CLOEXEC) != 0 || pipe2(life, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe failed");
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_adddup2(&actions, life[0], 0);
    std::string script = MERIVANE_TEST_PRINTING_DIR "/http_server.py";
    // The array holds bare pointers into script and extra_args, which both outlive the spawn call.
    std::vector<const char*> argv = {"/usr/bin/python3", script.c_str()};
    for (const auto& arg : extra_args) argv.push_back(arg.c_str());
    argv.push_back(nullptr);
    pid_t pid = -1;
    int rc =
        posix_spawn(&pid, argv[0], &actions, nullptr, const_cast<char**>(argv.data()), environ);
    posix_spawn_file_actions_destroy(&actions);
    // With this copy closed, the read loop below meets end of file if the server exits before
    // printing a line, instead of waiting forever.
    close(fds[1]);
    close(life[0]);
    m_life = life[1];
    if (rc != 0) {
        close(fds[0]);
        throw std::runtime_error("cannot start the HTTP server");
    }
    m_pid = pid;
    std::string line;
    char c;
    while (read(fds[0], &c, 1) == 1 && c != '\n') line += c;
    close(fds[0]);
    m_port = std::atoi(line.c_str());
    // Port 0 is accepted; a server that ended without printing anything is caught by the empty
    // line.
    if (m_port < 0 || line.empty())
        throw std::runtime_error("the HTTP server did not report its port");
}

// Closes the life pipe, then also sends a signal, and waits so that no zombie process is left
// behind.
HttpServer::~HttpServer() {
    if (m_life >= 0) close(m_life);
    if (m_pid > 0) {
        kill(m_pid, SIGTERM);
        waitpid(m_pid, nullptr, 0);
    }
}

std::string HttpServer::url(const std::string& path) const {
    return m_scheme + "://127.0.0.1:" + std::to_string(m_port) + path;
}

TestCertificates make_test_certificates(const fs::path& dir) {
    fs::create_directories(dir);
    TestCertificates out{dir / "ca.pem", dir / "server.pem", dir / "server.key"};
    auto q = [](const fs::path& p) { return shell_quote(p.string()); };
    const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
    // The extension file is written by a temporary stream that closes at the end of its statement,
    // so it is complete before openssl reads it.
    auto ca_key = dir / "ca.key", csr = dir / "server.csr", ext = dir / "server.ext";
    { std::ofstream(ext) << "subjectAltName=IP:127.0.0.1,DNS:localhost\n"; }
    // Three steps: a self-signed authority, a server key with its signing request, and the request
    // signed by the authority with the alternative names added. "set -e" ends the script at the
    // first failing step, which the status check then sees.
    std::string script = "set -e; openssl req -x509" + ec + " -keyout " + q(ca_key) + " -out " +
                         q(out.ca) +
                         " -days 2 -subj '/CN=Merivane test CA' 2>/dev/null; openssl req" + ec +
                         " -keyout " + q(out.key) + " -out " + q(csr) +
                         " -subj /CN=127.0.0.1 2>/dev/null; openssl x509 -req -in " + q(csr) +
                         " -CA " + q(out.ca) + " -CAkey " + q(ca_key) + " -CAcreateserial -out " +
                         q(out.cert) + " -days 2 -extfile " + q(ext) + " 2>/dev/null";
    if (run_command(script).status != 0) throw std::runtime_error("openssl failed");
    return out;
}

// Binds to port 0, which makes the kernel choose a port, and reads the choice back. Nothing
// reserves the number after the close, so callers should use it at once.
int free_port() {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof addr;
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length) != 0) {
        throw std::runtime_error("no free port");
    }
    close(fd);
    return ntohs(addr.sin_port);
}

Proxy::Proxy(const fs::path& dir) : m_dir(dir) {
    fs::create_directories(dir);
    m_port = free_port();
    {
        // The inner block closes the stream, so the whole configuration is on disk before
        // tinyproxy starts.
        std::ofstream conf(dir / "tinyproxy.conf");
        conf << "Port " << m_port << "\nListen 127.0.0.1\nTimeout 60\nMaxClients 50\n"
             << "Allow 127.0.0.1\nLogLevel Info\nLogFile \"" << (dir / "log").string()
             << "\"\nPidFile \"" << (dir / "pid").string() << "\"\n";
    }
    std::string conf = (dir / "tinyproxy.conf").string();
    // "-d" keeps tinyproxy in the foreground, so the spawned process id is the proxy itself and
    // the destructor can signal it.
    const char* argv[] = {"tinyproxy", "-d", "-c", conf.c_str(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, const_cast<char**>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) throw std::runtime_error("cannot start tinyproxy");
    m_pid = pid;
    // Polls the log for up to 200 times 25 ms, about 5 seconds, until the proxy says it accepts
    // connections.
    for (int i = 0; i < 200; ++i) {
        if (log().find("Accepting connections") != std::string::npos) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    throw std::runtime_error("tinyproxy did not start: " + log());
}

Proxy::~Proxy() {
    if (m_pid > 0) {
        kill(m_pid, SIGTERM);
        waitpid(m_pid, nullptr, 0);
    }
}

std::string Proxy::url() const { return "http://127.0.0.1:" + std::to_string(m_port); }

// Reads the file afresh on each call and gives an empty string while it does not exist yet, which
// the constructor's polling relies on.
std::string Proxy::log() const {
    std::ifstream in(m_dir / "log");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// A null value removes the variable for the scope. m_old stays empty if the variable was not set,
// so the destructor can tell "unset" from "set to an empty string".
ScopedEnv::ScopedEnv(const char* name, const char* value) : m_name(name) {
    if (const char* old = std::getenv(name)) m_old = old;
    if (value) {
        setenv(name, value, 1);
    } else {
        unsetenv(name);
    }
}

ScopedEnv::~ScopedEnv() {
    if (m_old) {
        setenv(m_name.c_str(), m_old->c_str(), 1);
    } else {
        unsetenv(m_name.c_str());
    }
}

long peak_rss_kib() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        // Skips the six characters of the label; atol passes over the blanks and stops at the
        // unit, so "VmHWM:   5120 kB" gives 5120.
        if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
    }
    return -1;
}

void reset_peak_rss() {
    std::ofstream clear("/proc/self/clear_refs");
    // Linux takes this as a request to set the peak back to the current resident size, so a later
    // peak_rss_kib() covers only what happens from here on.
    clear << "5";
}

// Each fact is filled in only if its tool's output matches; otherwise the field keeps its default.
PdfFacts inspect_pdf(const fs::path& file) {
    PdfFacts facts;
    auto quoted = shell_quote(file.string());
    auto info = run_command("pdfinfo " + quoted);
    std::smatch m;
    if (std::regex_search(info.output, m, std::regex(R"(Pages:\s+(\d+))"))) {
        facts.pages = std::stoi(m[1]);
    }
    // Given a page range, pdfinfo puts the page number in the size line, as in "Page    1 size:
    // 595 x 842 pts", which the pattern expects.
    auto sizes = run_command("pdfinfo -f 1 -l 1 " + quoted);
    if (std::regex_search(sizes.output, m,
                          std::regex(R"(Page\s+1 size:\s+([\d.]+) x ([\d.]+) pts)"))) {
        facts.width_pt = std::stod(m[1]);
        facts.height_pt = std::stod(m[2]);
    }
    facts.text = run_command("pdftotext " + quoted + " -").output;
    auto boxes = run_command("pdftotext -bbox " + quoted + " -").output;
    if (std::regex_search(
            boxes, m,
            std::regex(
                R"re(<word xMin="([-\d.]+)" yMin="([-\d.]+)" xMax="([-\d.]+)" yMax="([-\d.]+)")re"))) {
        // Judges by the first word found: a box 12 wide and 60 high means the text runs
        // vertically.
        double w = std::stod(m[3]) - std::stod(m[1]);
        double h = std::stod(m[4]) - std::stod(m[2]);
        facts.text_vertical = h > w;
    }
    // A small rendering; a pixel whose channels differ clearly is colour.
    auto ppm = run_command("pdftoppm -r 20 -f 1 -l 1 " + quoted).output;
    std::istringstream in(ppm);
    std::string magic;
    int width = 0, height = 0, max = 0;
    in >> magic >> width >> height >> max;
    // Drops the single whitespace byte between the PPM header and the pixels; leaving it would
    // shift every channel by one.
    in.get();
    if (magic == "P6") {
        std::string pixels((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        for (std::size_t i = 0; i + 2 < pixels.size(); i += 3) {
            // char may be signed, so bytes above 127 go through unsigned char before they are
            // compared.
            int r = static_cast<unsigned char>(pixels[i]);
            int g = static_cast<unsigned char>(pixels[i + 1]);
            int b = static_cast<unsigned char>(pixels[i + 2]);
            // All three pairs are needed: 200, 180, 170 differs by 20 and 10 between neighbours,
            // but by 30 between red and blue, and so counts as colour.
            if (std::abs(r - g) > 24 || std::abs(g - b) > 24 || std::abs(r - b) > 24) {
                facts.has_colour = true;
                break;
            }
        }
    }
    return facts;
}

// Finds the first match on page one. The word becomes part of a regular expression, so it should
// hold no characters special there.
std::optional<WordBox> word_box(const fs::path& file, const std::string& word) {
    auto out = run_command("pdftotext -bbox -f 1 -l 1 " + shell_quote(file.string()) + " -").output;
    std::smatch m;
    std::regex box(
        R"re(<word xMin="([-\d.]+)" yMin="([-\d.]+)" xMax="([-\d.]+)" yMax="([-\d.]+)">)re" + word +
        "</word>");
    if (!std::regex_search(out, m, box)) return std::nullopt;
    return WordBox{std::stod(m[1]), std::stod(m[2]), std::stod(m[3]), std::stod(m[4])};
}

// Compares the distance between the two marks' centres, and the length of one mark, with the
// original. Marks 400 pt apart that print 200 pt apart give 0.5. Shifting or turning the page
// leaves the distance unchanged. If a mark is missing in either file, the result is a default
// Scale.
Scale scale_of_marks(const fs::path& printed, const fs::path& original) {
    auto a = word_box(printed, "ScaleMarkA"), b = word_box(printed, "ScaleMarkB");
    auto a0 = word_box(original, "ScaleMarkA"), b0 = word_box(original, "ScaleMarkB");
    if (!a || !b || !a0 || !b0) return {};
    auto distance = [](const WordBox& p, const WordBox& q) {
        return std::hypot(p.centre_x() - q.centre_x(), p.centre_y() - q.centre_y());
    };
    return {distance(*a, *b) / distance(*a0, *b0), a->length() / a0->length()};
}

PrivateCupsd& PrivateCupsd::instance() {
    // If the constructor throws, the pointer stays empty and the next call tries again.
    if (!g_cupsd) g_cupsd = std::make_unique<PrivateCupsd>();
    return *g_cupsd;
}

void PrivateCupsd::shutdown() { g_cupsd.reset(); }

PrivateCupsd::PrivateCupsd() {
    m_dir = make_scratch_dir("cupsd");
    auto started = run_command(shell_quote((support_dir() / "cupsd.sh").string()) + " start " +
                               shell_quote(m_dir.string()) + " " + std::to_string(getpid()));
    if (started.status != 0) throw std::runtime_error("the private cupsd did not start");
    std::istringstream lines(started.output);
    std::string line;
    while (std::getline(lines, line)) {
        // The script prints NAME=value lines; lines without an equals sign are skipped.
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
    // From here on, CUPS calls in this process and in its children reach the private scheduler.
    setenv("CUPS_SERVER", socket().c_str(), 1);
}

PrivateCupsd::~PrivateCupsd() { stop(); }

void PrivateCupsd::stop() {
    if (!m_running) return;
    // Cleared first, so the destructor does nothing after an explicit stop().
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
    // The prefix holds for this command even while a ScopedEnv has changed CUPS_SERVER in the test
    // process.
    return run_command("CUPS_SERVER=" + shell_quote(socket()) + " " + command_line);
}

// Takes the last "job_", since the title before it may contain one too: "job_7-job_12.pdf" gives
// 12. A name without it gives 0.
int PrivateCupsd::job_id_of(const fs::path& output) {
    auto name = output.stem().string();
    auto pos = name.rfind("job_");
    return pos == std::string::npos ? 0 : std::atoi(name.c_str() + pos + 4);
}

// Keeps the same folder and does not read the script's output again, so the values in m_env from
// the first start stay in use.
void PrivateCupsd::restart() {
    auto restarted = run_command(shell_quote((support_dir() / "cupsd.sh").string()) +
                                 " restart " + shell_quote(m_dir.string()));
    if (restarted.status != 0) throw std::runtime_error("the private cupsd did not restart");
}

std::string PrivateCupsd::queue_of_job(int job_id) const {
    // The scheduler logs a job once it has completed, a moment after its output is written.
    std::regex line_re(R"(^(\S+) \S+ (\d+) )");
    // Reopens the log up to 100 times, 100 ms apart, about 10 seconds in all; a job that never
    // shows up gives an empty string.
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::ifstream log(fs::path(m_env.at("MERIVANE_CUPS_DIR")) / "log" / "page_log");
        std::smatch m;
        for (std::string line; std::getline(log, line);) {
            if (std::regex_search(line, m, line_re) && std::stoi(m[2]) == job_id) return m[1];
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return {};
}

// Looks once without waiting, so 0 can also mean the job is not logged yet; queue_of_job() does
// the waiting.
int PrivateCupsd::impressions(int job_id) const {
    // Lines read "<queue> <user> <job id> [<time>] total <impressions> …".
    std::ifstream log(fs::path(m_env.at("MERIVANE_CUPS_DIR")) / "log" / "page_log");
    std::regex line_re(R"(^\S+ \S+ (\d+) \[[^\]]*\] total (\d+))");
    std::smatch m;
    for (std::string line; std::getline(log, line);) {
        if (std::regex_search(line, m, line_re) && std::stoi(m[1]) == job_id)
            return std::stoi(m[2]);
    }
    return 0;
}

std::vector<fs::path> PrivateCupsd::outputs(const std::string& queue) const {
    std::vector<fs::path> files;
    std::error_code ec;
    // With the error code, a queue folder that does not exist yet gives an empty list instead of
    // an exception.
    for (const auto& entry : fs::directory_iterator(output_dir(queue), ec)) {
        if (entry.path().extension() == ".pdf") files.push_back(entry.path());
    }
    // cups-pdf names files "<title>-job_<id>.pdf"; the job id orders them.
    std::sort(files.begin(), files.end(),
              [](const fs::path& a, const fs::path& b) { return job_id_of(a) < job_id_of(b); });
    return files;
}

// After 60 seconds it returns whatever is there, possibly fewer than count, so the caller has to
// check the size.
std::vector<fs::path> PrivateCupsd::wait_for_outputs(const std::string& queue,
                                                     std::size_t count) const {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (;;) {
        // Listed before the queue is asked, so the files returned were already there when the
        // queue was seen empty.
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
