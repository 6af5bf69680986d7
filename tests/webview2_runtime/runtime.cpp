/*
 * Gives the fake runtime its shared services: a scenario read from a control folder, a journal of
 * what happened, a registry of live objects, and per-thread windows that run queued work. A thread
 * gets its window in attach_thread(), and from then on posted tasks and delayed tasks reach
 * dispatcher_proc through that thread's own message loop, so a thread that doesn't pump messages
 * runs none of them. The first thread to attach also polls the command file. Scenario changes
 * publish a new snapshot instead of editing the current one. Rule breaches are counted and
 * journaled, and the call carries on.
 */
#include "runtime.hpp"

#include <cstdio>
#include <cstring>
#include <mutex>
#include <sstream>

namespace fake_webview2 {
namespace {

const ULONGLONG g_loaded_at = GetTickCount64();

std::mutex g_journal_mutex;
std::atomic<int> g_violations{0};

// Guards the pointer alone. A published Scenario is const and is replaced as a whole, so readers
// use their snapshot without the lock.
std::mutex g_scenario_mutex;
std::shared_ptr<const Scenario> g_scenario;

std::mutex g_registry_mutex;
// The map is allocated and left undeleted on purpose of lifetime: objects released during static
// destruction still find it when their destructor erases them. Callers hold g_registry_mutex.
std::map<unsigned, Tracked*>& registry() {
    static auto* objects = new std::map<unsigned, Tracked*>;
    return *objects;
}
std::atomic<unsigned> g_next_id{0};

// Turns the variable into a Windows path without a trailing backslash. "/tmp/x/" becomes
// "Z:/tmp/x/", then "Z:\tmp\x". Trimming stops at three characters so that a drive root such as
// "Z:\" keeps its backslash.
std::wstring read_control_folder() {
    wchar_t buffer[4096];
    const DWORD length = GetEnvironmentVariableW(L"MERIVANE_FAKE_WEBVIEW2_DIR", buffer, 4096);
    // Zero means unset or empty. A value that doesn't fit yields the needed size instead of the
    // copied length, so 4096 or more means the buffer is not usable.
    if (length == 0 || length >= 4096) return {};
    std::wstring folder(buffer, length);
    // A Unix path from the test's side of wine: drive Z: is the root.
    if (folder.starts_with(L"/")) folder = L"Z:" + folder;
    for (auto& c : folder)
        if (c == L'/') c = L'\\';
    while (folder.size() > 3 && folder.back() == L'\\') folder.pop_back();
    return folder;
}

// A file that can't be opened reads as empty, so callers can't tell it from an empty file. Sharing
// for writing lets another process keep the file open and append while it is read here.
std::string read_file(const std::wstring& path) {
    std::string content;
    HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                              nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return content;
    char buffer[4096];
    DWORD got = 0;
    while (ReadFile(file, buffer, sizeof buffer, &got, nullptr) && got > 0)
        content.append(buffer, got);
    CloseHandle(file);
    return content;
}

// Splits on runs of spaces, except that the last allowed word takes the rest of the line with its
// spaces. With max_words 3, "on_load a b c" gives "on_load", "a" and "b c".
std::vector<std::string> words(std::string_view line, std::size_t max_words) {
    std::vector<std::string> out;
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && line[i] == ' ') ++i;
        if (i >= line.size()) break;
        if (out.size() + 1 == max_words) {
            out.emplace_back(line.substr(i));
            break;
        }
        const std::size_t end = std::min(line.find(' ', i), line.size());
        out.emplace_back(line.substr(i, end - i));
        i = end;
    }
    return out;
}

// The per-thread hidden window that delivers posted tasks and timers.
constexpr UINT kTaskMessage = WM_APP + 0x57;
constexpr UINT_PTR kPollTimer = 1;

struct Dispatcher {
    HWND window = nullptr;
    std::map<UINT_PTR, std::function<void()>> timers;
    // Incremented before use, so delayed tasks get ids from 101 upward and can't collide with
    // kPollTimer.
    UINT_PTR next_timer = 100;
    // Bytes of the command file already consumed; it points at the start of the next unread line.
    std::uint64_t command_offset = 0;
};
thread_local Dispatcher* t_dispatcher = nullptr;
std::mutex g_threads_mutex;
std::map<DWORD, HWND> g_thread_windows;
// Id of the one thread that polls for commands; 0 while no thread has claimed the job.
std::atomic<DWORD> g_poll_thread{0};

void poll_commands(Dispatcher& dispatcher) {
    if (control_folder().empty()) return;
    const std::string content = read_file(control_file(L"commands.txt"));
    // The file is shorter than what was consumed, so it was replaced or truncated: start again
    // from its beginning.
    if (content.size() < dispatcher.command_offset) dispatcher.command_offset = 0;
    while (true) {
        const std::size_t end = content.find('\n', dispatcher.command_offset);
        // A line without its newline may still be in the middle of being written. It stays
        // unconsumed until a later poll sees the end of it.
        if (end == std::string::npos) break;
        std::string line =
            content.substr(dispatcher.command_offset, end - dispatcher.command_offset);
        // Moved on before the command runs. If the command pumps messages, a nested poll starts
        // after this line instead of running it a second time.
        dispatcher.command_offset = end + 1;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!line.empty() && line[0] != '#') run_command(line, 0);
    }
}

// How deep the thread is in the runtime's own callbacks; a message of ours arriving while it is
// inside one means the app runs a message loop (a modal dialog) in a callback.
thread_local int t_depth = 0;
// Limits the report to one for each outermost callback. Without it, every timer tick inside an
// open dialog would add another violation.
thread_local bool t_nested_reported = false;

// Marks the span of one callback on this thread. Depth above zero on entry means a message was
// dispatched while an earlier callback had not returned, which takes a nested message loop.
class InCallback {
  public:
    InCallback() {
        if (t_depth > 0 && !t_nested_reported) {
            t_nested_reported = true;
            violation(
                "a message loop runs inside a callback of the runtime (a modal dialog in an event "
                "or "
                "completion handler)");
        }
        ++t_depth;
    }
    InCallback(const InCallback&) = delete;
    InCallback& operator=(const InCallback&) = delete;
    ~InCallback() {
        if (--t_depth == 0) t_nested_reported = false;
    }
};

// Runs on the thread that owns the window, because Windows dispatches a window's messages there.
// That is what keeps tasks on the thread they were posted to.
LRESULT CALLBACK dispatcher_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    if (message == kTaskMessage) {
        // Takes over the function allocated by post() or post_to_thread(), so it is freed once the
        // task has run, also when the task throws.
        std::unique_ptr<std::function<void()>> task(
            reinterpret_cast<std::function<void()>*>(lparam));
        InCallback scope;
        (*task)();
        return 0;
    }
    if (message == WM_TIMER && t_dispatcher != nullptr) {
        // The poll timer passes through here too, so on the polling thread a dialog opened in a
        // callback is noticed even when no task is waiting.
        InCallback scope;
        if (wparam == kPollTimer) {
            poll_commands(*t_dispatcher);
            return 0;
        }
        auto it = t_dispatcher->timers.find(wparam);
        if (it != t_dispatcher->timers.end()) {
            // Windows timers repeat; killing it makes the delay one-shot. The task leaves the map
            // before it runs, so a nested loop can't start it again. A tick already queued for a
            // removed id finds no entry and is ignored.
            KillTimer(window, wparam);
            auto task = std::move(it->second);
            t_dispatcher->timers.erase(it);
            task();
        }
        return 0;
    }
    return DefWindowProcW(window, message, wparam, lparam);
}

}  // namespace

std::string narrow(std::wstring_view text) {
    if (text.empty()) return {};
    // The first call measures, the second converts. Passing an explicit length means the text
    // needs no terminator and none is counted in the size.
    const int size = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                         nullptr, 0, nullptr, nullptr);
    std::string out(size, '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size,
                        nullptr, nullptr);
    return out;
}

std::wstring widen(std::string_view text) {
    if (text.empty()) return {};
    const int size =
        MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring out(size, L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size);
    return out;
}

std::string quoted(std::string_view text) {
    std::string out = "\"";
    for (const char c : text) {
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                // The cast matters where char is signed: UTF-8 bytes from 0x80 up would be
                // negative and be taken for control characters.
                if (static_cast<unsigned char>(c) < 0x20) {
                    char code[8];
                    std::snprintf(code, sizeof code, "\\u%04x", c);
                    out += code;
                } else {
                    out += c;
                }
        }
    }
    return out + "\"";
}

// A null pointer gives null without quotes, which keeps it distinct from an empty string and from
// the text "null".
std::string quoted(LPCWSTR text) { return text == nullptr ? "null" : quoted(narrow(text)); }

std::string hex(HRESULT result) {
    char code[16];
    std::snprintf(code, sizeof code, "0x%08lX", static_cast<unsigned long>(result));
    return code;
}

// The caller owns the result and frees it with CoTaskMemFree. The text needs no terminator of its
// own: "ab" allocates three characters and the last is set to zero here.
HRESULT copy_out(std::wstring_view text, LPWSTR* out) {
    if (out == nullptr) return E_POINTER;
    const std::size_t bytes = (text.size() + 1) * sizeof(wchar_t);
    *out = static_cast<LPWSTR>(CoTaskMemAlloc(bytes));
    if (*out == nullptr) return E_OUTOFMEMORY;
    std::memcpy(*out, text.data(), text.size() * sizeof(wchar_t));
    (*out)[text.size()] = L'\0';
    return S_OK;
}

// A key that is present with an empty value returns the empty string, not the fallback; number()
// treats that case as absent.
std::string Scenario::text(const std::string& key, const std::string& fallback) const {
    auto it = values.find(key);
    return it != values.end() ? it->second : fallback;
}

unsigned Scenario::number(const std::string& key, unsigned fallback) const {
    auto it = values.find(key);
    if (it == values.end() || it->second.empty()) return fallback;
    // Base 0 lets the prefix choose: "0x10" is 16 and "010" is 8. Text that isn't a number gives
    // 0, not the fallback.
    return static_cast<unsigned>(std::strtoul(it->second.c_str(), nullptr, 0));
}

void Scenario::apply(std::string_view line) {
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.remove_suffix(1);
    while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
    if (line.empty() || line[0] == '#') return;
    const auto space = line.find(' ');
    const auto equals = line.find('=');
    // An equals sign before the first space makes a setting, so "title=a b" stores "a b". In
    // "cookie a b c d expires=5" the space comes first, so it is read as a rule. A repeated
    // setting replaces the old value, while rules accumulate.
    if (equals != std::string_view::npos && (space == std::string_view::npos || equals < space)) {
        values[std::string(line.substr(0, equals))] = std::string(line.substr(equals + 1));
        return;
    }
    const auto w = words(line, 8);
    if (w[0] == "nav" && w.size() >= 3) {
        navigation.push_back(
            {w[1], w[2], w.size() > 3 ? static_cast<unsigned>(std::stoul(w[3])) : 0});
    } else if (w[0] == "pdf" && w.size() >= 2) {
        pdf_prefixes.push_back(w[1]);
    } else if (w[0] == "cookie" && w.size() >= 5) {
        CookieRule cookie{w[1], w[2], w[3], w[4]};
        for (std::size_t i = 5; i < w.size(); ++i) {
            if (w[i] == "secure") cookie.secure = true;
            if (w[i].starts_with("expires=")) cookie.expires = std::stod(w[i].substr(8));
        }
        cookies.push_back(cookie);
    } else if (w[0] == "on_load" && w.size() >= 3) {
        // Split again with a limit of three, so the last part keeps its spaces however many words
        // it has.
        const auto rest = words(line, 3);
        on_load.push_back({rest[1], rest[2]});
    } else {
        journal("note: scenario line not understood: " + quoted(line));
    }
}

void apply_scenario_line(std::string_view line) {
    // scenario() takes the same non-recursive mutex, so the copy has to be made before the lock
    // below. Readers that hold the old snapshot don't see the change.
    auto copy = std::make_shared<Scenario>(*scenario());
    copy->apply(line);
    std::lock_guard lock(g_scenario_mutex);
    g_scenario = std::move(copy);
}

std::shared_ptr<const Scenario> scenario() {
    std::lock_guard lock(g_scenario_mutex);
    if (!g_scenario) g_scenario = std::make_shared<Scenario>();
    return g_scenario;
}

// Starts from an empty scenario, so values set at run time are dropped as well. Parsing happens
// before the lock is taken, and a missing file leaves the defaults.
void reload_scenario() {
    auto fresh = std::make_shared<Scenario>();
    if (!control_folder().empty()) {
        std::istringstream lines(read_file(control_file(L"scenario.txt")));
        std::string line;
        while (std::getline(lines, line)) fresh->apply(line);
    }
    std::lock_guard lock(g_scenario_mutex);
    g_scenario = std::move(fresh);
}

void set_scenario_value(const std::string& key, const std::string& value) {
    auto copy = std::make_shared<Scenario>(*scenario());
    copy->values[key] = value;
    std::lock_guard lock(g_scenario_mutex);
    g_scenario = std::move(copy);
}

// Read once and kept for the life of the process. Empty means there are no control files: commands
// aren't polled and journal lines go to the debugger output.
const std::wstring& control_folder() {
    static const std::wstring folder = read_control_folder();
    return folder;
}

// Check control_folder() first: with an empty folder the result would point at the root of the
// current drive.
std::wstring control_file(std::wstring_view name) {
    return control_folder() + L"\\" + std::wstring(name);
}

void write_control_file(std::wstring_view name, std::string_view content) {
    if (control_folder().empty()) return;
    const std::wstring path = control_file(name);
    const std::wstring temporary = path + L".tmp";
    HANDLE file = CreateFileW(temporary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return;
    DWORD written = 0;
    WriteFile(file, content.data(), static_cast<DWORD>(content.size()), &written, nullptr);
    CloseHandle(file);
    // Whole or not at all: a test polling for the file never reads half of it.
    MoveFileExW(temporary.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING);
}

// Each line starts with the milliseconds since load and the thread id, as in "1532 t44 note". The
// text is built before locking to keep the lock short.
void journal(std::string_view line) {
    char prefix[64];
    std::snprintf(prefix, sizeof prefix, "%llu t%lu ",
                  static_cast<unsigned long long>(GetTickCount64() - g_loaded_at),
                  static_cast<unsigned long>(GetCurrentThreadId()));
    std::string text = prefix;
    text += line;
    text += '\n';
    // At process exit another thread may have died holding the lock; the line is dropped then.
    std::unique_lock lock(g_journal_mutex, std::try_to_lock);
    // Waits about a second at most, 200 tries of 5 ms, instead of blocking for good.
    for (int i = 0; !lock.owns_lock() && i < 200; ++i) {
        Sleep(5);
        lock.try_lock();
    }
    if (!lock.owns_lock() || control_folder().empty()) {
        OutputDebugStringA(text.c_str());
        return;
    }
    // Opened by the first line that gets this far and kept open. Append access puts each write at
    // the end, and existing content is kept. If opening fails, later lines are dropped too.
    static HANDLE file = CreateFileW(control_file(L"journal.txt").c_str(), FILE_APPEND_DATA,
                                     FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                                     FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return;
    DWORD written = 0;
    WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
}

void violation(std::string_view what) {
    // Counted before journaling, so the total is right even when the line can't be written.
    ++g_violations;
    journal("VIOLATION " + std::string(what));
}

int violation_count() { return g_violations; }

// Tokens start at 1 and are unique across all objects and threads of the process.
std::int64_t next_event_token() {
    static std::atomic<std::int64_t> value{0};
    return ++value;
}

HRESULT unsupported(const char* method) {
    // The stand-in does not model this call; a test that needs it shows up here.
    journal(std::string("UNSUPPORTED ") + method);
    return E_NOTIMPL;
}

// The creating thread becomes the object's owner, which enter() checks on later calls.
Tracked::Tracked(const char* kind)
    : m_kind(kind), m_id(++g_next_id), m_thread(GetCurrentThreadId()) {
    std::lock_guard lock(g_registry_mutex);
    registry()[m_id] = this;
}

Tracked::~Tracked() {
    std::lock_guard lock(g_registry_mutex);
    registry().erase(m_id);
}

ULONG Tracked::release() {
    // Kept in a local because the object, and m_refs with it, may be gone by the return.
    const ULONG left = --m_refs;
    if (left == 0) delete this;
    return left;
}

// Journals the call as kind#id.method(args) and returns true on the owning thread. On another
// thread it records a violation instead and returns false, leaving it to the caller to stop.
bool Tracked::enter(std::string_view method, std::string_view args) const {
    std::string line = std::string(m_kind) + "#" + std::to_string(m_id) + "." + std::string(method);
    line += "(";
    line += args;
    line += ")";
    if (GetCurrentThreadId() != m_thread) {
        violation(line + " called on thread " + std::to_string(GetCurrentThreadId()) +
                  ", the object belongs to thread " + std::to_string(m_thread));
        return false;
    }
    journal(line);
    return true;
}

// Adds no reference, so the pointer is good only as long as something else keeps the object alive.
Tracked* find_object(unsigned id) {
    std::lock_guard lock(g_registry_mutex);
    auto it = registry().find(id);
    return it != registry().end() ? it->second : nullptr;
}

// Returns a copy in id order, so the caller can go through it without holding the registry lock,
// which creating or destroying an object needs. The pointers carry no references.
std::vector<Tracked*> all_objects() {
    std::vector<Tracked*> out;
    std::lock_guard lock(g_registry_mutex);
    for (const auto& [id, object] : registry()) out.push_back(object);
    return out;
}

std::vector<std::string> live_objects() {
    std::vector<std::string> out;
    // Doesn't wait: a thread that ended while holding the lock would block shutdown forever. The
    // placeholder entry keeps that case from looking like an empty registry.
    std::unique_lock lock(g_registry_mutex, std::try_to_lock);
    if (!lock.owns_lock()) return {"registry locked at shutdown"};
    for (const auto& [id, object] : registry())
        out.push_back(std::string(object->kind()) + "#" + std::to_string(id) +
                      " refs=" + std::to_string(object->refs()));
    return out;
}

// Looks the id up in kInterfaces and compares its name with the comma-separated list in the
// scenario. Names must match exactly, and spaces around commas are not trimmed. An id that isn't
// in the table counts as present.
bool interface_missing(REFIID iid) {
    const std::string missing = scenario()->text("missing_interfaces");
    if (missing.empty()) return false;
    for (const auto& entry : kInterfaces) {
        if (*entry.iid != iid) continue;
        const std::string name = entry.name;
        std::size_t at = 0;
        // For "A,B" the pieces start at 0 and 2; then the start becomes 4, past the size of 3, and
        // the loop ends.
        while (at <= missing.size()) {
            const std::size_t end = std::min(missing.find(',', at), missing.size());
            if (missing.substr(at, end - at) == name) return true;
            at = end + 1;
        }
        return false;
    }
    return false;
}

// Does nothing when the thread already has a dispatcher, so it can be called before each post. The
// window class is registered once for the process.
void attach_thread() {
    if (t_dispatcher != nullptr) return;
    static const ATOM window_class = [] {
        WNDCLASSW wc{};
        wc.lpfnWndProc = dispatcher_proc;
        wc.hInstance = GetModuleHandleW(nullptr);
        wc.lpszClassName = L"MerivaneFakeWebView2Dispatcher";
        return RegisterClassW(&wc);
    }();
    (void)window_class;
    t_dispatcher = new Dispatcher;
    t_dispatcher->window =
        CreateWindowExW(0, L"MerivaneFakeWebView2Dispatcher", L"", 0, 0, 0, 0, 0, HWND_MESSAGE,
                        nullptr, GetModuleHandleW(nullptr), nullptr);
    {
        std::lock_guard lock(g_threads_mutex);
        g_thread_windows[GetCurrentThreadId()] = t_dispatcher->window;
    }
    DWORD expected = 0;
    // The first thread to swap out the 0 wins, so commands aren't run twice by two pollers. The
    // interval is read here once; changing poll_ms later has no effect on the running timer.
    if (g_poll_thread.compare_exchange_strong(expected, GetCurrentThreadId())) {
        // Commands written before the client started are run too.
        SetTimer(t_dispatcher->window, kPollTimer, scenario()->number("poll_ms", 50), nullptr);
    }
}

// Queues the task for the calling thread. Even without a delay it runs from the message loop and
// not inside this call, so the caller finishes first unless it pumps messages itself.
void post(std::function<void()> task, unsigned delay_ms) {
    attach_thread();
    if (delay_ms == 0) {
        // The heap copy belongs to the message from here on; dispatcher_proc deletes it.
        PostMessageW(t_dispatcher->window, kTaskMessage, 0,
                     reinterpret_cast<LPARAM>(new std::function<void()>(std::move(task))));
        return;
    }
    const UINT_PTR id = ++t_dispatcher->next_timer;
    t_dispatcher->timers[id] = std::move(task);
    SetTimer(t_dispatcher->window, id, delay_ms, nullptr);
}

// The target must have called attach_thread() before; for a thread without a window the task is
// dropped silently. The lock is released before posting.
void post_to_thread(DWORD thread, std::function<void()> task) {
    HWND window = nullptr;
    {
        std::lock_guard lock(g_threads_mutex);
        auto it = g_thread_windows.find(thread);
        if (it != g_thread_windows.end()) window = it->second;
    }
    if (window == nullptr) return;
    PostMessageW(window, kTaskMessage, 0,
                 reinterpret_cast<LPARAM>(new std::function<void()>(std::move(task))));
}

}  // namespace fake_webview2
