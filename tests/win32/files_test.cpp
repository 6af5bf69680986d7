// Listing, measuring and clearing print folders on the wine drive, with links inside them, and
// writing files whole.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <thread>

#include "platform/files.hpp"
#include "platform/folders.hpp"
#include "platform/process.hpp"
#include "platform/win32/text.hpp"
#include "support.hpp"

namespace merivane::platform {
namespace {

using test::read_file;
using test::ScratchFolder;
using test::write_file;
namespace fs = std::filesystem;

// Wine 8 has no reparse points of its own: a Unix symbolic link to a folder shows as a folder
// with FILE_ATTRIBUTE_REPARSE_POINT and no tag, and its Win32 removal calls act on the target
// (RemoveDirectoryW refuses a link to a non-empty folder). So the links come from the test
// runner, and under wine a link that cannot be removed may stay as a reported failure; what
// must hold everywhere is that no link is followed.
bool under_wine() {
    return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
}

// One of the runner's link trees (see run_under_wine.py --links), a fresh one per test.
class PrintFolder : public ::testing::Test {
  protected:
    fs::path tree;
    fs::path folder;
    fs::path outside;

    void SetUp() override {
        static int next = 0;
        auto trees = test::env("MERIVANE_LINK_TREES");
        ASSERT_TRUE(trees) << "run with run_under_wine.py --links";
        tree = fs::path(*trees) / std::to_string(next++);
        folder = tree / "taviroprint";
        outside = tree / "outside";
        ASSERT_TRUE(fs::exists(outside / "kept.bin"));
    }
};

TEST_F(PrintFolder, ListsKindsAndSizesWithoutFollowingLinks) {
    auto entries = list_folder(folder);
    ASSERT_TRUE(entries) << entries.error().text;
    std::map<std::wstring, std::pair<EntryKind, std::uint64_t>> seen;
    for (const auto& e : *entries) seen[e.name.wstring()] = {e.kind, e.size};
    std::map<std::wstring, std::pair<EntryKind, std::uint64_t>> expected = {
        {L"打印 1.pdf", {EntryKind::file, 1000}},
        {L"sub", {EntryKind::folder, 0}},
        {L"folder-link", {EntryKind::link, 0}},
    };
    EXPECT_EQ(seen, expected);
    // Only the file lying directly inside counts: no sub-folder, no link target.
    EXPECT_EQ(measure_files(folder), 1000u);
}

TEST_F(PrintFolder, ClearingNeverFollowsALink) {
    auto failures = clear_folder(folder);
    EXPECT_TRUE(fs::is_directory(folder));
    // The links' target and its content stay.
    EXPECT_EQ(read_file(outside / "kept.bin").size(), 7777u);
    EXPECT_FALSE(fs::exists(folder / L"打印 1.pdf"));
    EXPECT_FALSE(fs::exists(folder / "sub" / "inner.pdf"));
    if (!under_wine()) {
        EXPECT_EQ(failures, std::vector<std::string>{});
        EXPECT_TRUE(fs::is_empty(folder));
        return;
    }
    // Under wine the links (and the folder still holding one) are left, each reported with its
    // full path.
    const std::vector<fs::path> may_stay = {folder / "folder-link", folder / "sub"};
    EXPECT_EQ(failures.size(), may_stay.size());
    for (const auto& text : failures) {
        bool named = false;
        for (const auto& path : may_stay)
            named = named || text.starts_with(win32::narrow(path.wstring()) + ": ");
        EXPECT_TRUE(named) << text;
    }
    // Removing a link to a folder that is empty by now must not remove that folder: under wine
    // the removal calls would act on the target, so the link is refused.
    fs::remove(outside / "kept.bin");
    EXPECT_FALSE(remove_no_follow(folder / "folder-link"));
    EXPECT_TRUE(fs::is_directory(outside));
}

TEST_F(PrintFolder, AFileHeldOpenIsReportedAndTheRestGoes) {
    fs::path held = folder / L"占用.pdf";
    write_file(held, 10);
    // Opened without FILE_SHARE_DELETE, as a viewer holding the document would.
    HANDLE handle = CreateFileW(held.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                0, nullptr);
    ASSERT_NE(handle, INVALID_HANDLE_VALUE);
    auto failures = clear_folder(folder);
    CloseHandle(handle);
    std::string prefix = win32::narrow(held.wstring()) + ": ";
    auto named = std::find_if(failures.begin(), failures.end(),
                              [&](const std::string& f) { return f.starts_with(prefix); });
    ASSERT_NE(named, failures.end());
    EXPECT_GT(named->size(), prefix.size());
    EXPECT_TRUE(fs::exists(held));
    EXPECT_FALSE(fs::exists(folder / L"打印 1.pdf"));
    EXPECT_TRUE(fs::exists(outside / "kept.bin"));
}

TEST(MissingFolder, MeasuresZeroAndCountsAsCleared) {
    ScratchFolder scratch;
    EXPECT_EQ(measure_files(scratch / "absent"), 0u);
    EXPECT_TRUE(clear_folder(scratch / "absent").empty());
    EXPECT_FALSE(list_folder(scratch / "absent"));
    EXPECT_TRUE(remove_no_follow(scratch / "absent"));
}

TEST(OutputFile, CreatesAndTruncates) {
    ScratchFolder scratch;
    fs::path file = scratch / "print.pdf";
    for (std::string content : {"a longer first content", "short"}) {
        auto out = OutputFile::create(file);
        ASSERT_TRUE(out) << out.error().text;
        ASSERT_TRUE(out->write(content));
        ASSERT_TRUE(out->close());
        EXPECT_EQ(read_file(file), content);
    }
    // A folder in the way is refused, not written into.
    std::filesystem::create_directory(scratch / "folder.pdf");
    EXPECT_FALSE(OutputFile::create(scratch / "folder.pdf"));
    EXPECT_FALSE(OutputFile::create(scratch / "absent" / "print.pdf"));
}

std::span<const std::uint8_t> bytes(const std::string& s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

TEST(WholeFiles, ReplaceAtomicallyAndWriteTemporaryFiles) {
    ScratchFolder scratch;
    fs::path target = scratch / "merivane.exe";
    write_file(target, "old");
    ASSERT_TRUE(replace_file_atomically(target, bytes("new content"), FileMode::executable));
    EXPECT_EQ(read_file(target), "new content");
    // Nothing of the temporary file is left beside the target.
    auto entries = list_folder(scratch.path());
    ASSERT_TRUE(entries);
    EXPECT_EQ(entries->size(), 1u);

    auto first = write_temp_file(scratch.path(), "merivane-update-", ".msi", bytes("one"));
    auto second = write_temp_file(scratch.path(), "merivane-update-", ".msi", bytes("two"));
    ASSERT_TRUE(first && second);
    EXPECT_NE(*first, *second);
    for (const auto& [path, content] : {std::pair{*first, "one"}, std::pair{*second, "two"}}) {
        std::string name = path.filename().string();
        EXPECT_TRUE(name.starts_with("merivane-update-") && name.ends_with(".msi")) << name;
        EXPECT_EQ(path.parent_path(), scratch.path());
        EXPECT_EQ(read_file(path), content);
    }
    EXPECT_FALSE(write_temp_file(scratch / "absent", "x", ".msi", bytes("x")));
}

TEST(Folders, LocalDataIsTheKnownFolderWithTheIdentifier) {
    auto data = data_folder("com.taviro.lomeka");
    ASSERT_TRUE(data) << data.error().text;
    auto local = test::env("LOCALAPPDATA");
    ASSERT_TRUE(local);
    EXPECT_EQ(*data, fs::path(*local) / "com.taviro.lomeka");
    EXPECT_EQ(*cache_folder("com.taviro.lomeka"), *data);
    auto temp = temp_folder();
    ASSERT_TRUE(temp);
    EXPECT_TRUE(fs::is_directory(*temp));
    EXPECT_EQ(*print_base_folder("com.taviro.lomeka"), *temp);
}

// Touches most of a 6 MiB frame: more than a thread's default stack holds.
void use_deep_stack(bool& done) {
    volatile char frame[6 * 1024 * 1024];
    for (std::size_t i = 0; i < sizeof frame; i += 4096) frame[i] = static_cast<char>(i);
    done = frame[4096] == static_cast<char>(4096);
}

TEST(Threads, TheContextThreadHasAnEightMiBStack) {
    bool done = false;
    auto ran = run_on_thread_with_stack(kContextStackSize, [&done] { use_deep_stack(done); });
    ASSERT_TRUE(ran) << ran.error().text;
    EXPECT_TRUE(done);
}

}  // namespace
}  // namespace merivane::platform
