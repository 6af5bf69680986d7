// Print-folder and cache maintenance on real folders, with links planted inside them. Built
// for Linux and for Windows (run under wine on a wine drive).

#include "bridge/maintenance.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <vector>

#include "maintenance_support.hpp"
#include "platform/system.hpp"

namespace merivane::testing {
namespace {

TEST(ResolvePrintFolder, NamesAFolderDirectlyInsideTheTempFolder) {
    fs::path temp = "/scratch/tmp";
    struct Case {
        std::optional<std::string> name;
        fs::path folder;
    };
    for (const auto& c : std::vector<Case>{
             {std::nullopt, "/scratch/tmp/taviroprint"},
             {"x", "/scratch/tmp/x"},
             {"a.b", "/scratch/tmp/a.b"},
             {" a", "/scratch/tmp/ a"},
             {".hidden", "/scratch/tmp/.hidden"},
             {"打印", fs::path(u8"/scratch/tmp/打印")},
         }) {
        auto folder = resolve_print_folder(temp, c.name);
        ASSERT_TRUE(folder) << c.name.value_or("(absent)");
        // Compared as paths: the separator of the join is the system's own.
        EXPECT_EQ(*folder, c.folder) << folder->string();
        EXPECT_EQ(folder->parent_path(), temp);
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

TEST(PrintFolder, MeasuresOnlyFilesDirectlyInside) {
    LinkTree tree = make_link_tree();
    // Neither "sub" nor what the links lead to counts.
    EXPECT_EQ(measure_print_folder(tree.folder), 1000u);
    EXPECT_EQ(measure_print_folder(tree.folder.c_str()), 1000u);
}

TEST(PrintFolder, SizesBeyondFourGigabytesAreExact) {
    fs::path folder = make_scratch_dir("print");
    // A sparse file costs no disk space.
    fs::path big = folder / "big";
    write_file(big, 0);
    fs::resize_file(big, 5'000'000'000ull);
    write_file(folder / "small", 7);
    EXPECT_EQ(measure_print_folder(folder), 5'000'000'007ull);
}

TEST(PrintFolder, MissingOrUnlistableFolderMeasuresZeroAndCountsAsCleared) {
    fs::path base = make_scratch_dir("print");
    EXPECT_EQ(measure_print_folder(base / "missing"), 0u);
    EXPECT_TRUE(clear_print_folder(base / "missing").empty());
    write_file(base / "a-file", 10);
    EXPECT_EQ(measure_print_folder(base / "a-file"), 0u);
    EXPECT_TRUE(clear_print_folder(base / "a-file").empty());
    EXPECT_EQ(fs::file_size(base / "a-file"), 10u);
}

TEST(PrintFolder, ClearingRemovesFilesAndFoldersAndKeepsTheFolder) {
    fs::path folder = make_scratch_dir("print") / "taviroprint";
    fs::create_directories(folder / "sub" / "deeper");
    write_file(folder / "job.pdf", 1000);
    write_file(folder / "sub" / "inner.pdf", 5000);
    write_file(folder / "sub" / "deeper" / "x", 1);
    EXPECT_TRUE(clear_print_folder(folder).empty());
    EXPECT_TRUE(fs::is_directory(folder));
    EXPECT_TRUE(fs::is_empty(folder));
}

TEST(PrintFolder, ClearingRemovesLinksAndLeavesTheirTargets) {
    LinkTree tree = make_link_tree();
    auto failures = clear_print_folder(tree.folder);
    EXPECT_TRUE(fs::is_directory(tree.folder));
    EXPECT_FALSE(fs::exists(tree.folder / "打印 1.pdf"));
    EXPECT_FALSE(fs::exists(tree.folder / "sub" / "inner.pdf"));
    EXPECT_EQ(fs::file_size(tree.outside / "kept.bin"), 7777u);
    if (links_are_removable()) {
        EXPECT_EQ(failures, std::vector<std::string>{});
        EXPECT_TRUE(fs::is_empty(tree.folder));
    } else {
        // Each link stays, and so does the folder holding one; both are reported by full path.
        std::vector<std::string> named;
        for (const auto& text : failures) named.push_back(text.substr(0, text.find(": ")));
        std::sort(named.begin(), named.end());
        EXPECT_EQ(named, (std::vector<std::string>{(tree.folder / "folder-link").string(),
                                                   (tree.folder / "sub").string()}));
    }

    // A link to a folder that is empty by now is not followed either: the folder stays.
    fs::remove(tree.outside / "kept.bin");
    clear_print_folder(tree.folder);
    EXPECT_TRUE(fs::is_directory(tree.outside));
}

// Where this system's webview keeps its disk caches below the cache folder, and website data
// beside them that clearing the cache must leave alone (the user's logins and stored pages).
struct CacheLayout {
    std::vector<fs::path> caches;
    std::vector<fs::path> kept;
};

CacheLayout cache_layout() {
    if constexpr (platform::kSystem == platform::System::windows) {
        // WebView2's user-data folder: the default profile's HTTP cache, script cache and GPU
        // cache; cookies, Local Storage, IndexedDB, the service workers' Cache API and the
        // browser's own state stay.
        return {{"EBWebView/Default/Cache", "EBWebView/Default/Code Cache",
                 "EBWebView/Default/GPUCache"},
                {"EBWebView/Default/Network/Cookies",
                 "EBWebView/Default/Local Storage/leveldb/000003.log",
                 "EBWebView/Default/IndexedDB/https_crm.example_0.indexeddb.leveldb/LOG",
                 "EBWebView/Default/Service Worker/CacheStorage/index.txt",
                 "EBWebView/Default/Preferences", "EBWebView/Local State",
                 "EBWebView/GrShaderCache/data_0"}};
    } else {
        // WebKitGTK writes only its network cache there; the DOM Cache API of service workers
        // and the HSTS list are website data.
        return {{"WebKitCache"}, {"CacheStorage/salt", "hsts-storage.sqlite"}};
    }
}

TEST(ClearBrowserCache, EmptiesTheWebviewsDiskCachesAndNothingElse) {
    const CacheLayout layout = cache_layout();
    LinkTree tree = make_link_tree();
    fs::path cache = tree.root / "com.taviro.lomeka";
    // The first disk cache holds files, folders and links to a folder outside; the others
    // files and folders.
    const fs::path linked = cache / layout.caches.front();
    fs::create_directories(linked.parent_path());
    fs::rename(tree.folder, linked);
    for (const auto& relative : layout.caches) {
        if (relative == layout.caches.front()) continue;
        fs::create_directories(cache / relative / "js" / "index-dir");
        write_file(cache / relative / "data_0", 300);
        write_file(cache / relative / "js" / "index-dir" / "the-real-index", 40);
    }
    std::size_t size = 11;
    for (const auto& relative : layout.kept) {
        fs::create_directories((cache / relative).parent_path());
        write_file(cache / relative, size++);
    }

    clear_browser_cache(cache);

    for (const auto& relative : layout.caches) {
        SCOPED_TRACE(relative.string());
        ASSERT_TRUE(fs::is_directory(cache / relative));  // the folder itself stays
        if (relative != layout.caches.front() || links_are_removable()) {
            EXPECT_TRUE(fs::is_empty(cache / relative));
        }
    }
    EXPECT_FALSE(fs::exists(linked / "打印 1.pdf"));
    EXPECT_FALSE(fs::exists(linked / "sub" / "inner.pdf"));
    size = 11;
    for (const auto& relative : layout.kept) {
        SCOPED_TRACE(relative.string());
        ASSERT_TRUE(fs::is_regular_file(cache / relative));
        EXPECT_EQ(fs::file_size(cache / relative), size++);
    }
    EXPECT_EQ(fs::file_size(tree.outside / "kept.bin"), 7777u);
}

TEST(ClearBrowserCache, WithoutACacheFolderNothingIsMadeOrRemoved) {
    const CacheLayout layout = cache_layout();
    // No cache folder at all: it is not made.
    fs::path never_made = make_scratch_dir("cache") / "never-made";
    clear_browser_cache(never_made);
    EXPECT_FALSE(fs::exists(never_made));

    // Website data but no disk cache yet: the data stays and no cache folder appears.
    fs::path cache = make_scratch_dir("cache");
    for (const auto& relative : layout.kept) {
        fs::create_directories((cache / relative).parent_path());
        write_file(cache / relative, 8);
    }
    clear_browser_cache(cache);
    for (const auto& relative : layout.caches) EXPECT_FALSE(fs::exists(cache / relative));
    for (const auto& relative : layout.kept) EXPECT_EQ(fs::file_size(cache / relative), 8u);

    // A file where a cache folder would be is not a cache folder: it stays as it is.
    for (const auto& relative : layout.caches) {
        fs::create_directories((cache / relative).parent_path());
        write_file(cache / relative, 3);
    }
    clear_browser_cache(cache);
    for (const auto& relative : layout.caches) {
        ASSERT_TRUE(fs::is_regular_file(cache / relative)) << relative.string();
        EXPECT_EQ(fs::file_size(cache / relative), 3u);
    }
}

}  // namespace
}  // namespace merivane::testing
