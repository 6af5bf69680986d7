#pragma once

// Processes and threads of the operating system.

#include <cstddef>
#include <cstdint>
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

std::uint32_t current_process_id();

// Runs `work` on a new thread with a stack of `stack_size` bytes and waits until it returns.
// Fails with the system's text when the thread cannot be made.
Result<void> run_on_thread_with_stack(std::size_t stack_size, const std::function<void()>& work);

}  // namespace merivane::platform
