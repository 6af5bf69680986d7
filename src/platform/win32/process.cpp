/*
 * Starts other programs and answers questions about the running one. Both ways of starting build a
 * single quoted command line first, since Windows passes a child one string rather than an
 * argument list. start_program leaves the child to itself, while run_program_for_output gives it a
 * pipe, reads that to its end and only then collects the exit status; run_program is the same run
 * with the output dropped. Failures come back as text in the Result, with the system's error where
 * a system call failed.
 */
#include "platform/process.hpp"

#include "platform/program_output.hpp"
#include "platform/win32/text.hpp"
// After windows.h, which they need.
#include <shellapi.h>
#include <shlobj.h>

namespace merivane::platform {
namespace {

// Quotes one argument the way the C runtime's command-line parser splits it again.
void append_argument(std::wstring& line, const std::wstring& arg) {
    // The separator goes before each argument except the first, so the line must be empty when the
    // program name is added.
    if (!line.empty()) line.push_back(L' ');
    // An empty argument must take the quoted path: it becomes "" and would otherwise vanish from
    // the line.
    if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
        line += arg;
        return;
    }
    line.push_back(L'"');
    std::size_t backslashes = 0;
    for (wchar_t c : arg) {
        // Backslashes are held back because their meaning depends on what follows: they are
        // literal unless a quote comes after them.
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        // Before a quote the run is doubled and one more backslash escapes the quote itself: a\"b
        // is written as "a\\\"b". Before any other character the run is copied unchanged.
        line.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
        backslashes = 0;
        line.push_back(c);
    }
    line.append(backslashes * 2, L'\\');
    line.push_back(L'"');
}

std::wstring command_line(const std::string& program, const std::vector<std::string>& arguments) {
    std::wstring line;
    append_argument(line, win32::widen(program));
    for (const auto& argument : arguments) append_argument(line, win32::widen(argument));
    return line;
}

// Closes a handle when it goes out of scope.
struct OwnedHandle {
    HANDLE handle = nullptr;
    ~OwnedHandle() {
        // Both values mean there is nothing to close: CreateFileW reports failure with
        // INVALID_HANDLE_VALUE, the other calls used here leave the handle null.
        if (handle && handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
    }
};

// Thread entry for run_on_thread_with_stack. The function behind data belongs to that caller,
// which waits for the thread and so keeps it alive.
DWORD WINAPI run_work(void* data) {
    (*static_cast<const std::function<void()>*>(data))();
    return 0;
}

}  // namespace

Result<void> start_program(const std::string& program, const std::vector<std::string>& arguments) {
    // Kept in a variable of its own because CreateProcessW may write into the command line buffer,
    // so it must be modifiable.
    std::wstring line = command_line(program, arguments);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    // No handle is inherited: the bridge's listening socket must not live on in the child.
    if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                        &startup, &process))
        return fail("cannot start " + program + ": " + win32::error_text(GetLastError()));
    // Closing these handles does not end the child; it only gives up this process's hold on it, so
    // its exit status is not observed.
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    return {};
}

Result<void> start_program_after_exit(const std::string& program, const std::vector<std::string>&) {
    // Windows installers start the client again themselves, so nothing here needs this.
    return fail("cannot start " + program + " after this process has ended on Windows");
}

Result<std::string> run_program_for_output(const std::string& program,
                                           const std::vector<std::string>& arguments) {
    // Makes the handles created with it inheritable, which the child's ends need.
    SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
    OwnedHandle read_end;
    OwnedHandle write_end;
    if (!CreatePipe(&read_end.handle, &write_end.handle, &inheritable, 0))
        return fail("cannot create a pipe: " + win32::error_text(GetLastError()));
    // The read end stays with this process, so its inherit flag is taken off again.
    SetHandleInformation(read_end.handle, HANDLE_FLAG_INHERIT, 0);
    // A child that reads its standard input gets end of file at once instead of waiting for input.
    OwnedHandle null_in{CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                    &inheritable, OPEN_EXISTING, 0, nullptr)};
    if (null_in.handle == INVALID_HANDLE_VALUE)
        return fail("cannot open NUL: " + win32::error_text(GetLastError()));

    // Only the child's standard streams are inherited, never the bridge's sockets.
    HANDLE inherited[] = {null_in.handle, write_end.handle};
    SIZE_T size = 0;
    // This call is expected to fail; it only reports how many bytes a list with one attribute
    // needs.
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    std::vector<char> list_memory(size);
    auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(list_memory.data());
    // The list refers to the inherited array instead of copying it, so both that array and
    // list_memory must live until the list is deleted.
    if (!InitializeProcThreadAttributeList(list, 1, 0, &size) ||
        !UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited,
                                   sizeof inherited, nullptr, nullptr))
        return fail("cannot start " + program + ": " + win32::error_text(GetLastError()));
    STARTUPINFOEXW startup{};
    // The size is that of the extended structure, matching EXTENDED_STARTUPINFO_PRESENT below;
    // otherwise the attribute list would not be accepted.
    startup.StartupInfo.cb = sizeof startup;
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdInput = null_in.handle;
    startup.StartupInfo.hStdOutput = write_end.handle;
    // Errors share the pipe with normal output, so a failure text can quote either.
    startup.StartupInfo.hStdError = write_end.handle;
    startup.lpAttributeList = list;
    std::wstring line = command_line(program, arguments);
    PROCESS_INFORMATION process{};
    // Inheritance must be on for the handle list to work; the list then narrows it to the two
    // handles named there.
    BOOL started = CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE,
                                  EXTENDED_STARTUPINFO_PRESENT | CREATE_NO_WINDOW, nullptr, nullptr,
                                  &startup.StartupInfo, &process);
    // Saved before the list is deleted, because a later call may overwrite the last error.
    DWORD start_error = GetLastError();
    DeleteProcThreadAttributeList(list);
    if (!started) return fail("cannot start " + program + ": " + win32::error_text(start_error));
    OwnedHandle child{process.hProcess};
    CloseHandle(process.hThread);
    // The child holds its own copy now; reading ends when the child's copy closes.
    CloseHandle(write_end.handle);
    // Cleared so that the destructor does not close the same handle a second time.
    write_end.handle = nullptr;

    std::string output;
    char buffer[4096];
    DWORD read = 0;
    // Once the last write end is closed and the pipe is empty, ReadFile fails and the loop ends.
    // That is the normal end, so the error is not reported.
    while (ReadFile(read_end.handle, buffer, sizeof buffer, &read, nullptr) && read > 0) {
        output.append(buffer, read);
        trim_capture(output);
    }
    // Waiting comes after the reading: a child that fills the pipe blocks until someone reads, and
    // waiting first could then last forever.
    WaitForSingleObject(child.handle, INFINITE);
    DWORD status = 0;
    if (!GetExitCodeProcess(child.handle, &status))
        return fail("cannot wait for " + program + ": " + win32::error_text(GetLastError()));
    if (status == 0) return output;
    // A failed run is reported with the end of its output, as in "tool exited with status 2: "
    // followed by up to three lines.
    std::string said = last_lines(output, 3);
    return fail(program + " exited with status " + std::to_string(status) +
                (said.empty() ? "" : ": " + said));
}

Result<void> run_program(const std::string& program, const std::vector<std::string>& arguments) {
    auto ran = run_program_for_output(program, arguments);
    if (!ran) return std::unexpected(ran.error());
    return {};
}

std::vector<std::string> own_arguments() {
    int count = 0;
    wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &count);
    std::vector<std::string> arguments;
    if (!argv) return arguments;
    // Starts at 1 because entry 0 is the program itself.
    for (int i = 1; i < count; ++i) arguments.push_back(win32::narrow(argv[i]));
    // The array and its strings are one allocation, released by this single call.
    LocalFree(argv);
    return arguments;
}

std::filesystem::path running_executable() {
    std::wstring name(MAX_PATH, L'\0');
    for (;;) {
        DWORD length = GetModuleFileNameW(nullptr, name.data(), static_cast<DWORD>(name.size()));
        if (length == 0) return {};
        // A result as long as the buffer means the path was cut off, so only a shorter one is
        // complete.
        if (length < name.size()) {
            name.resize(length);
            return std::filesystem::path(name);
        }
        // The buffer doubles from 260 characters up to 33280, the first size past this limit; if
        // even that is too small, the result is an empty path.
        if (name.size() >= 32768) return {};
        name.resize(name.size() * 2);
    }
}

bool runs_as_administrator() { return IsUserAnAdmin(); }

std::uint32_t current_process_id() { return GetCurrentProcessId(); }

// Runs work on a new thread and returns when it has finished. The flag makes stack_size the
// reserved address space rather than memory committed up front. The wait is required, since the
// thread uses the caller's function by address.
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
