// The maintenance tests' helpers on Windows: scratch folders under the temporary folder of the
// wine prefix, and the link trees that run_under_wine.py --links made (wine's Win32 calls cannot
// make links).

#include <windows.h>

#include <atomic>
#include <cstdlib>
#include <random>
#include <stdexcept>
#include <system_error>

#include "maintenance_support.hpp"

namespace merivane::testing {
namespace {

// Removed with everything in it when the tests end; it never holds a link.
struct ScratchRoot {
    fs::path path = fs::temp_directory_path() /
                    ("merivane-maintenance-" + std::to_string(std::random_device{}()));
    ~ScratchRoot() {
        std::error_code ignored;
        fs::remove_all(path, ignored);
    }
};

const fs::path& scratch_root() {
    static ScratchRoot root;
    return root.path;
}

}  // namespace

fs::path scratch_cases_folder() { return scratch_root(); }

LinkTree make_link_tree() {
    static std::atomic<int> next = 0;
    const char* trees = std::getenv("MERIVANE_LINK_TREES");
    if (!trees) throw std::runtime_error("no link trees: run with run_under_wine.py --links");
    LinkTree tree;
    tree.root = fs::path(trees) / std::to_string(next++);
    tree.folder = tree.root / "taviroprint";
    tree.outside = tree.root / "outside";
    if (!fs::exists(tree.outside / "kept.bin"))
        throw std::runtime_error("no link tree left at " + tree.root.string());
    return tree;
}

bool links_are_removable() {
    return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") == nullptr;
}

}  // namespace merivane::testing
