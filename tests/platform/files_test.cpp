// Listing, removing and writing files on a real folder of this machine, with symbolic links
// planted where a careless implementation would follow them.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <set>

#include "platform/files.hpp"

namespace merivane::platform {
namespace {

namespace fs = std::filesystem;

// A missing file reads as an empty string, not as an error, so it is the comparison with non-empty
// text that proves a file exists.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Truncates an existing file. The temporary stream closes at the end of the statement, so the
// content can be read back on the next line.
void write_file(const fs::path& path, const std::string& content) {
    std::ofstream(path, std::ios::binary) << content;
}

// A view, not a copy. A temporary string as argument lives until the end of the full expression,
// long enough for the call that receives the span.
std::span<const std::uint8_t> bytes(const std::string& s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// lstat describes the entry itself, so a link would show its own mode. The mask drops the file
// type and keeps the permission, setuid, setgid and sticky bits.
unsigned mode_of(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

// A fresh folder for each test, with a folder "outside" whose content must survive.
class Files : public ::testing::Test {
  protected:
    void SetUp() override {
        fs::path base = MERIVANE_TEST_SCRATCH;
        fs::create_directories(base);
        // mkdtemp writes the real name over the six X characters, so it needs a writable buffer,
        // and pattern holds the folder's name afterwards.
        std::string pattern = (base / "files-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        m_root = pattern;
        m_outside = m_root / "outside";
        fs::create_directory(m_outside);
        write_file(m_outside / "kept.txt", "keep me");
    }
    void TearDown() override {
        // With an error_code, remove_all reports a failed cleanup there instead of throwing. It
        // removes links without following them.
        std::error_code ignored;
        fs::remove_all(m_root, ignored);
    }
    fs::path m_root;
    // Lies inside m_root, so it goes with it at the end and shows up in any listing of m_root.
    fs::path m_outside;
};

TEST_F(Files, ListsKindsAndSizesWithoutFollowingLinks) {
    fs::path folder = m_root / "print";
    fs::create_directory(folder);
    write_file(folder / "打印 1.pdf", std::string(1000, 'x'));
    fs::create_directory(folder / "sub");
    // One level down, these 50 bytes must count neither as the size of "sub" nor in the folder's
    // total.
    write_file(folder / "sub" / "inner.pdf", std::string(50, 'x'));
    fs::create_directory_symlink(m_outside, folder / "folder-link");
    fs::create_symlink(m_outside / "kept.txt", folder / "file-link");
    fs::create_symlink(m_root / "nowhere", folder / "dangling");

    auto entries = list_folder(folder);
    ASSERT_TRUE(entries) << entries.error().text;
    // A map, so the comparison does not depend on the order in which the folder is listed.
    std::map<std::string, std::pair<EntryKind, std::uint64_t>> seen;
    for (const auto& e : *entries) seen[e.name.string()] = {e.kind, e.size};
    std::map<std::string, std::pair<EntryKind, std::uint64_t>> expected = {
        {"打印 1.pdf", {EntryKind::file, 1000}}, {"sub", {EntryKind::folder, 0}},
        {"folder-link", {EntryKind::link, 0}},   {"file-link", {EntryKind::link, 0}},
        {"dangling", {EntryKind::link, 0}},
    };
    EXPECT_EQ(seen, expected);
    // Only the regular file directly in the folder counts. Following file-link would give 1007,
    // and descending into "sub" would give 1050.
    EXPECT_EQ(measure_files(folder), 1000u);
    EXPECT_EQ(measure_files(folder.c_str()), 1000u);

    auto missing = list_folder(m_root / "absent");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().text, "No such file or directory");
    // A regular file is an error too, not an empty listing.
    EXPECT_FALSE(list_folder(m_outside / "kept.txt"));
}

TEST_F(Files, RemovingAnEntryNeverFollowsALink) {
    fs::path folder = m_root / "print";
    fs::create_directories(folder / "tree" / "deeper");
    write_file(folder / "tree" / "deeper" / "x.pdf", "x");
    // Removing "tree" has to descend, and this link lies on the way: following it would delete
    // kept.txt.
    fs::create_directory_symlink(m_outside, folder / "tree" / "link-inside");
    fs::create_directory_symlink(m_outside, folder / "folder-link");
    fs::create_symlink(m_outside / "kept.txt", folder / "file-link");

    // Each is gone afterwards, whatever it was; removing it again still succeeds.
    for (const char* name : {"folder-link", "file-link", "tree", "never-there"}) {
        for (int round = 0; round < 2; ++round) {
            auto removed = remove_no_follow(folder / name);
            ASSERT_TRUE(removed) << name << ": " << removed.error().text;
            // symlink_status asks about the entry itself. A plain exists would look through a link
            // and miss one that was left dangling.
            EXPECT_FALSE(fs::exists(fs::symlink_status(folder / name))) << name;
        }
    }
    EXPECT_TRUE(fs::is_empty(folder));
    EXPECT_EQ(read_file(m_outside / "kept.txt"), "keep me");
}

TEST_F(Files, OutputFileWritesReadablyAndRefusesALink) {
    fs::path file = m_root / "print.pdf";
    // The second round starts with "planted" already at the path. If that text were not cut off,
    // writing "short" over it would leave "shorted".
    for (std::string content : {"a longer first content", "short"}) {
        auto out = OutputFile::create(file);
        ASSERT_TRUE(out) << out.error().text;
        ASSERT_TRUE(*out);
        ASSERT_TRUE(out->write(content));
        // Whoever holds the handle reads back what was written, whatever the path names now.
        fs::rename(file, m_root / "moved.pdf");
        write_file(file, "planted");
        // Zero-filled and longer than either content, so what is read ends in a null and can be
        // turned into a string.
        char back[64] = {};
        // pread reads from offset 0 whatever position the write left behind, and it needs a handle
        // opened for reading as well as writing.
        ASSERT_EQ(pread(static_cast<int>(out->native_handle()), back, sizeof back, 0),
                  static_cast<ssize_t>(content.size()));
        EXPECT_EQ(std::string(back), content);
        ASSERT_TRUE(out->close());
        EXPECT_FALSE(*out);
        EXPECT_EQ(read_file(m_root / "moved.pdf"), content);
    }
    // The write bits of group and others are masked out, so the result does not hinge on the
    // umask: both 0644 and 0664 pass.
    EXPECT_EQ(mode_of(m_root / "moved.pdf") & ~0022u, 0644u & ~0022u);

    struct Case {
        fs::path path;
        std::string text;
    };
    fs::create_symlink(m_outside / "kept.txt", m_root / "link.pdf");
    fs::create_directory(m_root / "folder.pdf");
    // Each refusal keeps the system's own reason. Linux reports ELOOP when an open that must not
    // follow links meets one.
    for (const auto& c : std::vector<Case>{
             {m_root / "link.pdf", "Too many levels of symbolic links (os error 40)"},
             {m_root / "folder.pdf", "Is a directory (os error 21)"},
             {m_root / "absent" / "print.pdf", "No such file or directory (os error 2)"},
         }) {
        auto refused = OutputFile::create(c.path);
        ASSERT_FALSE(refused) << c.path;
        EXPECT_EQ(refused.error().text, c.text);
    }
    EXPECT_EQ(read_file(m_outside / "kept.txt"), "keep me");
}

TEST_F(Files, ReplacesAtomicallyWithTheAskedMode) {
    // The second round replaces a file that still has mode 0755, so 0644 can only come from the
    // argument, not from the old file.
    for (auto [mode, bits] : {std::pair{FileMode::executable, 0755u}, {FileMode::regular, 0644u}}) {
        fs::path target = m_root / "Merivane.AppImage";
        write_file(target, "old");
        ASSERT_TRUE(replace_file_atomically(target, bytes("new content"), mode));
        EXPECT_EQ(read_file(target), "new content");
        EXPECT_EQ(mode_of(target), bits);
    }
    // A link at the target is replaced itself; what it pointed at stays as it was.
    fs::create_symlink(m_outside / "kept.txt", m_root / "linked");
    // Writing through the link would leave it in place and change kept.txt; the next three checks
    // rule out both.
    ASSERT_TRUE(replace_file_atomically(m_root / "linked", bytes("file"), FileMode::regular));
    EXPECT_FALSE(fs::is_symlink(m_root / "linked"));
    EXPECT_EQ(read_file(m_root / "linked"), "file");
    EXPECT_EQ(read_file(m_outside / "kept.txt"), "keep me");

    // Nothing of the temporary files is left beside the targets.
    std::set<std::string> names;
    // "outside" comes from SetUp, so a forgotten temporary file would be a fourth name.
    for (const auto& e : fs::directory_iterator(m_root)) names.insert(e.path().filename());
    EXPECT_EQ(names, (std::set<std::string>{"Merivane.AppImage", "linked", "outside"}));

    // The error names the folder, not the target, because the temporary file is made beside the
    // target. A rename is atomic only within one file system.
    auto failed =
        replace_file_atomically(m_root / "absent" / "x", bytes("x"), FileMode::executable);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().text, "cannot create a temporary file in " +
                                       (m_root / "absent").string() +
                                       ": No such file or directory");
}

TEST_F(Files, TemporaryFilesNeverReuseAName) {
    std::set<fs::path> made;
    for (int i = 0; i < 20; ++i) {
        std::string content = "package " + std::to_string(i);
        auto path = write_temp_file(m_root, "merivane-1.2.3-", ".deb", bytes(content));
        ASSERT_TRUE(path) << path.error().text;
        std::string name = path->filename();
        EXPECT_TRUE(name.starts_with("merivane-1.2.3-") && name.ends_with(".deb")) << name;
        // Longer than prefix and suffix together, so something distinguishing stands between them.
        EXPECT_GT(name.size(), std::string("merivane-1.2.3-.deb").size());
        EXPECT_EQ(path->parent_path(), m_root);
        EXPECT_EQ(read_file(*path), content);
        EXPECT_EQ(mode_of(*path), 0644u);
        made.insert(*path);
    }
    // The set drops duplicates, so 20 entries mean 20 different names. The files stay in place
    // during the loop, so each new name has to avoid the earlier ones.
    EXPECT_EQ(made.size(), 20u);
    auto failed = write_temp_file(m_root / "absent", "x", ".deb", bytes("x"));
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().text.starts_with("cannot create a temporary file in "))
        << failed.error().text;
}

}  // namespace
}  // namespace merivane::platform
