#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support.hpp"
#include "updater/updater.hpp"

namespace merivane {
namespace {

using namespace test;
using nlohmann::json;

UpdaterSettings settings_for(const std::string& endpoint) {
    UpdaterSettings s;
    s.endpoints = {endpoint};
    s.pubkey = test_pubkey();
    s.install_mode = "passive";
    s.current_version = "1.8.6";
    s.user_agent = "merivane-updater/1.8.6";
    return s;
}

Updater make_updater(const std::string& endpoint, RunningCopy copy = {}) {
    auto updater = Updater::create(settings_for(endpoint), std::move(copy));
    if (!updater) throw std::runtime_error(updater.error().text);
    return std::move(*updater);
}

TEST(UpdaterSetup, ReplacesPlaceholdersInBothForms) {
    RunningCopy deb{BundleType::deb, {}};
    auto updater = make_updater("https://u.example/{{target}}", deb);
    EXPECT_EQ(updater.check_url("https://u.example/{{target}}/{{arch}}/{{current_version}}"),
              "https://u.example/linux/x86_64/1.8.6");
    EXPECT_EQ(updater.check_url("https://u.example/%7B%7Btarget%7D%7D/%7B%7Barch%7D%7D/"
                                "%7B%7Bcurrent_version%7D%7D?kind=%7B%7Bbundle_type%7D%7D"),
              "https://u.example/linux/x86_64/1.8.6?kind=deb");
    EXPECT_EQ(updater.check_url("https://u.example/{{bundle_type}}/{{bundle_type}}"),
              "https://u.example/deb/deb");
    EXPECT_EQ(make_updater("x").check_url("{{bundle_type}}"), "unknown");
    EXPECT_EQ(Updater::platform_key(), "linux-x86_64");
}

TEST(UpdaterSetup, RefusesBrokenSettings) {
    auto with = [](auto change) {
        auto s = settings_for("http://127.0.0.1:1/");
        change(s);
        return Updater::create(s, {});
    };
    EXPECT_FALSE(with([](UpdaterSettings& s) { s.pubkey = "bm90IGEga2V5"; }));
    EXPECT_FALSE(with([](UpdaterSettings& s) { s.current_version = "1.8"; }));
    EXPECT_FALSE(with([](UpdaterSettings& s) { s.install_mode = "loud"; }));
    EXPECT_FALSE(with([](UpdaterSettings& s) { s.endpoints.clear(); }));
    EXPECT_TRUE(with([](UpdaterSettings&) {}));
}

TEST(RunningCopyDetection, TellsAppImageDebianAndUnknownApart) {
    TempDir dir;
    fs::create_directories(dir / "mount/usr/bin");
    write_file(dir / "Merivane.AppImage", "\177ELF");
    fs::create_directories(dir / "dpkg");
    write_file(dir / "dpkg/merivane.list", "/.\n/usr\n/usr/bin\n/usr/bin/merivane\n");

    struct Case {
        const char* name;
        fs::path exe;
        std::string appimage;
        std::string appdir;
        BundleType expected;
    };
    const fs::path mounted = dir / "mount/usr/bin/merivane";
    const Case cases[] = {
        {"inside its mounted image", mounted, dir / "Merivane.AppImage", dir / "mount",
         BundleType::appimage},
        {"variables inherited from another AppImage", "/usr/bin/merivane",
         dir / "Merivane.AppImage", dir / "mount", BundleType::deb},
        {"APPIMAGE naming no file", mounted, dir / "missing.AppImage", dir / "mount",
         BundleType::unknown},
        {"no APPDIR", mounted, dir / "Merivane.AppImage", "", BundleType::unknown},
        {"listed by the package", "/usr/bin/merivane", "", "", BundleType::deb},
        {"not listed", "/usr/local/bin/merivane", "", "", BundleType::unknown},
        {"a prefix of a listed path is not listed", "/usr/bin/meri", "", "", BundleType::unknown},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RunningCopyProbe probe{c.exe, c.appimage, c.appdir, dir / "dpkg", "merivane"};
        auto copy = detect_running_copy(probe);
        EXPECT_EQ(copy.bundle, c.expected);
        if (c.expected == BundleType::appimage)
            EXPECT_EQ(copy.appimage, fs::canonical(dir / "Merivane.AppImage"));
    }
}

class Facility : public ::testing::Test {
  protected:
    UpdateServer server;
    TempDir work;
    Updater updater = make_updater(server.url("/updates/{{target}}/{{arch}}/{{current_version}}"));
    const std::string check_path = "/updates/linux/x86_64/1.8.6";

    // Serves a signed package and a release answer offering it as `version`.
    std::string offer(const std::string& version, const std::string& content) {
        write_file(work / "package", content);
        std::string signature = sign_file(work / "package");
        server.serve_file("/pkg", content);
        server.route(
            check_path,
            {{"status", 200},
             {"body",
              json{{"version", version},
                   {"notes", "n"},
                   {"pub_date", "2024-05-01T10:00:00Z"},
                   {"platforms",
                    {{"linux-x86_64", {{"url", server.url("/pkg")}, {"signature", signature}}}}}}
                  .dump()}});
        return signature;
    }
};

TEST_F(Facility, CheckAsksWithJsonAcceptAndItsUserAgent) {
    server.route(check_path, {{"status", 204}});
    auto result = updater.check();
    ASSERT_TRUE(result) << result.error().text;
    EXPECT_FALSE(*result);
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0]["path"], check_path);
    EXPECT_EQ(requests[0]["accept"], "application/json");
    EXPECT_EQ(requests[0]["user_agent"], "merivane-updater/1.8.6");
}

TEST_F(Facility, OffersOnlyGreaterVersions) {
    const std::pair<const char*, bool> rows[] = {
        {"1.8.7", true},        {"v1.8.7", true},      {"1.9.0-rc.1", true}, {"1.8.6", false},
        {"1.8.6+build", false}, {"1.8.6-rc.1", false}, {"1.8.5", false},     {"0.9.0", false},
    };
    for (const auto& [version, newer] : rows) {
        SCOPED_TRACE(version);
        offer(version, "\177ELF");
        auto result = updater.check();
        ASSERT_TRUE(result) << result.error().text;
        ASSERT_EQ(result->has_value(), newer);
        if (newer) {
            EXPECT_EQ((*result)->version, std::string(version).substr(version[0] == 'v'));
            EXPECT_EQ((*result)->current_version, "1.8.6");
            EXPECT_EQ((*result)->notes, "n");
            EXPECT_EQ((*result)->download_url, server.url("/pkg"));
        }
    }
}

TEST_F(Facility, CheckFailsOnErrorsAndUnreachableServers) {
    server.route(check_path, {{"status", 500}, {"body", "oops"}});
    auto status = updater.check();
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().text,
              "the update server answered with status: 500 Internal Server Error");

    server.route(check_path, {{"status", 200}, {"body", R"({"version":"1.8.7","url":"u"})"}});
    auto missing = updater.check();
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().text, "the `signature` field was not set on the updater response");

    auto gone = make_updater("http://127.0.0.1:" + std::to_string(closed_port()) + "/u").check();
    ASSERT_FALSE(gone);
    EXPECT_NE(gone.error().text.find("error sending request for url (http://127.0.0.1:"),
              std::string::npos)
        << gone.error().text;
}

TEST_F(Facility, CheckFollowsRedirects) {
    server.route(check_path, {{"status", 302}, {"headers", {{"Location", "/moved"}}}});
    server.route("/moved", {{"status", 204}});
    auto result = updater.check();
    ASSERT_TRUE(result) << result.error().text;
    EXPECT_FALSE(*result);
}

TEST_F(Facility, DownloadReturnsTheVerifiedPackage) {
    std::string content = "\177ELF the new program";
    offer("1.8.7", content);
    auto update = updater.check();
    ASSERT_TRUE(update && *update);
    auto package = updater.download(**update);
    ASSERT_TRUE(package) << package.error().text;
    EXPECT_EQ(*package, content);
    EXPECT_EQ(server.requests().back()["accept"], "application/octet-stream");
    EXPECT_EQ(server.requests().back()["user_agent"], "merivane-updater/1.8.6");
}

TEST_F(Facility, DownloadRefusesBadPackagesAndStatuses) {
    offer("1.8.7", "\177ELF the new program");
    auto update = **updater.check();

    server.route("/pkg", {{"status", 404}});
    auto missing = updater.download(update);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().text, "Download request failed with status: 404 Not Found");

    server.serve_file("/pkg", "\177ELF the new program, changed");
    auto tampered = updater.download(update);
    ASSERT_FALSE(tampered);
    EXPECT_EQ(tampered.error().text,
              "the package signature is not valid for the configured public key");
}

}  // namespace
}  // namespace merivane
