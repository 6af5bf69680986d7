// The stand-in runtime's machinery: the control folder a test names, its scenario, the journal,
// the contract violations, the registry of live objects and the per-thread dispatcher that
// delivers completions and events through the message loop.
#pragma once

#include <windows.h>

#include <atomic>
#include <cctype>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "webview2_stubs.h"

namespace fake_webview2 {

std::string narrow(std::wstring_view text);
std::wstring widen(std::string_view text);
// A JSON string literal of `text` (journal lines stay one line whatever a page sends).
std::string quoted(std::string_view text);
std::string quoted(LPCWSTR text);
std::string hex(HRESULT result);
// A text handed to the client, which frees it with CoTaskMemFree.
HRESULT copy_out(std::wstring_view text, LPWSTR* out);

// The test's settings, read from <control folder>\scenario.txt (see README.md beside this file)
// at every environment creation, changed by the `set` command.
struct NavigationRule {
    std::string prefix;
    std::string result;  // "success", "connect", or a web error status name or number
    unsigned delay_ms = 0;
};
struct CookieRule {
    std::string name, value, domain, path;
    bool secure = false;
    double expires = -1;  // seconds since 1970; -1 for a session cookie
};
struct LoadAction {
    std::string prefix;
    std::string command;
};
struct Scenario {
    std::map<std::string, std::string> values;
    std::vector<NavigationRule> navigation;
    std::vector<std::string> pdf_prefixes;
    std::vector<CookieRule> cookies;
    std::vector<LoadAction> on_load;

    std::string text(const std::string& key, const std::string& fallback = {}) const;
    unsigned number(const std::string& key, unsigned fallback) const;
    // Applies one line of the scenario file's syntax.
    void apply(std::string_view line);
};
// A copy of the scenario in force; safe on any thread.
std::shared_ptr<const Scenario> scenario();
void reload_scenario();
void set_scenario_value(const std::string& key, const std::string& value);
// Adds one line of the scenario file's syntax to the scenario in force.
void apply_scenario_line(std::string_view line);

// The control folder (empty when the test named none) and a file in it.
const std::wstring& control_folder();
std::wstring control_file(std::wstring_view name);
// Writes a whole file into the control folder (UTF-8).
void write_control_file(std::wstring_view name, std::string_view content);

// One line per call, with the time since load and the calling thread.
void journal(std::string_view line);
// A broken contract: journaled, counted, and failing the run at shutdown.
void violation(std::string_view what);
int violation_count();

// Looks up a value of one of the generated enumeration tables by short name or number.
template <std::size_t N>
std::optional<int> enum_value(const EnumName (&table)[N], std::string_view name) {
    for (const auto& entry : table)
        if (name == entry.name) return entry.value;
    if (!name.empty() && (std::isdigit(static_cast<unsigned char>(name[0])) || name[0] == '-'))
        return std::stoi(std::string(name), nullptr, 0);
    return std::nullopt;
}
template <std::size_t N>
std::string enum_name(const EnumName (&table)[N], int value) {
    for (const auto& entry : table)
        if (value == entry.value) return entry.name;
    return std::to_string(value);
}

// Every stand-in COM object: counted references, the thread it belongs to, an entry in the
// registry so that leaks show at shutdown.
class Tracked {
  public:
    Tracked(const char* kind);
    Tracked(const Tracked&) = delete;
    Tracked& operator=(const Tracked&) = delete;
    virtual ~Tracked();

    unsigned id() const { return m_id; }
    const char* kind() const { return m_kind; }
    DWORD thread() const { return m_thread; }
    ULONG refs() const { return m_refs; }

    // Journals a call; false (with a violation) when it comes from another thread than the
    // object's.
    bool enter(std::string_view method, std::string_view args = {}) const;

  protected:
    ULONG add_ref() { return ++m_refs; }
    ULONG release();

  private:
    const char* m_kind;
    unsigned m_id;
    DWORD m_thread;
    std::atomic<ULONG> m_refs{1};
};

// A live object by id, or null; no reference is taken, so use it on its own thread only.
Tracked* find_object(unsigned id);
// Every live object.
std::vector<Tracked*> all_objects();
// The object of ours behind an interface pointer the client hands back (null when the client
// passes an object of its own).
template <class T, class I>
T* our_object(I* pointer) {
    if (pointer == nullptr) return nullptr;
    for (Tracked* object : all_objects())
        if (T* candidate = dynamic_cast<T*>(object);
            candidate != nullptr && static_cast<I*>(candidate) == pointer)
            return candidate;
    return nullptr;
}
// Every live object's description ("ICoreWebView2#3 refs=2").
std::vector<std::string> live_objects();

// The COM object implementing `Main` (and every interface it derives from). Interfaces the
// scenario names in `missing_interfaces` are refused, like an older runtime.
bool interface_missing(REFIID iid);

template <class Main>
class Object : public Tracked, public Stubs<Main> {
  public:
    explicit Object(const char* kind) : Tracked(kind) {}

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
        if (out == nullptr) return E_POINTER;
        *out = nullptr;
        if (riid != __uuidof(IUnknown) && (!Chain<Main>::has(riid) || interface_missing(riid)))
            return E_NOINTERFACE;
        *out = static_cast<Main*>(this);
        add_ref();
        return S_OK;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return add_ref(); }
    ULONG STDMETHODCALLTYPE Release() override { return release(); }
    Main* get() { return this; }
};

// An owning pointer to a COM object (ours or the client's).
template <class T>
class Ref {
  public:
    Ref() = default;
    Ref(T* p) : m_p(p) {
        if (m_p) m_p->AddRef();
    }
    Ref(const Ref& other) : Ref(other.m_p) {}
    Ref(Ref&& other) noexcept : m_p(std::exchange(other.m_p, nullptr)) {}
    Ref& operator=(Ref other) {
        std::swap(m_p, other.m_p);
        return *this;
    }
    ~Ref() {
        if (m_p) m_p->Release();
    }
    static Ref adopt(T* p) {
        Ref r;
        r.m_p = p;
        return r;
    }
    T* get() const { return m_p; }
    T* operator->() const { return m_p; }
    explicit operator bool() const { return m_p != nullptr; }
    // Hands a reference to the client.
    T* detach() { return std::exchange(m_p, nullptr); }

  private:
    T* m_p = nullptr;
};

// The next event registration token; unique in the process.
std::int64_t next_event_token();

// The handlers of one event of one object.
template <class Handler>
class Event {
  public:
    HRESULT add(Handler* handler, EventRegistrationToken* token) {
        if (handler == nullptr || token == nullptr) return E_POINTER;
        token->value = next_token();
        m_handlers.emplace_back(token->value, Ref<Handler>(handler));
        return S_OK;
    }
    HRESULT remove(const char* name, EventRegistrationToken token) {
        for (auto it = m_handlers.begin(); it != m_handlers.end(); ++it)
            if (it->first == token.value) {
                m_handlers.erase(it);
                return S_OK;
            }
        journal(std::string("note: ") + name + " with a token not registered there");
        return S_OK;
    }
    // Calls each handler; the list may change while they run.
    template <class... Args>
    void raise(Args... args) {
        auto copy = m_handlers;
        for (auto& [token, handler] : copy) handler->Invoke(args...);
    }
    bool empty() const { return m_handlers.empty(); }
    std::size_t size() const { return m_handlers.size(); }
    void clear() { m_handlers.clear(); }

  private:
    static std::int64_t next_token() { return next_event_token(); }
    std::vector<std::pair<std::int64_t, Ref<Handler>>> m_handlers;
};

// Runs `task` on the calling thread's message loop after `delay_ms`, never inside the call.
void post(std::function<void()> task, unsigned delay_ms = 0);
// Runs `task` on the message loop of `thread` (which has posted before); safe on any thread.
void post_to_thread(DWORD thread, std::function<void()> task);
// Makes the calling thread a UI thread of the runtime (its hidden message window); the first
// one also polls the command file.
void attach_thread();

// Runs one command line of the command file or of an on_load action; `webview` is the target
// when the line names none.
void run_command(std::string_view line, unsigned webview);

}  // namespace fake_webview2
