/*
 * Starts other programs and reports on the running process, using posix_spawnp, pipes and /proc.
 * Each launch goes through spawn, and the child is then waited for: by a detached thread when the
 * caller does not want the outcome, or on the calling thread when its output and exit status
 * decide the result. Failures come back as Result texts built from the system's error or from what
 * the program printed.
 */
#include "platform/process.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "platform/program_output.hpp"

extern char** environ;

namespace merivane::platform {
namespace {

std::string errno_text(int err) { return std::strerror(err); }

// Spawns with standard input taken from `stdin_fd` (or inherited when -1) and standard output
// and error sent to `output_fd` (or inherited when -1). Sockets such as the bridge listener
// must not live on in the child after this process exits, so nothing else is inherited.
Result<pid_t> spawn(const std::string& program, const std::vector<std::string>& arguments,
                    int stdin_fd, int output_fd) {
    // The pointers borrow the caller's strings, which have to stay alive until the spawn call
    // returns; the closing null ends the list.
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // dup2 leaves close-on-exec off on the copy, so descriptors opened with O_CLOEXEC still reach
    // the child as 0, 1 or 2. Actions run in the order they are added, so the close from 3 upward
    // stays last: put first, it would close the very descriptors to be copied.
    if (stdin_fd >= 0) posix_spawn_file_actions_adddup2(&actions, stdin_fd, 0);
    if (output_fd >= 0) {
        posix_spawn_file_actions_adddup2(&actions, output_fd, 1);
        posix_spawn_file_actions_adddup2(&actions, output_fd, 2);
    }
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    pid_t pid = 0;
    int rc = ::posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawnp returns the error number itself, so rc is read here and not errno.
    if (rc != 0) return fail("cannot start " + program + ": " + errno_text(rc));
    return pid;
}

// An ended child stays a zombie until it is waited for. The thread is detached so that the caller
// is not held up, and the exit status is dropped.
void reap_in_background(pid_t pid) {
    std::thread([pid] {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }).detach();
}

}  // namespace

Result<void> start_program(const std::string& program, const std::vector<std::string>& arguments) {
    auto pid = spawn(program, arguments, -1, -1);
    if (!pid) return std::unexpected(pid.error());
    reap_in_background(*pid);
    return {};
}

Result<void> start_program_after_exit(const std::string& program,
                                      const std::vector<std::string>& arguments) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return fail("cannot create a pipe: " + errno_text(errno));
    // The shell reads until every writer is gone: the write end lives only in this process.
    std::vector<std::string> shell_args = {"-c", "cat >/dev/null; exec \"$@\" </dev/null",
                                           "merivane-restart", program};
    // After the script, sh takes the next word as $0 and the rest as "$@", so the program and its
    // arguments are not parsed as shell text: "/opt/a b" with the argument "x y" runs as exactly
    // those two words.
    shell_args.insert(shell_args.end(), arguments.begin(), arguments.end());
    auto pid = spawn("/bin/sh", shell_args, fds[0], -1);
    ::close(fds[0]);
    if (!pid) {
        ::close(fds[1]);
        return std::unexpected(pid.error());
    }
    reap_in_background(*pid);
    // fds[1] stays open on purpose until this process ends.
    return {};
}

Result<std::string> run_program_for_output(const std::string& program,
                                           const std::vector<std::string>& arguments) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return fail("cannot create a pipe: " + errno_text(errno));
    int null_in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    auto pid = spawn(program, arguments, null_in, fds[1]);
    // The child has its own copies by now. If this process kept the write end open, the read loop
    // below would never see the end of the output.
    if (null_in >= 0) ::close(null_in);
    ::close(fds[1]);
    if (!pid) {
        ::close(fds[0]);
        return std::unexpected(pid.error());
    }
    std::string output;
    char buffer[4096];
    // The pipe is drained before waitpid, because a child blocked on a full pipe would not exit.
    // The loop ends when the last holder of the write end is gone, which may be a descendant of
    // the child.
    for (;;) {
        ssize_t n = ::read(fds[0], buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        output.append(buffer, static_cast<std::size_t>(n));
        trim_capture(output);
    }
    ::close(fds[0]);
    int status = 0;
    while (::waitpid(*pid, &status, 0) < 0) {
        if (errno != EINTR) return fail("cannot wait for " + program + ": " + errno_text(errno));
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return output;
    // waitpid without WUNTRACED reports ended children, so one that did not exit was ended by a
    // signal.
    std::string how = WIFEXITED(status)
                          ? "exited with status " + std::to_string(WEXITSTATUS(status))
                          : "was ended by signal " + std::to_string(WTERMSIG(status));
    std::string said = last_lines(output, 3);
    return fail(program + " " + how + (said.empty() ? "" : ": " + said));
}

Result<void> run_program(const std::string& program, const std::vector<std::string>& arguments) {
    auto ran = run_program_for_output(program, arguments);
    if (!ran) return std::unexpected(ran.error());
    return {};
}

std::vector<std::string> own_arguments() {
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::string> args;
    std::size_t start = 0;
    // The arguments are separated by NUL bytes, and empty ones are kept: "app\0-x\0\0" yields
    // "app", "-x" and "", of which the first is dropped below as the program's own name.
    while (start < all.size()) {
        std::size_t end = all.find('\0', start);
        if (end == std::string::npos) end = all.size();
        args.push_back(all.substr(start, end - start));
        start = end + 1;
    }
    if (!args.empty()) args.erase(args.begin());
    return args;
}

std::filesystem::path running_executable() {
    std::error_code ec;
    // With the error code given, a failed read yields an empty path instead of an exception.
    return std::filesystem::read_symlink("/proc/self/exe", ec);
}

bool runs_as_administrator() { return ::geteuid() == 0; }

std::uint32_t current_process_id() { return static_cast<std::uint32_t>(::getpid()); }

// Blocks until `work` has returned, which is why the new thread can use the caller's function
// object through a plain pointer. `work` must not let an exception out, since nothing on that
// thread catches it.
Result<void> run_on_thread_with_stack(std::size_t stack_size, const std::function<void()>& work) {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    int rc = pthread_attr_setstacksize(&attr, stack_size);
    pthread_t thread;
    // The pthread calls return their error. A refused size, such as one below PTHREAD_STACK_MIN,
    // skips the creation, and `work` does not run.
    if (rc == 0) {
        rc = pthread_create(
            &thread, &attr,
            +[](void* data) -> void* {
                (*static_cast<const std::function<void()>*>(data))();
                return nullptr;
            },
            const_cast<std::function<void()>*>(&work));
    }
    pthread_attr_destroy(&attr);
    if (rc != 0)
        return fail("unable to create a thread with a stack of " + std::to_string(stack_size) +
                    " bytes: " + std::strerror(rc));
    pthread_join(thread, nullptr);
    return {};
}

}  // namespace merivane::platform
