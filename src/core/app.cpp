#include "core/app.hpp"

#include "core/runtime.hpp"
#include "platform/folders.hpp"

namespace merivane {

App::App(AppConfig config, std::shared_ptr<WindowShell> shell)
    : m_config(std::move(config)), m_shell(std::move(shell)) {}

App::~App() = default;

Runtime& App::runtime() {
    std::call_once(m_runtime_once, [this] { m_runtime = std::make_unique<Runtime>(); });
    return *m_runtime;
}

Result<std::filesystem::path> App::temp_dir() const {
    return platform::print_base_folder(m_config.identifier);
}

// A folder that cannot be found is an empty path: nothing is read or cleared relative to it.
std::filesystem::path App::data_dir() const {
    return platform::data_folder(m_config.identifier).value_or(std::filesystem::path());
}

std::filesystem::path App::cache_dir() const {
    return platform::cache_folder(m_config.identifier).value_or(std::filesystem::path());
}

}  // namespace merivane
