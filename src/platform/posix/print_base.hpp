#pragma once

// The private base of the print folders held open on each thread. POSIX only: the measuring
// in files.cpp works below the descriptor, so that a request costs no look-up of the base by
// path. Implemented with the folders (folders.cpp).

#include <string_view>

#include "core/result.hpp"

namespace merivane::platform::posix {

enum class BaseLookup {
    // The descriptor kept on this thread, when the temp variables and the identifier are as
    // at the last call and the folder it names still passes the checks of a private base.
    kept,
    // The base verified by path again (and made owner-only when missing), then opened anew.
    by_path,
};

// An open descriptor of the private base for `identifier` (see print_base_folder): a folder,
// not reached through a link, owned by the effective user, that no one else may enter. The
// descriptor belongs to the calling thread and stays open until the base changes or the thread
// ends; the caller must not close it. Fails with the text of print_base_folder.
Result<int> print_base_descriptor(std::string_view identifier, BaseLookup lookup);

}  // namespace merivane::platform::posix
