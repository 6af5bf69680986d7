#include "platform/installer_launcher.hpp"

#include "platform/win32/installer_launcher.hpp"
#include "platform/win32/text.hpp"
// After windows.h, which it needs.
#include <objbase.h>

namespace merivane::platform {
namespace win32 {
namespace {

// The shell may hand the "open" verb to an extension that it activates through COM, so the
// calling thread (a worker of the blocking pool, which nothing else sets up) joins a
// single-threaded apartment for the call and leaves it again after.
class ComApartment {
  public:
    ComApartment()
        : m_result(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE)) {}
    ~ComApartment() {
        // S_FALSE too: the thread was in an apartment already, and each success is undone
        // once. RPC_E_CHANGED_MODE (a multithreaded apartment) is left as it was.
        if (SUCCEEDED(m_result)) CoUninitialize();
    }
    ComApartment(const ComApartment&) = delete;
    ComApartment& operator=(const ComApartment&) = delete;

  private:
    HRESULT m_result;
};

}  // namespace

Result<void> launch_installer_with(const std::string& program, const std::string& parameter_line,
                                   ShellExecuteFunction execute) {
    std::wstring file = widen(program);
    std::wstring parameters = widen(parameter_line);
    SHELLEXECUTEINFOW info{};
    info.cbSize = sizeof info;
    // No asynchronous work of the shell may outlive this call: the process exits right after.
    info.fMask = SEE_MASK_NOASYNC | SEE_MASK_FLAG_NO_UI;
    info.lpVerb = L"open";
    info.lpFile = file.c_str();
    info.lpParameters = parameters.empty() ? nullptr : parameters.c_str();
    info.nShow = kInstallerShowState;
    ComApartment apartment;
    if (!execute(&info)) return fail("cannot start " + program + ": " + error_text(GetLastError()));
    return {};
}

}  // namespace win32

Result<void> launch_installer(const std::string& program, const std::string& parameter_line) {
    return win32::launch_installer_with(program, parameter_line, ShellExecuteExW);
}

}  // namespace merivane::platform
