// The Windows build stores the embedded pages as they are.

#include "shell/assets.hpp"

namespace merivane {

std::optional<std::string> decode_embedded_asset(std::string_view stored) {
    return std::string(stored);
}

}  // namespace merivane
