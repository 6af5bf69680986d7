#pragma once

// The input tray of a print on Windows. WebView2 prints with the user's own default settings of
// the printer (what DocumentProperties gives without input) and has no setting of its own for
// the tray. A print that asks for one sets it in those settings for the time of the print and
// puts back what they held afterwards; meanwhile no other print of this client starts on that
// printer, so none of them takes the tray by mistake. Only the user's own settings change
// (PRINTER_INFO_9, kept in the user's profile), never the printer's defaults that every user of
// the machine shares.

#include <chrono>
#include <condition_variable>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "printing/print_service.hpp"

namespace merivane::spooler {

// A print's turn on a printer. Letting it go puts back the user's settings (when a tray was
// set) and lets the next print start.
class PrinterTurn {
  public:
    struct Held;
    explicit PrinterTurn(std::unique_ptr<Held> held);
    PrinterTurn(PrinterTurn&&) noexcept;
    PrinterTurn& operator=(PrinterTurn&&) noexcept;
    ~PrinterTurn();

  private:
    std::unique_ptr<Held> m_held;
};

// Who prints on a printer: prints without a tray share it, a print with one has it alone. A
// print with a tray that waits goes before the prints without one that come after it, so that
// a steady run of those cannot keep it waiting until its time runs out. Built on a mutex and a
// condition variable: the read-write lock of the Windows C++ runtime's threads misreports its
// timed waits under load (a shared wait that never ends, a failure thrown as a deadlock).
class PrinterGate {
  public:
    // Waits at most `limit` to enter, alone or shared; false when the time ran out.
    bool enter(bool alone, std::chrono::milliseconds limit);
    // Enters alone if nobody is in or waiting to be; never waits.
    bool try_enter_alone();
    void leave(bool alone);

  private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_alone = false;
    int m_sharing = 0;
    int m_waiting_alone = 0;
};

// The paper a print on `printer` takes when it names none, from the user's own settings or the
// driver's defaults: its size when they give one, else the number the spooler lists it by.
struct DefaultPaper {
    std::optional<std::pair<double, double>> size_mm;  // (width, height)
    int number = 0;
};
// Fails with what kept it from being read.
std::expected<DefaultPaper, std::string> default_paper(const std::string& printer);

class UserPrinterSettings {
  public:
    // `records`: the folder where the settings to put back are kept while a tray is set, so
    // that a client that ended meanwhile puts them back at its next start. Empty: no tray can
    // be set.
    explicit UserPrinterSettings(std::filesystem::path records);

    // Waits at most `limit` for the turn on `printer` (prints without a tray share it, a print
    // with one has it alone), then sets `tray`, the number the spooler lists the tray by.
    // Fails with a timeout, or with what kept the tray from being set (nothing was changed).
    std::expected<PrinterTurn, PrintError> take_turn(const std::string& printer,
                                                     const std::optional<std::string>& tray,
                                                     std::chrono::milliseconds limit);

    // Puts back the settings that a client which ended while a tray was set left in the
    // records. Gives the printers whose settings could not be put back yet (their records
    // stay for the next try).
    std::vector<std::string> put_back_left_settings();

  private:
    std::shared_ptr<PrinterGate> gate(const std::string& printer);

    std::filesystem::path m_records;
    std::mutex m_mutex;
    std::map<std::string, std::shared_ptr<PrinterGate>> m_gates;
};

}  // namespace merivane::spooler
