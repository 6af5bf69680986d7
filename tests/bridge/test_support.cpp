/*
 * Points the process environment at a fresh scratch folder, runs a bridge server inside the test
 * process and redirects console descriptors into files. init_scratch() has to run first, because
 * the other folders are made under the root it stores. A TestBridge spawns the server on its own
 * runtime and blocks until the port is known; the server's callbacks then record each greeted
 * connection under m_mutex, where last_sender() and the destructor look for it.
 */
#include "test_support.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "maintenance_support.hpp"

namespace merivane::testing {
namespace {

fs::path g_root;

}  // namespace

fs::path scratch_root() { return g_root; }

void init_scratch() {
    const char* base = std::getenv("MERIVANE_TEST_SCRATCH");
    // Worked out before TMPDIR is replaced below, since temp_directory_path() consults that
    // variable. An empty MERIVANE_TEST_SCRATCH counts as unset.
    fs::path parent = base && *base ? fs::path(base) : fs::temp_directory_path();
    fs::create_directories(parent);
    std::string pattern = (parent / "bridge-XXXXXX").string();
    if (!mkdtemp(pattern.data())) std::abort();
    g_root = pattern;
    struct Folder {
        const char* variable;
        const char* below;
    };
    for (auto [variable, below] :
         {Folder{"HOME", "home"}, Folder{"XDG_CACHE_HOME", "home/.cache"},
          Folder{"XDG_DATA_HOME", "home/.local/share"}, Folder{"XDG_CONFIG_HOME", "home/.config"},
          Folder{"TMPDIR", "tmp"}}) {
        fs::create_directories(g_root / below);
        setenv(variable, (g_root / below).c_str(), 1);
    }
    // Printers come from CUPS; unless a test starts its own scheduler there is none.
    setenv("CUPS_SERVER", (g_root / "no-cupsd.sock").c_str(), 1);
}

fs::path scratch_cases_folder() { return g_root / "cases"; }

// The real files under folder come to 6000 bytes (1000 + 5000). The 7777 bytes outside are
// reachable from it only through the links, so a walk that follows one of them counts 13777.
LinkTree make_link_tree() {
    LinkTree tree;
    tree.root = make_scratch_dir("links");
    tree.folder = tree.root / "taviroprint";
    tree.outside = tree.root / "outside";
    fs::create_directories(tree.folder / "sub");
    fs::create_directory(tree.outside);
    write_file(tree.folder / "打印 1.pdf", 1000);
    write_file(tree.folder / "sub" / "inner.pdf", 5000);
    write_file(tree.outside / "kept.bin", 7777);
    fs::create_directory_symlink(tree.outside, tree.folder / "folder-link");
    fs::create_directory_symlink(tree.outside, tree.folder / "sub" / "nested-link");
    return tree;
}

bool links_are_removable() { return true; }

AppConfig test_config() {
    auto config = builtin_config();
    if (!config) std::abort();
    return *config;
}

TestBridge::TestBridge(std::optional<AppConfig> config) {
    m_app = make_headless_app(std::make_shared<HeadlessShell>(),
                              config ? std::move(*config) : test_config());
    m_runtime = std::make_unique<Runtime>(2);
    // A promise can't be copied, so the callback shares ownership of it, which also keeps it alive
    // after this constructor returns.
    auto listening = std::make_shared<std::promise<std::uint16_t>>();
    auto port = listening->get_future();
    BridgeListenOptions options;
    options.endpoint = asio::ip::tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0);
    options.on_listening = [listening](std::uint16_t p) { listening->set_value(p); };
    options.on_greeted = [this](const SenderHandle& sender) {
        std::lock_guard lock(m_mutex);
        m_last_sender = sender;
        m_connections.push_back(sender);
    };
    options.before_greeting = [this] {
        std::function<void()> hold;
        {
            // Copied out so that it runs without the lock: a hold may block, and on_greeted,
            // last_sender() and hold_greetings() need m_mutex meanwhile.
            std::lock_guard lock(m_mutex);
            hold = m_hold;
        }
        if (hold) hold();
    };
    // The lambda takes its state as parameters because those are kept in the coroutine's frame,
    // while captures would die with the temporary lambda after this statement.
    asio::co_spawn(
        m_runtime->io(),
        [](AppHandle app, BridgeListenOptions options) -> asio::awaitable<void> {
            auto result = co_await run_bridge_server(app, std::move(options));
            if (!result)
                std::fprintf(stderr, "test bridge ended: %s\n", result.error().text.c_str());
        }(m_app, std::move(options)),
        asio::detached);
    m_port = wait_or_fail(port, "the test bridge listening");
}

void TestBridge::hold_greetings(std::function<void()> hold) {
    std::lock_guard lock(m_mutex);
    m_hold = std::move(hold);
}

// Resets the runtime by hand because members are destroyed in reverse order of declaration:
// otherwise the mutex and the connection list would go before the tasks whose callbacks use them.
TestBridge::~TestBridge() {
    {
        std::lock_guard lock(m_mutex);
        // This handle owns its sender; if kept, that connection would never count as expired and
        // the loop below would run its full ten seconds.
        m_last_sender.reset();
    }
    // The tests' clients are gone by now; let their connections see that and end on their own
    // before the runtime goes, so that no connection task is torn down half-way.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
        bool live = false;
        {
            std::lock_guard lock(m_mutex);
            for (const auto& connection : m_connections) live = live || !connection.expired();
        }
        if (!live || std::chrono::steady_clock::now() > deadline) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    m_runtime->stop();
    {
        // No sender may outlive the runtime that its connection belongs to.
        std::lock_guard lock(m_mutex);
        m_last_sender.reset();
    }
    // Destroying the runtime destroys the listener's and the connections' tasks, which closes
    // their sockets.
    m_runtime.reset();
}

SenderHandle TestBridge::last_sender() {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
        {
            std::lock_guard lock(m_mutex);
            // After ten seconds without a greeting this returns an empty handle, so callers have
            // to check it.
            if (m_last_sender || std::chrono::steady_clock::now() > deadline) return m_last_sender;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

CapturedOutput::CapturedOutput(int fd) : m_fd(fd) {
    m_path = make_scratch_dir("console") / "captured.txt";
    // Flushed before the swap so that text already buffered goes to the old destination, not into
    // the capture.
    std::fflush(fd == 1 ? stdout : stderr);
    m_saved = dup(fd);
    int file = open(m_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0600);
    dup2(file, fd);
    close(file);
}

CapturedOutput::~CapturedOutput() {
    std::fflush(m_fd == 1 ? stdout : stderr);
    dup2(m_saved, m_fd);
    close(m_saved);
}

std::string CapturedOutput::text() const {
    std::fflush(m_fd == 1 ? stdout : stderr);
    std::ifstream in(m_path, std::ios::binary);
    std::stringstream out;
    out << in.rdbuf();
    return out.str();
}

bool CapturedOutput::wait_for(const std::string& part, double seconds) const {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < deadline) {
        if (text().find(part) != std::string::npos) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // One last look after the deadline, so that even a wait of zero seconds checks once.
    return text().find(part) != std::string::npos;
}

}  // namespace merivane::testing
