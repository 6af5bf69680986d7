#pragma once

// The one way the window shells wait for the UI thread: a step is queued and its result awaited
// for a bounded time. A step dropped unrun (the loop ended, the window closed) or one that does
// not answer in time fails the caller with a text that says so; nobody waits for ever.

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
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

// Hands the result of a step that answers later to its waiting caller. Callable once, on any
// thread; calls after the first are ignored. When every copy is gone without an answer, the
// caller learns that the step never answered.
template <class T>
using UiAnswer = std::function<void(Result<T>)>;

// The same wait for a step that starts something on the UI thread whose completion comes
// later (an asynchronous webview call): `start` runs on the UI thread and passes the result to
// the answer it is given, then or from the completion.
template <class T>
Result<T> wait_on_ui_async(const QueueOnUi& queue, std::function<void(UiAnswer<T>)> start,
                           const std::string& what,
                           std::chrono::milliseconds limit = kUiWaitLimit) {
    struct Answer {
        std::promise<Result<T>> promise;
        std::once_flag once;
    };
    auto answer = std::make_shared<Answer>();
    auto future = answer->promise.get_future();
    UiAnswer<T> give = [answer = std::move(answer)](Result<T> result) {
        std::call_once(answer->once, [&] { answer->promise.set_value(std::move(result)); });
    };
    auto queued = queue(
        [give = std::move(give), start = std::move(start)]() mutable { start(std::move(give)); });
    if (!queued) return std::unexpected(queued.error());
    if (future.wait_for(limit) != std::future_status::ready)
        return fail(what + ": no answer within " + std::to_string(limit.count()) + " ms");
    try {
        return future.get();
    } catch (const std::future_error&) {
        return fail(what + ": the step never answered (its window closed or the event loop ended)");
    }
}

}  // namespace merivane
