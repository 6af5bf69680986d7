#include "platform/installer_launcher.hpp"

#include "platform/win32/text.hpp"
// After windows.h, which it needs.
#include <shellapi.h>

namespace merivane::platform {

Result<void> launch_installer(const std::string& program, const std::string& parameter_line) {
    std::wstring file = win32::widen(program);
    std::wstring parameters = win32::widen(parameter_line);
    SHELLEXECUTEINFOW info{};
    info.cbSize = sizeof info;
    // No asynchronous work of the shell may outlive this call: the process exits right after.
    info.fMask = SEE_MASK_NOASYNC | SEE_MASK_FLAG_NO_UI;
    info.lpVerb = L"open";
    info.lpFile = file.c_str();
    info.lpParameters = parameters.empty() ? nullptr : parameters.c_str();
    info.nShow = SW_SHOWNORMAL;
    if (!ShellExecuteExW(&info))
        return fail("cannot start " + program + ": " + win32::error_text(GetLastError()));
    return {};
}

}  // namespace merivane::platform
