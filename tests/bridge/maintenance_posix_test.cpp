// Maintenance cases that need what only Linux offers here: links to files and dangling links
// made by the test, trees deeper than a path can name, and files that resist removal.

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>

#include "bridge/maintenance.hpp"
#include "maintenance_support.hpp"

namespace merivane::testing {
namespace {

// Makes a file immutable, so that not even root can remove it, for as long as this lives.
class ImmutableFile {
  public:
    explicit ImmutableFile(fs::path path) : m_path(std::move(path)) { m_ok = set(true); }
    ~ImmutableFile() {
        if (m_ok) set(false);
    }
    bool ok() const { return m_ok; }

  private:
    bool set(bool on) {
        int fd = open(m_path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) return false;
        int flags = 0;
        bool ok = ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
        if (ok) {
            flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
            ok = ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
        }
        close(fd);
        return ok;
    }

    fs::path m_path;
    bool m_ok = false;
};

TEST(PrintFolder, DanglingLinksAreSkippedAndRemovedThemselves) {
    LinkTree tree = make_link_tree();
    fs::create_symlink(tree.root / "nowhere", tree.folder / "dangling");
    EXPECT_EQ(measure_print_folder(tree.folder), 1000u);

    EXPECT_EQ(clear_print_folder(tree.folder), std::vector<std::string>{});
    EXPECT_TRUE(fs::is_empty(tree.folder));
    EXPECT_EQ(fs::file_size(tree.outside / "kept.bin"), 7777u);
}

TEST(PrintFolder, ClearingAVeryDeepTreeWorks) {
    fs::path folder = make_scratch_dir("print");
    // Deeper than a path can name: built one level at a time relative to the level above.
    int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    for (int i = 0; i < 3000; ++i) {
        ASSERT_EQ(mkdirat(fd, "d", 0700), 0);
        int below = openat(fd, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        close(fd);
        ASSERT_GE(below, 0);
        fd = below;
    }
    int file = openat(fd, "bottom", O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(file, 0);
    close(file);
    close(fd);
    EXPECT_TRUE(clear_print_folder(folder).empty());
    EXPECT_TRUE(fs::is_empty(folder));
}

TEST(PrintFolder, AnEntryThatCannotBeRemovedIsReportedWhileTheRestGoes) {
    fs::path folder = make_scratch_dir("print");
    write_file(folder / "a.pdf", 10);
    write_file(folder / "locked.pdf", 10);
    fs::create_directory(folder / "sub");
    write_file(folder / "sub" / "locked-inside", 10);
    write_file(folder / "sub" / "free-inside", 10);
    write_file(folder / "z.pdf", 10);
    ImmutableFile locked(folder / "locked.pdf");
    ImmutableFile locked_inside(folder / "sub" / "locked-inside");
    if (!locked.ok() || !locked_inside.ok())
        GTEST_SKIP() << "this file system cannot make a file immutable (FS_IOC_SETFLAGS), so no "
                        "entry here resists removal";

    auto failures = clear_print_folder(folder);

    // Listing order is the file system's; compare as a set.
    std::vector<std::string> expected = {
        (folder / "locked.pdf").string() + ": Operation not permitted",
        (folder / "sub").string() + ": Operation not permitted"};
    std::vector<std::string> sorted = failures;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(sorted, expected);
    std::vector<std::string> remaining;
    for (const auto& entry : fs::recursive_directory_iterator(folder))
        remaining.push_back(fs::relative(entry.path(), folder).string());
    std::sort(remaining.begin(), remaining.end());
    EXPECT_EQ(remaining, (std::vector<std::string>{"locked.pdf", "sub", "sub/locked-inside"}));
}

TEST(ClearBrowserCache, FilesInUseStayAndTheRestGoes) {
    fs::path cache = make_scratch_dir("cache");
    fs::create_directories(cache / "WebKitCache");
    write_file(cache / "WebKitCache" / "held", 10);
    write_file(cache / "WebKitCache" / "free", 10);
    ImmutableFile held(cache / "WebKitCache" / "held");
    if (!held.ok()) GTEST_SKIP() << "cannot make a file immutable on this file system";
    clear_browser_cache(cache);
    EXPECT_TRUE(fs::exists(cache / "WebKitCache" / "held"));
    EXPECT_FALSE(fs::exists(cache / "WebKitCache" / "free"));
}

}  // namespace
}  // namespace merivane::testing
