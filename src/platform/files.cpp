// What the output file does the same way on every system; opening, writing and closing are the
// system's own (posix/files.cpp, win32/files.cpp).

#include "platform/files.hpp"

#include <utility>

namespace merivane::platform {

OutputFile::OutputFile(OutputFile&& other) noexcept : m_handle(std::exchange(other.m_handle, -1)) {}

OutputFile& OutputFile::operator=(OutputFile&& other) noexcept {
    if (this != &other) {
        close();
        m_handle = std::exchange(other.m_handle, -1);
    }
    return *this;
}

OutputFile::~OutputFile() { close(); }

}  // namespace merivane::platform
