/*
 * Tests the updater from its settings, through finding out how the running copy was installed, to
 * a verified package on disk. The first tests call Updater::create, check_url and
 * detect_running_copy on made-up settings, folders and package lists. The tests on the Facility
 * fixture follow one path: a route is set on a local server, check() turns the answer into an
 * optional Update, and download() turns that Update into a PackageFile or an error. The fixture
 * points TMPDIR at a folder of its own, which the download tests depend on when they count the
 * files in the update folder. One test also lowers a limit of the whole process for a moment and
 * has to put it back.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>

#include "support.hpp"
#include "updater/installer.hpp"
#include "updater/minisign.hpp"
#include "updater/updater.hpp"

namespace merivane {
namespace {

using namespace test;
using nlohmann::json;

// A complete set of settings that Updater::create accepts; tests change single fields of it. The
// version 1.8.6 recurs in the expected addresses, in the user agent and in the table of greater
// versions, so changing it here means changing those too.
UpdaterSettings settings_for(const std::string& endpoint) {
    UpdaterSettings s;
    s.endpoints = {endpoint};
    s.pubkey = test_pubkey();
    s.install_mode = "passive";
    s.current_version = "1.8.6";
    s.user_agent = "merivane-updater/1.8.6";
    return s;
}

// Throws when the settings are refused, so a broken setup fails the test with the updater's own
// error text instead of reading a result that holds no updater.
Updater make_updater(const std::string& endpoint, RunningCopy copy = {}) {
    auto updater = Updater::create(settings_for(endpoint), std::move(copy));
    if (!updater) throw std::runtime_error(updater.error().text);
    return std::move(*updater);
}

TEST(UpdaterSetup, ReplacesPlaceholdersInBothForms) {
    RunningCopy deb{BundleType::deb, {}};
    // check_url takes its template as an argument, so this endpoint does not affect the addresses
    // expected below. Only the version in the settings and the kind of the running copy do.
    auto updater = make_updater("https://u.example/{{target}}", deb);
    EXPECT_EQ(updater.check_url("https://u.example/{{target}}/{{arch}}/{{current_version}}"),
              "https://u.example/linux/x86_64/1.8.6");
    // %7B and %7D are the percent-encoded braces, so a template that has already been encoded as a
    // URL must give the same address as the plain one.
    EXPECT_EQ(updater.check_url("https://u.example/%7B%7Btarget%7D%7D/%7B%7Barch%7D%7D/"
                                "%7B%7Bcurrent_version%7D%7D?kind=%7B%7Bbundle_type%7D%7D"),
              "https://u.example/linux/x86_64/1.8.6?kind=deb");
    // A placeholder that occurs twice is replaced both times.
    EXPECT_EQ(updater.check_url("https://u.example/{{bundle_type}}/{{bundle_type}}"),
              "https://u.example/deb/deb");
    // A default RunningCopy has no known kind, and the placeholder still becomes a word rather
    // than an empty path segment.
    EXPECT_EQ(make_updater("x").check_url("{{bundle_type}}"), "unknown");
    EXPECT_EQ(Updater::platform_key(), "linux-x86_64");
}

TEST(UpdaterSetup, RefusesBrokenSettings) {
    // Starts from fresh valid settings for each case and applies one change, so a refusal can only
    // come from that change.
    auto with = [](auto change) {
        auto s = settings_for("http://127.0.0.1:1/");
        change(s);
        return Updater::create(s, {});
    };
    EXPECT_FALSE(with([](UpdaterSettings& s) { s.pubkey = "bm90IGEga2V5"; }));
    // Semantic versioning needs three numbers; two are not filled up with a zero.
    EXPECT_FALSE(with([](UpdaterSettings& s) { s.current_version = "1.8"; }));
    EXPECT_FALSE(with([](UpdaterSettings& s) { s.install_mode = "loud"; }));
    EXPECT_FALSE(with([](UpdaterSettings& s) { s.endpoints.clear(); }));
    // The unchanged settings must be accepted; without this line the refusals above could all come
    // from a fault in the common base.
    EXPECT_TRUE(with([](UpdaterSettings&) {}));
}

// A dpkg database of its own for dpkg-query --admindir: the installed packages' status
// records and their file lists.
void write_dpkg_database(const fs::path& dir,
                         const std::vector<std::pair<std::string, std::string>>& packages) {
    fs::create_directories(dir / "info");
    // dpkg keeps pending status changes in this folder. It stays empty, so the status file alone
    // describes the packages.
    fs::create_directories(dir / "updates");
    // The layout of dpkg 1.16 on: a package of several architectures has "NAME:ARCH.list".
    write_file(dir / "info/format", "1\n");
    std::string status;
    for (const auto& [name, files] : packages) {
        // "merivane:amd64" is a package of several architectures (Multi-Arch: same).
        bool qualified = name.find(':') != std::string::npos;
        // The record carries the bare name: "merivane:amd64" is cut at the colon to "merivane".
        // Without a colon, find gives npos and substr keeps the whole name. The blank line at the
        // end separates this record from the next.
        status += "Package: " + name.substr(0, name.find(':')) +
                  "\nStatus: install ok installed\nMaintainer: M <m@example.org>\n"
                  "Architecture: amd64\n" +
                  (qualified ? "Multi-Arch: same\n" : "") + "Version: 1.8.6\nDescription: d\n\n";
        // The list file keeps the qualified name, for example info/merivane:amd64.list, although
        // the status record says only "merivane".
        write_file(dir / "info" / (name + ".list"), files);
    }
    // All records share one file, so it is written once, after the loop has collected them.
    write_file(dir / "status", status);
}

TEST(RunningCopyDetection, TellsAppImageDebianAndUnknownApart) {
    TempDir dir;
    fs::create_directories(dir / "mount/usr/bin");
    // The octal escape is the byte 0x7F, which together with "ELF" starts an ELF file. An AppImage
    // begins the same way.
    write_file(dir / "Merivane.AppImage", "\177ELF");
    // The lists name parent folders as well, as dpkg's own lists do. The test creates none of
    // these installed programs, so a Debian answer has to come from the database.
    write_dpkg_database(dir / "dpkg", {{"merivane", "/.\n/usr\n/usr/bin\n/usr/bin/merivane\n"},
                                       {"other", "/.\n/opt\n/opt/other\n/opt/other/merivane\n"}});

    // One probe and the kind it must give; appimage and appdir stand for the values of the
    // environment variables APPIMAGE and APPDIR.
    struct Case {
        const char* name;
        fs::path exe;
        std::string appimage;
        std::string appdir;
        BundleType expected;
    };
    // Only the folder is created, not the program in it, so the expected AppImage answer must not
    // depend on the executable being there.
    const fs::path mounted = dir / "mount/usr/bin/merivane";
    // The AppImage answer needs both an existing image file and an executable inside APPDIR. When
    // the executable lies outside, as in the second row, the variables are ignored and the package
    // list decides. The rows near the end require the whole path to match literally, and the
    // package to be the one named in the probe.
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
        {"a pattern matching a listed path is not that path", "/usr/bin/meri*", "", "",
         BundleType::unknown},
        {"listed by another package", "/opt/other/merivane", "", "", BundleType::unknown},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The last three values are the query command, the database folder to ask and the package
        // that must own the executable.
        RunningCopyProbe probe{c.exe, c.appimage, c.appdir, "dpkg-query", dir / "dpkg", "merivane"};
        auto copy = detect_running_copy(probe);
        EXPECT_EQ(copy.bundle, c.expected);
        // The image path is compared in canonical form, because the temporary folder may itself be
        // reached through a link.
        if (c.expected == BundleType::appimage)
            EXPECT_EQ(copy.appimage, fs::canonical(dir / "Merivane.AppImage"));
    }
}

// On Windows the system's list of installed programs tells: the NSIS installer's own entry
// naming the program's folder, with the uninstaller beside the program, or an entry Windows
// Installer made for that folder. Decided by portable code, so checked here on fake lists too.
TEST(RunningCopyDetection, TellsNsisAndMsiInstallsByTheFolderTheSystemLists) {
    TempDir dir;
    // Each folder gets the same program file, so only the list entries and the uninstaller can
    // tell the folders apart.
    for (const char* folder : {"nsis", "msi", "bare", "other"}) {
        fs::create_directories(dir / folder);
        write_file(dir / folder / "merivane.exe", "MZ");
    }
    write_file(dir / "nsis" / "uninstall.exe", "MZ");
    write_file(dir / "other" / "uninstall.exe", "MZ");
    // A second path to the same folder. The comparison has to resolve links, since the list names
    // only the real folder.
    fs::create_directory_symlink(dir / "nsis", dir / "nsis-link");

    RunningCopyProbe probe;
    // The entry's name has to match exactly: the list below also holds a longer name that begins
    // with this one and must not count.
    probe.nsis_entry = "com.taviro.lomeka";
    // As the entries spell them: a trailing separator is no other folder.
    probe.installed_programs = {
        {"{0E115DA6-B9D6-4B46-92E8-FD59A1B70F9D}", dir / "msi", true},
        {"com.taviro.lomeka", (dir / "nsis").string() + "/", false},
        {"com.taviro.lomeka.old", dir / "bare", false},
        {"Another Program", dir / "other", false},
        {"Nowhere", dir / "missing", false},
    };
    struct Case {
        const char* name;
        fs::path exe;
        BundleType expected;
    };
    // The folder of the executable itself has to be the listed one. A subfolder of an install
    // folder does not qualify, and neither does the parent that contains them all.
    const Case cases[] = {
        {"in the NSIS install folder", dir / "nsis" / "merivane.exe", BundleType::nsis},
        {"the same folder through a link", dir / "nsis-link" / "merivane.exe", BundleType::nsis},
        {"in a Windows Installer product's folder", dir / "msi" / "merivane.exe", BundleType::msi},
        {"another entry's folder without an uninstaller", dir / "bare" / "merivane.exe",
         BundleType::unknown},
        {"another program's folder with an uninstaller", dir / "other" / "merivane.exe",
         BundleType::unknown},
        {"below an install folder", dir / "nsis" / "sub" / "merivane.exe", BundleType::unknown},
        {"nowhere listed", dir / "merivane.exe", BundleType::unknown},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The probe and its list stay the same for all rows; only the executable moves.
        probe.executable = c.exe;
        EXPECT_EQ(detect_running_copy(probe).bundle, c.expected);
    }
    // The kinds' names in the check address.
    EXPECT_EQ(make_updater("x", {BundleType::nsis, {}}).check_url("{{bundle_type}}"), "nsis");
    EXPECT_EQ(make_updater("x", {BundleType::msi, {}}).check_url("{{bundle_type}}"), "msi");
}

// dpkg-query is asked, as the system's own tool: a package of several architectures answers
// with its architecture, and where dpkg-query cannot run the copy is of unknown kind.
TEST(RunningCopyDetection, AsksDpkgQuery) {
    TempDir dir;
    write_dpkg_database(dir / "dpkg",
                        {{"merivane:amd64", "/.\n/usr\n/usr/bin\n/usr/bin/merivane\n"}});
    // The probe names the package without its architecture, while the database lists it as
    // "merivane:amd64"; the two must still be matched.
    RunningCopyProbe probe{"/usr/bin/merivane", "", "", "dpkg-query", dir / "dpkg", "merivane"};
    EXPECT_EQ(detect_running_copy(probe).bundle, BundleType::deb);
    // Only the command changes from the probe that has just answered Debian, so the unknown kind
    // below comes from the tool that cannot be started.
    probe.dpkg_query = (dir / "no-dpkg-query").string();
    EXPECT_EQ(detect_running_copy(probe).bundle, BundleType::unknown);
    probe.dpkg_query.clear();
    EXPECT_EQ(detect_running_copy(probe).bundle, BundleType::unknown);
}

// Members are built from top to bottom, and that order matters: the server must be running before
// its address goes into the updater, and the temporary folder must exist before TMPDIR names it.
// Destruction runs the other way, so TMPDIR is released before its folder goes.
class Facility : public ::testing::Test {
  protected:
    UpdateServer server;
    TempDir work;
    // A temporary folder of the test's own, so that the update folder holds only its files.
    TempDir temp;
    ScopedEnv tmpdir{"TMPDIR", temp.path().string()};
    // With the platform and version filled in, this template gives exactly check_path below. If
    // one is changed without the other, the routes no longer match what the updater asks for.
    Updater updater = make_updater(server.url("/updates/{{target}}/{{arch}}/{{current_version}}"));
    const std::string check_path = "/updates/linux/x86_64/1.8.6";

    // Serves a signed package and a release answer offering it as `version`.
    std::string offer(const std::string& version, const std::string& content) {
        // The package stays in the work folder after this call, so tests can sign the same bytes
        // again with another key or format.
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
    // Two layers: the outer result says that the check succeeded, the inner optional that nothing
    // is offered. Status 204 is the server's way to say so.
    EXPECT_FALSE(*result);
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0]["path"], check_path);
    EXPECT_EQ(requests[0]["accept"], "application/json");
    EXPECT_EQ(requests[0]["user_agent"], "merivane-updater/1.8.6");
}

TEST_F(Facility, OffersOnlyGreaterVersions) {
    // A leading "v" is dropped and build metadata does not count, so 1.8.6+build equals the
    // running version. A pre-release ranks below its own release: 1.8.6-rc.1 is older than 1.8.6,
    // while 1.9.0-rc.1 is newer.
    const std::pair<const char*, bool> rows[] = {
        {"1.8.7", true},        {"v1.8.7", true},      {"1.9.0-rc.1", true}, {"1.8.6", false},
        {"1.8.6+build", false}, {"1.8.6-rc.1", false}, {"1.8.5", false},     {"0.9.0", false},
    };
    for (const auto& [version, newer] : rows) {
        SCOPED_TRACE(version);
        // A few bytes are enough, since this test never downloads the package.
        offer(version, "\177ELF");
        auto result = updater.check();
        ASSERT_TRUE(result) << result.error().text;
        ASSERT_EQ(result->has_value(), newer);
        if (newer) {
            // The comparison gives 1 or 0, used as the start of the substring: "v1.8.7" becomes
            // "1.8.7", and "1.8.7" stays whole.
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

    // This answer has the flat form, with the address beside the version instead of under a
    // platform. It is valid JSON but lacks the signature, which must stop the check before
    // anything is offered.
    server.route(check_path, {{"status", 200}, {"body", R"({"version":"1.8.7","url":"u"})"}});
    auto missing = updater.check();
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().text, "the `signature` field was not set on the updater response");

    auto gone = make_updater("http://127.0.0.1:" + std::to_string(closed_port()) + "/u").check();
    ASSERT_FALSE(gone);
    // Only the start is compared, because the port differs from run to run and the rest depends on
    // the cause reported for the failed connection.
    EXPECT_NE(gone.error().text.find("error sending request for url (http://127.0.0.1:"),
              std::string::npos)
        << gone.error().text;
}

TEST_F(Facility, CheckFollowsRedirects) {
    // The Location is a bare path, so it has to be resolved against the server's address before it
    // can be followed.
    server.route(check_path, {{"status", 302}, {"headers", {{"Location", "/moved"}}}});
    server.route("/moved", {{"status", 204}});
    auto result = updater.check();
    ASSERT_TRUE(result) << result.error().text;
    EXPECT_FALSE(*result);
}

// The files in the update folder, where packages are downloaded to.
std::vector<std::string> update_folder_entries() {
    auto folder = update_folder();
    if (!folder) throw std::runtime_error(folder.error().text);
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(*folder))
        names.push_back(entry.path().filename().string());
    return names;
}

// A package of `size` bytes that starts like an AppImage.
std::string program_of_size(std::size_t size) {
    // The filler depends on the position and repeats every 23 bytes. As 23 does not divide the
    // usual block sizes, swapped blocks show up: a block of 65536 bytes shifts the pattern by 9.
    std::string content = "\177ELF the new program ";
    content.reserve(size);
    while (content.size() < size) content.push_back(static_cast<char>('a' + content.size() % 23));
    // The opening text is 21 bytes long. For a smaller size the loop does not run and this cuts
    // the text down, to nothing for size 0.
    content.resize(size);
    return content;
}

TEST_F(Facility, DownloadStreamsThePackageIntoAPrivateFileAndVerifiesIt) {
    // Several MiB arrive in many pieces; a small legacy-signed package is kept whole in
    // memory for its check, within the legacy limit.
    const struct {
        const char* name;
        std::size_t size;
        SignatureFormat format;
    } rows[] = {
        {"prehashed, 6 MiB", 6u << 20, SignatureFormat::prehashed},
        {"prehashed, empty", 0, SignatureFormat::prehashed},
        {"legacy, at the limit", kMaxLegacyMessage, SignatureFormat::legacy},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string content = program_of_size(row.size);
        // Writes the package to disk and serves it. The release answer it sets is replaced next,
        // because offer() signs in the default format and the row may need the legacy one.
        offer("1.8.7", content);
        server.route(check_path,
                     {{"status", 200},
                      {"body", json{{"version", "1.8.7"},
                                    {"url", server.url("/pkg")},
                                    {"signature", sign_file(work / "package", "test.key",
                                                            "timestamp:1700000000", row.format)}}
                                   .dump()}});
        auto update = updater.check();
        ASSERT_TRUE(update && *update);
        {
            // The block limits the life of the package object: its file must exist inside and be
            // gone right after it.
            auto package = updater.download(**update);
            ASSERT_TRUE(package) << package.error().text;
            EXPECT_EQ(package->size(), content.size());
            EXPECT_EQ(read_file(package->path()), content);
            EXPECT_EQ(package->path().parent_path(), *update_folder());
            // Exactly one entry means that no partial or temporary file is left beside the
            // finished package.
            EXPECT_EQ(update_folder_entries().size(), 1u);
            // Only this user may enter the folder or read the file.
            struct stat st {};
            // lstat does not follow links, so a link in place of the package would fail the
            // regular-file check.
            ASSERT_EQ(::lstat(package->path().c_str(), &st), 0);
            EXPECT_TRUE(S_ISREG(st.st_mode));
            EXPECT_EQ(st.st_mode & 0777, 0600u);
            ASSERT_EQ(::lstat(package->path().parent_path().c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 0777, 0700u);
        }
        // A package nobody installed goes with the run that downloaded it.
        EXPECT_TRUE(update_folder_entries().empty());
    }
    // The download is the last request of each round, so back() is the package request and not the
    // check before it.
    EXPECT_EQ(server.requests().back()["accept"], "application/octet-stream");
    EXPECT_EQ(server.requests().back()["user_agent"], "merivane-updater/1.8.6");
}

TEST_F(Facility, FailedDownloadsLeaveNoFile) {
    const std::string content = program_of_size(3u << 20);
    const std::string signature = offer("1.8.7", content);
    // Taken once and copied for each row, so that no row sees another's changes.
    const Update offered = **updater.check();
    const std::string legacy_signature =
        sign_file(work / "package", "test.key", "timestamp:1700000000", SignatureFormat::legacy);
    const std::string other_key_signature = sign_file(work / "package", "other.key");
    // Placed under the server's root so that the "cut short" route can name it as the file to
    // send.
    write_file(server.root() / "whole", content);

    const struct {
        const char* name;
        json route;                   // of /pkg; null: the offered file as it is
        std::string signature;        // empty: the offered one
        std::size_t file_size_limit;  // 0: none; otherwise the largest file this process may write
        std::string error;            // the whole text, or its start when it ends with "…"
        bool fetched;                 // whether the package was asked for at all
    } rows[] = {
        {"not found",
         {{"status", 404}},
         "",
         0,
         "Download request failed with status: 404 Not Found",
         true},
        {"cut short",
         {{"status", 200}, {"file", "whole"}, {"cut", 1 << 20}},
         "",
         0,
         "error sending request for url (" + server.url("/pkg") + "): …",
         true},
        {"tampered",
         {{"status", 200}, {"body", "\177ELF the new program, changed"}},
         "",
         0,
         "the package signature is not valid for the configured public key",
         true},
        {"signed by another key", nullptr, other_key_signature, 0,
         "the package was signed with key …", false},
        {"legacy, beyond the limit", nullptr, legacy_signature, 0,
         "the package is signed in the legacy minisign format, which is verified only for "
         "packages of at most 65000 bytes; sign it in the default format",
         true},
        {"disk full", nullptr, "", 1u << 20, "cannot write …", true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Puts the good package back first, since the row before may have left a failing route at
        // this address.
        server.serve_file("/pkg", content);
        if (!row.route.is_null()) server.route("/pkg", row.route);
        Update update = offered;
        if (!row.signature.empty()) update.signature = row.signature;
        // Counted after the check has been made, so any growth comes from the download alone. A
        // signature by another key must be refused before the package is requested.
        const std::size_t before = server.requests().size();

        Result<PackageFile> package = fail("not run");
        if (row.file_size_limit > 0) {
            // Writing beyond the limit fails as on a full disk (EFBIG instead of ENOSPC).
            rlimit old{};
            ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
            // By default SIGXFSZ ends the process. With the signal ignored, the write returns an
            // error that the updater can report.
            auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
            rlimit limited = old;
            // Only the soft limit is lowered; the hard one stays, so the old value can be restored
            // without special rights. At 1 MiB the limit stops the 3 MiB package partway.
            limited.rlim_cur = row.file_size_limit;
            ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
            package = updater.download(update);
            ::setrlimit(RLIMIT_FSIZE, &old);
            // The limit and the handler are both back before the assertions below, so a failing
            // row cannot leave them changed for later tests.
            std::signal(SIGXFSZ, old_handler);
        } else {
            package = updater.download(update);
        }
        ASSERT_FALSE(package);
        const std::string& text = package.error().text;
        if (row.error.ends_with("…")) {
            // The ellipsis takes three bytes in UTF-8, so "cannot write …" is compared as "cannot
            // write " with its trailing space.
            const std::string start = row.error.substr(0, row.error.size() - 3);
            EXPECT_EQ(text.substr(0, start.size()), start) << text;
        } else {
            EXPECT_EQ(text, row.error);
        }
        EXPECT_EQ(server.requests().size() > before, row.fetched);
        // The failed result is still in scope here, so the removal of the file cannot have waited
        // for the end of its life.
        EXPECT_TRUE(update_folder_entries().empty());
    }
}

}  // namespace
}  // namespace merivane
