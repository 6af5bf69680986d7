#include <gtest/gtest.h>

#include "core/config.hpp"

namespace merivane {
namespace {

TEST(BuiltinConfig, HoldsTheIdentityAndTheMainWindow) {
    auto cfg = builtin_config();
    ASSERT_TRUE(cfg) << cfg.error().text;
    EXPECT_EQ(cfg->identifier, "com.taviro.lomeka");
    EXPECT_EQ(cfg->product_name, "Merivane");
    EXPECT_EQ(cfg->version, "1.8.6");
    EXPECT_EQ(cfg->description, "Merivane CRM 桌面客户端");
    EXPECT_EQ(cfg->authors, "Brannock");
    EXPECT_EQ(cfg->short_code, "taviro");
    EXPECT_EQ(cfg->install_mode, "passive");
    ASSERT_EQ(cfg->windows.size(), 1u);
    const WindowConfig& main = cfg->windows[0];
    EXPECT_EQ(main.label, "main");
    EXPECT_EQ(main.title, "Merivane");
    EXPECT_EQ(main.url, cfg->crm_url);
    EXPECT_EQ(main.width, 1800);
    EXPECT_EQ(main.height, 1000);
    EXPECT_EQ(main.min_width, 1800);
    EXPECT_EQ(main.min_height, 1000);
    EXPECT_TRUE(main.centered);
    EXPECT_TRUE(cfg->crm_url.ends_with("/login/"));
    EXPECT_TRUE(cfg->update_endpoint.ends_with("/{{target}}/{{arch}}/{{current_version}}"));
    EXPECT_EQ(cfg->update_pubkey.size(), 152u);
    EXPECT_EQ(cfg->main_window_grant.windows, std::vector<std::string>{"main"});
    EXPECT_TRUE(cfg->main_window_grant.local_only);
}

TEST(ParseConfig, RefusesBrokenConfigurations) {
    const char* broken[] = {
        "",
        "[]",
        "not json",
        R"({"identity":{},"deployment":{},"windows":[]})",
        R"({"identity":{"identifier":"a","productName":"b","version":"1","description":"d",
            "authors":"e","shortCode":"f"},
            "deployment":{"crmUrl":"u","updateEndpoint":"e","updatePubkey":"k"},"windows":[]})",
        R"({"identity":{"identifier":"a","productName":"b","version":"1","description":"d",
            "authors":"e","shortCode":"f"},
            "deployment":{"crmUrl":"u","updateEndpoint":"e","updatePubkey":"k"},
            "windows":[{"title":"no label"}]})",
    };
    for (const char* text : broken) EXPECT_FALSE(parse_config(text)) << text;
}

}  // namespace
}  // namespace merivane
