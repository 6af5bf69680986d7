#include "core/app.hpp"

#include <cstdlib>
#include <system_error>

#include "core/runtime.hpp"

namespace merivane {
namespace {

std::filesystem::path xdg_dir(const char* variable, const char* fallback_below_home) {
    const char* value = std::getenv(variable);
    if (value && *value == '/') return value;
    const char* home = std::getenv("HOME");
    return std::filesystem::path(home && *home ? home : "/") / fallback_below_home;
}

}  // namespace

App::App(AppConfig config, std::shared_ptr<WindowShell> shell)
    : m_config(std::move(config)), m_shell(std::move(shell)) {}

App::~App() = default;

Runtime& App::runtime() {
    std::call_once(m_runtime_once, [this] { m_runtime = std::make_unique<Runtime>(); });
    return *m_runtime;
}

std::filesystem::path App::temp_dir() const {
    // The variables temp_directory_path reads, each with a terminator so that no two settings
    // give the same key.
    std::string key;
    for (const char* variable : {"TMPDIR", "TMP", "TEMP", "TEMPDIR"}) {
        if (const char* value = std::getenv(variable)) key.append(value);
        key.push_back('\0');
    }
    std::lock_guard lock(m_temp_mutex);
    if (m_temp_dir.empty() || key != m_temp_key) {
        std::error_code ec;
        auto dir = std::filesystem::temp_directory_path(ec);
        m_temp_dir = ec ? std::filesystem::path("/tmp") : std::move(dir);
        m_temp_key = std::move(key);
    }
    return m_temp_dir;
}

std::filesystem::path App::data_dir() const {
    return xdg_dir("XDG_DATA_HOME", ".local/share") / m_config.identifier;
}

std::filesystem::path App::cache_dir() const {
    return xdg_dir("XDG_CACHE_HOME", ".cache") / m_config.identifier;
}

}  // namespace merivane
