#include <gtest/gtest.h>

#include "shell/assets.hpp"
#include "shell/page_api.hpp"

namespace merivane {
namespace {

TEST(Assets, EveryPathOfTheOwnOriginGetsThePlaceholderPage) {
    for (const char* path : {"/", "/index.html", "/index", "", "/login/", "/a/b/c.js", "/..",
                             "/index.html/", "/%E4%B8%AD"}) {
        auto asset = lookup_asset(path);
        ASSERT_TRUE(asset) << path;
        EXPECT_EQ(asset->mime_type, "text/html") << path;
        EXPECT_NE(asset->body.find("<html lang=\"zh-CN\">"), std::string::npos) << path;
        EXPECT_NE(asset->body.find("正在加载系统，请稍候…"), std::string::npos) << path;
        EXPECT_NE(asset->body.find("#f5f6fa"), std::string::npos) << path;
        EXPECT_NE(asset->body.find("location.replace("), std::string::npos) << path;
    }
}

TEST(Assets, DamagedBrotliStreamsGiveNothing) {
    EXPECT_FALSE(brotli_decompress("definitely not brotli"));
    EXPECT_FALSE(brotli_decompress(std::string("\x1b\xff\xff", 3)));
}

TEST(Grant, OnlyOwnContentInMainMayUseTheUpdateFunctions) {
    PermissionGrant grant{{"main"}, true, {"updater:default"}};
    struct Case {
        const char* window;
        const char* uri;
        bool allowed;
    } cases[] = {
        {"main", "merivane://localhost/", true},
        {"main", "merivane://localhost", true},
        {"main", "merivane://localhost/index.html?x#y", true},
        {"main", "http://127.0.0.1:18080/login/", false},
        {"main", "merivane://localhost.evil.example/", false},
        {"main", "merivane://localhostx/", false},
        {"main", "https://merivane://localhost/", false},
        {"__tav_link_1_2", "merivane://localhost/", false},
        {"Main", "merivane://localhost/", false},
    };
    for (const auto& c : cases) {
        PageCall call{c.window, c.uri, "updater:check", nullptr};
        EXPECT_EQ(grant_allows(grant, call), c.allowed) << c.window << " " << c.uri;
    }
}

}  // namespace
}  // namespace merivane
