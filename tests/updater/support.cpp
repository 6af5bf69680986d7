/*
 * Supplies what the updater tests share: files and temporary folders, signing with the minisign
 * tool, a local HTTP server, and fakes for the message sender and the desktop shell. The server is
 * a Python child process; the tests steer it through routes.json and read back what it received
 * from requests.jsonl, both in its root folder. The fakes record calls under a mutex and signal a
 * condition variable, so a test can wait for work done on another thread. Failures in the file,
 * signing and server helpers are thrown, which ends the test that hit them.
 */
#include "support.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sodium.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace merivane::test {

fs::path source_dir() { return MERIVANE_SOURCE_DIR; }
fs::path key_path(const std::string& name) { return source_dir() / "tests" / "keys" / name; }

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path.string());
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// Paths are relative to the folder and come in the iterator's order, which is unspecified, so sort
// them before comparing with a fixed list.
std::vector<std::string> files_below(const fs::path& folder) {
    std::vector<std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(folder))
        if (!entry.is_directory()) files.push_back(fs::relative(entry.path(), folder).string());
    return files;
}

void write_file(const fs::path& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

std::string base64(const std::string& bytes) {
    // The length includes the terminating NUL that sodium writes: 3 bytes give 4 characters and a
    // size of 5, cut back to 4 below.
    std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                      bytes.size(), sodium_base64_VARIANT_ORIGINAL);
    out.resize(out.size() - 1);  // the terminating NUL
    return out;
}

// Encodes the whole key file, comment line included, which is the form the configuration holds.
std::string test_pubkey() { return base64(read_file(key_path("test.pub"))); }

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : m_name(std::move(name)) {
    // The old value is copied before the variable changes, because setenv may make the pointer
    // from getenv invalid. An unset variable leaves m_old empty, and the destructor then unsets it
    // again.
    if (const char* old = std::getenv(m_name.c_str())) m_old = old;
    if (value)
        ::setenv(m_name.c_str(), value->c_str(), 1);
    else
        ::unsetenv(m_name.c_str());
}

ScopedEnv::~ScopedEnv() {
    if (m_old)
        ::setenv(m_name.c_str(), m_old->c_str(), 1);
    else
        ::unsetenv(m_name.c_str());
}

TempDir::TempDir() {
    // mkdtemp replaces the six X characters in place, so it needs a string it may write to.
    std::string pattern = (fs::temp_directory_path() / "upd-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    m_path = pattern;
}

TempDir::~TempDir() {
    // With an error code remove_all reports failure without throwing, which matters in a
    // destructor.
    std::error_code ec;
    fs::remove_all(m_path, ec);
}

std::vector<std::string> TempDir::entries() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(m_path)) names.push_back(e.path().filename());
    return names;
}

namespace {

std::string quote(const std::string& s) {
    std::string q = "'";
    // A single quote cannot stand inside single quotes, so each one closes the quoting, adds an
    // escaped quote and opens it again: it's becomes 'it'\''s'.
    for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

}  // namespace

std::string sign_file(const fs::path& file, const std::string& key,
                      const std::string& trusted_comment, SignatureFormat format) {
    fs::path sig = file.string() + ".minisig";
    // Input comes from /dev/null, so a prompt cannot block the tests.
    std::string command = "minisign -S -s " + quote(key_path(key)) + " -m " + quote(file) + " -x " +
                          quote(sig) + " -t " + quote(trusted_comment) +
                          (format == SignatureFormat::legacy ? " -l" : "") +
                          " </dev/null >/dev/null 2>&1";
    if (std::system(command.c_str()) != 0) throw std::runtime_error("minisign failed: " + command);
    std::string text = read_file(sig);
    // Only the text is needed; removing the file keeps it out of later listings of the folder.
    fs::remove(sig);
    return base64(text);
}

UpdateServer::UpdateServer() {
    // The server reads its standard input until this process ends; both pipes are closed on
    // exec so that no other child keeps them open.
    int out[2];
    int in[2];
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(in, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The copies at 0 and 1 do not inherit close-on-exec, so the child keeps exactly these two
    // ends of the pipes.
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    std::string script = (source_dir() / "tests" / "updater" / "update_server.py").string();
    std::string root = m_root.path().string();
    const char* argv[] = {MERIVANE_PYTHON, script.c_str(), "--root", root.c_str(), nullptr};
    int rc = ::posix_spawn(&m_pid, MERIVANE_PYTHON, &actions, nullptr,
                           const_cast<char* const*>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    ::close(in[0]);
    m_stdin = in[1];
    if (rc != 0) throw std::runtime_error("cannot start the update server");
    FILE* from = ::fdopen(out[0], "r");
    char line[64] = {0};
    // Blocks until the server prints a line such as "PORT 40123", so its port is known once the
    // constructor returns. If the child ends first, fgets returns null and the start counts as
    // failed.
    if (!std::fgets(line, sizeof line, from) || std::sscanf(line, "PORT %d", &m_port) != 1) {
        std::fclose(from);
        throw std::runtime_error("the update server did not start");
    }
    std::fclose(from);
    // Writes routes.json at once, so the file exists before a test adds its own route.
    route("/__never__", {{"status", 404}});
}

UpdateServer::~UpdateServer() {
    // kill with 0 or a negative number would reach a group of processes, so only a real child is
    // signalled; waitpid then collects it.
    if (m_pid > 0) {
        ::kill(m_pid, SIGTERM);
        ::waitpid(m_pid, nullptr, 0);
    }
    if (m_stdin >= 0) ::close(m_stdin);
}

std::string UpdateServer::url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(m_port) + path;
}

void UpdateServer::route(const std::string& path, nlohmann::json route) {
    // A second call for the same path replaces its route; the whole table is written out each
    // time.
    m_routes[path] = std::move(route);
    fs::path tmp = root() / "routes.json.new";
    write_file(tmp, m_routes.dump());
    // Renaming within one folder swaps the file in a single step, so the server reads either the
    // old table or the new one, not a half-written one.
    fs::rename(tmp, root() / "routes.json");
}

void UpdateServer::serve_file(const std::string& path, const std::string& content) {
    // Numbered by the routes known so far: with just the constructor's route, the first file is
    // "file1".
    std::string name = "file" + std::to_string(m_routes.size());
    write_file(root() / name, content);
    route(path, {{"status", 200}, {"file", name}});
}

std::vector<nlohmann::json> UpdateServer::requests() const {
    std::vector<nlohmann::json> out;
    // Before the first request the file may not exist; the loop then reads nothing and the list is
    // empty.
    std::ifstream in(root() / "requests.jsonl");
    std::string line;
    while (std::getline(in, line)) out.push_back(nlohmann::json::parse(line));
    return out;
}

int closed_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // The port stays 0, which lets the system choose a free one; getsockname then tells which.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);  // bound but never listening, and now closed: connections are refused
    return ntohs(addr.sin_port);
}

asio::awaitable<Result<void>> RecordingSender::send_text(std::string text) {
    std::lock_guard lock(m_mutex);
    // Failed sends count too, so wait_for also works in fail mode. A waiter woken here needs the
    // mutex first, and by then the text has been stored. The body does not suspend while it holds
    // the lock.
    ++m_attempts;
    m_changed.notify_all();
    if (m_mode == Mode::fail) co_return fail("the connection is closed");
    m_texts.push_back(std::move(text));
    co_return Result<void>{};
}

std::vector<std::string> RecordingSender::texts() const {
    std::lock_guard lock(m_mutex);
    return m_texts;
}

std::vector<nlohmann::json> RecordingSender::messages() const {
    std::vector<nlohmann::json> out;
    for (const auto& t : texts()) out.push_back(nlohmann::json::parse(t));
    return out;
}

// Counts attempts, not stored texts, and returns false if the time runs out first.
bool RecordingSender::wait_for(std::size_t count, int timeout_ms) const {
    std::unique_lock lock(m_mutex);
    return m_changed.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                              [&] { return m_attempts >= count; });
}

// Runs the step directly on the calling thread, so it is finished when this returns.
Result<void> FakeShell::run_on_ui(std::function<void()> step) {
    step();
    return {};
}

Result<void> FakeShell::create_window(const WindowOptions&) { return fail("no windows here"); }

DialogAnswer FakeShell::ask_yes_no(const std::string& title, const std::string& text) {
    std::unique_lock lock(m_mutex);
    m_questions.push_back({title, text});
    ++m_open;
    m_changed.notify_all();
    // Waiting gives up the mutex, so a test can see the open dialog through open_dialogs and end
    // it with release_dialogs. Without a hold, the answer comes back at once.
    m_changed.wait(lock, [&] { return !m_hold; });
    --m_open;
    return m_answer;
}

void FakeShell::close_all_windows() {
    std::lock_guard lock(m_mutex);
    m_closed = true;
    // The marker file leaves a trace on disk that can be checked apart from this object.
    if (close_marker) write_file(*close_marker, "closed");
}

void FakeShell::show_error(const std::string& title, const std::string& text) {
    std::lock_guard lock(m_mutex);
    m_errors.push_back({title, text});
}

std::vector<FakeShell::Question> FakeShell::errors() const {
    std::lock_guard lock(m_mutex);
    return m_errors;
}

std::vector<FakeShell::Question> FakeShell::questions() const {
    std::lock_guard lock(m_mutex);
    return m_questions;
}

bool FakeShell::closed() const {
    std::lock_guard lock(m_mutex);
    return m_closed;
}

// Affects dialogs that are waiting or still to come, so call it before the code under test asks
// its question.
void FakeShell::hold_dialogs() {
    std::lock_guard lock(m_mutex);
    m_hold = true;
}

void FakeShell::release_dialogs() {
    std::lock_guard lock(m_mutex);
    m_hold = false;
    m_changed.notify_all();
}

std::size_t FakeShell::open_dialogs() const {
    std::lock_guard lock(m_mutex);
    return m_open;
}

// Keeps the built-in settings except for the endpoint and the public key, so packages signed with
// the test key are accepted.
AppConfig test_config(const std::string& endpoint) {
    auto config = builtin_config();
    if (!config) throw std::runtime_error(config.error().text);
    config->update_endpoint = endpoint;
    config->update_pubkey = test_pubkey();
    return *config;
}

}  // namespace merivane::test
