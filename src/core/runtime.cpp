/*
 * Runs one io_context on a pool of worker threads from construction until stop().
 */
#include "core/runtime.hpp"

#include <algorithm>

namespace merivane {

Runtime::Runtime(unsigned threads) {
    if (threads == 0) threads = std::max(2u, std::thread::hardware_concurrency());
    // Without this guard run() would return at once on an idle context, ending the workers before
    // any task arrives.
    m_work.emplace(m_io.get_executor());
    for (unsigned i = 0; i < threads; ++i) m_threads.emplace_back([this] { m_io.run(); });
}

Runtime::~Runtime() { stop(); }

void Runtime::stop() {
    m_work.reset();
    m_io.stop();
    // A worker must not call stop(), since it would join itself.
    for (auto& t : m_threads)
        if (t.joinable()) t.join();
    m_threads.clear();
}

}  // namespace merivane
