#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "core/config.hpp"
#include "core/window_shell.hpp"

namespace merivane {

class Runtime;

// The running application, reached through a shared pointer (the application handle). Cheap to
// share and safe to use from any thread.
class App {
  public:
    App(AppConfig config, std::shared_ptr<WindowShell> shell);
    ~App();

    const AppConfig& config() const { return m_config; }
    WindowShell& shell() const { return *m_shell; }

    // The shared asynchronous runtime, created on first use.
    Runtime& runtime();

  private:
    AppConfig m_config;
    std::shared_ptr<WindowShell> m_shell;
    std::once_flag m_runtime_once;
    std::unique_ptr<Runtime> m_runtime;
};

using AppHandle = std::shared_ptr<App>;

}  // namespace merivane
