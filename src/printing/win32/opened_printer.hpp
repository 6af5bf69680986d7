#pragma once

// A printer of the spooler, open for as long as its owner lives.

#include <windows.h>
#include <winspool.h>

#include <string>

namespace merivane::spooler {

class OpenedPrinter {
  public:
    // Opens `name` with the spooler's default access, or with `access` (PRINTER_ACCESS_USE, …)
    // when one is given. handle() is null when it could not be opened, and error() says why.
    explicit OpenedPrinter(std::wstring name, DWORD access = 0) : m_name(std::move(name)) {
        PRINTER_DEFAULTSW rights{nullptr, nullptr, access};
        if (!OpenPrinterW(m_name.data(), &m_handle, access != 0 ? &rights : nullptr)) {
            m_error = GetLastError();
            m_handle = nullptr;
        }
    }
    OpenedPrinter(const OpenedPrinter&) = delete;
    OpenedPrinter& operator=(const OpenedPrinter&) = delete;
    ~OpenedPrinter() {
        if (m_handle) ClosePrinter(m_handle);
    }
    HANDLE handle() const { return m_handle; }
    DWORD error() const { return m_error; }
    // The name it was opened by, as the calls that take a printer's name besides its handle
    // want it.
    wchar_t* name() { return m_name.data(); }

  private:
    std::wstring m_name;
    HANDLE m_handle = nullptr;
    DWORD m_error = 0;
};

}  // namespace merivane::spooler
