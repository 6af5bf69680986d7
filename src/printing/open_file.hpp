#pragma once

#include "platform/files.hpp"

namespace merivane {

// The downloaded document, still open; move-only and closed by its destructor. The print job
// keeps the file it downloaded open, so that the print step reads that very file (through
// native_handle()) and never what its path names later.
using OpenFile = platform::OutputFile;

}  // namespace merivane
