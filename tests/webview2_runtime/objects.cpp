/*
 * Imitates the WebView2 runtime's COM objects so that a client's use of them can be tested without
 * a browser. An environment creates controllers, a controller holds one webview, and the webview
 * plays navigations, prints and page events whose results come from the scenario, the client's
 * resource handler, files or a real HTTP request. Work that takes time is posted; posted work on a
 * webview carries its id and looks it up again, since the webview may be gone by then.
 * run_command() is the test's way in, and calls and outcomes can be read in the journal and the
 * control files.
 */
#include "objects.hpp"

#include <winhttp.h>
#include <winspool.h>

#include <algorithm>
#include <cstdio>
#include <ctime>

namespace fake_webview2 {
namespace {

// Journals the call and refuses it on the wrong thread, as the runtime does.
#define ENTER(...)                                                                  \
    do {                                                                            \
        if (!enter(__func__ __VA_OPT__(, ) __VA_ARGS__)) return RPC_E_WRONG_THREAD; \
    } while (false)
// Placed after ENTER, so that a call with a null out pointer is still journaled and checked for
// its thread before it fails with E_POINTER.
#define CHECK_OUT(p)                          \
    do {                                      \
        if ((p) == nullptr) return E_POINTER; \
    } while (false)

// What calls on a closed webview or one whose browser process has gone return.
constexpr HRESULT kInvalidState = HRESULT_FROM_WIN32(ERROR_INVALID_STATE);

// Generates the add and remove methods of one event and the list they work on. Adding asks
// usable() of the surrounding class and passes its failure on; removing has no such check, so a
// client that tears down late can still take its handler off.
#define EVENT(Name, Handler)                                                              \
    HRESULT STDMETHODCALLTYPE add_##Name(Handler* handler, EventRegistrationToken* token) \
        override {                                                                        \
        ENTER();                                                                          \
        if (HRESULT state = usable(); FAILED(state)) return state;                        \
        return m_##Name.add(handler, token);                                              \
    }                                                                                     \
    HRESULT STDMETHODCALLTYPE remove_##Name(EventRegistrationToken token) override {      \
        ENTER();                                                                          \
        return m_##Name.remove("remove_" #Name, token);                                   \
    }                                                                                     \
    Event<Handler> m_##Name;

std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// Returns the part before the first colon in lower case, so "HTTPS:" gives "https". Without a
// colon the result is empty, which Navigate() reads as an address without a scheme.
std::string scheme_of(const std::string& uri) {
    const auto colon = uri.find(':');
    return colon == std::string::npos ? std::string() : lower(uri.substr(0, colon));
}

// `*` matches any run of characters, as in WebView2's resource filters.
bool wildcard_match(std::wstring_view pattern, std::wstring_view text) {
    // An exhausted pattern matches just an exhausted text, so a pattern without a star has to
    // cover the whole address and not a part of it.
    if (pattern.empty()) return text.empty();
    if (pattern[0] == L'*') {
        for (std::size_t i = 0; i <= text.size(); ++i)
            if (wildcard_match(pattern.substr(1), text.substr(i))) return true;
        return false;
    }
    return !text.empty() && towlower(pattern[0]) == towlower(text[0]) &&
           wildcard_match(pattern.substr(1), text.substr(1));
}

std::string path_of(const std::string& uri) {
    // The cut is at whichever of ? and # comes first. find() gives npos, the largest value, for a
    // missing one, so min() picks the other, and with neither present substr() keeps the whole
    // text: "a.pdf?x#y" gives "a.pdf".
    std::string path = uri.substr(0, std::min(uri.find('?'), uri.find('#')));
    return path;
}

bool ends_with_pdf(const std::string& uri) { return lower(path_of(uri)).ends_with(".pdf"); }

std::string percent_decode(const std::string& text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // A percent sign is decoded when two hex digits follow: "a%20b" becomes "a b". Others, as
        // in "100%" or "%zz", are copied as they stand, so stoi is not given text it would throw
        // on.
        if (text[i] == '%' && i + 2 < text.size() &&
            std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
            std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
            out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

std::string web_error_name(int status) { return enum_name(kCorewebview2WebErrorStatus, status); }

// ---------------------------------------------------------------------------------------
// Small objects

class Settings final : public Object<ICoreWebView2Settings9> {
  public:
    // Created by the Webview constructor, which also fills in the user agent. The values sit in
    // public members so that the webview can read them directly, without a journal entry for a
    // call the client did not make.
    Settings() : Object("ICoreWebView2Settings") {}

// One switch with its getter, setter and initial value. A setting is stored as given and takes
// effect where the code consults it, as page_message() does with IsWebMessageEnabled and
// context_menu() with AreDefaultContextMenusEnabled.
#define BOOL_PROPERTY(Name, initial)                             \
    HRESULT STDMETHODCALLTYPE get_##Name(BOOL* value) override { \
        ENTER();                                                 \
        CHECK_OUT(value);                                        \
        *value = m_##Name;                                       \
        return S_OK;                                             \
    }                                                            \
    HRESULT STDMETHODCALLTYPE put_##Name(BOOL value) override {  \
        ENTER(value ? "TRUE" : "FALSE");                         \
        m_##Name = value;                                        \
        return S_OK;                                             \
    }                                                            \
    BOOL m_##Name = initial;

    BOOL_PROPERTY(IsScriptEnabled, TRUE)
    BOOL_PROPERTY(IsWebMessageEnabled, TRUE)
    BOOL_PROPERTY(AreDefaultScriptDialogsEnabled, TRUE)
    BOOL_PROPERTY(IsStatusBarEnabled, TRUE)
    BOOL_PROPERTY(AreDevToolsEnabled, TRUE)
    BOOL_PROPERTY(AreDefaultContextMenusEnabled, TRUE)
    BOOL_PROPERTY(AreHostObjectsAllowed, TRUE)
    BOOL_PROPERTY(IsZoomControlEnabled, TRUE)
    BOOL_PROPERTY(IsBuiltInErrorPageEnabled, TRUE)
    BOOL_PROPERTY(AreBrowserAcceleratorKeysEnabled, TRUE)
    BOOL_PROPERTY(IsPasswordAutosaveEnabled, FALSE)
    BOOL_PROPERTY(IsGeneralAutofillEnabled, TRUE)
    BOOL_PROPERTY(IsPinchZoomEnabled, TRUE)
    BOOL_PROPERTY(IsSwipeNavigationEnabled, TRUE)

    HRESULT STDMETHODCALLTYPE get_UserAgent(LPWSTR* value) override {
        ENTER();
        return copy_out(m_user_agent, value);
    }
    HRESULT STDMETHODCALLTYPE put_UserAgent(LPCWSTR value) override {
        ENTER(quoted(value));
        // Null clears the user agent. A navigation copies the value when it begins, so a change
        // made here counts from the next navigation on.
        m_user_agent = value != nullptr ? value : L"";
        return S_OK;
    }

    std::wstring m_user_agent;
};

// What a client fills in for Print(). Setters refuse a value outside its range and keep the old
// one, so the record written by describe() holds values that passed these checks.
class PrintSettings final : public Object<ICoreWebView2PrintSettings2> {
  public:
    PrintSettings() : Object("ICoreWebView2PrintSettings") {}

// `valid` is an expression over `value`, the setter's parameter, and is pasted in as written;
// `true` accepts everything. The refused value is still in the journal because ENTER comes before
// the check. NaN fails the range checks of the double fields, since comparisons with it are false.
#define VALUE_PROPERTY(Name, Type, initial, valid)               \
    HRESULT STDMETHODCALLTYPE get_##Name(Type* value) override { \
        ENTER();                                                 \
        CHECK_OUT(value);                                        \
        *value = m_##Name;                                       \
        return S_OK;                                             \
    }                                                            \
    HRESULT STDMETHODCALLTYPE put_##Name(Type value) override {  \
        ENTER(std::to_string(value));                            \
        if (!(valid)) return E_INVALIDARG;                       \
        m_##Name = value;                                        \
        return S_OK;                                             \
    }                                                            \
    Type m_##Name = initial;
#define TEXT_PROPERTY(Name)                                        \
    HRESULT STDMETHODCALLTYPE get_##Name(LPWSTR* value) override { \
        ENTER();                                                   \
        return copy_out(m_##Name, value);                          \
    }                                                              \
    HRESULT STDMETHODCALLTYPE put_##Name(LPCWSTR value) override { \
        ENTER(quoted(value));                                      \
        m_##Name = value != nullptr ? value : L"";                 \
        return S_OK;                                               \
    }                                                              \
    std::wstring m_##Name;

    // The ranges WebView2 documents for each value; anything else is E_INVALIDARG.
    VALUE_PROPERTY(Orientation, COREWEBVIEW2_PRINT_ORIENTATION,
                   COREWEBVIEW2_PRINT_ORIENTATION_PORTRAIT,
                   value == COREWEBVIEW2_PRINT_ORIENTATION_PORTRAIT ||
                       value == COREWEBVIEW2_PRINT_ORIENTATION_LANDSCAPE)
    VALUE_PROPERTY(ScaleFactor, double, 1.0, value >= 0.1 && value <= 2.0)
    VALUE_PROPERTY(PageWidth, double, 8.5, value > 0)
    VALUE_PROPERTY(PageHeight, double, 11.0, value > 0)
    VALUE_PROPERTY(MarginTop, double, 0.4, value >= 0)
    VALUE_PROPERTY(MarginBottom, double, 0.4, value >= 0)
    VALUE_PROPERTY(MarginLeft, double, 0.4, value >= 0)
    VALUE_PROPERTY(MarginRight, double, 0.4, value >= 0)
    VALUE_PROPERTY(ShouldPrintBackgrounds, BOOL, FALSE, true)
    VALUE_PROPERTY(ShouldPrintSelectionOnly, BOOL, FALSE, true)
    VALUE_PROPERTY(ShouldPrintHeaderAndFooter, BOOL, FALSE, true)
    TEXT_PROPERTY(HeaderTitle)
    TEXT_PROPERTY(FooterUri)
    TEXT_PROPERTY(PageRanges)
    VALUE_PROPERTY(PagesPerSide, INT32, 1,
                   value == 1 || value == 2 || value == 4 || value == 6 || value == 9 ||
                       value == 16)
    VALUE_PROPERTY(Copies, INT32, 1, value >= 1 && value <= 999)
    VALUE_PROPERTY(Collation, COREWEBVIEW2_PRINT_COLLATION, COREWEBVIEW2_PRINT_COLLATION_DEFAULT,
                   value >= COREWEBVIEW2_PRINT_COLLATION_DEFAULT &&
                       value <= COREWEBVIEW2_PRINT_COLLATION_UNCOLLATED)
    VALUE_PROPERTY(ColorMode, COREWEBVIEW2_PRINT_COLOR_MODE, COREWEBVIEW2_PRINT_COLOR_MODE_DEFAULT,
                   value >= COREWEBVIEW2_PRINT_COLOR_MODE_DEFAULT &&
                       value <= COREWEBVIEW2_PRINT_COLOR_MODE_GRAYSCALE)
    VALUE_PROPERTY(Duplex, COREWEBVIEW2_PRINT_DUPLEX, COREWEBVIEW2_PRINT_DUPLEX_DEFAULT,
                   value >= COREWEBVIEW2_PRINT_DUPLEX_DEFAULT &&
                       value <= COREWEBVIEW2_PRINT_DUPLEX_TWO_SIDED_SHORT_EDGE)
    VALUE_PROPERTY(MediaSize, COREWEBVIEW2_PRINT_MEDIA_SIZE, COREWEBVIEW2_PRINT_MEDIA_SIZE_DEFAULT,
                   value == COREWEBVIEW2_PRINT_MEDIA_SIZE_DEFAULT ||
                       value == COREWEBVIEW2_PRINT_MEDIA_SIZE_CUSTOM)
    TEXT_PROPERTY(PrinterName)

    // The record a print leaves: every option as the runtime would use it.
    std::string describe() const {
        char numbers[512];
        std::snprintf(numbers, sizeof numbers,
                      "orientation=%d\nscale=%g\npage_width=%g\npage_height=%g\nmargin_top=%g\n"
                      "margin_bottom=%g\nmargin_left=%g\nmargin_right=%g\nbackgrounds=%d\n"
                      "selection_only=%d\nheader_and_footer=%d\npages_per_side=%d\ncopies=%d\n"
                      "collation=%d\ncolor_mode=%d\nduplex=%d\nmedia_size=%d\n",
                      static_cast<int>(m_Orientation), m_ScaleFactor, m_PageWidth, m_PageHeight,
                      m_MarginTop, m_MarginBottom, m_MarginLeft, m_MarginRight,
                      static_cast<int>(m_ShouldPrintBackgrounds),
                      static_cast<int>(m_ShouldPrintSelectionOnly),
                      static_cast<int>(m_ShouldPrintHeaderAndFooter), m_PagesPerSide, m_Copies,
                      static_cast<int>(m_Collation), static_cast<int>(m_ColorMode),
                      static_cast<int>(m_Duplex), static_cast<int>(m_MediaSize));
        return "printer=" + narrow(m_PrinterName) + "\npage_ranges=" + narrow(m_PageRanges) +
               "\nheader_title=" + narrow(m_HeaderTitle) + "\n" + numbers;
    }
};

// A response from CreateWebResourceResponse(). The client fills it and hands it back in the
// WebResourceRequested event, and resolve() turns status, headers and body into the navigation's
// outcome.
class WebResourceResponse final : public Object<ICoreWebView2WebResourceResponse> {
  public:
    // Null reason and headers become empty texts. A null content is allowed and later reads as an
    // empty body.
    WebResourceResponse(IStream* content, int status, LPCWSTR reason, LPCWSTR headers)
        : Object("ICoreWebView2WebResourceResponse"),
          m_content(content),
          m_status(status),
          m_reason(reason != nullptr ? reason : L""),
          m_headers(headers != nullptr ? headers : L"") {}

    // The temporary Ref adds a reference and detach() passes it on, so the caller owns what it
    // gets and has to release it. Other getters that return an object follow the same pattern.
    HRESULT STDMETHODCALLTYPE get_Content(IStream** content) override {
        ENTER();
        CHECK_OUT(content);
        *content = Ref<IStream>(m_content).detach();
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE put_Content(IStream* content) override {
        ENTER();
        m_content = content;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_StatusCode(int* status) override {
        ENTER();
        CHECK_OUT(status);
        *status = m_status;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE put_StatusCode(int status) override {
        ENTER(std::to_string(status));
        m_status = status;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_ReasonPhrase(LPWSTR* reason) override {
        ENTER();
        return copy_out(m_reason, reason);
    }
    HRESULT STDMETHODCALLTYPE put_ReasonPhrase(LPCWSTR reason) override {
        ENTER(quoted(reason));
        m_reason = reason != nullptr ? reason : L"";
        return S_OK;
    }

    // The whole body, read as the runtime would read it.
    std::string body() {
        std::string out;
        if (!m_content) return out;
        LARGE_INTEGER zero{};
        // The client may have left the stream's position at its end after writing, and reading
        // would then give nothing; hence the rewind.
        m_content->Seek(zero, STREAM_SEEK_SET, nullptr);
        char buffer[8192];
        ULONG got = 0;
        // Read() can succeed with fewer bytes than asked for, and with none at the end, so the
        // count decides when to stop. An error ends the loop too and leaves what was read so far.
        while (SUCCEEDED(m_content->Read(buffer, sizeof buffer, &got)) && got > 0)
            out.append(buffer, got);
        return out;
    }

    Ref<IStream> m_content;
    int m_status;
    std::wstring m_reason;
    std::wstring m_headers;
};

class WebResourceRequest final : public Object<ICoreWebView2WebResourceRequest> {
  public:
    explicit WebResourceRequest(std::wstring uri)
        : Object("ICoreWebView2WebResourceRequest"), m_uri(std::move(uri)) {}
    HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* uri) override {
        ENTER();
        return copy_out(m_uri, uri);
    }
    HRESULT STDMETHODCALLTYPE get_Method(LPWSTR* method) override {
        ENTER();
        return copy_out(L"GET", method);
    }
    HRESULT STDMETHODCALLTYPE get_Content(IStream** content) override {
        ENTER();
        CHECK_OUT(content);
        *content = nullptr;
        return S_OK;
    }
    std::wstring m_uri;
};

// Carries one request to the client's handlers and their answer back. Handlers run inside raise(),
// and resolve() looks at m_response as soon as raise() returns, so an answer has to be set before
// the handler ends.
class WebResourceRequestedArgs final : public Object<ICoreWebView2WebResourceRequestedEventArgs2> {
  public:
    WebResourceRequestedArgs(std::wstring uri, COREWEBVIEW2_WEB_RESOURCE_CONTEXT context)
        : Object("ICoreWebView2WebResourceRequestedEventArgs"),
          m_request(Ref<WebResourceRequest>::adopt(new WebResourceRequest(std::move(uri)))),
          m_context(context) {}
    HRESULT STDMETHODCALLTYPE get_Request(ICoreWebView2WebResourceRequest** request) override {
        ENTER();
        CHECK_OUT(request);
        *request = Ref<ICoreWebView2WebResourceRequest>(m_request->get()).detach();
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_Response(ICoreWebView2WebResourceResponse** response) override {
        ENTER();
        CHECK_OUT(response);
        *response = Ref<ICoreWebView2WebResourceResponse>(m_response.get()).detach();
        return S_OK;
    }
    // Keeps a reference, so the client may release its own at once. Null takes an earlier answer
    // back, and the last handler to set one wins.
    HRESULT STDMETHODCALLTYPE put_Response(ICoreWebView2WebResourceResponse* response) override {
        ENTER();
        m_response = response;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE
    get_ResourceContext(COREWEBVIEW2_WEB_RESOURCE_CONTEXT* context) override {
        ENTER();
        CHECK_OUT(context);
        *context = m_context;
        return S_OK;
    }
    Ref<WebResourceRequest> m_request;
    Ref<ICoreWebView2WebResourceResponse> m_response;
    COREWEBVIEW2_WEB_RESOURCE_CONTEXT m_context;
};

// Offers a navigation to the client before it is carried out. navigation_starting() reads m_cancel
// after the handlers ran; the shown document is not touched up to then.
class NavigationStartingArgs final : public Object<ICoreWebView2NavigationStartingEventArgs3> {
  public:
    // `user` is true for navigations the page starts and false for those the client asks for.
    NavigationStartingArgs(std::wstring uri, UINT64 id, bool user)
        : Object("ICoreWebView2NavigationStartingEventArgs"),
          m_uri(std::move(uri)),
          m_id(id),
          m_user(user) {}
    HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* uri) override {
        ENTER();
        return copy_out(m_uri, uri);
    }
    HRESULT STDMETHODCALLTYPE get_IsUserInitiated(BOOL* value) override {
        ENTER();
        CHECK_OUT(value);
        *value = m_user;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_IsRedirected(BOOL* value) override {
        ENTER();
        CHECK_OUT(value);
        *value = FALSE;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_Cancel(BOOL* value) override {
        ENTER();
        CHECK_OUT(value);
        *value = m_cancel;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE put_Cancel(BOOL value) override {
        ENTER(value ? "TRUE" : "FALSE");
        m_cancel = value;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_NavigationId(UINT64* value) override {
        ENTER();
        CHECK_OUT(value);
        *value = m_id;
        return S_OK;
    }
    std::wstring m_uri;
    // The same id comes back in NavigationCompleted, which is how a client pairs the two events
    // when navigations overtake each other.
    UINT64 m_id;
    BOOL m_user;
    BOOL m_cancel = FALSE;
};

// Reports how a navigation ended. complete() passes status 0 on success; on failure the status
// names the web error, and the HTTP code is 0 when neither a server nor a resource handler
// answered.
class NavigationCompletedArgs final : public Object<ICoreWebView2NavigationCompletedEventArgs2> {
  public:
    NavigationCompletedArgs(bool success, int status, UINT64 id, int http_status)
        : Object("ICoreWebView2NavigationCompletedEventArgs"),
          m_success(success),
          m_status(status),
          m_id(id),
          m_http_status(http_status) {}
    HRESULT STDMETHODCALLTYPE get_IsSuccess(BOOL* value) override {
        ENTER();
        CHECK_OUT(value);
        *value = m_success;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_WebErrorStatus(COREWEBVIEW2_WEB_ERROR_STATUS* value) override {
        ENTER();
        CHECK_OUT(value);
        *value = static_cast<COREWEBVIEW2_WEB_ERROR_STATUS>(m_status);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_NavigationId(UINT64* value) override {
        ENTER();
        CHECK_OUT(value);
        *value = m_id;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_HttpStatusCode(int* value) override {
        ENTER();
        CHECK_OUT(value);
        *value = m_http_status;
        return S_OK;
    }
    BOOL m_success;
    int m_status;
    UINT64 m_id;
    int m_http_status;
};

// A message from the page in two forms. m_text is there for messages posted as a string and absent
// for those posted as JSON.
class WebMessageArgs final : public Object<ICoreWebView2WebMessageReceivedEventArgs2> {
  public:
    WebMessageArgs(std::wstring source, std::wstring json, std::optional<std::wstring> text)
        : Object("ICoreWebView2WebMessageReceivedEventArgs"),
          m_source(std::move(source)),
          m_json(std::move(json)),
          m_text(std::move(text)) {}
    HRESULT STDMETHODCALLTYPE get_Source(LPWSTR* value) override {
        ENTER();
        return copy_out(m_source, value);
    }
    HRESULT STDMETHODCALLTYPE get_WebMessageAsJson(LPWSTR* value) override {
        ENTER();
        return copy_out(m_json, value);
    }
    HRESULT STDMETHODCALLTYPE TryGetWebMessageAsString(LPWSTR* value) override {
        ENTER();
        CHECK_OUT(value);
        *value = nullptr;
        // A JSON message has no string form: the call fails, and the out pointer was set to null
        // just before, so the client does not read or free an old value.
        if (!m_text) return E_INVALIDARG;
        return copy_out(*m_text, value);
    }
    std::wstring m_source, m_json;
    std::optional<std::wstring> m_text;
};

// Reason and exit code are derived from the kind, not set by the test: a renderer that hangs
// reports UNRESPONSIVE with exit code 1, other kinds report CRASHED with a negative code.
class ProcessFailedArgs final : public Object<ICoreWebView2ProcessFailedEventArgs3> {
  public:
    explicit ProcessFailedArgs(COREWEBVIEW2_PROCESS_FAILED_KIND kind)
        : Object("ICoreWebView2ProcessFailedEventArgs"), m_kind(kind) {}
    HRESULT STDMETHODCALLTYPE
    get_ProcessFailedKind(COREWEBVIEW2_PROCESS_FAILED_KIND* value) override {
        ENTER();
        CHECK_OUT(value);
        *value = m_kind;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_Reason(COREWEBVIEW2_PROCESS_FAILED_REASON* value) override {
        ENTER();
        CHECK_OUT(value);
        *value = m_kind == COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_UNRESPONSIVE
                     ? COREWEBVIEW2_PROCESS_FAILED_REASON_UNRESPONSIVE
                     : COREWEBVIEW2_PROCESS_FAILED_REASON_CRASHED;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_ExitCode(int* value) override {
        ENTER();
        CHECK_OUT(value);
        *value = m_kind == COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_UNRESPONSIVE
                     ? 1
                     : -1073741819;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_ProcessDescription(LPWSTR* value) override {
        ENTER();
        return copy_out(L"", value);
    }
    HRESULT STDMETHODCALLTYPE get_FailureSourceModulePath(LPWSTR* value) override {
        ENTER();
        return copy_out(L"", value);
    }
    COREWEBVIEW2_PROCESS_FAILED_KIND m_kind;
};

class BrowserExitedArgs final : public Object<ICoreWebView2BrowserProcessExitedEventArgs> {
  public:
    BrowserExitedArgs() : Object("ICoreWebView2BrowserProcessExitedEventArgs") {}
    HRESULT STDMETHODCALLTYPE
    get_BrowserProcessExitKind(COREWEBVIEW2_BROWSER_PROCESS_EXIT_KIND* value) override {
        ENTER();
        CHECK_OUT(value);
        *value = COREWEBVIEW2_BROWSER_PROCESS_EXIT_KIND_FAILED;
        return S_OK;
    }
    // The same number that the webview's get_BrowserProcessId() returns, so a client that compares
    // the two finds that it was its browser that exited.
    HRESULT STDMETHODCALLTYPE get_BrowserProcessId(UINT32* value) override {
        ENTER();
        CHECK_OUT(value);
        *value = 4242;
        return S_OK;
    }
};

// Asks the client about one permission. The answer counts through m_state: permission() reads it
// after the handlers ran, and DEFAULT stands for asking the user.
class PermissionArgs final : public Object<ICoreWebView2PermissionRequestedEventArgs3> {
  public:
    PermissionArgs(std::wstring uri, int kind)
        : Object("ICoreWebView2PermissionRequestedEventArgs"),
          m_uri(std::move(uri)),
          m_kind(kind) {}
    HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* value) override {
        ENTER();
        return copy_out(m_uri, value);
    }
    HRESULT STDMETHODCALLTYPE get_PermissionKind(COREWEBVIEW2_PERMISSION_KIND* value) override {
        ENTER();
        CHECK_OUT(value);
        *value = static_cast<COREWEBVIEW2_PERMISSION_KIND>(m_kind);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_IsUserInitiated(BOOL* value) override {
        ENTER();
        CHECK_OUT(value);
        *value = FALSE;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_State(COREWEBVIEW2_PERMISSION_STATE* value) override {
        ENTER();
        CHECK_OUT(value);
        *value = m_state;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE put_State(COREWEBVIEW2_PERMISSION_STATE value) override {
        ENTER(enum_name(kCorewebview2PermissionState, value));
        m_state = value;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_Handled(BOOL* value) override {
        ENTER();
        CHECK_OUT(value);
        *value = m_handled;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE put_Handled(BOOL value) override {
        ENTER(value ? "TRUE" : "FALSE");
        m_handled = value;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_SavesInProfile(BOOL* value) override {
        ENTER();
        CHECK_OUT(value);
        *value = m_saves;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE put_SavesInProfile(BOOL value) override {
        ENTER(value ? "TRUE" : "FALSE");
        m_saves = value;
        return S_OK;
    }
    std::wstring m_uri;
    int m_kind;
    COREWEBVIEW2_PERMISSION_STATE m_state = COREWEBVIEW2_PERMISSION_STATE_DEFAULT;
    BOOL m_handled = FALSE;
    BOOL m_saves = TRUE;
};

// A page's wish to open a window. The client may supply a webview, mark the event handled or do
// neither; Webview::new_window() checks these in that order, so a supplied webview counts even
// when m_handled is set as well.
class NewWindowArgs final : public Object<ICoreWebView2NewWindowRequestedEventArgs3> {
  public:
    explicit NewWindowArgs(std::wstring uri)
        : Object("ICoreWebView2NewWindowRequestedEventArgs"), m_uri(std::move(uri)) {}
    HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* value) override {
        ENTER();
        return copy_out(m_uri, value);
    }
    HRESULT STDMETHODCALLTYPE get_Name(LPWSTR* value) override {
        ENTER();
        return copy_out(L"_blank", value);
    }
    HRESULT STDMETHODCALLTYPE put_NewWindow(ICoreWebView2* value) override {
        ENTER();
        m_new_window = value;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_NewWindow(ICoreWebView2** value) override {
        ENTER();
        CHECK_OUT(value);
        *value = Ref<ICoreWebView2>(m_new_window.get()).detach();
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE put_Handled(BOOL value) override {
        ENTER(value ? "TRUE" : "FALSE");
        m_handled = value;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_Handled(BOOL* value) override {
        ENTER();
        CHECK_OUT(value);
        *value = m_handled;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_IsUserInitiated(BOOL* value) override {
        ENTER();
        CHECK_OUT(value);
        *value = TRUE;
        return S_OK;
    }
    std::wstring m_uri;
    Ref<ICoreWebView2> m_new_window;
    BOOL m_handled = FALSE;
};

// A key on its way through the client. accelerator_key() returns m_handled to press_key(), which
// then either stops or plays what the browser does with the key.
class AcceleratorKeyArgs final : public Object<ICoreWebView2AcceleratorKeyPressedEventArgs2> {
  public:
    AcceleratorKeyArgs(COREWEBVIEW2_KEY_EVENT_KIND kind, UINT key)
        : Object("ICoreWebView2AcceleratorKeyPressedEventArgs"), m_kind(kind), m_key(key) {}
    HRESULT STDMETHODCALLTYPE get_KeyEventKind(COREWEBVIEW2_KEY_EVENT_KIND* value) override {
        ENTER();
        CHECK_OUT(value);
        *value = m_kind;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_VirtualKey(UINT* value) override {
        ENTER();
        CHECK_OUT(value);
        *value = m_key;
        return S_OK;
    }
    // Built like the lParam of a key message: repeat count 1 in the low bits and the scan code
    // from bit 16 on. A scan code of 0x19 gives 0x190001.
    HRESULT STDMETHODCALLTYPE get_KeyEventLParam(INT* value) override {
        ENTER();
        CHECK_OUT(value);
        *value = 1 | (static_cast<INT>(MapVirtualKeyW(m_key, MAPVK_VK_TO_VSC)) << 16);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE
    get_PhysicalKeyStatus(COREWEBVIEW2_PHYSICAL_KEY_STATUS* value) override {
        ENTER();
        CHECK_OUT(value);
        *value = COREWEBVIEW2_PHYSICAL_KEY_STATUS{
            1,     MapVirtualKeyW(m_key, MAPVK_VK_TO_VSC),      FALSE, FALSE,
            FALSE, m_kind == COREWEBVIEW2_KEY_EVENT_KIND_KEY_UP};
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_Handled(BOOL* value) override {
        ENTER();
        CHECK_OUT(value);
        *value = m_handled;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE put_Handled(BOOL value) override {
        ENTER(value ? "TRUE" : "FALSE");
        m_handled = value;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_IsBrowserAcceleratorKeyEnabled(BOOL* value) override {
        ENTER();
        CHECK_OUT(value);
        *value = m_browser_key;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE put_IsBrowserAcceleratorKeyEnabled(BOOL value) override {
        ENTER(value ? "TRUE" : "FALSE");
        m_browser_key = value;
        return S_OK;
    }
    COREWEBVIEW2_KEY_EVENT_KIND m_kind;
    UINT m_key;
    BOOL m_handled = FALSE;
    BOOL m_browser_key = TRUE;
};

// ---------------------------------------------------------------------------------------
// The context menu

struct MenuEntry {
    // The item's fixed name, the same in each language. Separators share the name "other", so the
    // name does not identify them and a client has to tell them by their kind.
    const char* name;
    COREWEBVIEW2_CONTEXT_MENU_ITEM_KIND kind;
    const char* en;
    const char* zh_cn;
    const char* zh_tw;
};

// The runtime's default page menu, with the item names WebView2 gives them.
constexpr MenuEntry kMenu[] = {
    {"back", COREWEBVIEW2_CONTEXT_MENU_ITEM_KIND_COMMAND, "&Back", "返回(&B)", "上一頁(&B)"},
    {"forward", COREWEBVIEW2_CONTEXT_MENU_ITEM_KIND_COMMAND, "&Forward", "前进(&F)", "下一頁(&F)"},
    {"reload", COREWEBVIEW2_CONTEXT_MENU_ITEM_KIND_COMMAND, "&Refresh", "刷新(&R)", "重新整理(&R)"},
    {"other", COREWEBVIEW2_CONTEXT_MENU_ITEM_KIND_SEPARATOR, "", "", ""},
    {"saveAs", COREWEBVIEW2_CONTEXT_MENU_ITEM_KIND_COMMAND, "Save &as", "另存为(&A)...",
     "另存新檔(&A)..."},
    {"print", COREWEBVIEW2_CONTEXT_MENU_ITEM_KIND_COMMAND, "&Print", "打印(&P)...", "列印(&P)..."},
    {"other", COREWEBVIEW2_CONTEXT_MENU_ITEM_KIND_SEPARATOR, "", "", ""},
    {"saveImageAs", COREWEBVIEW2_CONTEXT_MENU_ITEM_KIND_COMMAND, "Save ima&ge as",
     "将图像另存为(&V)...", "另存圖片(&V)..."},
    {"copyImage", COREWEBVIEW2_CONTEXT_MENU_ITEM_KIND_COMMAND, "Cop&y image", "复制图像(&Y)",
     "複製圖片(&Y)"},
    {"copyImageLocation", COREWEBVIEW2_CONTEXT_MENU_ITEM_KIND_COMMAND, "Copy image lin&k",
     "复制图像链接(&O)", "複製圖片連結(&O)"},
    {"saveLinkAs", COREWEBVIEW2_CONTEXT_MENU_ITEM_KIND_COMMAND, "Save &link as",
     "将链接另存为(&K)...", "另存連結(&K)..."},
    {"copyLinkLocation", COREWEBVIEW2_CONTEXT_MENU_ITEM_KIND_COMMAND, "&Copy link", "复制链接(&E)",
     "複製連結(&E)"},
    {"openLinkInNewWindow", COREWEBVIEW2_CONTEXT_MENU_ITEM_KIND_COMMAND, "Open link in new &window",
     "在新窗口中打开链接(&W)", "在新視窗中開啟連結(&W)"},
    {"other", COREWEBVIEW2_CONTEXT_MENU_ITEM_KIND_SEPARATOR, "", "", ""},
    {"cut", COREWEBVIEW2_CONTEXT_MENU_ITEM_KIND_COMMAND, "Cu&t", "剪切(&T)", "剪下(&T)"},
    {"copy", COREWEBVIEW2_CONTEXT_MENU_ITEM_KIND_COMMAND, "&Copy", "复制(&C)", "複製(&C)"},
    {"paste", COREWEBVIEW2_CONTEXT_MENU_ITEM_KIND_COMMAND, "&Paste", "粘贴(&P)", "貼上(&P)"},
    {"selectAll", COREWEBVIEW2_CONTEXT_MENU_ITEM_KIND_COMMAND, "Select &all", "全选(&A)",
     "全選(&A)"},
    {"other", COREWEBVIEW2_CONTEXT_MENU_ITEM_KIND_SEPARATOR, "", "", ""},
    {"inspectElement", COREWEBVIEW2_CONTEXT_MENU_ITEM_KIND_COMMAND, "&Inspect", "检查(&N)",
     "檢查(&N)"},
};

// One entry of the menu. Name, label, kind and command id are fixed at creation; the enabled flag
// is the one thing the client can change.
class MenuItem final : public Object<ICoreWebView2ContextMenuItem> {
  public:
    // The language is compared exactly: "zh-CN" and "zh-TW" pick their column, and others, "zh-cn"
    // or "de" among them, fall back to English.
    MenuItem(const MenuEntry& entry, const std::string& language, INT32 command)
        : Object("ICoreWebView2ContextMenuItem"),
          m_name(widen(entry.name)),
          m_label(widen(language == "zh-CN"   ? entry.zh_cn
                        : language == "zh-TW" ? entry.zh_tw
                                              : entry.en)),
          m_kind(entry.kind),
          m_command(command) {}
    HRESULT STDMETHODCALLTYPE get_Name(LPWSTR* value) override {
        ENTER();
        return copy_out(m_name, value);
    }
    HRESULT STDMETHODCALLTYPE get_Label(LPWSTR* value) override {
        ENTER();
        return copy_out(m_label, value);
    }
    HRESULT STDMETHODCALLTYPE get_CommandId(INT32* value) override {
        ENTER();
        CHECK_OUT(value);
        *value = m_command;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_ShortcutKeyDescription(LPWSTR* value) override {
        ENTER();
        return copy_out(L"", value);
    }
    HRESULT STDMETHODCALLTYPE get_Kind(COREWEBVIEW2_CONTEXT_MENU_ITEM_KIND* value) override {
        ENTER();
        CHECK_OUT(value);
        *value = m_kind;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_IsEnabled(BOOL* value) override {
        ENTER();
        CHECK_OUT(value);
        *value = m_enabled;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE put_IsEnabled(BOOL value) override {
        ENTER(value ? "TRUE" : "FALSE");
        m_enabled = value;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_IsChecked(BOOL* value) override {
        ENTER();
        CHECK_OUT(value);
        *value = FALSE;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE
    get_Children(ICoreWebView2ContextMenuItemCollection** value) override {
        ENTER();
        CHECK_OUT(value);
        *value = nullptr;
        return S_OK;
    }
    std::wstring m_name, m_label;
    COREWEBVIEW2_CONTEXT_MENU_ITEM_KIND m_kind;
    INT32 m_command;
    BOOL m_enabled = TRUE;
};

// The menu as a list the client edits in place during the event. context_menu() prints it after
// the handlers ran, so removed items are gone from the file and inserted ones are in it.
class MenuItems final : public Object<ICoreWebView2ContextMenuItemCollection> {
  public:
    MenuItems() : Object("ICoreWebView2ContextMenuItemCollection") {}
    HRESULT STDMETHODCALLTYPE get_Count(UINT32* value) override {
        ENTER();
        CHECK_OUT(value);
        *value = static_cast<UINT32>(m_items.size());
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetValueAtIndex(UINT32 index,
                                              ICoreWebView2ContextMenuItem** value) override {
        ENTER(std::to_string(index));
        CHECK_OUT(value);
        if (index >= m_items.size()) return E_INVALIDARG;
        *value = Ref<ICoreWebView2ContextMenuItem>(m_items[index].get()).detach();
        return S_OK;
    }
    // Items after the removed one move down by one: once index 2 is removed, the former index 3 is
    // index 2. A client that removes several in a loop has to go from the end or stay at the same
    // index after a removal.
    HRESULT STDMETHODCALLTYPE RemoveValueAtIndex(UINT32 index) override {
        ENTER(std::to_string(index));
        if (index >= m_items.size()) return E_INVALIDARG;
        m_items.erase(m_items.begin() + index);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE InsertValueAtIndex(UINT32 index,
                                                 ICoreWebView2ContextMenuItem* value) override {
        ENTER(std::to_string(index));
        if (value == nullptr) return E_POINTER;
        if (index > m_items.size()) return E_INVALIDARG;
        m_items.insert(m_items.begin() + index, Ref<ICoreWebView2ContextMenuItem>(value));
        return S_OK;
    }
    // The items as the menu shows them: name and label each.
    std::string describe() {
        std::string out;
        for (auto& item : m_items) {
            // The items are read through their interface because the client can insert objects of
            // its own, whose fields are not known here. The pointers start as null so that a
            // failing getter leads to an empty text.
            LPWSTR name = nullptr;
            LPWSTR label = nullptr;
            item->get_Name(&name);
            item->get_Label(&label);
            out += narrow(name != nullptr ? name : L"") + "\t" +
                   narrow(label != nullptr ? label : L"") + "\n";
            CoTaskMemFree(name);
            CoTaskMemFree(label);
        }
        return out;
    }
    std::vector<Ref<ICoreWebView2ContextMenuItem>> m_items;
};

// One opened context menu. The client may edit the items, choose a command or mark the event
// handled; the handled flag decides whether context_menu() writes the items out.
class ContextMenuArgs final : public Object<ICoreWebView2ContextMenuRequestedEventArgs> {
  public:
    explicit ContextMenuArgs(const std::string& language)
        : Object("ICoreWebView2ContextMenuRequestedEventArgs"),
          m_items(Ref<MenuItems>::adopt(new MenuItems)) {
        // Ids count up from 33001 and separators take one as well, so "back" is 33001, "reload"
        // 33003 and "saveAs" 33005. They are the same in each new menu, as the order of kMenu is
        // fixed.
        INT32 command = 33000;
        for (const auto& entry : kMenu)
            m_items->m_items.push_back(
                Ref<ICoreWebView2ContextMenuItem>::adopt(new MenuItem(entry, language, ++command)));
    }
    HRESULT STDMETHODCALLTYPE
    get_MenuItems(ICoreWebView2ContextMenuItemCollection** value) override {
        ENTER();
        CHECK_OUT(value);
        *value = Ref<ICoreWebView2ContextMenuItemCollection>(m_items->get()).detach();
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_Location(POINT* value) override {
        ENTER();
        CHECK_OUT(value);
        *value = POINT{20, 20};
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE put_SelectedCommandId(INT32 value) override {
        ENTER(std::to_string(value));
        m_selected = value;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_SelectedCommandId(INT32* value) override {
        ENTER();
        CHECK_OUT(value);
        *value = m_selected;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE put_Handled(BOOL value) override {
        ENTER(value ? "TRUE" : "FALSE");
        m_handled = value;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_Handled(BOOL* value) override {
        ENTER();
        CHECK_OUT(value);
        *value = m_handled;
        return S_OK;
    }
    Ref<MenuItems> m_items;
    INT32 m_selected = -1;
    BOOL m_handled = FALSE;
};

// ---------------------------------------------------------------------------------------
// Cookies

class Cookie final : public Object<ICoreWebView2Cookie> {
  public:
    // Takes a copy of the scenario's rule, so a cookie already given to the client keeps its
    // values when the scenario changes.
    explicit Cookie(const CookieRule& rule) : Object("ICoreWebView2Cookie"), m_rule(rule) {}
    HRESULT STDMETHODCALLTYPE get_Name(LPWSTR* value) override {
        ENTER();
        return copy_out(widen(m_rule.name), value);
    }
    HRESULT STDMETHODCALLTYPE get_Value(LPWSTR* value) override {
        ENTER();
        return copy_out(widen(m_rule.value), value);
    }
    HRESULT STDMETHODCALLTYPE get_Domain(LPWSTR* value) override {
        ENTER();
        return copy_out(widen(m_rule.domain), value);
    }
    HRESULT STDMETHODCALLTYPE get_Path(LPWSTR* value) override {
        ENTER();
        return copy_out(widen(m_rule.path), value);
    }
    HRESULT STDMETHODCALLTYPE get_IsSecure(BOOL* value) override {
        ENTER();
        CHECK_OUT(value);
        *value = m_rule.secure;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_IsHttpOnly(BOOL* value) override {
        ENTER();
        CHECK_OUT(value);
        *value = FALSE;
        return S_OK;
    }
    // A negative expiry marks a session cookie: it has no end date, and get_Expires() returns the
    // negative number as it is.
    HRESULT STDMETHODCALLTYPE get_IsSession(BOOL* value) override {
        ENTER();
        CHECK_OUT(value);
        *value = m_rule.expires < 0;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_Expires(double* value) override {
        ENTER();
        CHECK_OUT(value);
        *value = m_rule.expires;
        return S_OK;
    }
    CookieRule m_rule;
};

class CookieList final : public Object<ICoreWebView2CookieList> {
  public:
    CookieList() : Object("ICoreWebView2CookieList") {}
    HRESULT STDMETHODCALLTYPE get_Count(UINT32* value) override {
        ENTER();
        CHECK_OUT(value);
        *value = static_cast<UINT32>(m_cookies.size());
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetValueAtIndex(UINT32 index, ICoreWebView2Cookie** value) override {
        ENTER(std::to_string(index));
        CHECK_OUT(value);
        if (index >= m_cookies.size()) return E_INVALIDARG;
        *value = Ref<ICoreWebView2Cookie>(m_cookies[index]->get()).detach();
        return S_OK;
    }
    std::vector<Ref<Cookie>> m_cookies;
};

// Whether a cookie of the scenario goes with a request to `uri`.
bool cookie_matches(const CookieRule& cookie, const std::wstring& uri) {
    URL_COMPONENTS parts{};
    parts.dwStructSize = sizeof parts;
    // Fixed buffers with their sizes in characters; on return the length fields hold what was
    // written. A host or path that does not fit makes the call fail, and the cookie then does not
    // match.
    wchar_t host[256];
    wchar_t path[2048];
    parts.lpszHostName = host;
    parts.dwHostNameLength = 256;
    parts.lpszUrlPath = path;
    parts.dwUrlPathLength = 2048;
    if (!WinHttpCrackUrl(uri.c_str(), 0, 0, &parts)) return false;
    const std::string h = lower(narrow(std::wstring(host, parts.dwHostNameLength)));
    const std::string p = narrow(std::wstring(path, parts.dwUrlPathLength));
    // ".crm.test" is a domain cookie (the host and its subdomains); "crm.test" is host-only.
    const std::string domain = lower(cookie.domain);
    // The leading dot is part of the comparison: ".crm.test" matches "a.crm.test" but not
    // "xcrm.test", which ends in the same letters without the dot. The host itself is compared
    // with the dot cut off.
    const bool host_ok =
        domain.starts_with(".") ? h == domain.substr(1) || h.ends_with(domain) : h == domain;
    // A cookie path covers itself and what lies below it: "/app" goes with "/app" and "/app/x" but
    // not with "/apple". The index is valid because a text that starts with the path and differs
    // from it is longer.
    const bool path_ok =
        p == cookie.path || (p.starts_with(cookie.path) &&
                             (cookie.path.ends_with("/") || p[cookie.path.size()] == '/'));
    const bool scheme_ok = !cookie.secure || parts.nScheme == INTERNET_SCHEME_HTTPS;
    // The store never hands out an expired cookie.
    const bool alive =
        cookie.expires < 0 || cookie.expires > static_cast<double>(std::time(nullptr));
    return host_ok && path_ok && scheme_ok && alive;
}

class CookieManager final : public Object<ICoreWebView2CookieManager> {
  public:
    CookieManager() : Object("ICoreWebView2CookieManager") {}
    HRESULT STDMETHODCALLTYPE
    GetCookies(LPCWSTR uri, ICoreWebView2GetCookiesCompletedHandler* handler) override {
        ENTER(quoted(uri));
        if (handler == nullptr) return E_POINTER;
        // The caller's string may be gone when the task runs, so it is copied first. Null becomes
        // empty, and an empty address asks for the scenario's cookies without matching them.
        std::wstring target = uri != nullptr ? uri : L"";
        Ref<ICoreWebView2GetCookiesCompletedHandler> done(handler);
        // The task holds copies and a reference to the handler, but nothing of the manager, which
        // may be released before the answer comes. The cookies are those of the scenario at the
        // time it runs.
        post([target, done] {
            auto list = Ref<CookieList>::adopt(new CookieList);
            for (const auto& rule : scenario()->cookies)
                if (target.empty() || cookie_matches(rule, target))
                    list->m_cookies.push_back(Ref<Cookie>::adopt(new Cookie(rule)));
            journal("GetCookies completes with " + std::to_string(list->m_cookies.size()) +
                    " cookies");
            // `list` drops its reference after this call, so a client that wants to keep the list
            // has to add one of its own.
            done->Invoke(S_OK, list->get());
        });
        return S_OK;
    }
};

// ---------------------------------------------------------------------------------------
// The page loads

// What a navigation ended with.
struct Outcome {
    bool success = false;
    int status = COREWEBVIEW2_WEB_ERROR_STATUS_UNKNOWN;
    int http_status = 0;
    std::string content_type;
    std::string body;
};

Outcome failure(int status) {
    Outcome outcome;
    outcome.status = status;
    return outcome;
}
// The HTTP status defaults to 200 also for pages that no server sent, such as files, about:blank
// and content from NavigateToString().
Outcome loaded(std::string content_type, std::string body = {}, int http_status = 200) {
    Outcome outcome;
    outcome.success = true;
    outcome.status = 0;
    outcome.http_status = http_status;
    outcome.content_type = std::move(content_type);
    outcome.body = std::move(body);
    return outcome;
}
// Fetches an http(s) address the way the browser's first request would, with the webview's
// user agent. Runs on a pool thread.
Outcome fetch(const std::wstring& uri, const std::wstring& user_agent, unsigned timeout_ms) {
    Outcome outcome;
    URL_COMPONENTS parts{};
    parts.dwStructSize = sizeof parts;
    wchar_t host[256];
    wchar_t path[4096];
    parts.lpszHostName = host;
    parts.dwHostNameLength = 256;
    parts.lpszUrlPath = path;
    parts.dwUrlPathLength = 4096;
    // A null pointer with a nonzero length asks WinHttpCrackUrl for a pointer into the address
    // instead of a copy, so the query needs no buffer of its own and is reported apart from the
    // path.
    parts.dwExtraInfoLength = 1;
    if (!WinHttpCrackUrl(uri.c_str(), 0, 0, &parts)) {
        outcome.status = COREWEBVIEW2_WEB_ERROR_STATUS_UNKNOWN;
        return outcome;
    }
    // Path and query are put together again because the request needs both: "/a" and "?b=1" are
    // asked for as "/a?b=1". Without the query the server would see a different address.
    std::wstring object(path, parts.dwUrlPathLength);
    if (parts.lpszExtraInfo != nullptr)
        object += std::wstring(parts.lpszExtraInfo, parts.dwExtraInfoLength);
    if (object.empty()) object = L"/";
    HINTERNET session = WinHttpOpen(user_agent.c_str(), WINHTTP_ACCESS_TYPE_NO_PROXY,
                                    WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0);
    HINTERNET connection = nullptr;
    HINTERNET request = nullptr;
    // Turns a WinHTTP error into the web error a client of WebView2 would see and notes both in
    // the journal. It sets `outcome` by reference and closes nothing; the handles that were opened
    // are still up to the code that calls it.
    auto fail = [&](DWORD error) {
        switch (error) {
            case ERROR_WINHTTP_NAME_NOT_RESOLVED:
                outcome.status = COREWEBVIEW2_WEB_ERROR_STATUS_HOST_NAME_NOT_RESOLVED;
                break;
            case ERROR_WINHTTP_CANNOT_CONNECT:
                outcome.status = COREWEBVIEW2_WEB_ERROR_STATUS_CANNOT_CONNECT;
                break;
            case ERROR_WINHTTP_TIMEOUT:
                outcome.status = COREWEBVIEW2_WEB_ERROR_STATUS_TIMEOUT;
                break;
            case ERROR_WINHTTP_CONNECTION_ERROR:
                outcome.status = COREWEBVIEW2_WEB_ERROR_STATUS_CONNECTION_RESET;
                break;
            case ERROR_WINHTTP_SECURE_FAILURE:
            case ERROR_WINHTTP_SECURE_INVALID_CA:
            case ERROR_WINHTTP_SECURE_CERT_CN_INVALID:
                outcome.status = COREWEBVIEW2_WEB_ERROR_STATUS_CERTIFICATE_IS_INVALID;
                break;
            case ERROR_WINHTTP_INVALID_SERVER_RESPONSE:
                outcome.status = COREWEBVIEW2_WEB_ERROR_STATUS_ERROR_HTTP_INVALID_SERVER_RESPONSE;
                break;
            default:
                outcome.status = COREWEBVIEW2_WEB_ERROR_STATUS_UNEXPECTED_ERROR;
        }
        journal("fetch " + quoted(narrow(uri)) + " failed: error " + std::to_string(error) +
                " -> " + web_error_name(outcome.status));
    };
    if (session == nullptr) {
        fail(GetLastError());
        return outcome;
    }
    const int timeout = static_cast<int>(timeout_ms);
    // Set on the session before the connection is made, so the handles below inherit them. The
    // limit applies separately to resolving, connecting, sending and receiving, so a slow server
    // can take longer in total than timeout_ms.
    WinHttpSetTimeouts(session, timeout, timeout, timeout, timeout);
    connection =
        WinHttpConnect(session, std::wstring(host, parts.dwHostNameLength).c_str(), parts.nPort, 0);
    if (connection != nullptr)
        request =
            WinHttpOpenRequest(connection, L"GET", object.c_str(), nullptr, WINHTTP_NO_REFERER,
                               WINHTTP_DEFAULT_ACCEPT_TYPES,
                               parts.nScheme == INTERNET_SCHEME_HTTPS ? WINHTTP_FLAG_SECURE : 0);
    // The conditions run in order and stop at the first failure, so GetLastError() below belongs
    // to the step that failed. A failed connection leaves `request` null and is caught by the
    // first test, with its error still in place.
    if (request == nullptr ||
        !WinHttpSendRequest(request, WINHTTP_NO_ADDITIONAL_HEADERS, 0, WINHTTP_NO_REQUEST_DATA, 0,
                            0, 0) ||
        !WinHttpReceiveResponse(request, nullptr)) {
        fail(GetLastError());
    } else {
        DWORD status = 0;
        DWORD size = sizeof status;
        WinHttpQueryHeaders(request, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                            WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX);
        wchar_t type[256] = L"";
        size = sizeof type;
        WinHttpQueryHeaders(request, WINHTTP_QUERY_CONTENT_TYPE, WINHTTP_HEADER_NAME_BY_INDEX, type,
                            &size, WINHTTP_NO_HEADER_INDEX);
        outcome.http_status = static_cast<int>(status);
        outcome.content_type = narrow(type);
        char buffer[8192];
        DWORD got = 0;
        // Stops at the end of the body, at an error or once 8 MiB are held. The size is tested
        // before appending, so the body can pass that limit by less than one buffer.
        while (WinHttpReadData(request, buffer, sizeof buffer, &got) && got > 0 &&
               outcome.body.size() < (8u << 20))
            outcome.body.append(buffer, got);
        // An error page from the server is a failed navigation, as in WebView2.
        outcome.success = status < 400;
        outcome.status = COREWEBVIEW2_WEB_ERROR_STATUS_UNKNOWN;
        journal("fetch " + quoted(narrow(uri)) + " user-agent " + quoted(narrow(user_agent)) +
                " -> " + std::to_string(status) + " " + outcome.content_type + " " +
                std::to_string(outcome.body.size()) + " bytes");
    }
    if (request != nullptr) WinHttpCloseHandle(request);
    if (connection != nullptr) WinHttpCloseHandle(connection);
    WinHttpCloseHandle(session);
    return outcome;
}

// Runs a task on a thread of the system's pool, so that a blocking fetch does not stop the
// webview's thread and its events. A task must not touch a webview from there; resolve() posts the
// result back for that.
void run_on_pool(std::function<void()> task) {
    // The pool's callback takes a plain pointer, so the task is moved to the heap. Whoever runs it
    // owns it: the unique_ptr in the callback, or the one below when queuing failed, frees it.
    auto* heap = new std::function<void()>(std::move(task));
    if (!QueueUserWorkItem(
            [](void* context) -> DWORD {
                std::unique_ptr<std::function<void()>> work(
                    static_cast<std::function<void()>*>(context));
                (*work)();
                return 0;
            },
            heap, WT_EXECUTEDEFAULT)) {
        // Without a pool thread the task runs here at once; the caller has to wait for it, but the
        // navigation still gets its end.
        std::unique_ptr<std::function<void()>> work(heap);
        (*work)();
    }
}

// Ids are taken with ++ and so start at 1; 0 is left to mean "no navigation" in m_pending. The
// counters are atomic and shared by the webviews of the process, which can live on different
// threads.
std::atomic<UINT64> g_navigation_id{0};
std::atomic<unsigned> g_print_count{0};
std::atomic<unsigned> g_menu_count{0};
// The webviews in creation order; commands without a target go to the first one alive.
std::vector<unsigned> g_webviews;

// Declared early because posted work holds a webview's id and asks find_webview() for the object
// when it runs. A null result means that the webview is gone and its part of the work is dropped.
class Webview;
Webview* find_webview(unsigned id);

// A print's job in the spooler, from StartDocPrinterW to EndDocPrinter.
struct SpoolerJob {
    // An open printer handle on which a document was started. Destroying the struct closes
    // nothing: end_spooler_job() must be called once for it.
    HANDLE printer = nullptr;
    DWORD id = 0;
};

// Ends the document before the printer is closed, as the handle is needed for both. A failure is
// noted, and the handle is closed all the same.
void end_spooler_job(const SpoolerJob& job) {
    const bool ended = EndDocPrinter(job.printer);
    journal("spooler job " + std::to_string(job.id) +
            (ended ? " ended" : " EndDocPrinter failed with " + std::to_string(GetLastError())));
    ClosePrinter(job.printer);
}

// The name WebView2 gives the spooler's job of a document with this title: control characters
// dropped, the characters a file name cannot hold as "_", and at most 80 UTF-16 units, a longer
// title shortened in its middle to "...".
std::wstring spooler_document_name(const std::wstring& title) {
    // Characters are dropped and replaced before the length is measured, so a title of 85 units
    // with 6 control characters among them stays unshortened. "a/b:c" becomes "a_b_c".
    std::wstring name;
    for (wchar_t c : title) {
        if (c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x2028 || c == 0x2029) continue;
        name += std::wstring_view(L"\\/<>:\"'|?*~").find(c) != std::wstring_view::npos ? L'_' : c;
    }
    constexpr std::size_t kLimit = 80;
    if (name.size() <= kLimit) return name;
    // Beside the dots 77 units are left: 38 for the end and 39 for the start, which takes the odd
    // one. A title of 100 letters thus gives 39 + 3 + 38 = 80.
    const std::size_t tail = (kLimit - 3) / 2;
    const std::size_t head = tail + (kLimit - 3) % 2;
    return name.substr(0, head) + L"..." + name.substr(name.size() - tail);
}

// The document a webview shows.
enum class Document { none, html, pdf, error_page, crashed };
const char* document_name(Document document) {
    switch (document) {
        case Document::none:
            return "none";
        case Document::html:
            return "html";
        case Document::pdf:
            return "pdf";
        case Document::error_page:
            return "error-page";
        case Document::crashed:
            return "crashed-page";
    }
    return "?";
}

class Controller;
Controller* find_controller(unsigned id);

// Plays one webview: it keeps the shown document and the pending navigation, raises the events and
// records prints. A navigation runs from start_navigation() over navigation_starting(), resolve()
// and finish() to complete(), with posts in between. m_pending holds the id of the current one,
// and the steps compare it before they go on, so stale work ends quietly.
class Webview final : public Object<ICoreWebView2_27> {
  public:
    Webview(std::shared_ptr<Browser> browser, ICoreWebView2Environment* environment)
        : Object("ICoreWebView2"),
          m_browser(std::move(browser)),
          m_environment(environment),
          m_settings(Ref<Settings>::adopt(new Settings)) {
        const std::wstring version = m_browser->version;
        // Both version fields take the browser version: 131.0.2903.40 appears after Chrome/ and
        // after Edg/. The member is set directly, so the journal shows no put_UserAgent that the
        // client did not make.
        m_settings->m_user_agent =
            L"Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
            L"Chrome/" +
            version + L" Safari/537.36 Edg/" + version;
        // Entries stay in the list when a webview goes, so numbers keep their meaning; the size
        // after adding is this webview's number.
        g_webviews.push_back(id());
        m_number = static_cast<unsigned>(g_webviews.size());
    }

    // Set by the Controller's constructor. It is an id and not a reference because the controller
    // already holds the webview, and two references in a circle would keep both alive.
    unsigned m_controller = 0;
    // The webview's place in creation order (1 = the first): how commands and files name it.
    unsigned m_number = 0;

    // Called by the controller's Close (or its last release): the runtime lets go of every
    // handler then.
    void close() {
        // Marked closed before the handlers are let go, since releasing them can run client code
        // that calls back into the webview.
        m_closed = true;
        // Work already posted for a navigation finds its id no longer pending and stops, without a
        // NavigationCompleted.
        m_pending = 0;
        // A handler can hold client objects that in turn hold this webview, so keeping it would
        // leave both as leaks in the report. An event declared further down needs its line here.
        m_NavigationStarting.clear();
        m_NavigationCompleted.clear();
        m_ContentLoading.clear();
        m_SourceChanged.clear();
        m_HistoryChanged.clear();
        m_DocumentTitleChanged.clear();
        m_WebMessageReceived.clear();
        m_NewWindowRequested.clear();
        m_WindowCloseRequested.clear();
        m_ProcessFailed.clear();
        m_PermissionRequested.clear();
        m_WebResourceRequested.clear();
        m_ContextMenuRequested.clear();
        m_DOMContentLoaded.clear();
        m_FrameNavigationStarting.clear();
        m_FrameNavigationCompleted.clear();
    }
    // The browser's flag is shared by the webviews made from the same environment, so one exit
    // makes them unusable together.
    bool closed() const { return m_closed || !m_browser->alive; }
    HRESULT usable() const { return closed() ? kInvalidState : S_OK; }
    const std::shared_ptr<Browser>& browser() const { return m_browser; }

    HRESULT STDMETHODCALLTYPE get_Settings(ICoreWebView2Settings** value) override {
        ENTER();
        CHECK_OUT(value);
        if (HRESULT state = usable(); FAILED(state)) return state;
        *value = Ref<ICoreWebView2Settings>(m_settings->get()).detach();
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_Source(LPWSTR* value) override {
        ENTER();
        if (HRESULT state = usable(); FAILED(state)) return state;
        return copy_out(m_source, value);
    }
    // Starts a load and returns; how it went comes with the events. An address needs a scheme, so
    // "crm.test/x" is refused, and so is "localhost:80/x", where the part before the colon is not
    // followed by two slashes.
    HRESULT STDMETHODCALLTYPE Navigate(LPCWSTR uri) override {
        ENTER(quoted(uri));
        if (HRESULT state = usable(); FAILED(state)) return state;
        if (uri == nullptr) return E_POINTER;
        const std::string text = narrow(uri);
        if (scheme_of(text).empty() || (text.find("://") == std::string::npos &&
                                        !text.starts_with("about:") && !text.starts_with("data:")))
            return E_INVALIDARG;
        start_navigation(uri, false, std::nullopt);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE NavigateToString(LPCWSTR html) override {
        ENTER(std::to_string(html != nullptr ? wcslen(html) : 0) + " characters");
        if (HRESULT state = usable(); FAILED(state)) return state;
        if (html == nullptr) return E_POINTER;
        // The runtime refuses content above 2 MB.
        if (wcslen(html) > 2 * 1024 * 1024) return E_INVALIDARG;
        start_navigation(L"about:blank", false, narrow(html));
        return S_OK;
    }
    // Loads the last committed address again, and with it the content of NavigateToString() where
    // that is what is shown. Before a first load there is nothing to repeat, and S_OK is returned.
    HRESULT STDMETHODCALLTYPE Reload() override {
        ENTER();
        if (HRESULT state = usable(); FAILED(state)) return state;
        if (m_source.empty()) return S_OK;
        start_navigation(m_source, false, m_html);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Stop() override {
        ENTER();
        if (HRESULT state = usable(); FAILED(state)) return state;
        // The cancellation is completed inside this call, so the client's NavigationCompleted
        // handler runs before Stop() returns.
        if (m_pending != 0) cancel_pending();
        return S_OK;
    }
    // No history is kept: going back or forward reports whether the webview is usable and does
    // nothing more, in line with the FALSE of get_CanGoBack() and get_CanGoForward().
    HRESULT STDMETHODCALLTYPE GoBack() override {
        ENTER();
        return usable();
    }
    HRESULT STDMETHODCALLTYPE GoForward() override {
        ENTER();
        return usable();
    }
    HRESULT STDMETHODCALLTYPE get_CanGoBack(BOOL* value) override {
        ENTER();
        CHECK_OUT(value);
        *value = FALSE;
        return usable();
    }
    HRESULT STDMETHODCALLTYPE get_CanGoForward(BOOL* value) override {
        ENTER();
        CHECK_OUT(value);
        *value = FALSE;
        return usable();
    }
    HRESULT STDMETHODCALLTYPE get_DocumentTitle(LPWSTR* value) override {
        ENTER();
        if (HRESULT state = usable(); FAILED(state)) return state;
        return copy_out(document_title().c_str(), value);
    }
    HRESULT STDMETHODCALLTYPE get_BrowserProcessId(UINT32* value) override {
        ENTER();
        CHECK_OUT(value);
        *value = 4242;
        return usable();
    }
    HRESULT STDMETHODCALLTYPE OpenDevToolsWindow() override {
        ENTER();
        return usable();
    }
    HRESULT STDMETHODCALLTYPE get_Environment(ICoreWebView2Environment** value) override {
        ENTER();
        CHECK_OUT(value);
        if (HRESULT state = usable(); FAILED(state)) return state;
        *value = Ref<ICoreWebView2Environment>(m_environment.get()).detach();
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_CookieManager(ICoreWebView2CookieManager** value) override {
        ENTER();
        CHECK_OUT(value);
        if (HRESULT state = usable(); FAILED(state)) return state;
        if (!m_cookies) m_cookies = Ref<CookieManager>::adopt(new CookieManager);
        *value = Ref<ICoreWebView2CookieManager>(m_cookies->get()).detach();
        return S_OK;
    }

    HRESULT STDMETHODCALLTYPE AddScriptToExecuteOnDocumentCreated(
        LPCWSTR script,
        ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler* handler) override {
        ENTER(quoted(script));
        if (HRESULT state = usable(); FAILED(state)) return state;
        if (script == nullptr) return E_POINTER;
        // Ids are counted per webview from "1". The scripts are kept but not run, since there is
        // no script engine here.
        const std::wstring id = std::to_wstring(++m_script_id);
        m_scripts.emplace_back(id, script);
        if (handler != nullptr) {
            Ref<ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler> done(handler);
            post([done, id] { done->Invoke(S_OK, id.c_str()); });
        }
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE RemoveScriptToExecuteOnDocumentCreated(LPCWSTR id) override {
        ENTER(quoted(id));
        if (HRESULT state = usable(); FAILED(state)) return state;
        std::erase_if(m_scripts, [&](const auto& s) { return id != nullptr && s.first == id; });
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE
    ExecuteScript(LPCWSTR script, ICoreWebView2ExecuteScriptCompletedHandler* handler) override {
        ENTER(quoted(script));
        if (HRESULT state = usable(); FAILED(state)) return state;
        if (handler != nullptr) {
            // The result is the JSON text null whatever the script was. It is posted, so it comes
            // after this call has returned; without a handler nothing is posted.
            Ref<ICoreWebView2ExecuteScriptCompletedHandler> done(handler);
            post([done] { done->Invoke(S_OK, L"null"); });
        }
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE PostWebMessageAsString(LPCWSTR text) override {
        ENTER(quoted(text));
        if (HRESULT state = usable(); FAILED(state)) return state;
        if (text == nullptr) return E_POINTER;
        note_posted(quoted(text));
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE PostWebMessageAsJson(LPCWSTR json) override {
        ENTER(quoted(json));
        if (HRESULT state = usable(); FAILED(state)) return state;
        if (json == nullptr) return E_POINTER;
        note_posted(narrow(json));
        return S_OK;
    }

    HRESULT STDMETHODCALLTYPE AddWebResourceRequestedFilter(
        const LPCWSTR uri, const COREWEBVIEW2_WEB_RESOURCE_CONTEXT context) override {
        ENTER(quoted(uri) + ", " + std::to_string(context));
        if (HRESULT state = usable(); FAILED(state)) return state;
        if (uri == nullptr) return E_POINTER;
        m_filters.emplace_back(uri, context);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE RemoveWebResourceRequestedFilter(
        const LPCWSTR uri, const COREWEBVIEW2_WEB_RESOURCE_CONTEXT context) override {
        ENTER(quoted(uri) + ", " + std::to_string(context));
        if (HRESULT state = usable(); FAILED(state)) return state;
        const auto before = m_filters.size();
        // Address and context must both equal those of the filter, and equal entries go together.
        // When nothing was removed the client gets E_INVALIDARG, which shows a mismatch between
        // its add and remove calls.
        std::erase_if(m_filters, [&](const auto& f) {
            return uri != nullptr && f.first == uri && f.second == context;
        });
        return before == m_filters.size() ? E_INVALIDARG : S_OK;
    }

    // Notes what a real print would have put on paper: options, document and whether it would have
    // come out blank are taken at the time of the call, written to print-N.txt, and the result is
    // reported to the handler after a delay. A failure of the print itself reaches the client
    // through the handler, with S_OK returned here.
    HRESULT STDMETHODCALLTYPE Print(ICoreWebView2PrintSettings* settings,
                                    ICoreWebView2PrintCompletedHandler* handler) override {
        ENTER();
        if (HRESULT state = usable(); FAILED(state)) return state;
        if (handler == nullptr) return E_POINTER;
        Ref<ICoreWebView2PrintCompletedHandler> done(handler);
        // One print at a time per webview. The refusal is posted like a normal result, so the
        // client hears of it through the handler and after this call.
        if (m_printing) {
            journal("print refused: another print of this webview is running");
            post([done] { done->Invoke(E_ABORT, COREWEBVIEW2_PRINT_STATUS_OTHER_ERROR); });
            return S_OK;
        }
        // Settings made by this runtime's environment; default ones when the caller gave none.
        std::string options = PrintSettings().describe();
        std::wstring printer;
        if (settings != nullptr) {
            // The fields can be read from settings that come from CreatePrintSettings(); another
            // implementation of the interface gives null here and is a violation.
            auto* ours = our_object<PrintSettings>(settings);
            if (ours == nullptr) {
                violation("Print with settings this runtime did not create");
                return E_INVALIDARG;
            }
            options = ours->describe();
            printer = ours->m_PrinterName;
        }
        const auto s = scenario();
        const ULONGLONG now = GetTickCount64();
        // A PDF counts as rendered this long after its load was completed. Printing 500 ms after
        // the load, with the default of 2000 ms, records a blank page with both numbers as the
        // reason.
        const unsigned pdf_delay = s->number("pdf_delay_ms", 2000);
        bool blank = false;
        std::string why;
        if (m_document == Document::none) {
            blank = true;
            why = "nothing loaded";
        } else if (m_document == Document::crashed) {
            blank = true;
            why = "the page's process has exited";
        } else if (m_document == Document::pdf && now - m_loaded_at < pdf_delay) {
            blank = true;
            why = "the PDF was not rendered yet (" + std::to_string(now - m_loaded_at) + " ms of " +
                  std::to_string(pdf_delay) + " ms)";
        }
        // The outcome the scenario asks for; an unknown printer is unavailable.
        std::string result = s->text("print_result", "SUCCEEDED");
        // Commas around both the list and the name make whole names match: in "A4,Label" the name
        // "A4" is found and "A" is not. With no printer named or no list in the scenario the check
        // is skipped.
        const std::string printers = s->text("printers");
        if (!printer.empty() && !printers.empty() &&
            ("," + printers + ",").find("," + narrow(printer) + ",") == std::string::npos)
            result = "PRINTER_UNAVAILABLE";
        HRESULT outcome = S_OK;
        int status = COREWEBVIEW2_PRINT_STATUS_SUCCEEDED;
        // A value such as 0x80004005 plays a call that fails as a whole: the handler gets that
        // HRESULT. Names go to the status instead, with S_OK, and an unknown name becomes
        // OTHER_ERROR.
        if (result.starts_with("0x")) {
            outcome = static_cast<HRESULT>(std::stoul(result, nullptr, 16));
            status = COREWEBVIEW2_PRINT_STATUS_OTHER_ERROR;
        } else {
            status = enum_value(kCorewebview2PrintStatus, result)
                         .value_or(COREWEBVIEW2_PRINT_STATUS_OTHER_ERROR);
        }
        const unsigned number = ++g_print_count;
        // The runtime hands a print to the spooler as a job named after the document's title.
        std::shared_ptr<SpoolerJob> spooled;
        // A job is opened for a successful print alone, at the time of the call, and ended later
        // by posted work. A null result, when the spooler lacks the printer, does not change the
        // reported status.
        if (status == COREWEBVIEW2_PRINT_STATUS_SUCCEEDED) spooled = start_spooler_job(printer);
        std::string record =
            "webview=" + std::to_string(m_number) + "\ndocument=" + narrow(m_source) +
            "\nkind=" + document_name(m_document) + "\nblank=" + (blank ? "1" : "0") +
            "\nblank_reason=" + why + "\nnavigation_in_progress=" + (m_pending != 0 ? "1" : "0") +
            "\nms_since_load=" +
            std::to_string(m_document == Document::none ? 0 : now - m_loaded_at) + "\n" + options +
            "default_source=" + starting_tray(printer) + "\nresult=" + result + "\n";
        write_control_file(L"print-" + std::to_wstring(number) + L".txt", record);
        journal("print #" + std::to_string(number) + " of " + quoted(narrow(m_source)) + " (" +
                document_name(m_document) + (blank ? ", blank: " + why : "") + ") -> " + result);
        m_printing = true;
        // The task keeps the id, not the pointer, as the client may close and release the webview
        // during the delay. The handler is called in that case too.
        const unsigned self = id();
        const unsigned hold = s->number("spool_hold_ms", 0);
        post(
            [self, done, outcome, status, spooled, hold] {
                // Cleared before the handler is called, so that a client can start its next print
                // from inside the handler.
                if (Webview* webview = find_webview(self)) webview->m_printing = false;
                // The document is spooled whole before the print reports; a printer that is
                // slow to take it keeps the job in the queue a while longer.
                if (spooled && hold == 0) end_spooler_job(*spooled);
                if (spooled && hold > 0) post([spooled] { end_spooler_job(*spooled); }, hold);
                done->Invoke(outcome, static_cast<COREWEBVIEW2_PRINT_STATUS>(status));
            },
            s->number("print_delay_ms", 200));
        return S_OK;
    }

    // The title WebView2 gives a document: a PDF's viewer shows the file's name.
    std::wstring document_title() const {
        // Pages have no title here. For a PDF the last part of the path is decoded, so
        // "t/a%20b.pdf" gives "a b.pdf". Without a slash find_last_of() gives npos, and npos + 1
        // is 0, so the whole path is used.
        if (m_document != Document::pdf) return L"";
        std::string path = path_of(narrow(m_source));
        path = percent_decode(path.substr(path.find_last_of('/') + 1));
        return widen(path);
    }

    // The tray a print starts with. The runtime starts from the printer's settings as
    // DocumentProperties gives them without input: on Windows the user's own settings of the
    // printer (PRINTER_INFO_9) where there are any. Wine's DocumentProperties does not read
    // those, so they are read first here. Empty when the spooler has no such printer.
    static std::string starting_tray(std::wstring printer) {
        // An empty name means the default printer. When there is none, the name stays empty and so
        // does the result.
        if (printer.empty()) {
            wchar_t name[512];
            DWORD size = 512;
            if (GetDefaultPrinterW(name, &size)) printer = name;
        }
        HANDLE handle = nullptr;
        if (printer.empty() || !OpenPrinterW(printer.data(), &handle, nullptr)) return "";
        std::string tray;
        DWORD needed = 0;
        // The first call has no buffer and is expected to fail; it is made to learn the size in
        // `needed`.
        GetPrinterW(handle, 9, nullptr, 0, &needed);
        // Elements of 8 bytes align the buffer for the structure that is read from it. The size is
        // rounded up with one element to spare: 20 bytes give 4 elements.
        std::vector<std::uint64_t> buffer((needed + 7) / 8 + 1);
        if (needed > 0 &&
            GetPrinterW(handle, 9, reinterpret_cast<BYTE*>(buffer.data()), needed, &needed)) {
            const auto* info = reinterpret_cast<const PRINTER_INFO_9W*>(buffer.data());
            if (info->pDevMode) tray = std::to_string(info->pDevMode->dmDefaultSource);
        }
        if (tray.empty()) {
            const LONG size = DocumentPropertiesW(nullptr, handle, printer.data(), nullptr, nullptr, 0);
            std::vector<std::uint64_t> mode(size > 0 ? static_cast<std::size_t>(size) / 4 + 1 : 1);
            auto* out = reinterpret_cast<DEVMODEW*>(mode.data());
            if (size > 0 &&
                DocumentPropertiesW(nullptr, handle, printer.data(), out, nullptr, DM_OUT_BUFFER) == IDOK)
                tray = std::to_string(out->dmDefaultSource);
        }
        ClosePrinter(handle);
        return tray;
    }

    // Starts the spooler's job of a print to `printer` (empty: the default printer) as WebView2
    // does: StartDocPrinterW with the document's title made fit for a job name, and the
    // document's bytes. Nothing when the spooler has no such printer.
    std::shared_ptr<SpoolerJob> start_spooler_job(std::wstring printer) {
        if (printer.empty()) {
            wchar_t name[512];
            DWORD size = 512;
            if (GetDefaultPrinterW(name, &size)) printer = name;
        }
        HANDLE handle = nullptr;
        if (printer.empty() || !OpenPrinterW(printer.data(), &handle, nullptr)) {
            journal("no spooler job: no printer " + quoted(narrow(printer)) + " in the spooler");
            return nullptr;
        }
        std::wstring title = document_title();
        // A page without a title gives its address to the job, and spooler_document_name() then
        // turns the colon and slashes in it into underscores.
        if (title.empty()) title = m_source;
        std::wstring name = spooler_document_name(title);
        // The output file and data type stay null, which means printing to the printer itself with
        // its default type. pDocName points into `name`, which has to live until StartDocPrinterW
        // returns.
        DOC_INFO_1W info{};
        info.pDocName = name.data();
        const DWORD job = StartDocPrinterW(handle, 1, reinterpret_cast<BYTE*>(&info));
        if (job == 0) {
            journal("no spooler job: StartDocPrinterW failed with " + std::to_string(GetLastError()));
            ClosePrinter(handle);
            return nullptr;
        }
        std::string bytes;
        const std::string source = narrow(m_source);
        // The job carries bytes for local files; other documents give a job with a name and no
        // content. With three slashes 8 characters are cut off, so that the path starts at the
        // drive, as in "C:/a.pdf".
        if (source.starts_with("file:")) {
            const std::string path =
                percent_decode(path_of(source).substr(source.starts_with("file:///") ? 8 : 7));
            HANDLE file = CreateFileW(widen(path).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                      OPEN_EXISTING, 0, nullptr);
            if (file != INVALID_HANDLE_VALUE) {
                char buffer[65536];
                DWORD got = 0;
                while (ReadFile(file, buffer, sizeof buffer, &got, nullptr) && got > 0)
                    bytes.append(buffer, got);
                CloseHandle(file);
            }
        }
        DWORD written = 0;
        if (!bytes.empty())
            WritePrinter(handle, bytes.data(), static_cast<DWORD>(bytes.size()), &written);
        journal("spooler job " + std::to_string(job) + " " + quoted(narrow(name)) + " on " +
                quoted(narrow(printer)) + ", " + std::to_string(written) + " bytes");
        return std::make_shared<SpoolerJob>(SpoolerJob{handle, job});
    }
    HRESULT STDMETHODCALLTYPE ShowPrintUI(COREWEBVIEW2_PRINT_DIALOG_KIND kind) override {
        ENTER(std::to_string(kind));
        return usable();
    }

    EVENT(NavigationStarting, ICoreWebView2NavigationStartingEventHandler)
    EVENT(NavigationCompleted, ICoreWebView2NavigationCompletedEventHandler)
    EVENT(FrameNavigationStarting, ICoreWebView2NavigationStartingEventHandler)
    EVENT(FrameNavigationCompleted, ICoreWebView2NavigationCompletedEventHandler)
    EVENT(ContentLoading, ICoreWebView2ContentLoadingEventHandler)
    EVENT(SourceChanged, ICoreWebView2SourceChangedEventHandler)
    EVENT(HistoryChanged, ICoreWebView2HistoryChangedEventHandler)
    EVENT(DocumentTitleChanged, ICoreWebView2DocumentTitleChangedEventHandler)
    EVENT(DOMContentLoaded, ICoreWebView2DOMContentLoadedEventHandler)
    EVENT(WebMessageReceived, ICoreWebView2WebMessageReceivedEventHandler)
    EVENT(NewWindowRequested, ICoreWebView2NewWindowRequestedEventHandler)
    EVENT(WindowCloseRequested, ICoreWebView2WindowCloseRequestedEventHandler)
    EVENT(ProcessFailed, ICoreWebView2ProcessFailedEventHandler)
    EVENT(PermissionRequested, ICoreWebView2PermissionRequestedEventHandler)
    EVENT(WebResourceRequested, ICoreWebView2WebResourceRequestedEventHandler)
    EVENT(ContextMenuRequested, ICoreWebView2ContextMenuRequestedEventHandler)

    // ---- what the test raises (runs on the webview's thread) ----

    void page_message(const std::wstring& json, std::optional<std::wstring> text) {
        // Three things drop a message with a note in the journal: a closed webview, a document
        // whose scripts do not run, and the IsWebMessageEnabled setting. The note tells a test why
        // its message did not arrive.
        if (closed()) return journal("page message dropped: the webview is closed");
        if (!page_alive()) return journal("page message dropped: no page is loaded");
        if (!m_settings->m_IsWebMessageEnabled)
            return journal("page message dropped: web messages are disabled");
        auto args = Ref<WebMessageArgs>::adopt(new WebMessageArgs(m_source, json, std::move(text)));
        journal("raise WebMessageReceived to " + std::to_string(m_WebMessageReceived.size()) +
                " handlers");
        m_WebMessageReceived.raise(get(), args.get());
    }
    void window_close() {
        if (closed()) return;
        journal("raise WindowCloseRequested to " + std::to_string(m_WindowCloseRequested.size()) +
                " handlers");
        m_WindowCloseRequested.raise(get(), static_cast<IUnknown*>(nullptr));
    }
    void new_window(const std::wstring& uri);
    // Opens the page's context menu. The language comes from the command, else from the scenario,
    // else from the environment's options, and is en-US when none of them names one.
    void context_menu(std::string language) {
        if (closed()) return;
        if (!m_settings->m_AreDefaultContextMenusEnabled)
            return journal("context menu: disabled, none shown");
        if (language.empty()) language = scenario()->text("language", narrow(m_browser->language));
        if (language.empty()) language = "en-US";
        auto args = Ref<ContextMenuArgs>::adopt(new ContextMenuArgs(language));
        m_ContextMenuRequested.raise(get(), args.get());
        const unsigned number = ++g_menu_count;
        // Read after the handlers ran, so the client's edits are included. A menu the client
        // handled itself still gets its number and a file, which is empty.
        const std::string shown = args->m_handled ? std::string() : args->m_items->describe();
        write_control_file(L"menu-" + std::to_wstring(number) + L".txt", shown);
        journal("context menu #" + std::to_string(number) +
                (args->m_handled ? " handled by the app, none shown" : " shown"));
    }
    void permission(int kind, const std::wstring& uri) {
        if (closed()) return;
        auto args = Ref<PermissionArgs>::adopt(new PermissionArgs(uri, kind));
        m_PermissionRequested.raise(get(), args.get());
        const std::string state = args->m_state == COREWEBVIEW2_PERMISSION_STATE_DEFAULT
                                      ? "DEFAULT (the user is asked)"
                                      : enum_name(kCorewebview2PermissionState, args->m_state);
        journal("permission " + enum_name(kCorewebview2PermissionKind, kind) + " " +
                quoted(narrow(uri)) + " -> " + state);
    }
    void process_failed(COREWEBVIEW2_PROCESS_FAILED_KIND kind) {
        if (m_closed) return;
        // A renderer that exits takes the page with it: the pending navigation is dropped without
        // a completion, prints come out blank and messages are dropped until a new page loads.
        // Other kinds leave the document as it is.
        if (kind == COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED) {
            m_pending = 0;
            m_document = Document::crashed;
        }
        auto args = Ref<ProcessFailedArgs>::adopt(new ProcessFailedArgs(kind));
        journal("raise ProcessFailed " + enum_name(kCorewebview2ProcessFailedKind, kind) + " to " +
                std::to_string(m_ProcessFailed.size()) + " handlers");
        m_ProcessFailed.raise(get(), args.get());
    }
    // Returns whether the app took the key.
    bool accelerator_key(COREWEBVIEW2_KEY_EVENT_KIND kind, UINT key);
    void page_navigation(const std::wstring& uri) {
        if (!closed()) start_navigation(uri, true, std::nullopt);
    }
    // Whether a page's scripts run: not on an error page, a crashed one, or before any load.
    bool page_alive() const { return m_document == Document::html || m_document == Document::pdf; }

  private:
    friend class Controller;

    void note_posted(const std::string& message) {
        journal("page receives " + message + " at " + quoted(narrow(m_source)) +
                (page_alive() ? "" : " (dropped: no page is loaded)"));
    }

    void cancel_pending() {
        // The id is taken out first, so a handler that starts a new navigation does not find this
        // one still pending.
        const UINT64 old = m_pending;
        m_pending = 0;
        complete(old, m_source, failure(COREWEBVIEW2_WEB_ERROR_STATUS_OPERATION_CANCELED), false);
    }

    void start_navigation(std::wstring uri, bool user, std::optional<std::string> html) {
        // A new navigation ends the one before it. Its completion is posted, so that no handler
        // runs inside Navigate(), and id and address are copied because both members are
        // overwritten below.
        if (m_pending != 0) {
            const UINT64 old = m_pending;
            const unsigned self = id();
            const std::wstring old_uri = m_pending_uri;
            post([self, old, old_uri] {
                if (Webview* w = find_webview(self))
                    w->complete(old, old_uri,
                                failure(COREWEBVIEW2_WEB_ERROR_STATUS_OPERATION_CANCELED), false);
            });
        }
        const UINT64 navigation = ++g_navigation_id;
        m_pending = navigation;
        m_pending_uri = uri;
        const unsigned self = id();
        // The request is made with the user agent in force when the navigation began: a later
        // put_UserAgent does not reach it.
        const std::wstring agent = m_settings->m_user_agent;
        // Between this post and its run the client can stop, close or navigate again; the lookup
        // and the id check in navigation_starting() catch that. The delay gives a client time to
        // do so.
        post(
            [self, navigation, uri, user, html, agent] {
                if (Webview* w = find_webview(self))
                    w->navigation_starting(navigation, uri, user, html, agent);
            },
            scenario()->number("navigation_delay_ms", 20));
    }

    void navigation_starting(UINT64 navigation, const std::wstring& uri, bool user,
                             std::optional<std::string> html, const std::wstring& agent) {
        if (m_pending != navigation || closed()) return;
        auto args =
            Ref<NavigationStartingArgs>::adopt(new NavigationStartingArgs(uri, navigation, user));
        journal("raise NavigationStarting " + quoted(narrow(uri)) + " id " +
                std::to_string(navigation));
        m_NavigationStarting.raise(get(), args.get());
        // A handler may have called Navigate() or Stop() during the event. Going on would load an
        // address that has already been given up.
        if (m_pending != navigation) return;
        if (args->m_cancel) {
            m_pending = 0;
            // Nothing was committed, so the address is that of the document still shown, and
            // m_document stays as it was.
            complete(navigation, m_source,
                     failure(COREWEBVIEW2_WEB_ERROR_STATUS_OPERATION_CANCELED), false);
            return;
        }
        resolve(navigation, uri, html, agent);
    }

    // Decides where the content comes from, in this order: given HTML, a rule of the scenario, the
    // client's resource handler, and then the scheme. The ways lead to finish() by a post, so the
    // result is still to come when this returns.
    void resolve(UINT64 navigation, const std::wstring& uri, std::optional<std::string> html,
                 const std::wstring& agent) {
        const std::string text = narrow(uri);
        const std::string scheme = scheme_of(text);
        const auto s = scenario();
        const unsigned self = id();
        auto finish_later = [self, navigation, uri](Outcome outcome, unsigned delay) {
            post(
                [self, navigation, uri, outcome] {
                    if (Webview* w = find_webview(self)) w->finish(navigation, uri, outcome);
                },
                delay);
        };
        if (html) return finish_later(loaded("text/html", *html), 0);
        // A rule of the scenario decides first (longest prefix).
        const NavigationRule* rule = nullptr;
        // A long prefix that names one server decides over a short one that covers a whole scheme.
        // Of two equal prefixes the first stays, as the comparison asks for a longer one. `rule`
        // points into the scenario, which `s` holds for that time.
        for (const auto& r : s->navigation)
            if (text.starts_with(r.prefix) &&
                (rule == nullptr || r.prefix.size() > rule->prefix.size()))
                rule = &r;
        // "connect" means to go on as if there were no rule. It lets a long prefix take some
        // addresses out of a shorter rule that would fail them.
        if (rule != nullptr && rule->result != "connect") {
            Outcome outcome;
            if (rule->result == "success") {
                outcome = loaded(ends_with_pdf(text) ? "application/pdf" : "text/html");
            } else {
                outcome.status = enum_value(kCorewebview2WebErrorStatus, rule->result)
                                     .value_or(COREWEBVIEW2_WEB_ERROR_STATUS_UNKNOWN);
            }
            return finish_later(outcome, rule->delay_ms);
        }
        // The app's resource handler answers requests its filters match.
        for (const auto& [pattern, context] : m_filters) {
            // The document itself is what is requested here, so filters for images, scripts and
            // other contexts are passed over. The first filter that matches raises the event, and
            // the loop does not go on after it: two matching filters give one event.
            if (!wildcard_match(pattern, uri) ||
                (context != COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL &&
                 context != COREWEBVIEW2_WEB_RESOURCE_CONTEXT_DOCUMENT))
                continue;
            auto args = Ref<WebResourceRequestedArgs>::adopt(
                new WebResourceRequestedArgs(uri, COREWEBVIEW2_WEB_RESOURCE_CONTEXT_DOCUMENT));
            journal("raise WebResourceRequested " + quoted(text) + " to " +
                    std::to_string(m_WebResourceRequested.size()) + " handlers");
            m_WebResourceRequested.raise(get(), args.get());
            // No answer from the client means that the request goes its normal way, by the scheme
            // below.
            if (!args->m_response) break;
            // Status, headers and body are read from the object's own fields, so it must be one
            // made by CreateWebResourceResponse(); another one ends as a violation and a failed
            // load.
            Ref<WebResourceResponse> response(
                our_object<WebResourceResponse>(args->m_response.get()));
            if (!response) {
                violation(
                    "WebResourceRequested answered with a response this runtime did not create");
                return finish_later(failure(COREWEBVIEW2_WEB_ERROR_STATUS_UNEXPECTED_ERROR), 0);
            }
            Outcome outcome{response->m_status < 400, COREWEBVIEW2_WEB_ERROR_STATUS_UNKNOWN,
                            response->m_status, "", response->body()};
            // Header names are not case sensitive, so the block is lower-cased for the search, and
            // the value with it. 13 is the length of "content-type:". If no line end follows, the
            // count is huge and substr() takes the rest; a leading blank stays, which the search
            // in complete() tolerates.
            const std::string headers = lower(narrow(response->m_headers));
            if (const auto at = headers.find("content-type:"); at != std::string::npos)
                outcome.content_type =
                    headers.substr(at + 13, headers.find_first_of("\r\n", at) - at - 13);
            journal("resource " + quoted(text) + " answered " + std::to_string(response->m_status) +
                    " " + std::to_string(outcome.body.size()) + " bytes");
            return finish_later(outcome, 0);
        }
        if (scheme == "about" || scheme == "data") return finish_later(loaded("text/html"), 0);
        if (scheme == "file") {
            std::string path = percent_decode(text.substr(text.starts_with("file:///") ? 8 : 7));
            // A folder counts as not found. The content of the file is not read, so the document
            // file written for the test has an empty body.
            const DWORD attributes = GetFileAttributesW(widen(path).c_str());
            Outcome outcome;
            if (attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY)) {
                outcome = loaded(ends_with_pdf(text) ? "application/pdf" : "text/html");
            } else {
                journal("file " + quoted(path) + " not found");
                outcome.status = COREWEBVIEW2_WEB_ERROR_STATUS_UNKNOWN;
            }
            return finish_later(outcome, 0);
        }
        if (scheme == "http" || scheme == "https") {
            const unsigned timeout = s->number("connect_timeout_ms", 3000);
            // The result has to be handled on the webview's own thread, so the pool task gets the
            // thread's id and posts the finished outcome back. The task holds copies, so the
            // webview may go while the request runs.
            const DWORD thread = GetCurrentThreadId();
            run_on_pool([self, navigation, uri, agent, timeout, thread] {
                Outcome outcome = fetch(uri, agent, timeout);
                post_to_thread(thread, [self, navigation, uri, outcome] {
                    if (Webview* w = find_webview(self)) w->finish(navigation, uri, outcome);
                });
            });
            return;
        }
        // Registration changes the journal's text, not the result: without an answer from the
        // client a custom scheme fails either way.
        const bool registered = std::find(m_browser->schemes.begin(), m_browser->schemes.end(),
                                          widen(scheme)) != m_browser->schemes.end();
        journal("no handler answers " + quoted(text) +
                (registered ? ""
                            : " (scheme " + scheme +
                                  " was not registered with the environment's options)"));
        finish_later(failure(COREWEBVIEW2_WEB_ERROR_STATUS_UNKNOWN), 0);
    }

    void finish(UINT64 navigation, const std::wstring& uri, const Outcome& outcome) {
        if (m_pending != navigation || closed()) return;
        // Cleared before complete() raises the event, so that a handler that navigates does not
        // cause a cancellation of this finished navigation.
        m_pending = 0;
        complete(navigation, uri, outcome, true);
    }

    // Ends a navigation: the document changes (when it committed) and NavigationCompleted.
    void complete(UINT64 navigation, const std::wstring& uri, const Outcome& outcome,
                  bool committed) {
        if (closed()) return;
        // A cancelled navigation is not committed: the old document, its address and its load time
        // stay. A failed load that got this far does replace the document, with an error page.
        if (committed) {
            m_source = uri;
            m_html.reset();
            // about:blank with a body is taken as content from NavigateToString() and kept,
            // because Reload() could not get it from the address.
            if (outcome.success && uri == L"about:blank" && !outcome.body.empty())
                m_html = outcome.body;
            const std::string text = narrow(uri);
            // A PDF is recognised by its content type, by the ending of its path or by a prefix
            // the scenario names, for addresses that give no hint. Print() depends on this for its
            // rendering delay.
            bool pdf = lower(outcome.content_type).find("application/pdf") != std::string::npos ||
                       ends_with_pdf(text);
            for (const auto& prefix : scenario()->pdf_prefixes)
                if (text.starts_with(prefix)) pdf = true;
            m_document = !outcome.success ? Document::error_page
                         : pdf            ? Document::pdf
                                          : Document::html;
            m_loaded_at = GetTickCount64();
            // One file per webview, overwritten at each commit, so it shows the latest document.
            write_control_file(
                L"document-" + std::to_wstring(m_number) + L".txt",
                "uri=" + text + "\nkind=" + document_name(m_document) + "\n\n" + outcome.body);
        }
        auto args = Ref<NavigationCompletedArgs>::adopt(
            new NavigationCompletedArgs(outcome.success, outcome.success ? 0 : outcome.status,
                                        navigation, outcome.http_status));
        journal("raise NavigationCompleted " + quoted(narrow(uri)) + " id " +
                std::to_string(navigation) +
                (outcome.success ? " success" : " failed " + web_error_name(outcome.status)) +
                " http " + std::to_string(outcome.http_status) + " to " +
                std::to_string(m_NavigationCompleted.size()) + " handlers");
        m_NavigationCompleted.raise(get(), args.get());
        // Commands for a loaded page run after the handlers and within the same call, once for
        // each rule whose prefix fits. They are given this webview's id, so they do not go to the
        // first one alive.
        if (committed && outcome.success) {
            const std::string text = narrow(uri);
            for (const auto& action : scenario()->on_load)
                if (text.starts_with(action.prefix)) run_command(action.command, id());
        }
    }

    // Shared with the environment and its other webviews; `alive` in it turns false when the
    // browser exits.
    std::shared_ptr<Browser> m_browser;
    Ref<ICoreWebView2Environment> m_environment;
    Ref<Settings> m_settings;
    Ref<CookieManager> m_cookies;
    bool m_closed = false;
    bool m_printing = false;
    // Address of the last committed document, also when it is an error page; empty before the
    // first.
    std::wstring m_source;
    // Set while content from NavigateToString() is shown.
    std::optional<std::string> m_html;
    Document m_document = Document::none;
    ULONGLONG m_loaded_at = 0;
    // Id of the navigation under way, 0 for none.
    UINT64 m_pending = 0;
    // Needed to name a navigation that is cancelled by a newer one.
    std::wstring m_pending_uri;
    unsigned m_script_id = 0;
    std::vector<std::pair<std::wstring, std::wstring>> m_scripts;
    std::vector<std::pair<std::wstring, COREWEBVIEW2_WEB_RESOURCE_CONTEXT>> m_filters;
};

// Webviews, controllers and environments are looked up by ids from one common set, so the cast
// makes sure that the id belongs to a webview; an object of another kind gives null.
Webview* find_webview(unsigned id) { return dynamic_cast<Webview*>(find_object(id)); }

void Webview::new_window(const std::wstring& uri) {
    if (closed()) return;
    auto args = Ref<NewWindowArgs>::adopt(new NewWindowArgs(uri));
    journal("raise NewWindowRequested " + quoted(narrow(uri)) + " to " +
            std::to_string(m_NewWindowRequested.size()) + " handlers");
    m_NewWindowRequested.raise(get(), args.get());
    // The client may pass the webview of another window, which then loads the address as a
    // navigation started by the page. It has to be one of this runtime's own, since its members
    // are used directly.
    if (args->m_new_window) {
        Webview* target = our_object<Webview>(args->m_new_window.get());
        if (target == nullptr)
            return violation("NewWindow set to a webview this runtime did not create");
        journal("new window: the app's webview #" + std::to_string(target->id()) + " opens it");
        target->page_navigation(uri);
    } else if (args->m_handled) {
        journal("new window: handled by the app, nothing opened");
    } else {
        journal("new window: the runtime opens its own pop-up window for " + quoted(narrow(uri)));
    }
}

// The host side of one webview: window, bounds, zoom, focus and keys. It owns a reference to the
// webview, and closing or releasing the controller closes the webview even if the client still
// holds it; calls that check usable() then fail.
class Controller final : public Object<ICoreWebView2Controller4> {
  public:
    Controller(std::shared_ptr<Browser> browser, HWND parent, Ref<Webview> webview)
        : Object("ICoreWebView2Controller"),
          m_browser(std::move(browser)),
          m_parent(parent),
          m_webview(std::move(webview)) {
        m_webview->m_controller = id();
    }
    // The last release closes as Close() does. After an explicit Close(), shut() returns at once.
    ~Controller() override { shut(); }

    HRESULT usable() const { return m_closed || !m_browser->alive ? kInvalidState : S_OK; }

    HRESULT STDMETHODCALLTYPE get_CoreWebView2(ICoreWebView2** value) override {
        ENTER();
        CHECK_OUT(value);
        if (HRESULT state = usable(); FAILED(state)) return state;
        *value = Ref<ICoreWebView2>(m_webview->get()).detach();
        return S_OK;
    }
    // May be called repeatedly and after the browser has exited, so there is no usable() check.
    HRESULT STDMETHODCALLTYPE Close() override {
        ENTER();
        shut();
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_Bounds(RECT* value) override {
        ENTER();
        CHECK_OUT(value);
        *value = m_bounds;
        return usable();
    }
    HRESULT STDMETHODCALLTYPE put_Bounds(RECT value) override {
        ENTER(std::to_string(value.left) + "," + std::to_string(value.top) + "," +
              std::to_string(value.right) + "," + std::to_string(value.bottom));
        if (HRESULT state = usable(); FAILED(state)) return state;
        m_bounds = value;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE SetBoundsAndZoomFactor(RECT bounds, double zoom) override {
        ENTER();
        if (HRESULT state = usable(); FAILED(state)) return state;
        m_bounds = bounds;
        m_zoom = zoom;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_IsVisible(BOOL* value) override {
        ENTER();
        CHECK_OUT(value);
        *value = m_visible;
        return usable();
    }
    HRESULT STDMETHODCALLTYPE put_IsVisible(BOOL value) override {
        ENTER(value ? "TRUE" : "FALSE");
        if (HRESULT state = usable(); FAILED(state)) return state;
        m_visible = value;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_ZoomFactor(double* value) override {
        ENTER();
        CHECK_OUT(value);
        *value = m_zoom;
        return usable();
    }
    HRESULT STDMETHODCALLTYPE put_ZoomFactor(double value) override {
        ENTER(std::to_string(value));
        if (HRESULT state = usable(); FAILED(state)) return state;
        m_zoom = value;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON reason) override {
        ENTER(enum_name(kCorewebview2MoveFocusReason, reason));
        if (HRESULT state = usable(); FAILED(state)) return state;
        const unsigned self = id();
        // No real focus moves. GotFocus is posted, and the controller is looked up and checked
        // again when the task runs, as it may be closed by then.
        post([self] {
            if (Controller* c = find_controller(self); c != nullptr && SUCCEEDED(c->usable())) {
                journal("raise GotFocus to " + std::to_string(c->m_GotFocus.size()) + " handlers");
                c->m_GotFocus.raise(c->get(), static_cast<IUnknown*>(nullptr));
            }
        });
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE NotifyParentWindowPositionChanged() override {
        ENTER();
        return usable();
    }
    HRESULT STDMETHODCALLTYPE get_ParentWindow(HWND* value) override {
        ENTER();
        CHECK_OUT(value);
        *value = m_parent;
        return usable();
    }
    HRESULT STDMETHODCALLTYPE put_ParentWindow(HWND value) override {
        ENTER();
        if (HRESULT state = usable(); FAILED(state)) return state;
        if (value != nullptr && !IsWindow(value)) return E_INVALIDARG;
        m_parent = value;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_DefaultBackgroundColor(COREWEBVIEW2_COLOR* value) override {
        ENTER();
        CHECK_OUT(value);
        *value = m_background;
        return usable();
    }
    HRESULT STDMETHODCALLTYPE put_DefaultBackgroundColor(COREWEBVIEW2_COLOR value) override {
        ENTER();
        m_background = value;
        return usable();
    }

    EVENT(AcceleratorKeyPressed, ICoreWebView2AcceleratorKeyPressedEventHandler)
    EVENT(MoveFocusRequested, ICoreWebView2MoveFocusRequestedEventHandler)
    EVENT(GotFocus, ICoreWebView2FocusChangedEventHandler)
    EVENT(LostFocus, ICoreWebView2FocusChangedEventHandler)
    EVENT(ZoomFactorChanged, ICoreWebView2ZoomFactorChangedEventHandler)

  private:
    // Closing lets go of every handler, here and in the webview.
    void shut() {
        if (m_closed) return;
        // Set before the handlers are released, since letting go of one can lead back here; the
        // second call then finds the work done or under way.
        m_closed = true;
        m_webview->close();
        m_AcceleratorKeyPressed.clear();
        m_MoveFocusRequested.clear();
        m_GotFocus.clear();
        m_LostFocus.clear();
        m_ZoomFactorChanged.clear();
    }

    std::shared_ptr<Browser> m_browser;
    HWND m_parent;
    Ref<Webview> m_webview;
    bool m_closed = false;
    RECT m_bounds{};
    BOOL m_visible = TRUE;
    double m_zoom = 1.0;
    COREWEBVIEW2_COLOR m_background{255, 255, 255, 255};
};

Controller* find_controller(unsigned id) { return dynamic_cast<Controller*>(find_object(id)); }

bool Webview::accelerator_key(COREWEBVIEW2_KEY_EVENT_KIND kind, UINT key) {
    Controller* controller = find_controller(m_controller);
    // The controller can be gone while a client still holds the webview; the key then counts as
    // not handled.
    if (controller == nullptr || closed()) return false;
    auto args = Ref<AcceleratorKeyArgs>::adopt(new AcceleratorKeyArgs(kind, key));
    journal("raise AcceleratorKeyPressed key " + std::to_string(key) + " to " +
            std::to_string(controller->m_AcceleratorKeyPressed.size()) + " handlers");
    controller->m_AcceleratorKeyPressed.raise(controller->get(), args.get());
    return args->m_handled;
}

// What a client gets first: it makes controllers, responses and print settings. The Browser it
// shares with its webviews carries the version, the user data folder and the alive flag.
class Environment final : public Object<ICoreWebView2Environment14> {
  public:
    explicit Environment(std::shared_ptr<Browser> browser)
        : Object("ICoreWebView2Environment"), m_browser(std::move(browser)) {}

    HRESULT STDMETHODCALLTYPE CreateCoreWebView2Controller(
        HWND parent, ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* handler) override {
        ENTER();
        if (handler == nullptr) return E_POINTER;
        // Tested now and again in the task, because the window can be destroyed during the delay.
        if (!IsWindow(parent)) return E_INVALIDARG;
        Ref<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler> done(handler);
        // The operation holds the environment, as the runtime's does, until it completes.
        Ref<Environment> environment(this);
        const auto s = scenario();
        // An HRESULT in hex, such as 0x80004005, that the creation shall fail with; empty for
        // success. It is read now, so a later change of the scenario does not reach a creation
        // under way.
        const std::string failure = s->text("controller_result");
        post(
            [environment, parent, done, failure] {
                HRESULT result =
                    failure.empty() ? S_OK : static_cast<HRESULT>(std::stoul(failure, nullptr, 16));
                std::shared_ptr<Browser> browser = environment->m_browser;
                // A browser that exited during the delay fails the creation as well, so no webview
                // starts out dead.
                if (SUCCEEDED(result) && !browser->alive) result = kInvalidState;
                if (SUCCEEDED(result) && !IsWindow(parent)) result = E_INVALIDARG;
                if (FAILED(result)) {
                    journal("controller creation fails with " + hex(result));
                    done->Invoke(result, nullptr);
                    return;
                }
                auto webview = Ref<Webview>::adopt(new Webview(browser, environment->get()));
                auto controller = Ref<Controller>::adopt(new Controller(browser, parent, webview));
                journal("controller #" + std::to_string(controller->id()) + " with webview #" +
                        std::to_string(webview->id()) + " (webview " +
                        std::to_string(webview->m_number) + ") created");
                // The references in this task end after the call. A client that does not add one
                // to the controller loses it, and its destructor closes the webview.
                done->Invoke(S_OK, controller->get());
            },
            s->number("controller_delay_ms", 50));
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE
    CreateWebResourceResponse(IStream* content, int status, LPCWSTR reason, LPCWSTR headers,
                              ICoreWebView2WebResourceResponse** response) override {
        ENTER(std::to_string(status) + ", " + quoted(reason) + ", " + quoted(headers));
        CHECK_OUT(response);
        auto created = Ref<WebResourceResponse>::adopt(
            new WebResourceResponse(content, status, reason, headers));
        *response = Ref<ICoreWebView2WebResourceResponse>(created->get()).detach();
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_BrowserVersionString(LPWSTR* value) override {
        ENTER();
        return copy_out(m_browser->version, value);
    }
    HRESULT STDMETHODCALLTYPE CreatePrintSettings(ICoreWebView2PrintSettings** value) override {
        ENTER();
        CHECK_OUT(value);
        *value = Ref<PrintSettings>::adopt(new PrintSettings).detach()->get();
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_UserDataFolder(LPWSTR* value) override {
        ENTER();
        return copy_out(m_browser->user_data_folder, value);
    }

    // Made by the same macro as the webview's events, which needs the usable() below. That one
    // reports S_OK at all times, so handlers can be added after the browser has exited too.
    EVENT(NewBrowserVersionAvailable, ICoreWebView2NewBrowserVersionAvailableEventHandler)
    EVENT(BrowserProcessExited, ICoreWebView2BrowserProcessExitedEventHandler)

    HRESULT usable() const { return S_OK; }

    void browser_exited() {
        auto args = Ref<BrowserExitedArgs>::adopt(new BrowserExitedArgs);
        journal("raise BrowserProcessExited to " + std::to_string(m_BrowserProcessExited.size()) +
                " handlers");
        m_BrowserProcessExited.raise(get(), args.get());
    }
    const std::shared_ptr<Browser>& browser() const { return m_browser; }

  private:
    std::shared_ptr<Browser> m_browser;
};

// Lays out the user data folder as the runtime does, caches included, so that clearing them can
// be checked.
void populate_user_data(const std::wstring& root) {
    // Files inside and outside the cache folders: a test can see whether clearing removes the
    // first kind and spares Preferences, Cookies and Local State.
    const wchar_t* files[] = {
        L"EBWebView\\Local State",
        L"EBWebView\\Default\\Preferences",
        L"EBWebView\\Default\\Cookies",
        L"EBWebView\\Default\\Cache\\Cache_Data\\data_0",
        L"EBWebView\\Default\\Cache\\Cache_Data\\index",
        L"EBWebView\\Default\\Code Cache\\js\\index",
        L"EBWebView\\Default\\Code Cache\\wasm\\index",
        L"EBWebView\\Default\\GPUCache\\data_0",
    };
    for (const wchar_t* file : files) {
        std::wstring path = root + L"\\" + file;
        // The runtime makes the user data folder itself when it is missing, parents included.
        const std::size_t first = path.find(L'\\');
        for (std::size_t at = first == std::wstring::npos ? path.size() : first + 1;
             (at = path.find(L'\\', at)) != std::wstring::npos; ++at)
            CreateDirectoryW(path.substr(0, at).c_str(), nullptr);
        // Files that exist are left alone, so a second environment on the folder does not
        // overwrite what the first or a test has put there.
        if (GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES) continue;
        HANDLE handle = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
        if (handle == INVALID_HANDLE_VALUE) continue;
        const char content[] = "stand-in runtime data\n";
        DWORD written = 0;
        WriteFile(handle, content, sizeof content - 1, &written, nullptr);
        CloseHandle(handle);
    }
}

std::vector<unsigned> g_environments;

}  // namespace

// Decides whether a runtime is installed and which. "missing" gives no value, which the exported
// functions turn into a file-not-found error.
std::optional<std::wstring> browser_version() {
    const std::string version = scenario()->text("browser_version", "131.0.2903.40");
    if (version == "missing") return std::nullopt;
    return widen(version);
}

// Second half of creating an environment, after the exported function has checked its arguments.
// The handler is held by the task and called once, either with an error and null or with the
// environment.
void create_environment(std::shared_ptr<Browser> browser,
                        ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler) {
    Ref<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler> done(handler);
    const auto s = scenario();
    const std::string failure = s->text("environment_result");
    post(
        [browser, done, failure] {
            const HRESULT result =
                failure.empty() ? S_OK : static_cast<HRESULT>(std::stoul(failure, nullptr, 16));
            if (FAILED(result)) {
                journal("environment creation fails with " + hex(result));
                done->Invoke(result, nullptr);
                return;
            }
            // Done before the client gets the environment, so that the folder is laid out when its
            // handler runs. The switch is read when the task runs, not when the call was made.
            if (scenario()->number("user_data_cache", 1) != 0)
                populate_user_data(browser->user_data_folder);
            auto environment = Ref<Environment>::adopt(new Environment(browser));
            // Kept as an id, so that this list does not keep the environment alive and show up as
            // a leak.
            g_environments.push_back(environment->id());
            journal("environment #" + std::to_string(environment->id()) + " created, user data " +
                    quoted(narrow(browser->user_data_folder)));
            done->Invoke(S_OK, environment->get());
        },
        s->number("environment_delay_ms", 50));
}

namespace {

// Reads a key's name from a command. Single characters are tried first, so "5" is the digit key
// and not code 5, and "f" is the letter; "F5" gives VK_F5, and longer numbers such as "27" or
// "0x1B" are taken as key codes.
std::optional<UINT> virtual_key(const std::string& name) {
    if (name.size() == 1 && std::isalnum(static_cast<unsigned char>(name[0])))
        return static_cast<UINT>(std::toupper(static_cast<unsigned char>(name[0])));
    if (name.size() >= 2 && (name[0] == 'F' || name[0] == 'f') &&
        std::isdigit(static_cast<unsigned char>(name[1])))
        return VK_F1 + std::stoi(name.substr(1)) - 1;
    static const std::pair<const char*, UINT> named[] = {
        {"escape", VK_ESCAPE}, {"tab", VK_TAB},     {"enter", VK_RETURN},
        {"left", VK_LEFT},     {"right", VK_RIGHT}, {"delete", VK_DELETE}};
    for (const auto& [text, key] : named)
        if (lower(name) == text) return key;
    if (!name.empty() && std::isdigit(static_cast<unsigned char>(name[0])))
        return static_cast<UINT>(std::stoul(name, nullptr, 0));
    return std::nullopt;
}

// "ctrl+shift+P": the modifiers are held in the thread's keyboard state while the event runs,
// where GetKeyState sees them.
void press_key(Webview& webview, const std::string& spec) {
    std::vector<std::string> parts;
    std::size_t at = 0;
    // The loop also runs when `at` equals the size, so a text without a plus gives one part and
    // `parts` is not empty below. "ctrl+shift+P" gives three, the last of which is the key.
    while (at <= spec.size()) {
        const std::size_t end = std::min(spec.find('+', at), spec.size());
        parts.push_back(spec.substr(at, end - at));
        at = end + 1;
    }
    const auto key = virtual_key(parts.back());
    if (!key) return journal("key " + quoted(spec) + " not understood");
    // Saved whole and put back after the event, so that a modifier does not stay down for later
    // keys or for the client's own window.
    BYTE saved[256];
    GetKeyboardState(saved);
    BYTE state[256];
    std::memcpy(state, saved, sizeof state);
    bool ctrl = false;
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
        const std::string modifier = lower(parts[i]);
        UINT vk = modifier == "ctrl"    ? VK_CONTROL
                  : modifier == "shift" ? VK_SHIFT
                  : modifier == "alt"   ? VK_MENU
                                        : 0;
        if (vk == 0) return journal("modifier " + quoted(modifier) + " not understood");
        ctrl = ctrl || vk == VK_CONTROL;
        // The high bit marks a key as down, which is what GetKeyState() reports.
        state[vk] = 0x80;
    }
    SetKeyboardState(state);
    const bool handled = webview.accelerator_key(COREWEBVIEW2_KEY_EVENT_KIND_KEY_DOWN, *key);
    SetKeyboardState(saved);
    if (handled) return journal("key " + spec + ": handled by the app");
    // What the browser does with its own shortcuts.
    if (ctrl && *key == 'P') return journal("key " + spec + ": the browser opens its print dialog");
    if (*key == VK_F5 || (ctrl && *key == 'R')) {
        journal("key " + spec + ": the browser reloads");
        // The public method is used, so the journal shows a Reload() that the client did not call.
        webview.Reload();
        return;
    }
    journal("key " + spec + ": goes to the page");
}

}  // namespace

// Carries out one line of the test's control: an optional target such as "@2" or "@last", a verb
// and the rest. complete() sends the scenario's on_load commands through here as well. Changes to
// the scenario need no webview, the other verbs do.
void run_command(std::string_view line, unsigned target) {
    std::string text(line);
    if (text.starts_with("@")) {
        const std::size_t space = text.find(' ');
        const std::string who = text.substr(1, space - 1);
        // "@last" is the webview created last, "@2" the second one. Numbers start at 1 while the
        // list starts at 0; one out of range gives 0, as if no target had been named.
        const std::size_t number = who == "last" ? g_webviews.size() : std::stoul(who);
        target = number >= 1 && number <= g_webviews.size() ? g_webviews[number - 1] : 0;
        text = space == std::string::npos ? std::string() : text.substr(space + 1);
    }
    const std::size_t space = text.find(' ');
    const std::string verb = text.substr(0, space);
    const std::string rest = space == std::string::npos ? std::string() : text.substr(space + 1);
    journal("command " + quoted(line));
    // Split at the first equals sign, so a value may contain more of them. A line without one
    // changes nothing.
    if (verb == "set") {
        const std::size_t equals = rest.find('=');
        if (equals != std::string::npos)
            set_scenario_value(rest.substr(0, equals), rest.substr(equals + 1));
        return;
    }
    if (verb == "nav" || verb == "pdf" || verb == "cookie" || verb == "on_load") {
        apply_scenario_line(text);
        return;
    }
    if (target == 0)
        for (unsigned id : g_webviews)
            if (Webview* w = find_webview(id); w != nullptr && !w->closed()) {
                target = id;
                break;
            }
    Webview* webview = find_webview(target);
    if (webview == nullptr) return journal("command ignored: no such webview");
    // Events are raised on the webview's own thread.
    if (webview->thread() != GetCurrentThreadId()) {
        // The target is written back into the line by number, because the other thread starts
        // again from the text. There the thread ids are equal and the line is carried out.
        const std::string forwarded = "@" + std::to_string(webview->m_number) + " " + text;
        post_to_thread(webview->thread(), [forwarded] { run_command(forwarded, 0); });
        return;
    }
    // Handlers called below can close the window and release the client's last reference; this one
    // keeps the object until the command is done.
    Ref<Webview> keep(webview);
    if (verb == "browser_exit" || (verb == "process_failed" && rest == "BROWSER_PROCESS_EXITED")) {
        // The browser process of the webview's user data folder goes: every webview on it
        // hears of it, then its environments report the exit, and all of them are dead.
        const std::wstring folder = webview->browser()->user_data_folder;
        // Folders are compared without regard to case, as Windows treats paths. A browser that is
        // dead already does not match, so its webviews are not told twice. The test of `alive` is
        // also why the environments are collected before the flags are cleared.
        auto same = [&folder](const std::shared_ptr<Browser>& browser) {
            return browser->alive && CompareStringOrdinal(browser->user_data_folder.c_str(), -1,
                                                          folder.c_str(), -1, TRUE) == CSTR_EQUAL;
        };
        // Runs over a copy, as the list may grow while handlers run. The browser still counts as
        // alive here, so calls that the handlers make on the webview succeed.
        for (unsigned id : std::vector<unsigned>(g_webviews))
            if (Webview* w = find_webview(id); w != nullptr && !w->closed() && same(w->browser()))
                w->process_failed(COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED);
        // References, not ids: a handler below may release an environment while others still wait
        // for their turn.
        std::vector<Ref<Environment>> environments;
        for (unsigned id : g_environments)
            if (auto* e = dynamic_cast<Environment*>(find_object(id));
                e != nullptr && same(e->browser()))
                environments.emplace_back(e);
        for (unsigned id : g_webviews)
            if (Webview* w = find_webview(id); w != nullptr && same(w->browser()))
                w->browser()->alive = false;
        for (auto& e : environments) {
            // An environment without a webview was not reached by the loop above, so its flag is
            // cleared here.
            e->browser()->alive = false;
            e->browser_exited();
        }
        return;
    }
    // A string message: "message hi" reaches the client as JSON with the quotes and as the plain
    // text hi. message_json passes its text on as JSON and has no string form.
    if (verb == "message") {
        webview->page_message(widen(quoted(rest)), widen(rest));
    } else if (verb == "message_json") {
        webview->page_message(widen(rest), std::nullopt);
    } else if (verb == "navigate") {
        webview->page_navigation(widen(rest));
    } else if (verb == "new_window") {
        webview->new_window(widen(rest));
    } else if (verb == "close") {
        webview->window_close();
    } else if (verb == "context_menu") {
        webview->context_menu(rest);
    } else if (verb == "key") {
        press_key(*webview, rest);
    } else if (verb == "process_failed") {
        const auto kind = enum_value(kCorewebview2ProcessFailedKind, rest);
        if (!kind) return journal("process kind " + quoted(rest) + " not understood");
        webview->process_failed(static_cast<COREWEBVIEW2_PROCESS_FAILED_KIND>(*kind));
    } else if (verb == "permission") {
        // The kind ends at the first blank and the address follows. Without a blank there is no
        // address to ask for, and the line is reported as not understood.
        const std::size_t gap = rest.find(' ');
        const auto kind = enum_value(kCorewebview2PermissionKind, rest.substr(0, gap));
        if (!kind || gap == std::string::npos)
            return journal("permission " + quoted(rest) + " not understood");
        webview->permission(*kind, widen(rest.substr(gap + 1)));
    } else {
        journal("command not understood: " + quoted(line));
    }
}

}  // namespace fake_webview2
