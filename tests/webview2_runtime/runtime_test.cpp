// The stand-in runtime's contract, checked the way the client meets it: the DLL loaded by
// LoadLibrary, environment and controller on a real window, everything arriving through the
// message loop, a loopback server answering the page loads.
// Winsock before windows.h.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <shlwapi.h>
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <type_traits>

#define WEBVIEW2_IIDS_ONLY
#include "webview2_stubs.h"
#include "shell/webview2/com_handler.hpp"

namespace {

namespace fs = std::filesystem;

using CreateWithOptions =
    HRESULT(WINAPI*)(PCWSTR, PCWSTR, ICoreWebView2EnvironmentOptions*,
                     ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler*);
using GetVersion = HRESULT(WINAPI*)(PCWSTR, LPWSTR*);
using Compare = HRESULT(WINAPI*)(PCWSTR, PCWSTR, int*);
using Status = void(WINAPI*)(int*, int*);

// The entry points the tests call in the runtime DLL. They are all null when the DLL did not load,
// and a single one is null when GetProcAddress does not find its name, so SetUp asserts on module
// and create before anything is called.
struct Runtime {
    HMODULE module = nullptr;
    CreateWithOptions create = nullptr;
    GetVersion version = nullptr;
    Compare compare = nullptr;
    Status status = nullptr;
};

// Paths are built from the folder of the test executable, not the current directory, so the tests
// find the DLL wherever they are started from.
fs::path executable_folder() {
    wchar_t path[MAX_PATH];
    GetModuleFileNameW(nullptr, path, MAX_PATH);
    return fs::path(path).parent_path();
}

// The control folder of this process; set before the DLL is loaded, which reads it once.
const fs::path& control() {
    // The static lambda runs once, on the first call, so the folder is emptied once and not
    // between tests: the journal and the print records of all tests in this process gather in it.
    // The process id in the name keeps parallel runs apart, and remove_all clears what an earlier
    // process with the same id left behind.
    static const fs::path folder = [] {
        wchar_t temp[MAX_PATH];
        GetTempPathW(MAX_PATH, temp);
        fs::path path =
            fs::path(temp) / (L"fake-webview2-" + std::to_wstring(GetCurrentProcessId()));
        fs::remove_all(path);
        fs::create_directories(path);
        return path;
    }();
    return folder;
}

Runtime& runtime() {
    // Loaded once and not freed here, so the DLL and its counters live as long as the process.
    // That is why the tests compare violation counts with a value taken at their start instead of
    // with zero.
    static Runtime loaded = [] {
        Runtime r;
        // A size of 0 asks only whether the variable exists. One that is already set wins: a child
        // started by run_child finds the folder its parent chose and must not replace it with its
        // own.
        if (GetEnvironmentVariableW(L"MERIVANE_FAKE_WEBVIEW2_DIR", nullptr, 0) == 0)
            SetEnvironmentVariableW(L"MERIVANE_FAKE_WEBVIEW2_DIR", control().c_str());
        r.module = LoadLibraryW((executable_folder() / L"runtime" / L"WebView2Loader.dll").c_str());
        if (r.module == nullptr) return r;
        // The cast goes through void* because FARPROC has an unrelated signature, and some
        // compilers warn about a direct cast between function pointer types.
        r.create = reinterpret_cast<CreateWithOptions>(reinterpret_cast<void*>(
            GetProcAddress(r.module, "CreateCoreWebView2EnvironmentWithOptions")));
        r.version = reinterpret_cast<GetVersion>(reinterpret_cast<void*>(
            GetProcAddress(r.module, "GetAvailableCoreWebView2BrowserVersionString")));
        r.compare = reinterpret_cast<Compare>(
            reinterpret_cast<void*>(GetProcAddress(r.module, "CompareBrowserVersions")));
        r.status = reinterpret_cast<Status>(
            reinterpret_cast<void*>(GetProcAddress(r.module, "MerivaneFakeWebView2Status")));
        return r;
    }();
    return loaded;
}

// Reads the folder back from the environment instead of calling control(), because in a child
// process the two differ. In the parent the variable is set by runtime(), so that must have run
// first; SetUp sees to it. On success the returned length leaves out the terminator, which is what
// the wstring constructor needs.
fs::path control_folder() {
    wchar_t buffer[4096];
    const DWORD length = GetEnvironmentVariableW(L"MERIVANE_FAKE_WEBVIEW2_DIR", buffer, 4096);
    return fs::path(std::wstring(buffer, length));
}

// A file that is missing or cannot be opened gives an empty string, so a search for expected text
// then fails, while a check that some text is absent passes.
std::string read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Replaces the whole file, so no setting of an earlier test carries over. The fail_exit=0 line
// comes first in each scenario of this process, where some tests break the contract on purpose;
// Child::run writes its scenario without it, and its faulty cases are expected to exit with 86.
void write_scenario(const std::string& text) {
    std::ofstream(control_folder() / "scenario.txt", std::ios::binary) << "fail_exit=0\n" << text;
}

// Appends, so several commands written in a row are all kept, in order. Nothing happens at the
// call itself: the runtime polls the file, so a test has to pump messages before it can see the
// effect.
void command(const std::string& line) {
    std::ofstream(control_folder() / "commands.txt", std::ios::binary | std::ios::app)
        << line << "\n";
}

// Runs the message loop until `done` or the time is up.
bool pump_until(const std::function<bool()>& done, int timeout_ms = 5000) {
    // The deadline uses the steady clock, so a change of the system time cannot shorten or stretch
    // a wait.
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        MSG message;
        // The queue is emptied before `done` is asked again, so several callbacks may have run by
        // then. A condition such as size() == 2 therefore relies on no further event following;
        // with one more in the same round it would be missed and the wait would time out.
        while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
            TranslateMessage(&message);
            DispatchMessageW(&message);
        }
        if (done()) break;
        // Sleeps until a message arrives but at most 10 ms, so the loop neither spins nor misses
        // the deadline or a condition that became true without a message.
        MsgWaitForMultipleObjects(0, nullptr, FALSE, 10, QS_ALLINPUT);
    }
    return true;
}

// The condition never holds, so this always runs for the full time, and the false result for "time
// is up" is dropped on purpose.
void pump_for(int ms) {
    pump_until([] { return false; }, ms);
}

// A client-side handler: Invoke forwards to a function.
template <class Interface, class... Args>
Interface* handler(std::type_identity_t<std::function<HRESULT(Args...)>> fn) {
    return merivane::webview2::new_handler<Interface, Args...>(std::move(fn));
}

// An owning pointer for the test's side.
template <class T>
struct Com {
    T* p = nullptr;
    Com() = default;
    Com(const Com&) = delete;
    Com& operator=(const Com&) = delete;
    ~Com() { reset(); }
    void reset() {
        if (p) p->Release();
        p = nullptr;
    }
    // Releases the old object before handing out the address, so the same variable can be filled
    // again without leaking what it held.
    T** out() {
        reset();
        return &p;
    }
    T* operator->() const { return p; }
    // Asks for another interface of the same object; on success `other` owns a reference of its
    // own. p must not be null.
    template <class U>
    HRESULT as(Com<U>& other) const {
        return p->QueryInterface(__uuidof(U), reinterpret_cast<void**>(other.out()));
    }
};

// Takes ownership of a string the runtime returned and frees it, so the pointer must not be used
// afterwards. Null is allowed and gives an empty string.
std::string text_of(LPWSTR value) {
    std::string out;
    if (value != nullptr) {
        const int size = WideCharToMultiByte(CP_UTF8, 0, value, -1, nullptr, 0, nullptr, nullptr);
        // With a length of -1 the reported size counts the terminator: "ab" gives 3, so the string
        // is resized to 2. The second call writes all 3 bytes, the last one landing on the
        // string's own terminator.
        out.resize(size > 0 ? size - 1 : 0);
        WideCharToMultiByte(CP_UTF8, 0, value, -1, out.data(), size, nullptr, nullptr);
    }
    CoTaskMemFree(value);
    return out;
}

// A loopback HTTP server that records each request and answers with a fixed page.
class Server {
  public:
    explicit Server(std::string content_type = "text/html") : m_type(std::move(content_type)) {
        WSADATA data;
        WSAStartup(MAKEWORD(2, 2), &data);
        m_socket = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        // The port stays 0, so the system picks a free one when bind runs, and getsockname reads
        // back which one it was. Fixed ports would collide between parallel runs.
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(m_socket, reinterpret_cast<sockaddr*>(&address), sizeof address);
        int length = sizeof address;
        getsockname(m_socket, reinterpret_cast<sockaddr*>(&address), &length);
        m_port = ntohs(address.sin_port);
        // Listening starts before the thread does, so a connection made right after the
        // constructor returns waits in the backlog instead of being refused.
        listen(m_socket, 8);
        m_thread = std::thread([this] { serve(); });
    }
    ~Server() {
        // Closing the socket makes the blocked accept fail, which is how serve() leaves its loop.
        // The order matters: joining first would wait for ever. The join also ends all use of the
        // mutex and the list before they are destroyed.
        closesocket(m_socket);
        m_thread.join();
    }
    int port() const { return m_port; }
    std::string url(const std::string& path) const {
        return "http://127.0.0.1:" + std::to_string(m_port) + path;
    }
    // Returns a copy made under the lock, because the server thread may append while the test
    // looks at the list.
    std::vector<std::string> requests() {
        std::lock_guard lock(m_mutex);
        return m_requests;
    }

  private:
    // Serves one client at a time on the server's own thread, while the test thread pumps
    // messages.
    void serve() {
        while (true) {
            SOCKET client = accept(m_socket, nullptr, nullptr);
            if (client == INVALID_SOCKET) return;
            std::string request;
            char buffer[4096];
            int got = 0;
            // The header may arrive in pieces, so reading goes on until the blank line that ends
            // it. A client that closes early or an error (recv returning 0 or less) also ends the
            // loop, and what came so far is still recorded.
            while (request.find("\r\n\r\n") == std::string::npos &&
                   (got = recv(client, buffer, sizeof buffer, 0)) > 0)
                request.append(buffer, got);
            {
                std::lock_guard lock(m_mutex);
                // Recorded before the reply is sent, so once a navigation has completed on that
                // reply its request is already in the list.
                m_requests.push_back(request);
            }
            // These 17 characters give Content-Length: 17. With HTTP/1.0 the connection is closed
            // after the reply, so each page load makes a new connection and a new entry in the
            // list.
            const std::string body = "<html>page</html>";
            const std::string reply = "HTTP/1.0 200 OK\r\nContent-Type: " + m_type +
                                      "\r\nContent-Length: " + std::to_string(body.size()) +
                                      "\r\n\r\n" + body;
            send(client, reply.data(), static_cast<int>(reply.size()), 0);
            closesocket(client);
        }
    }
    std::string m_type;
    SOCKET m_socket;
    int m_port = 0;
    std::thread m_thread;
    std::mutex m_mutex;
    std::vector<std::string> m_requests;
};

// A port nothing listens on.
int closed_port() {
    SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address);
    int length = sizeof address;
    getsockname(s, reinterpret_cast<sockaddr*>(&address), &length);
    closesocket(s);
    return ntohs(address.sin_port);
}

// What a handler registered by watch() saw. `completed` counts events instead of being a flag, so
// an event raised twice for one navigation shows up.
struct Navigation {
    int completed = 0;
    BOOL success = FALSE;
    COREWEBVIEW2_WEB_ERROR_STATUS status{};
    int http_status = 0;
};

// One environment with one controller on a real window, made as the client makes them.
class RuntimeTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_NE(runtime().module, nullptr) << "the stand-in DLL did not load";
        ASSERT_NE(runtime().create, nullptr);
        // Callbacks arrive through this thread's message loop, so the thread is made a
        // single-threaded apartment, as WebView2 requires of its UI thread.
        CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
        m_window = CreateWindowExW(0, L"STATIC", L"stand-in test", WS_OVERLAPPEDWINDOW, 0, 0, 640,
                                   480, nullptr, nullptr, nullptr, nullptr);
        ASSERT_NE(m_window, nullptr);
        // The DLL counts violations for the whole process, so the state before the test is kept as
        // the base for the comparison in TearDown.
        runtime().status(&m_violations_before, nullptr);
    }
    void TearDown() override {
        // The controller is null in a test that never called create(), or whose creation failed.
        // Close comes before the references are dropped, because it has to be called through the
        // controller.
        if (m_controller.p) m_controller->Close();
        m_webview.reset();
        m_controller.reset();
        m_environment.reset();
        // Gives work still waiting on the message loop time to run and let go of the objects it
        // holds, before the live ones are counted.
        pump_for(50);
        int violations = 0;
        int live = 0;
        runtime().status(&violations, &live);
        // Tests that break the contract on purpose compare the count themselves and set this flag.
        // The check for live objects below has no such exception: each test must leave none.
        if (!m_expect_violation) {
            EXPECT_EQ(violations, m_violations_before) << read(control_folder() / "journal.txt");
        }
        EXPECT_EQ(live, 0) << "objects of the runtime still referenced";
        DestroyWindow(m_window);
    }

    // Brings up the environment, then the controller, then the webview, each step needing the
    // result of the one before. The scenario is written first because the runtime reads it when
    // the environment is created.
    void create(const std::string& scenario = {}) {
        write_scenario(scenario);
        bool called_inside = true;
        bool done = false;
        HRESULT result = E_FAIL;
        auto* on_environment =
            handler<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler, HRESULT,
                    ICoreWebView2Environment*>([&](HRESULT r, ICoreWebView2Environment* e) {
                result = r;
                done = true;
                if (e != nullptr) {
                    // The pointer is only lent for the duration of the callback, so a reference is
                    // added and m_environment takes that one over.
                    e->AddRef();
                    m_environment.p = e;
                }
                return S_OK;
            });
        bool returned = false;
        ASSERT_EQ(runtime().create(nullptr, (control_folder() / L"data").c_str(), nullptr,
                                   on_environment),
                  S_OK);
        // Looked at before any message is pumped: if the pointer is already set here, the handler
        // ran inside the call, which would break the promise that completions come through the
        // message loop.
        called_inside = m_environment.p != nullptr;
        returned = true;
        // The test gives up its reference while the completion is still pending, so the runtime
        // must hold one of its own until it calls the handler.
        on_environment->Release();
        EXPECT_FALSE(called_inside) << "the environment arrived inside the call";
        ASSERT_TRUE(pump_until([&] { return done; }));
        ASSERT_TRUE(returned);
        ASSERT_EQ(result, S_OK);

        // Both handlers report through the same two variables. Without this reset the second wait
        // would end at once on the values the environment left.
        result = E_FAIL;
        done = false;
        auto* on_controller =
            handler<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler, HRESULT,
                    ICoreWebView2Controller*>([&](HRESULT r, ICoreWebView2Controller* c) {
                result = r;
                done = true;
                if (c != nullptr) {
                    c->AddRef();
                    m_controller.p = c;
                }
                return S_OK;
            });
        ASSERT_EQ(m_environment->CreateCoreWebView2Controller(m_window, on_controller), S_OK);
        EXPECT_EQ(m_controller.p, nullptr) << "the controller arrived inside the call";
        on_controller->Release();
        ASSERT_TRUE(pump_until([&] { return done; }));
        ASSERT_EQ(result, S_OK);
        ASSERT_EQ(m_controller->get_CoreWebView2(m_webview.out()), S_OK);
    }

    // Registers a NavigationCompleted handler; the token is removed by the caller.
    EventRegistrationToken watch(Navigation& navigation) {
        EventRegistrationToken token{};
        auto* h = handler<ICoreWebView2NavigationCompletedEventHandler, ICoreWebView2*,
                          ICoreWebView2NavigationCompletedEventArgs*>(
            [&navigation](ICoreWebView2*, ICoreWebView2NavigationCompletedEventArgs* args) {
                ++navigation.completed;
                args->get_IsSuccess(&navigation.success);
                args->get_WebErrorStatus(&navigation.status);
                Com<ICoreWebView2NavigationCompletedEventArgs2> second;
                Com<ICoreWebView2NavigationCompletedEventArgs> first;
                first.p = args;
                // Com releases its pointer when it goes out of scope, and args is only lent to the
                // handler, so the reference is added to balance that release.
                args->AddRef();
                if (SUCCEEDED(first.as(second)))
                    second->get_HttpStatusCode(&navigation.http_status);
                return S_OK;
            });
        EXPECT_EQ(m_webview->add_NavigationCompleted(h, &token), S_OK);
        h->Release();
        return token;
    }

    // One load from start to end. The zero check right after Navigate proves that the event did
    // not come from inside the call. If it never comes, the wait fails the test and a result with
    // completed 0 and success FALSE is returned, so a caller expecting a failed load cannot
    // mistake a timeout for one.
    Navigation navigate(const std::wstring& url) {
        Navigation navigation;
        const auto token = watch(navigation);
        EXPECT_EQ(m_webview->Navigate(url.c_str()), S_OK);
        EXPECT_EQ(navigation.completed, 0) << "NavigationCompleted inside Navigate";
        EXPECT_TRUE(pump_until([&] { return navigation.completed > 0; }));
        // The handler writes into the local `navigation`, so it is unregistered before the
        // function returns.
        m_webview->remove_NavigationCompleted(token);
        return navigation;
    }

    HWND m_window = nullptr;
    Com<ICoreWebView2Environment> m_environment;
    Com<ICoreWebView2Controller> m_controller;
    Com<ICoreWebView2> m_webview;
    int m_violations_before = 0;
    bool m_expect_violation = false;
};

TEST_F(RuntimeTest, LoaderEntryPointsAnswerAsTheLoaderDoes) {
    write_scenario("browser_version=120.0.2210.91\n");
    LPWSTR version = nullptr;
    ASSERT_EQ(runtime().version(nullptr, &version), S_OK);
    EXPECT_EQ(text_of(version), "120.0.2210.91");
    write_scenario("browser_version=missing\n");
    version = nullptr;
    // A missing runtime is reported as a file that was not found, with the output left null, so
    // there is nothing to free.
    EXPECT_EQ(runtime().version(nullptr, &version), HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
    EXPECT_EQ(version, nullptr);
    int order = 0;
    // Parts are compared as numbers: 91 is less than 100, although as text "91" would sort after
    // "100". In the next pair the first part, 121 against 120, decides and the larger later parts
    // do not count.
    EXPECT_EQ(runtime().compare(L"120.0.2210.91", L"120.0.2210.100", &order), S_OK);
    EXPECT_EQ(order, -1);
    EXPECT_EQ(runtime().compare(L"121.0.0.0", L"120.9.9.9", &order), S_OK);
    EXPECT_EQ(order, 1);
}

TEST_F(RuntimeTest, NavigationEndsWithTheStatusTheTestChose) {
    Server server;
    // The server comes first for two reasons: its constructor starts Winsock, which closed_port
    // needs, and it holds its own port, so the port returned here cannot be the same one.
    const int closed = closed_port();
    create("nav http://aborted.test/ CONNECTION_ABORTED\nnav http://slow.test/ success 300\n");
    struct Case {
        std::string url;
        BOOL success;
        COREWEBVIEW2_WEB_ERROR_STATUS status;
    } cases[] = {
        {server.url("/page"), TRUE, COREWEBVIEW2_WEB_ERROR_STATUS_UNKNOWN},
        {"http://127.0.0.1:" + std::to_string(closed) + "/", FALSE,
         COREWEBVIEW2_WEB_ERROR_STATUS_CANNOT_CONNECT},
        {"http://aborted.test/x", FALSE, COREWEBVIEW2_WEB_ERROR_STATUS_CONNECTION_ABORTED},
        {"http://slow.test/x", TRUE, COREWEBVIEW2_WEB_ERROR_STATUS_UNKNOWN},
        {"about:blank", TRUE, COREWEBVIEW2_WEB_ERROR_STATUS_UNKNOWN},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        // Copying char by char into a wstring is correct only for ASCII, which these addresses
        // are.
        const Navigation result = navigate(std::wstring(c.url.begin(), c.url.end()));
        EXPECT_EQ(result.completed, 1);
        EXPECT_EQ(result.success, c.success);
        // The error status is compared only for failed loads; the value in the successful rows is
        // not looked at.
        if (!c.success) {
            EXPECT_EQ(result.status, c.status);
        }
        LPWSTR source = nullptr;
        ASSERT_EQ(m_webview->get_Source(&source), S_OK);
        // The source is the requested address after a failed load too, not the page shown before.
        EXPECT_EQ(text_of(source), c.url);
    }
    // An address that cannot be parsed is refused by the call itself, so there is no event to wait
    // for.
    EXPECT_EQ(m_webview->Navigate(L"not a url"), E_INVALIDARG);
}

TEST_F(RuntimeTest, FirstRequestCarriesTheUserAgentSetBeforeIt) {
    Server server;
    create();
    Com<ICoreWebView2Settings> settings;
    ASSERT_EQ(m_webview->get_Settings(settings.out()), S_OK);
    Com<ICoreWebView2Settings2> settings2;
    ASSERT_EQ(settings.as(settings2), S_OK);
    LPWSTR agent = nullptr;
    ASSERT_EQ(settings2->get_UserAgent(&agent), S_OK);
    const std::string original = text_of(agent);
    EXPECT_NE(original.find("Edg/"), std::string::npos);
    const std::string tagged = original + " MerivaneTest/1.0";
    ASSERT_EQ(settings2->put_UserAgent(std::wstring(tagged.begin(), tagged.end()).c_str()), S_OK);
    const std::string url = server.url("/first");
    EXPECT_TRUE(navigate(std::wstring(url.begin(), url.end())).success);
    auto requests = server.requests();
    // Exactly one request also shows that the runtime asks for nothing besides the page, which
    // would shift the indexes used below.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_NE(requests[0].find("User-Agent: " + tagged), std::string::npos) << requests[0];

    // Set after Navigate, a new agent misses the request that navigation makes.
    Navigation late;
    // Done by hand instead of through navigate(), because the agent has to change after Navigate
    // returns but before any message is pumped.
    const auto token = watch(late);
    const std::string second = server.url("/second");
    ASSERT_EQ(m_webview->Navigate(std::wstring(second.begin(), second.end()).c_str()), S_OK);
    ASSERT_EQ(settings2->put_UserAgent(L"Late/2.0"), S_OK);
    ASSERT_TRUE(pump_until([&] { return late.completed > 0; }));
    m_webview->remove_NavigationCompleted(token);
    requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].find("Late/2.0"), std::string::npos) << requests[1];
}

TEST_F(RuntimeTest, OwnSchemeIsServedByTheResourceHandler) {
    create();
    ASSERT_EQ(
        m_webview->AddWebResourceRequestedFilter(L"app://*", COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL),
        S_OK);
    ICoreWebView2Environment* environment = m_environment.p;
    int served = 0;
    EventRegistrationToken token{};
    auto* h = handler<ICoreWebView2WebResourceRequestedEventHandler, ICoreWebView2*,
                      ICoreWebView2WebResourceRequestedEventArgs*>(
        [&](ICoreWebView2*, ICoreWebView2WebResourceRequestedEventArgs* args) {
            ++served;
            // The 10 is the length of the markup without its terminator, the same number the
            // journal line below must show.
            IStream* body = SHCreateMemStream(reinterpret_cast<const BYTE*>("<p>own</p>"), 10);
            Com<ICoreWebView2WebResourceResponse> response;
            environment->CreateWebResourceResponse(body, 200, L"OK", L"Content-Type: text/html",
                                                   response.out());
            // The handler gives up its references to the stream and, at the end of the scope, to
            // the response, so what still needs them must hold its own: the response for the
            // stream, the event arguments for the response.
            body->Release();
            return args->put_Response(response.p);
        });
    ASSERT_EQ(m_webview->add_WebResourceRequested(h, &token), S_OK);
    h->Release();
    EXPECT_TRUE(navigate(L"app://localhost/index.html").success);
    EXPECT_EQ(served, 1);
    EXPECT_NE(read(control_folder() / "journal.txt")
                  .find("resource \"app://localhost/index.html\" answered 200 10 bytes"),
              std::string::npos);
    // A scheme nobody answers fails.
    EXPECT_FALSE(navigate(L"other://x/").success);
    m_webview->remove_WebResourceRequested(token);
}

TEST_F(RuntimeTest, CallFromAnotherThreadIsRefusedAndCounted) {
    create();
    m_expect_violation = true;
    HRESULT result = S_OK;
    std::thread other([&] {
        LPWSTR source = nullptr;
        // The call is refused before it produces a string, so there is nothing to free. The join
        // below makes the result visible to this thread.
        result = m_webview->get_Source(&source);
    });
    other.join();
    EXPECT_EQ(result, RPC_E_WRONG_THREAD);
    int violations = 0;
    runtime().status(&violations, nullptr);
    // Exactly one more: a single wrong call must not be counted twice.
    EXPECT_EQ(violations, m_violations_before + 1);
    EXPECT_NE(read(control_folder() / "journal.txt").find("VIOLATION ICoreWebView2#"),
              std::string::npos);
}

TEST_F(RuntimeTest, PrintBeforeThePdfIsRenderedIsBlank) {
    // The times make the order certain: a print finishes about 50 ms after it is asked for, long
    // before the PDF counts as rendered at 700 ms.
    create(
        "pdf_delay_ms=700\nprint_delay_ms=50\nnav http://docs.test/ "
        "success\nprinters=Office,Label\n");
    ASSERT_TRUE(navigate(L"http://docs.test/invoice.pdf").success);
    Com<ICoreWebView2Environment6> environment6;
    ASSERT_EQ(m_environment.as(environment6), S_OK);
    Com<ICoreWebView2_16> webview16;
    ASSERT_EQ(m_webview.as(webview16), S_OK);

    auto print = [&](const wchar_t* printer, HRESULT& outcome, COREWEBVIEW2_PRINT_STATUS& status) {
        Com<ICoreWebView2PrintSettings> settings;
        EXPECT_EQ(environment6->CreatePrintSettings(settings.out()), S_OK);
        Com<ICoreWebView2PrintSettings2> settings2;
        EXPECT_EQ(settings.as(settings2), S_OK);
        // A refused value must leave the settings usable: after 0 is turned down, 2 is accepted,
        // and the print record has to show copies=2.
        EXPECT_EQ(settings2->put_Copies(0), E_INVALIDARG);
        EXPECT_EQ(settings2->put_Copies(2), S_OK);
        EXPECT_EQ(settings2->put_PrinterName(printer), S_OK);
        bool done = false;
        auto* h = handler<ICoreWebView2PrintCompletedHandler, HRESULT, COREWEBVIEW2_PRINT_STATUS>(
            [&](HRESULT r, COREWEBVIEW2_PRINT_STATUS s) {
                outcome = r;
                status = s;
                done = true;
                return S_OK;
            });
        EXPECT_EQ(webview16->Print(settings.p, h), S_OK);
        h->Release();
        EXPECT_FALSE(done) << "the print completed inside the call";
        EXPECT_TRUE(pump_until([&] { return done; }));
    };
    HRESULT outcome = E_FAIL;
    COREWEBVIEW2_PRINT_STATUS status{};
    print(L"Office", outcome, status);
    EXPECT_EQ(outcome, S_OK);
    EXPECT_EQ(status, COREWEBVIEW2_PRINT_STATUS_SUCCEEDED);
    // Records are numbered in the order of the print jobs, so print-1 is the early one and print-2
    // the one after the wait. Printing anywhere earlier in this process could shift these names.
    std::string record = read(control_folder() / "print-1.txt");
    EXPECT_NE(record.find("blank=1"), std::string::npos) << record;
    EXPECT_NE(record.find("copies=2"), std::string::npos) << record;

    // Longer than the 700 ms rendering delay by itself, so the second print finds the page ready
    // however quickly the first one finished.
    pump_for(750);
    print(L"Office", outcome, status);
    record = read(control_folder() / "print-2.txt");
    EXPECT_NE(record.find("blank=0"), std::string::npos) << record;
    EXPECT_NE(record.find("kind=pdf"), std::string::npos) << record;
    EXPECT_NE(record.find("printer=Office"), std::string::npos) << record;

    // This printer is not in the scenario's list of Office and Label, so the job completes with a
    // status that says so.
    print(L"Gone", outcome, status);
    EXPECT_EQ(status, COREWEBVIEW2_PRINT_STATUS_PRINTER_UNAVAILABLE);
}

TEST_F(RuntimeTest, ProcessFailuresRaisedByTheTest) {
    create("nav http://crm.test/ success\n");
    ASSERT_TRUE(navigate(L"http://crm.test/").success);
    std::vector<COREWEBVIEW2_PROCESS_FAILED_KIND> kinds;
    EventRegistrationToken token{};
    auto* h = handler<ICoreWebView2ProcessFailedEventHandler, ICoreWebView2*,
                      ICoreWebView2ProcessFailedEventArgs*>(
        [&](ICoreWebView2*, ICoreWebView2ProcessFailedEventArgs* args) {
            COREWEBVIEW2_PROCESS_FAILED_KIND kind{};
            args->get_ProcessFailedKind(&kind);
            kinds.push_back(kind);
            return S_OK;
        });
    ASSERT_EQ(m_webview->add_ProcessFailed(h, &token), S_OK);
    h->Release();

    // The two failures differ in what survives. After the renderer exits the webview still works
    // and Reload brings the page back; after the browser process exits the webview and its
    // environment are finished.
    command("process_failed RENDER_PROCESS_EXITED");
    ASSERT_TRUE(pump_until([&] { return kinds.size() == 1; }));
    EXPECT_EQ(kinds[0], COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED);
    // The page is gone until it is loaded again.
    Navigation reload;
    const auto watching = watch(reload);
    ASSERT_EQ(m_webview->Reload(), S_OK);
    ASSERT_TRUE(pump_until([&] { return reload.completed > 0; }));
    EXPECT_TRUE(reload.success);
    m_webview->remove_NavigationCompleted(watching);

    command("process_failed BROWSER_PROCESS_EXITED");
    ASSERT_TRUE(pump_until([&] { return kinds.size() == 2; }));
    EXPECT_EQ(kinds[1], COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED);
    // Every webview of that browser is dead now, and so is its environment.
    LPWSTR source = nullptr;
    // The call fails, so `source` stays without a string to free.
    EXPECT_EQ(m_webview->get_Source(&source), HRESULT_FROM_WIN32(ERROR_INVALID_STATE));
    HRESULT result = S_OK;
    bool done = false;
    auto* again = handler<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler, HRESULT,
                          ICoreWebView2Controller*>([&](HRESULT r, ICoreWebView2Controller*) {
        result = r;
        done = true;
        return S_OK;
    });
    // Even on a dead environment the call itself returns S_OK; the error arrives later through the
    // handler, so checking only the return value would miss it.
    ASSERT_EQ(m_environment->CreateCoreWebView2Controller(m_window, again), S_OK);
    again->Release();
    ASSERT_TRUE(pump_until([&] { return done; }));
    EXPECT_EQ(result, HRESULT_FROM_WIN32(ERROR_INVALID_STATE));
    m_webview->remove_ProcessFailed(token);
}

TEST_F(RuntimeTest, PageEventsRaisedByTheTest) {
    create("nav http://crm.test/ success\n");
    ASSERT_TRUE(navigate(L"http://crm.test/").success);
    std::vector<std::string> messages;
    EventRegistrationToken message_token{};
    auto* on_message = handler<ICoreWebView2WebMessageReceivedEventHandler, ICoreWebView2*,
                               ICoreWebView2WebMessageReceivedEventArgs*>(
        [&](ICoreWebView2*, ICoreWebView2WebMessageReceivedEventArgs* args) {
            LPWSTR text = nullptr;
            // Only a message posted as a string can be read this way. The object sent by
            // message_json makes the call fail and is recorded as "(not a string)".
            if (SUCCEEDED(args->TryGetWebMessageAsString(&text))) {
                messages.push_back(text_of(text));
            } else {
                messages.push_back("(not a string)");
            }
            return S_OK;
        });
    ASSERT_EQ(m_webview->add_WebMessageReceived(on_message, &message_token), S_OK);
    on_message->Release();
    std::vector<std::pair<std::string, std::string>> menu;
    EventRegistrationToken menu_token{};
    Com<ICoreWebView2_11> webview11;
    ASSERT_EQ(m_webview.as(webview11), S_OK);
    auto* on_menu = handler<ICoreWebView2ContextMenuRequestedEventHandler, ICoreWebView2*,
                            ICoreWebView2ContextMenuRequestedEventArgs*>(
        [&](ICoreWebView2*, ICoreWebView2ContextMenuRequestedEventArgs* args) {
            Com<ICoreWebView2ContextMenuItemCollection> items;
            args->get_MenuItems(items.out());
            UINT32 count = 0;
            items->get_Count(&count);
            for (UINT32 i = 0; i < count; ++i) {
                Com<ICoreWebView2ContextMenuItem> item;
                items->GetValueAtIndex(i, item.out());
                LPWSTR name = nullptr;
                LPWSTR label = nullptr;
                item->get_Name(&name);
                item->get_Label(&label);
                menu.emplace_back(text_of(name), text_of(label));
            }
            // Removed after the loop has noted every label, so `menu` holds the list as offered,
            // while the menu file written afterwards shows it without its first entry.
            items->RemoveValueAtIndex(0);
            return S_OK;
        });
    ASSERT_EQ(webview11->add_ContextMenuRequested(on_menu, &menu_token), S_OK);
    on_menu->Release();
    int closes = 0;
    EventRegistrationToken close_token{};
    auto* on_close =
        handler<ICoreWebView2WindowCloseRequestedEventHandler, ICoreWebView2*, IUnknown*>(
            [&](ICoreWebView2*, IUnknown*) {
                ++closes;
                return S_OK;
            });
    ASSERT_EQ(m_webview->add_WindowCloseRequested(on_close, &close_token), S_OK);
    on_close->Release();

    // Commands run in the order they were written, so waiting for the close, which comes last,
    // means that the messages and the menu were handled before it.
    command("message {\"cmd\":\"ping\"}");
    command("message_json {\"a\":1}");
    command("context_menu zh-TW");
    command("close");
    ASSERT_TRUE(pump_until([&] { return closes == 1; }));
    EXPECT_EQ(messages, (std::vector<std::string>{"{\"cmd\":\"ping\"}", "(not a string)"}));
    auto find = [&](const std::string& name) {
        for (const auto& [n, label] : menu)
            if (n == name) return label;
        return std::string("(missing)");
    };
    // text_of returns UTF-8, so these literals match only if the compiler encodes narrow strings
    // as UTF-8 too.
    EXPECT_EQ(find("saveAs"), "另存新檔(&A)...");
    EXPECT_EQ(find("print"), "列印(&P)...");
    EXPECT_EQ(find("inspectElement"), "檢查(&N)");
    // What the menu showed after the handler took "back" away.
    EXPECT_EQ(read(control_folder() / "menu-1.txt").find("back\t"), std::string::npos);

    // A removed handler is not called again.
    ASSERT_EQ(m_webview->remove_WebMessageReceived(message_token), S_OK);
    // The close that follows serves as a marker: once it has arrived, the late message has had its
    // turn, and a count that is still 2 proves that the removed handler was not called.
    command("message late");
    command("close");
    ASSERT_TRUE(pump_until([&] { return closes == 2; }));
    EXPECT_EQ(messages.size(), 2u);
    EXPECT_EQ(m_webview->PostWebMessageAsString(L"{\"reply\":1}"), S_OK);
    // The journal writes texts as JSON string literals, so each quote inside the message appears
    // with a backslash: {"reply":1} is looked for as "{\"reply\":1}".
    EXPECT_NE(read(control_folder() / "journal.txt").find("page receives \"{\\\"reply\\\":1}\""),
              std::string::npos);
    webview11->remove_ContextMenuRequested(menu_token);
    m_webview->remove_WindowCloseRequested(close_token);
}

TEST_F(RuntimeTest, CookiesAndPermissionRequests) {
    create(
        "cookie sid abc .crm.test / secure\ncookie lang zh crm.test /app\ncookie other 1 else.test "
        "/\n");
    Com<ICoreWebView2_2> webview2;
    ASSERT_EQ(m_webview.as(webview2), S_OK);
    Com<ICoreWebView2CookieManager> cookies;
    ASSERT_EQ(webview2->get_CookieManager(cookies.out()), S_OK);
    std::vector<std::string> found;
    bool done = false;
    auto* on_cookies =
        handler<ICoreWebView2GetCookiesCompletedHandler, HRESULT, ICoreWebView2CookieList*>(
            [&](HRESULT, ICoreWebView2CookieList* list) {
                UINT32 count = 0;
                list->get_Count(&count);
                for (UINT32 i = 0; i < count; ++i) {
                    Com<ICoreWebView2Cookie> cookie;
                    list->GetValueAtIndex(i, cookie.out());
                    LPWSTR name = nullptr;
                    LPWSTR value = nullptr;
                    cookie->get_Name(&name);
                    cookie->get_Value(&value);
                    found.push_back(text_of(name) + "=" + text_of(value));
                }
                done = true;
                return S_OK;
            });
    ASSERT_EQ(cookies->GetCookies(L"https://www.crm.test/app/x", on_cookies), S_OK);
    on_cookies->Release();
    EXPECT_FALSE(done);
    ASSERT_TRUE(pump_until([&] { return done; }));
    EXPECT_EQ(found, (std::vector<std::string>{"sid=abc"}));

    std::vector<std::pair<int, std::string>> asked;
    EventRegistrationToken token{};
    auto* on_permission = handler<ICoreWebView2PermissionRequestedEventHandler, ICoreWebView2*,
                                  ICoreWebView2PermissionRequestedEventArgs*>(
        [&](ICoreWebView2*, ICoreWebView2PermissionRequestedEventArgs* args) {
            COREWEBVIEW2_PERMISSION_KIND kind{};
            LPWSTR uri = nullptr;
            args->get_PermissionKind(&kind);
            args->get_Uri(&uri);
            asked.emplace_back(kind, text_of(uri));
            return args->put_State(COREWEBVIEW2_PERMISSION_STATE_DENY);
        });
    ASSERT_EQ(m_webview->add_PermissionRequested(on_permission, &token), S_OK);
    on_permission->Release();
    command("permission CLIPBOARD_READ https://crm.test/");
    // A kind newer than this SDK reaches the app by number.
    command("permission 40 https://evil.test/");
    ASSERT_TRUE(pump_until([&] { return asked.size() == 2; }));
    // The kind is kept as an int, so a number without a name in the SDK's enumeration can be
    // compared just like a known one.
    EXPECT_EQ(asked[0], (std::pair<int, std::string>{COREWEBVIEW2_PERMISSION_KIND_CLIPBOARD_READ,
                                                     "https://crm.test/"}));
    EXPECT_EQ(asked[1], (std::pair<int, std::string>{40, "https://evil.test/"}));
    // The journal line shows that the state set by the handler, not a default, decided the
    // request.
    EXPECT_NE(
        read(control_folder() / "journal.txt").find("permission 40 \"https://evil.test/\" -> DENY"),
        std::string::npos);
    m_webview->remove_PermissionRequested(token);
}

TEST_F(RuntimeTest, MessageLoopInsideACallbackIsCounted) {
    create();
    m_expect_violation = true;
    bool nested = false;
    EventRegistrationToken token{};
    auto* h = handler<ICoreWebView2NavigationCompletedEventHandler, ICoreWebView2*,
                      ICoreWebView2NavigationCompletedEventArgs*>(
        [&](ICoreWebView2*, ICoreWebView2NavigationCompletedEventArgs*) {
            // What a message box does: its own loop until it is answered.
            pump_for(200);
            // Set only after the inner loop has ended, so the wait below cannot finish while the
            // callback is still running.
            nested = true;
            return S_OK;
        });
    ASSERT_EQ(m_webview->add_NavigationCompleted(h, &token), S_OK);
    h->Release();
    ASSERT_EQ(m_webview->Navigate(L"about:blank"), S_OK);
    ASSERT_TRUE(pump_until([&] { return nested; }));
    int violations = 0;
    runtime().status(&violations, nullptr);
    // One nested loop counts as one violation, although it runs for 200 ms and looks for messages
    // many times.
    EXPECT_EQ(violations, m_violations_before + 1);
    m_webview->remove_NavigationCompleted(token);
}

TEST_F(RuntimeTest, LeakedReferenceIsCounted) {
    create();
    ICoreWebView2Settings* kept = nullptr;
    ASSERT_EQ(m_webview->get_Settings(&kept), S_OK);
    // Takes apart by hand what TearDown would, since the count has to be read while only `kept` is
    // left. TearDown then finds null pointers and skips them.
    m_controller->Close();
    m_webview.reset();
    m_controller.reset();
    m_environment.reset();
    int live = 0;
    runtime().status(nullptr, &live);
    // The webview is gone; the settings it handed out are still referenced.
    EXPECT_EQ(live, 1);
    // Must come before TearDown, which expects no live object.
    kept->Release();
}

// The shutdown report of a separate process: a leak or a wrong-thread call fails its exit code.
// Runs this executable again with one of the Child cases below.
int run_child(const std::string& name, const fs::path& folder, std::string& report) {
    fs::create_directories(folder);
    wchar_t exe[MAX_PATH];
    GetModuleFileNameW(nullptr, exe, MAX_PATH);
    std::wstring line = L"\"" + std::wstring(exe) + L"\" --gtest_filter=Child." +
                        std::wstring(name.begin(), name.end());
    SetEnvironmentVariableW(L"FAKE_WEBVIEW2_CHILD", L"1");
    wchar_t saved[4096];
    const DWORD length = GetEnvironmentVariableW(L"MERIVANE_FAKE_WEBVIEW2_DIR", saved, 4096);
    // The child inherits the environment as it is when CreateProcessW runs, so both variables are
    // set before that call and changed back right after it, whether or not the start succeeded.
    SetEnvironmentVariableW(L"MERIVANE_FAKE_WEBVIEW2_DIR", folder.c_str());
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    // CreateProcessW may write to the command line it is given, so it gets the string's own buffer
    // and not a constant.
    const BOOL started = CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr,
                                        nullptr, &startup, &process);
    SetEnvironmentVariableW(L"MERIVANE_FAKE_WEBVIEW2_DIR", std::wstring(saved, length).c_str());
    SetEnvironmentVariableW(L"FAKE_WEBVIEW2_CHILD", nullptr);
    if (!started) return -1;
    // A child still running after 30 seconds leaves the exit code at STILL_ACTIVE (259), which
    // matches none of the expected codes, so a hang shows as a failure.
    WaitForSingleObject(process.hProcess, 30000);
    DWORD code = 0;
    GetExitCodeProcess(process.hProcess, &code);
    CloseHandle(process.hProcess);
    CloseHandle(process.hThread);
    // Read only after the wait, because the file is complete only once the child has shut down.
    report = read(folder / "report.txt");
    return static_cast<int>(code);
}

TEST(ShutdownReport, FaultsFailTheProcess) {
    // `report` is searched for as a part of the file, so the leak case can stop at the # and need
    // not know the id of the object.
    struct Case {
        std::string child;
        int exit_code;
        std::string report;
    } cases[] = {
        {"Clean", 0, "violations=0\nleaks=0\n"},
        {"Leak", 86, "leaks=1\nleak ICoreWebView2Settings#"},
        {"WrongThread", 86, "violations=1\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.child);
        std::string report;
        // Each case gets a folder of its own, so the report of one child cannot be taken for that
        // of another.
        const int code = run_child(c.child, control() / ("child-" + c.child), report);
        EXPECT_EQ(code, c.exit_code);
        EXPECT_NE(report.find(c.report), std::string::npos) << report;
    }
}

// The cases the ShutdownReport test runs in a process of their own.
class Child : public ::testing::Test {
  protected:
    void SetUp() override {
        // In a normal run the variable is not set, and the skip keeps these cases from breaking
        // the contract inside the main test process.
        if (GetEnvironmentVariableW(L"FAKE_WEBVIEW2_CHILD", nullptr, 0) == 0)
            GTEST_SKIP() << "run by ShutdownReport";
    }
    // An environment, controller and webview; faults as the case asks.
    void run(const std::function<void(ICoreWebView2*)>& fault) {
        CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
        std::ofstream(control_folder() / "scenario.txt") << "controller_delay_ms=10\n";
        HWND window = CreateWindowExW(0, L"STATIC", L"child", WS_OVERLAPPEDWINDOW, 0, 0, 100, 100,
                                      nullptr, nullptr, nullptr, nullptr);
        ICoreWebView2Controller* controller = nullptr;
        auto* on_controller =
            handler<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler, HRESULT,
                    ICoreWebView2Controller*>([&](HRESULT, ICoreWebView2Controller* c) {
                controller = c;
                if (c != nullptr) c->AddRef();
                return S_OK;
            });
        auto* on_environment =
            handler<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler, HRESULT,
                    ICoreWebView2Environment*>([&](HRESULT, ICoreWebView2Environment* e) {
                // The controller is requested straight from the environment's callback, so the
                // environment pointer is used only while it is lent and needs no AddRef.
                return e->CreateCoreWebView2Controller(window, on_controller);
            });
        ASSERT_EQ(runtime().create(nullptr, (control_folder() / L"data").c_str(), nullptr,
                                   on_environment),
                  S_OK);
        ASSERT_TRUE(pump_until([&] { return controller != nullptr; }));
        // Both handlers are kept until the controller has arrived: on_environment uses
        // on_controller when it runs, so releasing that one earlier could leave it with a dead
        // pointer.
        on_environment->Release();
        on_controller->Release();
        ICoreWebView2* webview = nullptr;
        controller->get_CoreWebView2(&webview);
        fault(webview);
        webview->Release();
        controller->Close();
        controller->Release();
        // Lets the remaining work of the runtime finish, so objects on their way out are not
        // reported as leaks at shutdown.
        pump_for(50);
    }
};

TEST_F(Child, Clean) {
    run([](ICoreWebView2*) {});
}

TEST_F(Child, Leak) {
    run([](ICoreWebView2* webview) {
        // Deliberately not released: this one reference is the leak that the report must name.
        ICoreWebView2Settings* settings = nullptr;
        webview->get_Settings(&settings);
    });
}

TEST_F(Child, WrongThread) {
    // The join ends the foreign call before run() releases the webview, so the thread cannot use a
    // dead pointer.
    run([](ICoreWebView2* webview) { std::thread([webview] { webview->Reload(); }).join(); });
}

}  // namespace
