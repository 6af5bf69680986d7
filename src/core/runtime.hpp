#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <optional>
#include <thread>
#include <type_traits>
#include <vector>

namespace merivane {

namespace asio = boost::asio;

// The asynchronous runtime: one multi-threaded io_context. Bridge connections, print jobs and
// update flows run on its workers; none of them may block a worker for long.
class Runtime {
  public:
    explicit Runtime(unsigned threads = 0);
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    asio::io_context& io() { return m_io; }
    asio::any_io_executor executor() { return m_io.get_executor(); }

    // Starts a task on the runtime and forgets its handle.
    void spawn(asio::awaitable<void> task) {
        asio::co_spawn(m_io, std::move(task), asio::detached);
    }

    // Stops the workers and waits for them. Called once, at exit.
    void stop();

  private:
    asio::io_context m_io;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> m_work;
    std::vector<std::thread> m_threads;
};

// Runs a blocking function on a thread of the blocking pool and resumes the awaiting task on
// its own executor with the result. The pool has no upper bound: every call gets a thread, so
// a long wait never delays another one. The function must not throw. Pass a named function
// object (run_blocking(std::move(fn))), never a lambda written inside the co_await expression:
// g++ 12 destroys such temporaries twice.
template <class F>
asio::awaitable<std::invoke_result_t<F>> run_blocking(F fn) {
    using T = std::invoke_result_t<F>;
    static_assert(!std::is_void_v<T>, "return a value, e.g. bool");
    auto ex = co_await asio::this_coro::executor;
    // Named, not a temporary inside the co_await expression: g++ 12 destroys lambda and
    // aggregate temporaries of a co_await full-expression twice.
    auto initiation = [ex](auto handler, F fn) {
        std::thread([ex, fn = std::move(fn), handler = std::move(handler)]() mutable {
            T result = fn();
            asio::post(ex, [handler = std::move(handler), result = std::move(result)]() mutable {
                std::move(handler)(std::move(result));
            });
        }).detach();
    };
    co_return co_await asio::async_initiate<const asio::use_awaitable_t<>, void(T)>(
        std::move(initiation), asio::use_awaitable, std::move(fn));
}

}  // namespace merivane
