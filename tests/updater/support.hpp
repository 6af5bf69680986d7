#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "bridge/sender.hpp"
#include "core/config.hpp"
#include "core/window_shell.hpp"

namespace merivane::test {

namespace fs = std::filesystem;

fs::path source_dir();
fs::path key_path(const std::string& name);  // tests/keys/<name>

std::string read_file(const fs::path& path);
// The files anywhere below `folder`, as paths relative to it; folders themselves do not count.
std::vector<std::string> files_below(const fs::path& folder);
void write_file(const fs::path& path, const std::string& content);
std::string base64(const std::string& bytes);

// The configured key of the tests: base64 of tests/keys/test.pub.
std::string test_pubkey();

// Sets an environment variable (or removes it, for nullopt) until the end of the scope.
class ScopedEnv {
  public:
    ScopedEnv(std::string name, std::optional<std::string> value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

  private:
    std::string m_name;
    std::optional<std::string> m_old;
};

// A fresh folder under $TMPDIR, removed with everything in it at the end of the test.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    const fs::path& path() const { return m_path; }
    fs::path operator/(const std::string& name) const { return m_path / name; }
    // Names of the entries in the folder.
    std::vector<std::string> entries() const;

  private:
    fs::path m_path;
};

enum class SignatureFormat { prehashed, legacy };

// Signs `file` with the real minisign tool and returns base64 of the signature file, the form
// a release answer carries.
std::string sign_file(const fs::path& file, const std::string& key = "test.key",
                      const std::string& trusted_comment = "timestamp:1700000000\tfile:package",
                      SignatureFormat format = SignatureFormat::prehashed);

// The test update server (tests/updater/update_server.py) on a free loopback port.
class UpdateServer {
  public:
    UpdateServer();
    ~UpdateServer();

    std::string url(const std::string& path) const;
    const fs::path& root() const { return m_root.path(); }

    // Adds or replaces one route; `route` is {"status", "body" | "file", "headers"}.
    void route(const std::string& path, nlohmann::json route);
    // Serves `content` (written to a file in the root) with status 200.
    void serve_file(const std::string& path, const std::string& content);
    // The requests received so far: {"path", "accept", "user_agent"}.
    std::vector<nlohmann::json> requests() const;

  private:
    TempDir m_root;
    nlohmann::json m_routes = nlohmann::json::object();
    pid_t m_pid = -1;
    int m_stdin = -1;
    int m_port = 0;
};

// A loopback port with nothing listening on it.
int closed_port();

// Records every message; optionally every send fails, as after the page closed its connection.
class RecordingSender : public ConnectionSender {
  public:
    enum class Mode { deliver, fail };
    explicit RecordingSender(Mode mode = Mode::deliver) : m_mode(mode) {}

    asio::awaitable<Result<void>> send_text(std::string text) override;

    std::vector<std::string> texts() const;
    std::vector<nlohmann::json> messages() const;
    // Waits until `count` messages were attempted; false on timeout.
    bool wait_for(std::size_t count, int timeout_ms = 20000) const;

  private:
    Mode m_mode;
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_changed;
    std::vector<std::string> m_texts;
    std::size_t m_attempts = 0;
};

// A window shell without windows: the Yes/No dialog answers as scripted and is recorded.
class FakeShell : public WindowShell {
  public:
    explicit FakeShell(DialogAnswer answer = DialogAnswer::no) : m_answer(answer) {}

    Result<void> run_on_ui(std::function<void()> step) override;
    bool has_window(const std::string&) override { return false; }
    Result<void> create_window(const WindowOptions&) override;
    DialogAnswer ask_yes_no(const std::string& title, const std::string& text) override;
    void close_all_windows() override;
    void show_error(const std::string& title, const std::string& text) override;

    struct Question {
        std::string title;
        std::string text;
    };
    std::vector<Question> questions() const;
    std::vector<Question> errors() const;  // the error messages shown, in order
    bool closed() const;

    // While held, dialogs stay open (ask_yes_no waits) until release() is called.
    void hold_dialogs();
    void release_dialogs();
    std::size_t open_dialogs() const;

    // A file written when close_all_windows runs (visible after the process has exited).
    std::optional<fs::path> close_marker;

  private:
    DialogAnswer m_answer;
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<Question> m_questions;
    std::vector<Question> m_errors;
    bool m_closed = false;
    bool m_hold = false;
    std::size_t m_open = 0;
};

// The built-in configuration with the test key and the given endpoint.
AppConfig test_config(const std::string& endpoint);

}  // namespace merivane::test
