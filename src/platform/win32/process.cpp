#include "platform/process.hpp"

#include "platform/win32/text.hpp"

namespace merivane::platform {
namespace {

// Quotes one argument the way the C runtime's command-line parser splits it again.
void append_argument(std::wstring& line, const std::wstring& arg) {
    if (!line.empty()) line.push_back(L' ');
    if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
        line += arg;
        return;
    }
    line.push_back(L'"');
    std::size_t backslashes = 0;
    for (wchar_t c : arg) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        line.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
        backslashes = 0;
        line.push_back(c);
    }
    line.append(backslashes * 2, L'\\');
    line.push_back(L'"');
}

DWORD WINAPI run_work(void* data) {
    (*static_cast<const std::function<void()>*>(data))();
    return 0;
}

}  // namespace

Result<void> start_program(const std::string& program, const std::vector<std::string>& arguments) {
    std::wstring line;
    append_argument(line, win32::widen(program));
    for (const auto& argument : arguments) append_argument(line, win32::widen(argument));
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    // No handle is inherited: the bridge's listening socket must not live on in the child.
    if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                        &startup, &process))
        return fail("cannot start " + program + ": " + win32::error_text(GetLastError()));
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    return {};
}

std::uint32_t current_process_id() { return GetCurrentProcessId(); }

Result<void> run_on_thread_with_stack(std::size_t stack_size, const std::function<void()>& work) {
    HANDLE thread =
        CreateThread(nullptr, stack_size, run_work, const_cast<std::function<void()>*>(&work),
                     STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
    if (!thread) return fail(win32::error_text(GetLastError()));
    WaitForSingleObject(thread, INFINITE);
    CloseHandle(thread);
    return {};
}

}  // namespace merivane::platform
