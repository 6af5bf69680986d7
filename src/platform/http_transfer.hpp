#pragma once

// What the two HTTP clients share inside the platform layer: which redirects they follow, the
// time limit of a whole transfer and the failure values.

#include <chrono>
#include <expected>
#include <optional>
#include <string>

#include "platform/http_client.hpp"

namespace merivane::platform {

// The redirects followed when they carry a Location; every other status is the final response.
inline bool is_followed_redirect(long status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

inline std::unexpected<HttpFailure> http_failure(HttpStage stage, std::string text) {
    return std::unexpected(HttpFailure{stage, std::move(text)});
}

// The time limit of a whole transfer, redirects included; none when `total` is zero.
class TransferDeadline {
  public:
    using clock = std::chrono::steady_clock;

    explicit TransferDeadline(std::chrono::seconds total)
        : m_total(total), m_at(clock::now() + total) {}

    // The time left, nullopt without a limit; zero or less once the limit has passed.
    std::optional<std::chrono::milliseconds> left() const {
        if (m_total.count() <= 0) return std::nullopt;
        return std::chrono::duration_cast<std::chrono::milliseconds>(m_at - clock::now());
    }
    bool passed() const {
        auto rest = left();
        return rest && rest->count() <= 0;
    }
    std::unexpected<HttpFailure> failure(HttpStage stage) const {
        return http_failure(stage, "the transfer took longer than " +
                                       std::to_string(m_total.count()) + " s");
    }

  private:
    std::chrono::seconds m_total;
    clock::time_point m_at;
};

}  // namespace merivane::platform
