#pragma once

// What the maintenance tests need on every system: scratch folders, files of a given size, and
// a folder holding links. Linux makes links itself; the Windows build under wine takes them
// from its test runner, since wine's Win32 calls cannot make them.

#include <cstddef>
#include <filesystem>
#include <string>

namespace merivane::testing {

namespace fs = std::filesystem;

// Where make_scratch_dir makes its folders; each system's support says where.
fs::path scratch_cases_folder();

// A new empty folder under scratch_cases_folder().
fs::path make_scratch_dir(const std::string& stem);

// Writes a file of `size` bytes.
void write_file(const fs::path& path, std::size_t size);

// A fresh tree, used once: `folder` ("taviroprint") holds a 1000-byte file "打印 1.pdf", a
// folder "sub" with a 5000-byte "inner.pdf" and a link "nested-link" to `outside`, and a link
// "folder-link" to `outside`; `outside` holds a 7777-byte "kept.bin". Both lie in `root`.
struct LinkTree {
    fs::path root;
    fs::path folder;
    fs::path outside;
};
LinkTree make_link_tree();

// False under wine 8: it has no reparse points of its own and shows a Unix link to a folder as a
// reparse point without a tag, whose Win32 removal calls act on the target; such a link is
// left in place and reported rather than followed.
bool links_are_removable();

}  // namespace merivane::testing
