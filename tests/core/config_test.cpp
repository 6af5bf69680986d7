/*
 * Checks the configuration compiled into the binary against the JSON configuration file, and
 * checks that the parser turns down malformed input. The first test parses the file at run time,
 * takes the expected deployment values from macros set by the build and the other values from the
 * file, then compares the windows one by one. The second feeds parse_config() a list of bad texts.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "core/config.hpp"

namespace merivane {
namespace {

// A file that can't be opened gives an empty string, not an error, so the caller has to check for
// empty text.
std::string read_file(const char* path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Keeps the order and any empty part in the middle: "a,,b" gives "a", "" and "b". A trailing comma
// adds nothing, and an empty string gives an empty list.
std::vector<std::string> split_origins(std::string_view joined) {
    std::vector<std::string> out;
    while (!joined.empty()) {
        auto comma = joined.find(',');
        out.emplace_back(joined.substr(0, comma));
        // The last part has no comma after it; without this break, npos + 1 would wrap to 0,
        // remove nothing and repeat that part forever.
        if (comma == std::string_view::npos) break;
        joined.remove_prefix(comma + 1);
    }
    return out;
}

// Compares field by field, so a field added to WindowOptions needs its own line here to be
// compared.
void expect_same_window(const WindowOptions& built, const WindowOptions& file) {
    SCOPED_TRACE("window " + file.label);
    EXPECT_EQ(built.label, file.label);
    EXPECT_EQ(built.title, file.title);
    EXPECT_EQ(built.url, file.url);
    EXPECT_EQ(built.width, file.width);
    EXPECT_EQ(built.height, file.height);
    EXPECT_EQ(built.min_width, file.min_width);
    EXPECT_EQ(built.min_height, file.min_height);
    EXPECT_EQ(built.resizable, file.resizable);
    EXPECT_EQ(built.centered, file.centered);
    EXPECT_EQ(built.decorations, file.decorations);
    EXPECT_EQ(built.visible, file.visible);
    EXPECT_EQ(built.focus, file.focus);
}

// The configuration compiled in is merivane.json with the deployment values this build was
// configured with; a change to the file that does not reach the binary shows here.
TEST(BuiltinConfig, IsTheConfigurationFileWithTheBuildsDeploymentValues) {
    std::string text = read_file(MERIVANE_TEST_CONFIG_FILE);
    ASSERT_FALSE(text.empty()) << MERIVANE_TEST_CONFIG_FILE;
    auto file = parse_config(text);
    ASSERT_TRUE(file) << file.error().text;
    auto built = builtin_config();
    ASSERT_TRUE(built) << built.error().text;

    // The deployment values come from the build.
    EXPECT_EQ(built->crm_url, MERIVANE_TEST_CRM_URL);
    EXPECT_EQ(built->update_endpoint, MERIVANE_TEST_UPDATE_ENDPOINT);
    EXPECT_EQ(built->update_pubkey, MERIVANE_TEST_UPDATE_PUBKEY);
    EXPECT_EQ(built->allowed_origins, split_origins(MERIVANE_TEST_ALLOWED_ORIGINS));
    EXPECT_TRUE(built->update_endpoint.ends_with("/{{target}}/{{arch}}/{{current_version}}"));

    // Everything else is the file's.
    EXPECT_EQ(built->identifier, file->identifier);
    EXPECT_EQ(built->product_name, file->product_name);
    EXPECT_EQ(built->version, file->version);
    EXPECT_EQ(built->description, file->description);
    EXPECT_EQ(built->authors, file->authors);
    EXPECT_EQ(built->short_code, file->short_code);
    EXPECT_EQ(built->install_mode, file->install_mode);
    EXPECT_EQ(built->main_window_grant.windows, file->main_window_grant.windows);
    EXPECT_EQ(built->main_window_grant.local_only, file->main_window_grant.local_only);
    EXPECT_EQ(built->main_window_grant.permissions, file->main_window_grant.permissions);
    // Has to stop the test on a mismatch, because the loop below indexes both lists up to the
    // file's count.
    ASSERT_EQ(built->windows.size(), file->windows.size());
    // The client opens the window "main" and grants the update calls to it.
    ASSERT_FALSE(built->windows.empty());
    EXPECT_EQ(built->windows.front().label, "main");
    EXPECT_EQ(built->main_window_grant.windows, std::vector<std::string>{"main"});
    for (std::size_t i = 0; i < file->windows.size(); ++i) {
        // Every window opens on the CRM the build points at.
        WindowOptions expected = file->windows[i];
        expected.url = MERIVANE_TEST_CRM_URL;
        expect_same_window(built->windows[i], expected);
    }
}

TEST(ParseConfig, RefusesBrokenConfigurations) {
    // The last two texts share the same identity and deployment and differ only in their windows:
    // an empty list, then a window without a label.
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
