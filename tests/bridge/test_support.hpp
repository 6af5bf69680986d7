#pragma once

// Helpers of the bridge tests: scratch folders standing in for home, cache and temp, a bridge
// served in this process on a free port, and capture of the console streams.

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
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

// How long a test waits for anything the bridge should do at once; a fault then fails the
// test instead of hanging it until ctest gives up.
inline constexpr std::chrono::seconds kTestDeadline{30};

// Waits for a future until the deadline; past it, throws (GoogleTest reports the test failed,
// naming `what`).
template <class T>
T wait_or_fail(std::future<T>& future, const char* what,
               std::chrono::seconds deadline = kTestDeadline) {
    if (future.wait_for(deadline) != std::future_status::ready)
        throw std::runtime_error(std::string(what) + ": not done within " +
                                 std::to_string(deadline.count()) + " s");
    return future.get();
}

// Runs an awaitable on a runtime and waits for its result, failing after the deadline.
template <class T>
T run_on(Runtime& runtime, asio::awaitable<T> task) {
    // Shared with the completion, which may come after a deadline has failed the test.
    auto promise = std::make_shared<std::promise<T>>();
    auto future = promise->get_future();
    asio::co_spawn(runtime.io(), std::move(task), [promise](std::exception_ptr e, T value) {
        if (e)
            promise->set_exception(e);
        else
            promise->set_value(std::move(value));
    });
    return wait_or_fail(future, "a task on the runtime");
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

    // Runs `hold` on each connection's task before its greeting is prepared (empty: none).
    void hold_greetings(std::function<void()> hold);

  private:
    AppHandle m_app;
    std::unique_ptr<Runtime> m_runtime;
    std::uint16_t m_port = 0;
    std::mutex m_mutex;
    SenderHandle m_last_sender;
    std::vector<std::weak_ptr<ConnectionSender>> m_connections;
    std::function<void()> m_hold;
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
