// The one table of reason phrases, built into both the Linux and the Windows build.
#include <gtest/gtest.h>

#include "platform/http_client.hpp"

namespace merivane::platform {
namespace {

TEST(ReasonPhrases, OneTableForEveryClient) {
    const std::pair<long, const char*> rows[] = {
        {200, "200 OK"},
        {404, "404 Not Found"},
        {418, "418 I'm a teapot"},
        {103, "103 Early Hints"},
        {226, "226 IM Used"},
        {511, "511 Network Authentication Required"},
        {100, "100 Continue"},
        {503, "503 Service Unavailable"},
        {599, "599 <unknown status code>"},
        {299, "299 <unknown status code>"},
        {0, "0 <unknown status code>"},
        {999, "999 <unknown status code>"},
    };
    for (const auto& [code, text] : rows) EXPECT_EQ(http_status_text(code), text);
}

}  // namespace
}  // namespace merivane::platform
