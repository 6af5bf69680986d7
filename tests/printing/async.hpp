#pragma once

#include <boost/asio/use_future.hpp>
#include <future>

#include "core/app.hpp"
#include "core/runtime.hpp"
#include "support/headless_shell.hpp"

namespace merivane::testing {

// Runs a task on the application's runtime and waits for its result on the calling thread.
template <class T>
T run_task(const AppHandle& app, asio::awaitable<T> task) {
    return asio::co_spawn(app->runtime().executor(), std::move(task), asio::use_future).get();
}

inline AppHandle make_app() { return make_headless_app(std::make_shared<HeadlessShell>()); }

}  // namespace merivane::testing
