#pragma once

// What every libcurl transfer of the client sets up the same way. Linux only: the Windows
// build talks HTTP through WinHTTP.

#include <curl/curl.h>

namespace merivane::platform {

// The certificate authorities a user or an administrator names for every program (an office
// proxy that inspects TLS has its own): CURL_CA_BUNDLE, else SSL_CERT_FILE, and SSL_CERT_DIR.
// Without them libcurl uses the system's store.
void apply_trust_from_environment(CURL* curl);

}  // namespace merivane::platform
