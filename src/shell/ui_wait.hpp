#pragma once

// The one way the window shells wait for the UI thread: a step is queued and its result awaited
// for a bounded time. A step dropped unrun (the loop ended, the window closed) or one that does
// not answer in time fails the caller with a text that says so; nobody waits for ever.

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>

#include "core/result.hpp"

namespace merivane {

// How long a caller waits for the UI thread to make a window, give it its webview, or close
// the windows. A healthy loop answers in milliseconds.
inline constexpr std::chrono::seconds kUiWaitLimit{30};

using QueueOnUi = std::function<Result<void>(std::function<void()>)>;

// Queues `step` through `queue` and waits at most `limit` for what it returns. `what` names
// the step in the error texts ("making the window main").
template <class T>
Result<T> wait_on_ui(const QueueOnUi& queue, std::function<Result<T>()> step,
                     const std::string& what,
                     std::chrono::milliseconds limit = kUiWaitLimit) {
    auto answer = std::make_shared<std::promise<Result<T>>>();
    auto future = answer->get_future();
    // Only the step holds the promise, so that a step dropped unrun breaks it.
    auto queued = queue([answer = std::move(answer), step = std::move(step)]() mutable {
        answer->set_value(step());
    });
    if (!queued) return std::unexpected(queued.error());
    if (future.wait_for(limit) != std::future_status::ready)
        return fail(what + ": the window thread did not answer within " +
                    std::to_string(std::chrono::duration_cast<std::chrono::seconds>(limit).count()) +
                    " s");
    try {
        return future.get();
    } catch (const std::future_error&) {
        return fail(what + ": the step never ran (its window closed or the event loop ended)");
    }
}

}  // namespace merivane
