// The private base folder of the print folders on a machine shared by several users: a base
// prepared by someone else is never used, and a second user ("nobody", run through setpriv)
// neither sees nor touches the first user's files.

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <iterator>
#include <nlohmann/json.hpp>

#include "bridge/protocol.hpp"
#include "platform/folders.hpp"
#include "test_support.hpp"

namespace merivane::testing {
namespace {

using nlohmann::json;

constexpr uid_t kNobody = 65534;

std::string base_name() { return test_config().identifier + "-" + std::to_string(geteuid()); }

// The replies of the maintenance requests and of a print job, in this order.
std::vector<json> ask(const AppHandle& app, Runtime& runtime, const std::string& pdf_url) {
    std::vector<json> out;
    for (std::string text : {std::string(R"({"type":"getDirectorySize"})"),
                             std::string(R"({"type":"clearDirectory"})"),
                             json{{"type", "printPdf"}, {"data", {{"pdfUrl", pdf_url}}}}.dump()}) {
        auto reply = run_on(runtime, handle_text(text, app, nullptr, BridgeServices{}));
        out.push_back(reply ? *reply : json());
    }
    return out;
}

// Runs this test binary as "nobody" with `tmp` as its temp folder; it answers the requests of
// ask() and prints one reply per line (see main.cpp).
std::vector<json> ask_as_nobody(const fs::path& tmp, const std::string& pdf_url) {
    char self[4096];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return {};
    self[n] = 0;
    std::string command =
        "env -i PATH=/usr/bin:/bin HOME=/nonexistent TMPDIR='" + tmp.string() +
        "' CUPS_SERVER=/nonexistent.sock setpriv --reuid=" + std::to_string(kNobody) +
        " --regid=" + std::to_string(kNobody) + " --clear-groups -- '" + self +
        "' --second-user '" + pdf_url + "'";
    std::vector<json> out;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return out;
    char line[8192];
    while (std::fgets(line, sizeof line, pipe)) out.push_back(json::parse(line, nullptr, false));
    EXPECT_EQ(pclose(pipe), 0) << command;
    return out;
}

std::string read_text(const fs::path& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(PrivateBase, MissingBaseIsMadeOwnerOnly) {
    auto tmp = make_scratch_dir("fresh");
    setenv("TMPDIR", tmp.c_str(), 1);
    mode_t old = umask(0);
    auto base = platform::print_base_folder(test_config().identifier);
    umask(old);
    ASSERT_TRUE(base) << base.error().text;
    EXPECT_EQ(*base, tmp / base_name());
    struct stat st;
    ASSERT_EQ(lstat(base->c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_EQ(st.st_uid, geteuid());
}

// The folders are looked up again on the same thread as soon as a variable of the temp folder
// changes, and a base removed since the last call is made again.
TEST(PrivateBase, FollowsTheTempVariablesFromOneCallToTheNext) {
    auto first = make_scratch_dir("first");
    auto second = make_scratch_dir("second");
    const char* saved = std::getenv("TMPDIR");
    std::string saved_tmpdir = saved ? saved : "";
    struct Step {
        const char* what;
        std::function<void()> change;
        fs::path base;
    };
    const Step steps[] = {
        {"TMPDIR", [&] { setenv("TMPDIR", first.c_str(), 1); }, first / base_name()},
        {"another TMPDIR", [&] { setenv("TMPDIR", second.c_str(), 1); }, second / base_name()},
        {"TMP alone",
         [&] {
             unsetenv("TMPDIR");
             setenv("TMP", first.c_str(), 1);
         },
         first / base_name()},
        {"the base removed",
         [&] {
             setenv("TMPDIR", second.c_str(), 1);
             unsetenv("TMP");
             fs::remove_all(second / base_name());
         },
         second / base_name()},
    };
    App app(test_config(), nullptr);
    for (const auto& step : steps) {
        SCOPED_TRACE(step.what);
        step.change();
        auto base = platform::print_base_folder(app.config().identifier);
        ASSERT_TRUE(base) << base.error().text;
        EXPECT_EQ(*base, step.base);
        EXPECT_TRUE(fs::is_directory(step.base));
    }
    if (saved) {
        setenv("TMPDIR", saved_tmpdir.c_str(), 1);
    } else {
        unsetenv("TMPDIR");
    }
}

std::size_t open_descriptors() {
    return static_cast<std::size_t>(
        std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator()));
}

// The base is kept open between two "getDirectorySize" requests of one thread; whatever happens
// to it in between, the next request sees the base as it is now: a base made again is
// measured anew, and one that is no longer private is refused, never read through.
TEST(PrivateBase, MeasuresTheBaseAsItIsNowFromOneRequestToTheNext) {
    auto tmp = make_scratch_dir("measured");
    auto base = tmp / base_name();
    auto elsewhere = make_scratch_dir("elsewhere");
    const char* saved = std::getenv("TMPDIR");
    std::string saved_tmpdir = saved ? saved : "";
    setenv("TMPDIR", tmp.c_str(), 1);
    App app(test_config(), nullptr);
    auto put = [](const fs::path& folder, const char* name, std::size_t size) {
        fs::create_directories(folder / "taviroprint");
        write_file(folder / "taviroprint" / name, size);
    };
    struct Step {
        const char* what;
        std::function<void()> change;
        std::uint64_t size;  // the measured size when `why` is empty
        const char* why;     // the start of the refusal after the folder's name
        bool needs_root;
    };
    const Step steps[] = {
        {"first request", [&] { put(*platform::print_base_folder(app.config().identifier), "job.pdf", 1000); }, 1000, "", false},
        {"a file added", [&] { put(base, "second.pdf", 500); }, 1500, "", false},
        {"the base removed and made again by a print job",
         [&] {
             fs::remove_all(base);
             put(*platform::print_base_folder(app.config().identifier), "new.pdf", 2500);
         },
         2500, "", false},
        {"the print folder removed", [&] { fs::remove_all(base / "taviroprint"); }, 0, "", false},
        {"the base opened to other users",
         [&] {
             put(base, "new.pdf", 2500);
             chmod(base.c_str(), 0755);
         },
         0, "other users may enter it (mode 0755", false},
        {"the base closed again", [&] { chmod(base.c_str(), 0700); }, 2500, "", false},
        {"the base given to another user", [&] { chown(base.c_str(), kNobody, kNobody); }, 0,
         "belongs to another user (uid 65534)", true},
        {"the base given back", [&] { chown(base.c_str(), geteuid(), getegid()); }, 2500, "", true},
        {"the base replaced by a link",
         [&] {
             fs::remove_all(base);
             put(elsewhere, "secret.pdf", 7777);
             chmod(elsewhere.c_str(), 0700);
             fs::create_directory_symlink(elsewhere, base);
         },
         0, "is a symbolic link", false},
        {"the base replaced by a folder open to other users",
         [&] {
             fs::remove(base);
             fs::create_directory(base);
             put(base, "secret.pdf", 7777);
             chmod(base.c_str(), 0755);
         },
         0, "other users may enter it (mode 0755", false},
        {"the base removed", [&] { fs::remove_all(base); }, 0, "", false},
    };
    const std::string refusal = "私有临时文件夹不可用: " + base.string() + ": ";
    auto request = read_request(R"({"type":"getDirectorySize"})");
    ASSERT_TRUE(request);
    const std::size_t descriptors = open_descriptors();
    for (const auto& step : steps) {
        SCOPED_TRACE(step.what);
        if (step.needs_root && geteuid() != 0) continue;
        step.change();
        // Asked on this thread, as a runtime worker asks for every request of a connection.
        auto reply = reply_in_place(*request, app);
        ASSERT_TRUE(reply);
        json got = json::parse(*reply);
        if (*step.why == 0) {
            EXPECT_EQ(got, (json{{"type", "getDirectorySize"}, {"data", step.size}}));
        } else {
            EXPECT_EQ(got["type"], "error") << got;
            EXPECT_TRUE(got.value("message", "").starts_with(refusal + step.why)) << got;
        }
        // One base at most is kept open; one given up is closed.
        EXPECT_LE(open_descriptors(), descriptors + 1);
    }
    // A base removed is made again, owner-only, as by any other request.
    struct stat st;
    ASSERT_EQ(lstat(base.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    if (saved) {
        setenv("TMPDIR", saved_tmpdir.c_str(), 1);
    } else {
        unsetenv("TMPDIR");
    }
}

TEST(PrivateBase, BaseNotPrivateToTheUserIsNeverUsed) {
    struct Case {
        const char* what;
        void (*prepare)(const fs::path& base, const fs::path& elsewhere);
        const char* why;
        bool needs_root;
    };
    auto with_secret = [](const fs::path& folder) {
        fs::create_directories(folder / "taviroprint");
        std::ofstream(folder / "taviroprint" / "jobtemp.pdf") << "someone else's document";
    };
    static auto s_with_secret = with_secret;
    const Case cases[] = {
        {"made by another user",
         [](const fs::path& base, const fs::path&) {
             fs::create_directory(base);
             s_with_secret(base);
             chmod(base.c_str(), 0700);
             chown(base.c_str(), kNobody, kNobody);
         },
         "belongs to another user (uid 65534)", true},
        {"a link to a folder",
         [](const fs::path& base, const fs::path& elsewhere) {
             s_with_secret(elsewhere);
             chmod(elsewhere.c_str(), 0700);
             fs::create_directory_symlink(elsewhere, base);
         },
         "is a symbolic link", false},
        {"open to other users",
         [](const fs::path& base, const fs::path&) {
             fs::create_directory(base);
             s_with_secret(base);
             chmod(base.c_str(), 0755);
         },
         "other users may enter it (mode 0755", false},
        {"a file",
         [](const fs::path& base, const fs::path&) { std::ofstream(base) << "not a folder"; },
         "is not a folder", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.needs_root && geteuid() != 0) continue;
        auto tmp = make_scratch_dir("prepared");
        auto base = tmp / base_name();
        auto elsewhere = make_scratch_dir("elsewhere");
        c.prepare(base, elsewhere);
        fs::path secret = (fs::is_symlink(base) ? elsewhere : base) / "taviroprint" / "jobtemp.pdf";
        setenv("TMPDIR", tmp.c_str(), 1);
        auto app = make_headless_app(std::make_shared<HeadlessShell>());
        Runtime runtime(2);
        auto replies = ask(app, runtime, "http://127.0.0.1:1/doc.pdf");

        const std::string text = "私有临时文件夹不可用: " + base.string() + ": ";
        ASSERT_EQ(replies.size(), 3u);
        for (int i : {0, 1}) {
            EXPECT_EQ(replies[i]["type"], "error") << replies[i];
            std::string message = replies[i].value("message", "");
            EXPECT_TRUE(message.starts_with(text + c.why)) << message;
            EXPECT_EQ(message.find("jobtemp"), std::string::npos)
                << "lists the folder: " << message;
        }
        EXPECT_EQ(replies[2]["type"], "directoryCreationError") << replies[2];
        EXPECT_TRUE(replies[2].value("data", "").starts_with(text + c.why)) << replies[2];
        if (fs::exists(secret)) {
            EXPECT_EQ(read_text(secret), "someone else's document") << "touched the file";
        } else {
            EXPECT_STREQ(c.what, "a file") << "removed the file";
        }
        runtime.stop();
    }
}

TEST(PrivateBase, SecondUserNeverMeetsTheFirstUsersFiles) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to act as a second user";
    // A temp folder shared by every user, as /tmp is.
    auto tmp = make_scratch_dir("shared");
    chmod(tmp.c_str(), 01777);
    // The scratch folders on the way may be passed through, not listed.
    for (auto p = tmp.parent_path(); p != scratch_root().parent_path(); p = p.parent_path()) {
        struct stat st;
        if (stat(p.c_str(), &st) == 0) chmod(p.c_str(), (st.st_mode & 07777) | 0011);
    }
    for (auto p = tmp.parent_path(); p != p.root_path(); p = p.parent_path()) {
        struct stat st;
        if (stat(p.c_str(), &st) == 0 && (st.st_mode & S_IXOTH) == 0) {
            GTEST_SKIP() << p << " cannot be entered by other users";
        }
    }
    setenv("TMPDIR", tmp.c_str(), 1);
    auto first = platform::print_base_folder(test_config().identifier);
    ASSERT_TRUE(first) << first.error().text;
    fs::create_directories(*first / "taviroprint");
    write_file(*first / "taviroprint" / "jobtemp.pdf", 1000);

    // The second user prints (the download fails: nothing listens), measures and clears.
    auto replies = ask_as_nobody(tmp, "http://127.0.0.1:1/doc.pdf");
    ASSERT_EQ(replies.size(), 3u);
    EXPECT_EQ(replies[0], (json{{"type", "getDirectorySize"}, {"data", 0}}));
    EXPECT_EQ(replies[1], (json{{"type", "clearDirectory"}}));
    EXPECT_EQ(replies[2]["type"], "downloadError")
        << "the folder could not be made: " << replies[2];

    EXPECT_EQ(fs::file_size(*first / "taviroprint" / "jobtemp.pdf"), 1000u);
    auto second = tmp / (test_config().identifier + "-" + std::to_string(kNobody));
    struct stat st;
    ASSERT_EQ(lstat(second.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, kNobody);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_TRUE(fs::is_directory(second / "taviroprint"));
}

}  // namespace

// The second user's side of SecondUserNeverMeetsTheFirstUsersFiles.
int answer_as_second_user(const std::string& pdf_url) {
    auto app = make_headless_app(std::make_shared<HeadlessShell>());
    Runtime runtime(2);
    for (const auto& reply : ask(app, runtime, pdf_url)) std::printf("%s\n", reply.dump().c_str());
    std::fflush(stdout);
    runtime.stop();
    return 0;
}

}  // namespace merivane::testing
