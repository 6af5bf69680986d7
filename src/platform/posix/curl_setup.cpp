/*
 * Points one curl handle at certificate files named by the environment; call it before the
 * transfer.
 */
#include "platform/posix/curl_setup.hpp"

#include <cstdlib>

namespace merivane::platform {

void apply_trust_from_environment(CURL* curl) {
    // Empty counts as unset, so an empty CURL_CA_BUNDLE falls through to SSL_CERT_FILE.
    auto variable = [](const char* name) -> const char* {
        const char* value = std::getenv(name);
        return value && *value ? value : nullptr;
    };
    if (const char* bundle = variable("CURL_CA_BUNDLE")) {
        curl_easy_setopt(curl, CURLOPT_CAINFO, bundle);
    } else if (const char* file = variable("SSL_CERT_FILE")) {
        curl_easy_setopt(curl, CURLOPT_CAINFO, file);
    }
    // Separate from the file choice: both options can be set together.
    if (const char* folder = variable("SSL_CERT_DIR"))
        curl_easy_setopt(curl, CURLOPT_CAPATH, folder);
}

}  // namespace merivane::platform
