// The part of the bridge tests' helpers that the handshake rules need, without the bridge.
#include <cstdlib>

#include "core/config.hpp"

namespace merivane::testing {

AppConfig test_config() {
    auto config = builtin_config();
    if (!config) std::abort();
    return *config;
}

}  // namespace merivane::testing
