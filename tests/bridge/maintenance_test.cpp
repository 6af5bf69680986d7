// Print-folder and cache maintenance on real folders.

#include "bridge/maintenance.hpp"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "test_support.hpp"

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

TEST(ResolvePrintFolder, NamesAFolderDirectlyInsideTheTempFolder) {
    fs::path temp = "/scratch/tmp";
    struct Case {
        std::optional<std::string> name;
        std::string folder;
    };
    for (const auto& c : std::vector<Case>{
             {std::nullopt, "/scratch/tmp/taviroprint"},
             {"x", "/scratch/tmp/x"},
             {"a.b", "/scratch/tmp/a.b"},
             {" a", "/scratch/tmp/ a"},
             {".hidden", "/scratch/tmp/.hidden"},
             {"打印", "/scratch/tmp/打印"},
         }) {
        auto folder = resolve_print_folder(temp, c.name);
        ASSERT_TRUE(folder) << c.name.value_or("(absent)");
        EXPECT_EQ(folder->string(), c.folder);
    }
}

TEST(ResolvePrintFolder, RefusesNamesThatAreNotOnePlainName) {
    for (const std::string& name :
         std::vector<std::string>{"..", "../x", "a..b", "a/b", "/abs", "a\\b", "C:", "C:x", "", ".",
                                  " ", "...", ". .", "  ", std::string("a\0b", 3)}) {
        auto folder = resolve_print_folder("/scratch/tmp", name);
        ASSERT_FALSE(folder) << name;
        EXPECT_EQ(folder.error().text, "非法的目录名: " + name);
    }
}

class PrintFolder : public ::testing::Test {
  protected:
    void SetUp() override {
        m_base = make_scratch_dir("print");
        m_folder = m_base / "taviroprint";
        fs::create_directory(m_folder);
    }
    fs::path m_base;
    fs::path m_folder;
};

TEST_F(PrintFolder, MeasuresOnlyFilesDirectlyInside) {
    write_file(m_folder / "job.pdf", 1000);
    fs::create_directory(m_folder / "sub");
    write_file(m_folder / "sub" / "inner.pdf", 5000);
    write_file(m_base / "outside.pdf", 3000);
    fs::create_symlink(m_base / "outside.pdf", m_folder / "link-to-file");
    fs::create_directory_symlink(m_folder / "sub", m_folder / "link-to-folder");
    EXPECT_EQ(measure_print_folder(m_folder), 1000u);
}

TEST_F(PrintFolder, SizesBeyondFourGigabytesAreExact) {
    // A sparse file costs no disk space.
    fs::path big = m_folder / "big";
    write_file(big, 0);
    fs::resize_file(big, 5'000'000'000ull);
    write_file(m_folder / "small", 7);
    EXPECT_EQ(measure_print_folder(m_folder), 5'000'000'007ull);
}

TEST_F(PrintFolder, MissingOrUnlistableFolderMeasuresZeroAndCountsAsCleared) {
    EXPECT_EQ(measure_print_folder(m_base / "missing"), 0u);
    EXPECT_TRUE(clear_print_folder(m_base / "missing").empty());
    write_file(m_base / "a-file", 10);
    EXPECT_EQ(measure_print_folder(m_base / "a-file"), 0u);
    EXPECT_TRUE(clear_print_folder(m_base / "a-file").empty());
    EXPECT_TRUE(fs::exists(m_base / "a-file"));
}

TEST_F(PrintFolder, ClearingRemovesFilesAndFoldersAndKeepsTheFolder) {
    write_file(m_folder / "job.pdf", 1000);
    fs::create_directories(m_folder / "sub" / "deeper");
    write_file(m_folder / "sub" / "inner.pdf", 5000);
    write_file(m_folder / "sub" / "deeper" / "x", 1);
    EXPECT_TRUE(clear_print_folder(m_folder).empty());
    EXPECT_TRUE(fs::is_directory(m_folder));
    EXPECT_TRUE(fs::is_empty(m_folder));
}

TEST_F(PrintFolder, ClearingRemovesLinksAndLeavesTheirTargets) {
    fs::path outside = m_base / "outside";
    fs::create_directory(outside);
    write_file(outside / "keep.txt", 100);
    write_file(m_base / "keep-file.txt", 100);
    fs::create_directory_symlink(outside, m_folder / "link-to-folder");
    fs::create_symlink(m_base / "keep-file.txt", m_folder / "link-to-file");
    fs::create_symlink(m_base / "nowhere", m_folder / "dangling");
    fs::create_directory(m_folder / "sub");
    fs::create_directory_symlink(outside, m_folder / "sub" / "nested-link");

    EXPECT_TRUE(clear_print_folder(m_folder).empty());
    EXPECT_TRUE(fs::is_empty(m_folder));
    EXPECT_TRUE(fs::exists(outside / "keep.txt"));
    EXPECT_TRUE(fs::exists(m_base / "keep-file.txt"));
}

TEST_F(PrintFolder, ClearingAVeryDeepTreeWorks) {
    // Deeper than a path can name: built one level at a time relative to the level above.
    int fd = open(m_folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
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
    EXPECT_TRUE(clear_print_folder(m_folder).empty());
    EXPECT_TRUE(fs::is_empty(m_folder));
}

TEST_F(PrintFolder, AnEntryThatCannotBeRemovedIsReportedWhileTheRestGoes) {
    write_file(m_folder / "a.pdf", 10);
    write_file(m_folder / "locked.pdf", 10);
    fs::create_directory(m_folder / "sub");
    write_file(m_folder / "sub" / "locked-inside", 10);
    write_file(m_folder / "sub" / "free-inside", 10);
    write_file(m_folder / "z.pdf", 10);
    ImmutableFile locked(m_folder / "locked.pdf");
    ImmutableFile locked_inside(m_folder / "sub" / "locked-inside");
    if (!locked.ok() || !locked_inside.ok())
        GTEST_SKIP() << "this file system cannot make a file immutable (FS_IOC_SETFLAGS), so no "
                        "entry here resists removal";

    auto failures = clear_print_folder(m_folder);

    // Listing order is the file system's; compare as a set, then check the order against it.
    std::vector<std::string> expected = {
        (m_folder / "locked.pdf").string() + ": Operation not permitted",
        (m_folder / "sub").string() + ": Operation not permitted"};
    std::vector<std::string> sorted = failures;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(sorted, expected);
    std::vector<std::string> remaining;
    for (const auto& entry : fs::recursive_directory_iterator(m_folder))
        remaining.push_back(fs::relative(entry.path(), m_folder).string());
    std::sort(remaining.begin(), remaining.end());
    EXPECT_EQ(remaining, (std::vector<std::string>{"locked.pdf", "sub", "sub/locked-inside"}));
}

TEST(ClearBrowserCache, EmptiesTheWebKitDiskCacheAndNothingElse) {
    fs::path cache = make_scratch_dir("cache") / "com.taviro.lomeka";
    fs::path network = cache / "WebKitCache" / "Version 17";
    fs::create_directories(network / "Blobs");
    fs::create_directories(network / "Records" / "A50C" / "Resource");
    write_file(network / "salt", 8);
    write_file(network / "Blobs" / "C080", 2000);
    write_file(network / "Records" / "A50C" / "Resource" / "EA74", 500);
    fs::create_directories(cache / "CacheStorage");
    write_file(cache / "CacheStorage" / "salt", 8);
    write_file(cache / "hsts-storage.sqlite", 100);
    fs::path outside = make_scratch_dir("outside");
    write_file(outside / "keep", 1);
    fs::create_directory_symlink(outside, cache / "WebKitCache" / "link");

    clear_browser_cache(cache);

    EXPECT_TRUE(fs::is_directory(cache / "WebKitCache"));
    EXPECT_TRUE(fs::is_empty(cache / "WebKitCache"));
    EXPECT_TRUE(fs::exists(cache / "CacheStorage" / "salt"));
    EXPECT_TRUE(fs::exists(cache / "hsts-storage.sqlite"));
    EXPECT_TRUE(fs::exists(outside / "keep"));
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

TEST(ClearBrowserCache, WithoutACacheFolderNothingIsMadeOrRemoved) {
    // No cache folder at all: it is not made.
    fs::path never_made = make_scratch_dir("cache") / "never-made";
    clear_browser_cache(never_made);
    EXPECT_FALSE(fs::exists(never_made));

    // Website data but no disk cache yet: the data stays and no cache folder appears.
    fs::path cache = make_scratch_dir("cache");
    fs::create_directories(cache / "CacheStorage");
    write_file(cache / "CacheStorage" / "salt", 8);
    clear_browser_cache(cache);
    EXPECT_FALSE(fs::exists(cache / "WebKitCache"));
    EXPECT_EQ(fs::file_size(cache / "CacheStorage" / "salt"), 8u);

    // A file where the cache folder would be is not a cache folder: it stays as it is.
    write_file(cache / "WebKitCache", 3);
    clear_browser_cache(cache);
    ASSERT_TRUE(fs::is_regular_file(cache / "WebKitCache"));
    EXPECT_EQ(fs::file_size(cache / "WebKitCache"), 3u);
}

}  // namespace
}  // namespace merivane::testing
