#include "platform/process.hpp"

#include <pthread.h>
#include <unistd.h>

#include <cstring>
#include <string>

// Starting programs is still done by the updater's installer on POSIX; it moves here with the
// rest of the installer's system calls.

namespace merivane::platform {

std::uint32_t current_process_id() { return static_cast<std::uint32_t>(::getpid()); }

Result<void> run_on_thread_with_stack(std::size_t stack_size, const std::function<void()>& work) {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    int rc = pthread_attr_setstacksize(&attr, stack_size);
    pthread_t thread;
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
