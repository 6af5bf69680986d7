#pragma once

// Helpers of the bridge tests: scratch folders standing in for home, cache and temp, a bridge
// served in this process on a free port, and capture of the console streams.

#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bridge/sender.hpp"
#include "bridge/server.hpp"
#include "core/app.hpp"
#include "core/runtime.hpp"
#include "support/headless_shell.hpp"

namespace merivane::testing {

namespace fs = std::filesystem;

// The folder every test of this binary writes under: HOME, the XDG folders and TMPDIR point
// into it, and CUPS_SERVER at a socket with no server behind it. Made by init_scratch().
fs::path scratch_root();
void init_scratch();

// A new empty folder under the scratch root.
fs::path make_scratch_dir(const std::string& stem);

// Writes a file of `size` bytes.
void write_file(const fs::path& path, std::size_t size);

// The built-in configuration, for tests that change it.
AppConfig test_config();

// Runs an awaitable on a runtime and waits for its result.
template <class T>
T run_on(Runtime& runtime, asio::awaitable<T> task) {
    std::promise<T> promise;
    auto future = promise.get_future();
    asio::co_spawn(runtime.io(), std::move(task), [&promise](std::exception_ptr e, T value) {
        if (e)
            promise.set_exception(e);
        else
            promise.set_value(std::move(value));
    });
    return future.get();
}

// The bridge of an application on a headless shell, served on a free loopback port by a
// runtime of its own; destroying it closes the listener and every connection.
class TestBridge {
  public:
    explicit TestBridge(std::optional<AppConfig> config = std::nullopt);
    ~TestBridge();

    std::uint16_t port() const { return m_port; }
    const AppHandle& app() const { return m_app; }
    Runtime& runtime() { return *m_runtime; }

    // The sender of the most recent connection whose greeting has gone out; waits a while for
    // one when there is none yet.
    SenderHandle last_sender();

  private:
    AppHandle m_app;
    std::unique_ptr<Runtime> m_runtime;
    std::uint16_t m_port = 0;
    std::mutex m_mutex;
    SenderHandle m_last_sender;
    std::vector<std::weak_ptr<ConnectionSender>> m_connections;
};

// Captures what this process writes to a file descriptor (1 or 2) while it lives.
class CapturedOutput {
  public:
    explicit CapturedOutput(int fd);
    ~CapturedOutput();
    std::string text() const;
    // Waits up to `seconds` until the captured text contains `part`.
    bool wait_for(const std::string& part, double seconds = 10.0) const;

  private:
    int m_fd;
    int m_saved;
    fs::path m_path;
};

}  // namespace merivane::testing
