// The update server's answer is read from the network. The first byte picks the running
// copy's package kind; the rest is the answer.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "updater/release.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    static constexpr std::string_view kKinds[] = {"", "appimage", "deb"};
    std::string_view kind = kKinds[data[0] % 3];
    std::string_view body(reinterpret_cast<const char*>(data + 1), size - 1);
    auto answer = merivane::parse_release_answer(body, "linux-x86_64", kind);
    if (answer) {
        // A version that was read must print back as a version that reads the same.
        auto again = merivane::SemVer::parse(answer->version.to_string());
        if (!again || *again != answer->version || again->build != answer->version.build)
            __builtin_trap();
    }
    return 0;
}
