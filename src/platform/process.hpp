#pragma once

// Processes and threads of the operating system.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "core/result.hpp"

namespace merivane::platform {

// The stack of the thread that builds the application context.
inline constexpr std::size_t kContextStackSize = 8 * 1024 * 1024;

// Starts `program` (looked up on the search path when it names no folder) with `arguments`,
// directly and without a shell; the child inherits no handles or descriptors besides the
// standard streams. Succeeds once the program has started; nobody waits for it.
Result<void> start_program(const std::string& program, const std::vector<std::string>& arguments);

// Starts `program` with `arguments` once this process has ended, so that the new program never
// meets this one (the bridge port is free again). On POSIX a small shell waits until a pipe
// whose only writer is this process closes, then runs the program in its place. Windows
// installers start the client again themselves; there this fails.
Result<void> start_program_after_exit(const std::string& program,
                                      const std::vector<std::string>& arguments);

// Runs `program` with `arguments`, standard input empty, and waits for it. Fails with how it
// ended and the last lines of what it wrote (standard output and error together) when it does
// not succeed.
Result<void> run_program(const std::string& program, const std::vector<std::string>& arguments);

// Runs `program` as run_program does and returns what it wrote (standard output and error
// together; past 256 KiB only its end) when it succeeds. For programs that answer a question
// in a few lines, such as the system's package database.
Result<std::string> run_program_for_output(const std::string& program,
                                           const std::vector<std::string>& arguments);

// The arguments this process was started with, without the program name.
std::vector<std::string> own_arguments();

// The file of the running program, links resolved; empty when the system does not say.
std::filesystem::path running_executable();

// True when this process has the system's administrator rights (root on POSIX).
bool runs_as_administrator();

std::uint32_t current_process_id();

// Runs `work` on a new thread with a stack of `stack_size` bytes and waits until it returns.
// Fails with the system's text when the thread cannot be made.
Result<void> run_on_thread_with_stack(std::size_t stack_size, const std::function<void()>& work);

}  // namespace merivane::platform
