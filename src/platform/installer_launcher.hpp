#pragma once

// Starts a downloaded Windows installer the way the update contract says: the program of the
// command (the NSIS installer itself, or msiexec for a Windows Installer package) is opened
// with the shell's "open" verb and the command's parameter line.

#include <string>

#include "core/result.hpp"

namespace merivane::platform {

// Succeeds once the installer has been started; fails with the system's text.
Result<void> launch_installer(const std::string& program, const std::string& parameter_line);

}  // namespace merivane::platform
