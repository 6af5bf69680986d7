// The update facility of the Windows build against the loopback update server: the check URL
// with the Windows target, the release answer, and the package verified with the signatures
// that the real minisign tool made (run_under_wine.py --servers prepares them).
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "platform/process.hpp"
#include "support.hpp"
#include "updater/updater.hpp"

namespace merivane {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// Encodes with the standard alphabet and padding, turning each group of three bytes into four
// characters. The updater settings and the release answer carry the key and signature files in
// this form.
std::string base64(const std::string& bytes) {
    static constexpr char kAlphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::size_t i = 0;
    // Written as i + 2 < size because size() - 2 would wrap around for inputs of zero or one byte.
    for (; i + 2 < bytes.size(); i += 3) {
        // The casts to unsigned char keep bytes from 0x80 up from being sign-extended, which would
        // set the higher bits of v and spoil the other characters of the group.
        unsigned v = static_cast<unsigned char>(bytes[i]) << 16 |
                     static_cast<unsigned char>(bytes[i + 1]) << 8 |
                     static_cast<unsigned char>(bytes[i + 2]);
        for (int shift : {18, 12, 6, 0}) out.push_back(kAlphabet[(v >> shift) & 63]);
    }
    // One or two bytes are left over. "Ma" is 0x4D 0x61, so v is 0x4D6100 and the six-bit groups
    // 19, 22 and 4 give "TWE=". "M" alone gives 19 and 16, hence "TQ==". An empty rest adds
    // nothing.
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

// Tests and server meet in the fixtures folder: serve() writes routes.json before a request, and
// last_request() reads from requests.jsonl what the server saw. Both files are shared by the tests
// of this fixture, so each test has to set its routes before it checks for an update.
class UpdateFacility : public ::testing::Test {
  protected:
    fs::path fixtures = test::env("MERIVANE_FIXTURES").value_or("");
    std::string base = test::env("MERIVANE_UPDATE_URL").value_or("");
    // Must equal what updater() makes of its endpoint template: target "windows", arch "x86_64"
    // and current_version "1.8.6". A change of the version there has to be repeated here, or the
    // check asks for a path without a route.
    const std::string check_path = "/updates/windows/x86_64/1.8.6";

    // A fatal assertion in SetUp makes GoogleTest skip the test body, so a run without the
    // prepared server stops here with a clear message.
    void SetUp() override {
        ASSERT_FALSE(base.empty()) << "MERIVANE_UPDATE_URL is not set";
        ASSERT_TRUE(fs::exists(fixtures / "package"));
    }

    // The server reads its routes again for every request.
    void serve(const json& check_route,
               const json& package_route = {{"status", 200}, {"file", "package"}}) {
        // offer() points at /moved, which answers 302 to /package. Every download of such an offer
        // therefore has to follow a redirect before it reaches package_route.
        json routes = {{check_path, check_route},
                       {"/package", package_route},
                       {"/moved", {{"status", 302}, {"headers", {{"Location", "/package"}}}}}};
        test::write_file(fixtures / "routes.json", routes.dump());
    }

    // Builds the route for a check that finds an update. The body is the release answer dumped to
    // a string, not a nested object, so a test that wants to alter it must parse it first. The
    // signature argument picks a .minisig file in the fixtures, which lets a test offer the same
    // package with a signature that fits or one that doesn't.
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

    // Makes a fresh Updater on each call, so a check and the download after it run on different
    // objects and only the update value passes between them. The empty second argument leaves the
    // running copy at its defaults.
    Updater updater() {
        UpdaterSettings settings;
        settings.endpoints = {base + "/updates/{{target}}/{{arch}}/{{current_version}}"};
        settings.pubkey = base64(test::read_file(fixtures / "test.pub"));
        settings.install_mode = "passive";
        settings.current_version = "1.8.6";
        settings.user_agent = "merivane-updater/1.8.6";
        auto created = Updater::create(settings, {});
        // ASSERT macros need a function returning void, so a failed creation is thrown instead,
        // and GoogleTest reports it as a failure of the test.
        if (!created) throw std::runtime_error(created.error().text);
        return std::move(*created);
    }

    // Returns the last non-empty line of the log, read from the start on each call. Call it right
    // after the request in question, because a later one takes its place.
    json last_request() {
        std::ifstream log(fixtures / "requests.jsonl");
        std::string line, last;
        while (std::getline(log, line))
            if (!line.empty()) last = line;
        // With exceptions turned off, a missing log or a broken line yields a discarded value
        // instead of a parse error thrown from here.
        return json::parse(last, nullptr, false);
    }
};

TEST_F(UpdateFacility, ChecksTheWindowsAddressAndDownloadsAVerifiedPackage) {
    serve({{"status", 204}});
    // The result has two layers: the outer one tells whether the check worked, the inner one
    // whether there is an update. Status 204 is a successful check with nothing inside.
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
    // Streamed into a file of the update folder, which is the installer folder here.
    EXPECT_EQ(test::read_file(package->path()), test::read_file(fixtures / "package"));
    EXPECT_EQ(package->path().parent_path(), *installer_folder());
    // The last request is for /package and not /moved, which shows that the redirect was followed.
    EXPECT_EQ(last_request()["path"], "/package");
    EXPECT_EQ(last_request()["accept"], "application/octet-stream");
}

TEST_F(UpdateFacility, RefusesWhatItCannotTrust) {
    serve({{"status", 500}, {"body", "oops"}});
    auto failed = updater().check();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().text,
              "the update server answered with status: 500 Internal Server Error");

    // The check still succeeds with this signature, since the offer itself is well formed. The
    // refusal comes from download(), which has the package to verify.
    serve(offer("1.8.7", "other"));
    auto signed_by_other = updater().check();
    ASSERT_TRUE(signed_by_other && *signed_by_other);
    auto refused = updater().download(**signed_by_other);
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().text.find("not with the configured key"), std::string::npos)
        << refused.error().text;

    // The signature fits this time, so the 404 behind the redirect is the sole reason for the
    // failure.
    serve(offer("1.8.7", "prehashed"), {{"status", 404}, {"body", "no such package"}});
    auto update = updater().check();
    ASSERT_TRUE(update && *update);
    auto missing = updater().download(**update);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().text, "Download request failed with status: 404 Not Found");

    // Creating the Updater succeeds although nothing is expected to listen on port 1 of the
    // loopback address. The failure shows up in check(), and just the start of its text is
    // compared because the rest depends on the system's own message.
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

// Takes its argument by value and changes that copy in place. Characters without case, such as the
// Chinese ones in the install folder's name, stay as they are.
std::wstring upper(std::wstring text) {
    CharUpperBuffW(text.data(), static_cast<DWORD>(text.size()));
    return text;
}

// An entry of the current user's list of installed programs, removed again at the end.
class UninstallEntry {
  public:
    // Writes under HKEY_CURRENT_USER, which needs no administrator rights. If the key can't be
    // created the constructor throws, and the destructor then doesn't run.
    UninstallEntry(const std::wstring& key, const fs::path& location, bool windows_installer)
        : m_key(std::wstring(kUninstall) + L"\\" + key) {
        HKEY entry = nullptr;
        if (RegCreateKeyExW(HKEY_CURRENT_USER, m_key.c_str(), 0, nullptr, 0, KEY_SET_VALUE, nullptr,
                            &entry, nullptr) != ERROR_SUCCESS)
            throw std::runtime_error("cannot create the uninstall entry");
        std::wstring folder = location.wstring();
        // The size is in bytes and includes the terminating null that REG_SZ data needs: a folder
        // of 10 characters is stored as 22 bytes, as wchar_t has two bytes on Windows.
        RegSetValueExW(entry, L"InstallLocation", 0, REG_SZ,
                       reinterpret_cast<const BYTE*>(folder.c_str()),
                       static_cast<DWORD>((folder.size() + 1) * sizeof(wchar_t)));
        if (windows_installer) {
            DWORD one = 1;
            RegSetValueExW(entry, L"WindowsInstaller", 0, REG_DWORD,
                           reinterpret_cast<const BYTE*>(&one), sizeof one);
        }
        RegCloseKey(entry);
    }
    // Deletes the key with its values. It also runs when a fatal assertion returns early from the
    // test, so no entry stays in the user's list. Copying is disabled because a second object
    // would delete the same key.
    ~UninstallEntry() { RegDeleteTreeW(HKEY_CURRENT_USER, m_key.c_str()); }
    UninstallEntry(const UninstallEntry&) = delete;
    UninstallEntry& operator=(const UninstallEntry&) = delete;

  private:
    static constexpr const wchar_t* kUninstall =
        L"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall";
    std::wstring m_key;
};

// The running copy's kind from what the installers leave: the NSIS installer's folder with its
// uninstaller and its entry in the user's installed programs (keyed by the identifier), or an
// entry that Windows Installer made for the program's folder.
TEST_F(UpdateFacility, KnowsAnNsisOrMsiInstallAndAsksForItsOwnPackage) {
    // Declared before the registry entries and so destroyed after them: the entries go first, then
    // the folders they name.
    test::ScratchFolder scratch;
    // The process id keeps the registry keys of test runs going on at the same time apart.
    const std::string identifier =
        "com.taviro.lomeka.test-" + std::to_string(GetCurrentProcessId());
    // Widening character by character is enough here because the identifier is plain ASCII.
    const std::wstring nsis_key(identifier.begin(), identifier.end());
    // As the NSIS installer lays it out under <LocalAppData>\Programs.
    const fs::path nsis = scratch / L"Programs" / L"Merivane 客户端";
    fs::create_directories(nsis);
    test::write_file(nsis / "merivane.exe", "MZ");
    test::write_file(nsis / "uninstall.exe", "MZ");
    const fs::path msi = scratch / L"MSI" / L"Merivane";
    fs::create_directories(msi);
    test::write_file(msi / "merivane.exe", "MZ");
    const fs::path bare = scratch / L"Bare";  // an NSIS entry without its uninstaller
    fs::create_directories(bare);
    test::write_file(bare / "merivane.exe", "MZ");
    const fs::path other = scratch / L"Other";
    fs::create_directories(other);

    AppConfig config;
    config.identifier = identifier;
    config.product_name = "Merivane";
    // Spelled as the installer may write them: another case, a trailing separator.
    UninstallEntry nsis_entry(nsis_key, nsis.wstring() + L"\\", false);
    // Its key is not the identifier and its WindowsInstaller value is 1, so the msi result has to
    // come from that value together with the location.
    UninstallEntry msi_entry(
        L"{6F1F3E0A-5D7B-4F0E-9A59-" + std::to_wstring(GetCurrentProcessId()) + L"}", msi, true);
    // Names an existing folder, but its key is not the identifier and it lacks the
    // WindowsInstaller value, so the copy there must stay unknown.
    UninstallEntry other_entry(L"Another Program " + nsis_key, other, false);
    UninstallEntry bare_entry(nsis_key + L".bare", bare, false);

    struct Case {
        const char* what;
        fs::path executable;
        std::string nsis_entry;
        BundleType expected;
    };
    // The capitals case expects paths to be compared without regard to case. The "sub" case
    // expects the executable to sit directly in the install folder: a parent further up is no
    // match, and "sub" is never created on disk.
    const Case cases[] = {
        {"the NSIS install", nsis / "merivane.exe", identifier, BundleType::nsis},
        {"the NSIS install, spelled in capitals", fs::path(upper(nsis.wstring())) / "MERIVANE.EXE",
         identifier, BundleType::nsis},
        {"the MSI install", msi / "merivane.exe", identifier, BundleType::msi},
        {"an NSIS entry without its uninstaller", bare / "merivane.exe", identifier + ".bare",
         BundleType::unknown},
        {"another program's folder", other / "merivane.exe", identifier, BundleType::unknown},
        {"below the install folder", nsis / "sub" / "merivane.exe", identifier,
         BundleType::unknown},
        {"this test program", platform::running_executable(), identifier, BundleType::unknown},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts from the real probe and replaces just the executable and the entry
        // name, so the rest comes from the config and the system as for a real run.
        RunningCopyProbe probe = probe_running_copy(config);
        probe.executable = c.executable;
        probe.nsis_entry = c.nsis_entry;
        EXPECT_EQ(detect_running_copy(probe).bundle, c.expected);
    }

    // The NSIS copy asks for its kind and takes the answer's entry for it.
    RunningCopyProbe probe = probe_running_copy(config);
    probe.executable = nsis / "merivane.exe";
    RunningCopy copy = detect_running_copy(probe);
    ASSERT_EQ(copy.bundle, BundleType::nsis);
    json answer = json::parse(offer("1.8.7", "prehashed")["body"].get<std::string>());
    // The order matters: the msi and nsis entries are copied after the plain address is set, and
    // then nsis alone gets its own. The download address found at the end thus tells which entry
    // was taken.
    answer["platforms"]["windows-x86_64"]["url"] = base + "/plain";
    answer["platforms"]["windows-x86_64-msi"] = answer["platforms"]["windows-x86_64"];
    answer["platforms"]["windows-x86_64-nsis"] = answer["platforms"]["windows-x86_64"];
    answer["platforms"]["windows-x86_64-nsis"]["url"] = base + "/nsis-package";
    // The sole route ends in /nsis. The endpoint below adds {{bundle_type}} as a fourth part, so
    // the check must ask for /updates/windows/x86_64/1.8.6/nsis to get this answer.
    json routes = {{check_path + "/nsis", {{"status", 200}, {"body", answer.dump()}}}};
    test::write_file(fixtures / "routes.json", routes.dump());
    UpdaterSettings settings;
    settings.endpoints = {base +
                          "/updates/{{target}}/{{arch}}/{{current_version}}/{{bundle_type}}"};
    settings.pubkey = base64(test::read_file(fixtures / "test.pub"));
    settings.install_mode = "passive";
    settings.current_version = "1.8.6";
    settings.user_agent = "merivane-updater/1.8.6";
    // Passes the detected copy where the fixture's updater() passes an empty one. This is how the
    // bundle kind reaches the address and the choice of the entry.
    auto updater = Updater::create(settings, copy);
    ASSERT_TRUE(updater) << updater.error().text;
    auto found = updater->check();
    ASSERT_TRUE(found && *found) << (found ? "no update" : found.error().text);
    EXPECT_EQ(last_request()["path"], check_path + "/nsis");
    // Only the chosen address is compared. Nothing is downloaded, so /nsis-package needs no route.
    EXPECT_EQ((*found)->download_url, base + "/nsis-package");
}

}  // namespace
}  // namespace merivane
