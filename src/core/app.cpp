/*
 * Owns the settings and delays starting worker threads until runtime() is first called.
 */
#include "core/app.hpp"

#include "core/runtime.hpp"

namespace merivane {

App::App(AppConfig config, std::shared_ptr<WindowShell> shell)
    : m_config(std::move(config)), m_shell(std::move(shell)) {}

// Defined here, where Runtime is complete, as deleting m_runtime requires.
App::~App() = default;

Runtime& App::runtime() {
    std::call_once(m_runtime_once, [this] { m_runtime = std::make_unique<Runtime>(); });
    return *m_runtime;
}

}  // namespace merivane
