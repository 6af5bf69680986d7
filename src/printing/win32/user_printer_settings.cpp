/*
 * Sets a printer's input tray in the user's own spooler settings for one print and puts the old
 * settings back afterwards. take_turn first enters the printer's gate, then saves the settings as
 * a record on disk, then sets the tray; the turn it returns undoes this in reverse when destroyed,
 * leaving the gate last. put_back_left_settings takes the same gate and finishes from the records
 * what an ended process left undone. The gates, one for a printer name whatever its ASCII case,
 * are the state that prints on different threads share. default_paper only reads the settings and
 * takes no gate.
 */
#include "printing/win32/user_printer_settings.hpp"

#include <windows.h>
#include <winspool.h>

#include <algorithm>
#include <climits>
#include <cstddef>
#include <cstring>
#include <fstream>
#include <system_error>

#include "platform/win32/text.hpp"
#include "printing/win32/opened_printer.hpp"

namespace merivane::spooler {
namespace fs = std::filesystem;
using platform::win32::error_text;
using platform::win32::narrow;
using platform::win32::widen;

namespace {

using Bytes = std::vector<std::byte>;

PrintError engine_error(std::string text) {
    return PrintError{PrintError::Kind::print_engine, std::move(text)};
}

// A DEVMODE is its public part (dmSize) followed by the driver's own (dmDriverExtra).
std::optional<Bytes> devmode_bytes(const DEVMODEW* mode, std::size_t room) {
    // The two size fields may be read only once `room` is known to reach the end of dmDriverExtra,
    // the later of the two.
    if (mode == nullptr || room < offsetof(DEVMODEW, dmDriverExtra) + sizeof(WORD)) return {};
    const std::size_t size = std::size_t{mode->dmSize} + mode->dmDriverExtra;
    // The public part must reach past dmDefaultSource, so callers may use the tray and the paper
    // fields before it unchecked. The whole must fit too: dmSize 220 with 1000 driver bytes needs
    // a `room` of 1220.
    if (mode->dmSize < offsetof(DEVMODEW, dmDefaultSource) + sizeof(short) || size > room)
        return {};
    const auto* first = reinterpret_cast<const std::byte*>(mode);
    return Bytes(first, first + size);
}

// The pointer is into `bytes` and lasts only as long as that vector is neither resized nor
// destroyed.
DEVMODEW* as_devmode(Bytes& bytes) { return reinterpret_cast<DEVMODEW*>(bytes.data()); }

// What a print on `printer` starts from: the user's own settings, or where the user has none,
// the driver's defaults as DocumentProperties gives them.
std::expected<Bytes, std::string> current_settings(OpenedPrinter& printer) {
    DWORD needed = 0;
    // Called without a buffer only to learn the size; `needed` staying 0 leads on to the driver's
    // defaults.
    GetPrinterW(printer.handle(), 9, nullptr, 0, &needed);
    if (needed > 0) {
        // PRINTER_INFO_9W holds a pointer, so the buffer has its alignment.
        std::vector<std::uint64_t> buffer((needed + 7) / 8);
        if (GetPrinterW(printer.handle(), 9, reinterpret_cast<BYTE*>(buffer.data()), needed,
                        &needed)) {
            const auto* info = reinterpret_cast<const PRINTER_INFO_9W*>(buffer.data());
            const auto* end = reinterpret_cast<const std::byte*>(buffer.data()) + needed;
            const auto* mode = reinterpret_cast<const std::byte*>(info->pDevMode);
            // A null pDevMode means the user has no settings of their own. The pointer must also
            // lie inside the buffer, since `end - mode` is the room that devmode_bytes trusts.
            if (mode && mode >= reinterpret_cast<const std::byte*>(buffer.data()) && mode < end) {
                if (auto bytes =
                        devmode_bytes(info->pDevMode, static_cast<std::size_t>(end - mode)))
                    return *bytes;
            }
        }
    }
    // With a mode of 0 the call changes nothing and returns the bytes the driver wants for its
    // DEVMODE.
    const LONG size =
        DocumentPropertiesW(nullptr, printer.handle(), printer.name(), nullptr, nullptr, 0);
    // The right side is cast to LONG so that the comparison stays signed: a negative result, which
    // reports failure, then counts as too small instead of as a huge size.
    if (size < static_cast<LONG>(sizeof(DEVMODEW) - sizeof(DEVMODEW::dmDeviceName)))
        return std::unexpected("DocumentPropertiesW 失败: " + error_text(GetLastError()));
    // Some drivers ask for less room than they write.
    Bytes out(static_cast<std::size_t>(size) * 2);
    if (DocumentPropertiesW(nullptr, printer.handle(), printer.name(), as_devmode(out), nullptr,
                            DM_OUT_BUFFER) != IDOK)
        return std::unexpected("DocumentPropertiesW 失败: " + error_text(GetLastError()));
    // Cuts the doubled buffer down to the size the DEVMODE itself states, so the spare room never
    // gets into a record.
    if (auto bytes = devmode_bytes(as_devmode(out), out.size())) return *bytes;
    return std::unexpected("DocumentPropertiesW 返回的设置无效");
}

// `settings` with the tray `bin`, checked by the driver, which fills in its own part to match.
std::expected<Bytes, std::string> with_tray(OpenedPrinter& printer, Bytes settings, short bin) {
    // `settings` is this function's own copy; the caller's bytes stay as they were and can still
    // be put back.
    as_devmode(settings)->dmDefaultSource = bin;
    // dmFields tells the driver which members count; without this bit it may ignore the tray
    // number.
    as_devmode(settings)->dmFields |= DM_DEFAULTSOURCE;
    const LONG size =
        DocumentPropertiesW(nullptr, printer.handle(), printer.name(), nullptr, nullptr, 0);
    // A failed size query counts as 0, and the input's size then sets the room. With a size of
    // 1000 and an input of 1220 bytes, the buffer is 2440.
    Bytes out(std::max<std::size_t>(static_cast<std::size_t>(std::max<LONG>(size, 0)) * 2,
                                    settings.size() * 2));
    if (DocumentPropertiesW(nullptr, printer.handle(), printer.name(), as_devmode(out),
                            as_devmode(settings), DM_IN_BUFFER | DM_OUT_BUFFER) != IDOK)
        return std::unexpected("DocumentPropertiesW 失败: " + error_text(GetLastError()));
    auto merged = devmode_bytes(as_devmode(out), out.size());
    if (!merged) return std::unexpected("DocumentPropertiesW 返回的设置无效");
    // A driver may report success and yet replace a value it does not support, so only the tray
    // read back shows that it was taken.
    if (as_devmode(*merged)->dmDefaultSource != bin)
        return std::unexpected("打印机驱动不接受此纸盒");
    return *merged;
}

// Gives the error text on failure and nothing on success, so a result that tests true means the
// settings were not set.
std::optional<std::string> set_user_settings(OpenedPrinter& printer, Bytes settings) {
    PRINTER_INFO_9W info{as_devmode(settings)};
    if (!SetPrinterW(printer.handle(), 9, reinterpret_cast<BYTE*>(&info), 0))
        return "SetPrinterW 失败: " + error_text(GetLastError());
    return std::nullopt;
}

// A record is named after the printer (its UTF-8 name in hexadecimal: printer names hold
// backslashes) and holds the settings to put back.
constexpr std::string_view kRecordSuffix = ".devmode";

// For example `A\b` becomes `415c62.devmode`. The loop takes unsigned chars because a UTF-8 byte
// above 0x7f could otherwise be a negative index into kHex.
fs::path record_path(const fs::path& folder, const std::string& printer) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string name;
    for (unsigned char c : printer) {
        name += kHex[c >> 4];
        name += kHex[c & 0xF];
    }
    return folder / (name + std::string(kRecordSuffix));
}

// The inverse of record_path; nothing for a name it would not have made, such as upper-case digits
// or an unfinished `.part` file, so callers skip these.
std::optional<std::string> printer_of_record(const fs::path& record) {
    const std::string name = record.filename().string();
    if (!name.ends_with(kRecordSuffix)) return {};
    const std::string hex = name.substr(0, name.size() - kRecordSuffix.size());
    if (hex.empty() || hex.size() % 2 != 0) return {};
    std::string printer;
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        auto digit = [](char c) -> int {
            if (c >= '0' && c <= '9') return c - '0';
            if (c >= 'a' && c <= 'f') return c - 'a' + 10;
            return -1;
        };
        const int high = digit(hex[i]);
        const int low = digit(hex[i + 1]);
        if (high < 0 || low < 0) return {};
        // `5c` gives 5 * 16 + 12 = 92, the backslash.
        printer += static_cast<char>(high * 16 + low);
    }
    return printer;
}

std::optional<Bytes> read_record(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return {};
    std::vector<char> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    Bytes bytes(data.size());
    if (!data.empty()) std::memcpy(bytes.data(), data.data(), data.size());
    auto whole = devmode_bytes(reinterpret_cast<const DEVMODEW*>(bytes.data()), bytes.size());
    // The file must be exactly one DEVMODE: a truncated, empty or overlong one counts as no
    // record.
    if (!whole || whole->size() != bytes.size()) return {};
    return bytes;
}

// Written whole under another name and then put in place, so that a record is never half there.
std::optional<std::string> write_record(const fs::path& path, const Bytes& settings) {
    std::error_code error;
    fs::create_directories(path.parent_path(), error);
    fs::path part = path;
    part += L".part";
    {
        // The inner block closes the file before it is moved.
        std::ofstream out(part, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(settings.data()),
                  static_cast<std::streamsize>(settings.size()));
        // Flushing brings a write error out here, while the record's own name is still untouched.
        out.flush();
        if (!out) return "无法保存打印机设置: " + narrow(part.wstring());
    }
    if (!MoveFileExW(part.c_str(), path.c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        // Read before the removal below, which could overwrite the thread's last error.
        const DWORD code = GetLastError();
        fs::remove(part, error);
        return "无法保存打印机设置: " + error_text(code);
    }
    return std::nullopt;
}

std::string gate_key(const std::string& printer) {
    // The spooler's printer names ignore case.
    std::string key = printer;
    for (char& c : key)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return key;
}

std::optional<short> bin_number(const std::string& tray) {
    // At most five digits keep `value` within 99999, so it cannot overflow; the check at the end
    // then accepts 32767 and refuses 32768.
    if (tray.empty() || tray.size() > 5) return {};
    int value = 0;
    for (char c : tray) {
        if (c < '0' || c > '9') return {};
        value = value * 10 + (c - '0');
    }
    if (value > SHRT_MAX) return {};
    return static_cast<short>(value);
}

}  // namespace

std::expected<DefaultPaper, std::string> default_paper(const std::string& printer) {
    OpenedPrinter opened(widen(printer));
    if (!opened.handle())
        return std::unexpected("OpenPrinterW 失败: " + error_text(opened.error()));
    auto settings = current_settings(opened);
    if (!settings) return std::unexpected(settings.error());
    const DEVMODEW* mode = as_devmode(*settings);
    // A size given in tenths of a millimetre holds over the paper's number.
    if ((mode->dmFields & DM_PAPERWIDTH) && (mode->dmFields & DM_PAPERLENGTH) &&
        mode->dmPaperWidth > 0 && mode->dmPaperLength > 0)
        return DefaultPaper{std::pair{mode->dmPaperWidth / 10.0, mode->dmPaperLength / 10.0}};
    // Reached when width and height are not both given: 2100 by 2970 has already returned as 210.0
    // by 297.0 mm.
    if (!(mode->dmFields & DM_PAPERSIZE) || mode->dmPaperSize <= 0)
        return std::unexpected("打印机设置中没有纸张尺寸");
    return DefaultPaper{std::nullopt, mode->dmPaperSize};
}

// The deadline is fixed once, so being woken without getting in does not lengthen the wait.
bool PrinterGate::enter(bool alone, std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    std::unique_lock lock(m_mutex);
    if (!alone) {
        // Shared prints also stand back while one is waiting to be alone, not just while one is
        // in.
        if (!m_changed.wait_until(lock, until, [&] { return !m_alone && m_waiting_alone == 0; }))
            return false;
        ++m_sharing;
        return true;
    }
    // Counted before the wait starts, so shared prints that come from now on queue behind this one
    // while those already inside finish.
    ++m_waiting_alone;
    const bool entered =
        m_changed.wait_until(lock, until, [&] { return !m_alone && m_sharing == 0; });
    --m_waiting_alone;
    if (entered) {
        m_alone = true;
    } else {
        // The prints without a tray that this one held back may go.
        m_changed.notify_all();
    }
    return entered;
}

bool PrinterGate::try_enter_alone() {
    std::lock_guard lock(m_mutex);
    if (m_alone || m_sharing > 0 || m_waiting_alone > 0) return false;
    m_alone = true;
    return true;
}

void PrinterGate::leave(bool alone) {
    {
        std::lock_guard lock(m_mutex);
        if (alone)
            m_alone = false;
        else
            --m_sharing;
    }
    // Wakes all waiters because they wait for different conditions; a single wake-up could reach
    // one that still cannot enter.
    m_changed.notify_all();
}

struct PrinterTurn::Held {
    std::shared_ptr<PrinterGate> gate;
    bool alone = false;
    std::string printer;
    std::optional<Bytes> put_back;
    fs::path record;

    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
    Held(std::shared_ptr<PrinterGate> gate, bool alone, std::string printer)
        : gate(std::move(gate)), alone(alone), printer(std::move(printer)) {}
    // The settings go back before the gate opens; in the other order the next print could start
    // with this one's tray.
    ~Held() {
        put_back_settings();
        gate->leave(alone);
    }

    // Puts the recorded settings back, once, and removes their record. Settings that cannot be
    // put back now keep their record, for the next start; false then.
    bool put_back_settings() {
        if (!put_back) return true;
        // Taken out before the attempt, so the destructor does not try again after a direct call,
        // even a failed one.
        const Bytes settings = std::move(*put_back);
        put_back.reset();
        OpenedPrinter opened(widen(printer), PRINTER_ACCESS_USE);
        if (!opened.handle() || set_user_settings(opened, settings)) return false;
        std::error_code error;
        // Removed only once the settings are back; until then the record may be their only copy.
        fs::remove(record, error);
        return true;
    }
};

// These members are defined here, after Held, because the header only declares it and destroying a
// unique_ptr needs the complete type.
PrinterTurn::PrinterTurn(std::unique_ptr<Held> held) : m_held(std::move(held)) {}
PrinterTurn::PrinterTurn(PrinterTurn&&) noexcept = default;
// Assigning over a turn destroys its old Held, which puts back those settings and leaves that
// gate.
PrinterTurn& PrinterTurn::operator=(PrinterTurn&&) noexcept = default;
PrinterTurn::~PrinterTurn() = default;

UserPrinterSettings::UserPrinterSettings(fs::path records) : m_records(std::move(records)) {}

// m_mutex covers only the map, not the waiting, so a print queued on one printer does not hold up
// the others. The gate is made on first use and shared by pointer.
std::shared_ptr<PrinterGate> UserPrinterSettings::gate(const std::string& printer) {
    std::lock_guard lock(m_mutex);
    auto& gate = m_gates[gate_key(printer)];
    if (!gate) gate = std::make_shared<PrinterGate>();
    return gate;
}

std::expected<PrinterTurn, PrintError> UserPrinterSettings::take_turn(
    const std::string& printer, const std::optional<std::string>& tray,
    std::chrono::milliseconds limit) {
    const bool alone = tray.has_value();
    const std::string refused = tray ? "tray \"" + *tray + "\" 无法设置: " : "";
    std::optional<short> bin;
    if (tray) {
        // The tray is checked before the gate is entered, so a request that cannot succeed is
        // refused without waiting.
        if (m_records.empty())
            return std::unexpected(engine_error(refused + "没有保存打印机设置的文件夹"));
        bin = bin_number(*tray);
        if (!bin) return std::unexpected(engine_error(refused + "不是打印机列出的纸盒编号"));
    }
    auto gate = this->gate(printer);
    if (!gate->enter(alone, limit))
        return std::unexpected(PrintError{PrintError::Kind::timeout,
                                          "打印超时 (" + std::to_string(limit.count()) + "ms)"});
    // Made as soon as the gate is entered: on the returns below, its destructor leaves the gate,
    // and with `put_back` still empty it touches no settings.
    auto held = std::make_unique<PrinterTurn::Held>(std::move(gate), alone, printer);
    if (!tray) return PrinterTurn(std::move(held));

    OpenedPrinter opened(widen(printer), PRINTER_ACCESS_USE);
    if (!opened.handle())
        return std::unexpected(
            engine_error(refused + "OpenPrinterW 失败: " + error_text(opened.error())));
    // A record left by a client that ended while it held a tray holds the user's settings;
    // what the printer has now is that client's tray.
    const fs::path record = record_path(m_records, printer);
    std::optional<Bytes> before = read_record(record);
    const bool recorded_here = !before;
    if (!before) {
        auto current = current_settings(opened);
        if (!current) return std::unexpected(engine_error(refused + current.error()));
        before = std::move(*current);
        // The record must be on disk before the tray is set; if the process ends in between, it
        // merely puts back settings that never changed.
        if (auto failed = write_record(record, *before))
            return std::unexpected(engine_error(refused + *failed));
    }
    // Nothing was changed: a record made for this print goes again.
    auto unchanged = [&](std::string why) {
        std::error_code error;
        // A record found here from earlier stays, as it still holds the user's settings and the
        // printer may still have the old tray.
        if (recorded_here) fs::remove(record, error);
        return std::unexpected(engine_error(refused + why));
    };
    auto changed = with_tray(opened, *before, *bin);
    if (!changed) return unchanged(changed.error());
    if (auto failed = set_user_settings(opened, std::move(*changed))) return unchanged(*failed);
    // Filled only after the tray is really set; from here on, destroying the turn restores these
    // settings.
    held->put_back = std::move(before);
    held->record = record;
    return PrinterTurn(std::move(held));
}

std::vector<std::string> UserPrinterSettings::put_back_left_settings() {
    std::vector<std::string> left;
    if (m_records.empty()) return left;
    std::error_code error;
    // With the error code, a folder that is missing or cannot be opened gives no entries instead
    // of an exception.
    for (const auto& entry : fs::directory_iterator(m_records, error)) {
        auto printer = printer_of_record(entry.path());
        if (!printer) continue;
        auto gate = this->gate(*printer);
        // A print of this client holds the printer: it puts the record back itself.
        if (!gate->try_enter_alone()) continue;
        // Owns the gate for this pass of the loop and leaves it at the end, whichever branch runs.
        PrinterTurn::Held held(std::move(gate), true, *printer);
        held.put_back = read_record(entry.path());
        held.record = entry.path();
        if (!held.put_back) {
            // A record that cannot be read says nothing to put back.
            fs::remove(entry.path(), error);
        } else if (!held.put_back_settings()) {
            left.push_back(*printer);
        }
    }
    return left;
}

}  // namespace merivane::spooler
