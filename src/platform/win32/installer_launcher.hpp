#pragma once

// The Win32 side of launch_installer, with the shell's call as a parameter so that a test can
// see what the shell is given and on what kind of thread.

#include <windows.h>
// After windows.h, which it needs.
#include <shellapi.h>

#include <string>

#include "core/result.hpp"

namespace merivane::platform::win32 {

using ShellExecuteFunction = BOOL(WINAPI*)(SHELLEXECUTEINFOW*);

// The show state the update contract starts installers with: SW_SHOW.
inline constexpr int kInstallerShowState = 5;

// launch_installer with `execute` in the place of ShellExecuteExW.
Result<void> launch_installer_with(const std::string& program, const std::string& parameter_line,
                                   ShellExecuteFunction execute);

}  // namespace merivane::platform::win32
