#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

#include "core/config.hpp"
#include "core/result.hpp"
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

    // The user's private temporary folder, the base of the print folders. On Windows the
    // user's own temporary folder; on POSIX <temp folder>/<identifier>-<uid>, where the temp folder honours TMPDIR, TMP, TEMP and
    // TEMPDIR (/tmp when the one named is not a folder). Created owner-only when missing and
    // verified on every call: a folder of this user, not a link, that no one else may enter.
    // Fails with "私有临时文件夹不可用: " + the folder + what is wrong with it; a folder that
    // someone else prepared is never used. Callable from any thread.
    Result<std::filesystem::path> temp_dir() const;

    // Folders of the webview's website data and caches: $XDG_DATA_HOME/<identifier> and
    // $XDG_CACHE_HOME/<identifier> (defaults ~/.local/share and ~/.cache); on Windows both are
    // <LocalAppData>\<identifier>. Empty when the system cannot name the folder.
    std::filesystem::path data_dir() const;
    std::filesystem::path cache_dir() const;

  private:
    AppConfig m_config;
    std::shared_ptr<WindowShell> m_shell;
    std::once_flag m_runtime_once;
    std::unique_ptr<Runtime> m_runtime;
};

using AppHandle = std::shared_ptr<App>;

}  // namespace merivane
