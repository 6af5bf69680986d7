// The update facility of the Windows build against the loopback update server: the check URL
// with the Windows target, the release answer, and the package verified with the signatures
// that the real minisign tool made (run_under_wine.py --servers prepares them).
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "support.hpp"
#include "updater/updater.hpp"

namespace merivane {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

std::string base64(const std::string& bytes) {
    static constexpr char kAlphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::size_t i = 0;
    for (; i + 2 < bytes.size(); i += 3) {
        unsigned v = static_cast<unsigned char>(bytes[i]) << 16 |
                     static_cast<unsigned char>(bytes[i + 1]) << 8 |
                     static_cast<unsigned char>(bytes[i + 2]);
        for (int shift : {18, 12, 6, 0}) out.push_back(kAlphabet[(v >> shift) & 63]);
    }
    if (std::size_t rest = bytes.size() - i) {
        unsigned v = static_cast<unsigned char>(bytes[i]) << 16 |
                     (rest == 2 ? static_cast<unsigned char>(bytes[i + 1]) << 8 : 0);
        out.push_back(kAlphabet[(v >> 18) & 63]);
        out.push_back(kAlphabet[(v >> 12) & 63]);
        out.push_back(rest == 2 ? kAlphabet[(v >> 6) & 63] : '=');
        out.push_back('=');
    }
    return out;
}

class UpdateFacility : public ::testing::Test {
  protected:
    fs::path fixtures = test::env("MERIVANE_FIXTURES").value_or("");
    std::string base = test::env("MERIVANE_UPDATE_URL").value_or("");
    const std::string check_path = "/updates/windows/x86_64/1.8.6";

    void SetUp() override {
        ASSERT_FALSE(base.empty()) << "MERIVANE_UPDATE_URL is not set";
        ASSERT_TRUE(fs::exists(fixtures / "package"));
    }

    // The server reads its routes again for every request.
    void serve(const json& check_route,
               const json& package_route = {{"status", 200}, {"file", "package"}}) {
        json routes = {{check_path, check_route},
                       {"/package", package_route},
                       {"/moved", {{"status", 302}, {"headers", {{"Location", "/package"}}}}}};
        test::write_file(fixtures / "routes.json", routes.dump());
    }

    json offer(const char* version, const char* signature) {
        return {{"status", 200},
                {"body",
                 json{{"version", version},
                      {"notes", "n"},
                      {"platforms",
                       {{"windows-x86_64",
                         {{"url", base + "/moved"},
                          {"signature", base64(test::read_file(
                                            fixtures / (std::string(signature) + ".minisig")))}}}}}}
                     .dump()}};
    }

    Updater updater() {
        UpdaterSettings settings;
        settings.endpoints = {base + "/updates/{{target}}/{{arch}}/{{current_version}}"};
        settings.pubkey = base64(test::read_file(fixtures / "test.pub"));
        settings.install_mode = "passive";
        settings.current_version = "1.8.6";
        settings.user_agent = "merivane-updater/1.8.6";
        auto created = Updater::create(settings, {});
        if (!created) throw std::runtime_error(created.error().text);
        return std::move(*created);
    }

    json last_request() {
        std::ifstream log(fixtures / "requests.jsonl");
        std::string line, last;
        while (std::getline(log, line))
            if (!line.empty()) last = line;
        return json::parse(last, nullptr, false);
    }
};

TEST_F(UpdateFacility, ChecksTheWindowsAddressAndDownloadsAVerifiedPackage) {
    serve({{"status", 204}});
    auto none = updater().check();
    ASSERT_TRUE(none) << none.error().text;
    EXPECT_FALSE(*none);
    EXPECT_EQ(last_request()["path"], check_path);
    EXPECT_EQ(last_request()["accept"], "application/json");
    EXPECT_EQ(last_request()["user_agent"], "merivane-updater/1.8.6");

    serve(offer("1.8.7", "prehashed"));
    auto found = updater().check();
    ASSERT_TRUE(found && *found) << (found ? "no update" : found.error().text);
    EXPECT_EQ((*found)->version, "1.8.7");
    auto package = updater().download(**found);
    ASSERT_TRUE(package) << package.error().text;
    EXPECT_EQ(*package, test::read_file(fixtures / "package"));
    EXPECT_EQ(last_request()["path"], "/package");
    EXPECT_EQ(last_request()["accept"], "application/octet-stream");
}

TEST_F(UpdateFacility, RefusesWhatItCannotTrust) {
    serve({{"status", 500}, {"body", "oops"}});
    auto failed = updater().check();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().text,
              "the update server answered with status: 500 Internal Server Error");

    serve(offer("1.8.7", "other"));
    auto signed_by_other = updater().check();
    ASSERT_TRUE(signed_by_other && *signed_by_other);
    auto refused = updater().download(**signed_by_other);
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().text.find("not with the configured key"), std::string::npos)
        << refused.error().text;

    serve(offer("1.8.7", "prehashed"), {{"status", 404}, {"body", "no such package"}});
    auto update = updater().check();
    ASSERT_TRUE(update && *update);
    auto missing = updater().download(**update);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().text, "Download request failed with status: 404 Not Found");

    auto unreachable = Updater::create({.endpoints = {"http://127.0.0.1:1/u"},
                                        .pubkey = base64(test::read_file(fixtures / "test.pub")),
                                        .install_mode = "passive",
                                        .current_version = "1.8.6",
                                        .user_agent = "t"},
                                       {});
    ASSERT_TRUE(unreachable);
    auto gone = unreachable->check();
    ASSERT_FALSE(gone);
    EXPECT_TRUE(
        gone.error().text.starts_with("error sending request for url (http://127.0.0.1:1/u): "))
        << gone.error().text;
}

}  // namespace
}  // namespace merivane
