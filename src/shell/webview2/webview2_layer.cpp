/*
 * Puts WebView2's COM interfaces behind the Webview class and the small interfaces of
 * webview2_events and print_settings. create_webview asks for an environment, then a controller,
 * and hands the finished Webview to its callback; from then on Webview::State owns the COM objects
 * and a list of actions that take the registered event handlers off again. Each handler reads its
 * event's arguments into plain values, passes them to a callback it holds a copy of, and returns
 * failures as HRESULTs. Strings cross the boundary as UTF-16 and are UTF-8 on the client's side.
 * The destructor removes the handlers before it closes the controller.
 */
#include "shell/webview2/webview2_layer.hpp"

#include <shlwapi.h>
#include <wrl/client.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <type_traits>
#include <utility>
#include <vector>

#include "shell/webview2/com_handler.hpp"
#include "shell/webview2/own_origin.hpp"
#include "shell/webview2/print_settings.hpp"
#include "shell/webview2/webview2_events.hpp"
#include "shell/webview2/win_text.hpp"
#include "webview2_uuids.h"

using Microsoft::WRL::ComPtr;

namespace merivane::webview2 {
namespace {

// Takes over a reference the caller already owns (a new object's first one, or one a
// function handed out). Not ComPtr::Attach: mingw-w64's adds a reference of its own, and every
// object attached with it would outlive its last user.
template <class Interface>
ComPtr<Interface> adopt(Interface* owned) {
    // Writing through the address stores the pointer without AddRef, so the one reference is
    // released once, by the ComPtr. A null pointer gives an empty ComPtr, which serve_own_origin
    // relies on to notice a failed allocation.
    ComPtr<Interface> owner;
    *owner.ReleaseAndGetAddressOf() = owned;
    return owner;
}

// Wraps a callable as the COM handler object WebView2 expects. type_identity_t keeps the parameter
// out of template deduction, so a lambda converts to the std::function; the caller therefore names
// the interface and the argument types itself. The returned ComPtr holds the object's first
// reference, and WebView2 takes its own when the handler is registered.
template <class Interface, class... Args>
ComPtr<Interface> make_handler(std::type_identity_t<std::function<HRESULT(Args...)>> fn) {
    return adopt<Interface>(new_handler<Interface, Args...>(std::move(fn)));
}

// A string WebView2 allocated, freed with CoTaskMemFree.
class CoString {
  public:
    CoString() = default;
    // Copying is off because two owners of one pointer would free it twice.
    CoString(const CoString&) = delete;
    CoString& operator=(const CoString&) = delete;
    // CoTaskMemFree accepts null, so a string that was never filled in needs no check.
    ~CoString() { CoTaskMemFree(m_text); }
    // For one call per object: a second call would overwrite the pointer and leak the first
    // string. That is why the code below declares a fresh CoString for each value it reads.
    LPWSTR* out() { return &m_text; }
    std::string utf8() const { return m_text != nullptr ? narrow(m_text) : std::string(); }

  private:
    LPWSTR m_text = nullptr;
};

// A text handed to WebView2, which frees it with CoTaskMemFree.
HRESULT copy_out(const std::wstring& text, LPWSTR* out) {
    if (out == nullptr) return E_POINTER;
    // Counts the terminator as well: "abc" takes 4 characters of 2 bytes on Windows, 8 bytes in
    // all, and an empty text still takes 2.
    const std::size_t bytes = (text.size() + 1) * sizeof(wchar_t);
    *out = static_cast<LPWSTR>(CoTaskMemAlloc(bytes));
    if (*out == nullptr) return E_OUTOFMEMORY;
    std::memcpy(*out, text.c_str(), bytes);
    return S_OK;
}

// A text WebView2 hands in, which may be null.
HRESULT copy_in(LPCWSTR value, std::wstring& text) {
    text = value != nullptr ? value : L"";
    return S_OK;
}

// The application's own scheme: secure, with a host ("merivane://localhost"), reachable from
// no other origin.
class OwnSchemeRegistration final : public ComObject<ICoreWebView2CustomSchemeRegistration> {
  public:
    HRESULT STDMETHODCALLTYPE get_SchemeName(LPWSTR* name) override {
        // A new copy for each call, because the caller frees what it receives.
        return copy_out(kOwnScheme, name);
    }
    HRESULT STDMETHODCALLTYPE get_TreatAsSecure(BOOL* value) override {
        *value = TRUE;
        return S_OK;
    }
    // The registration is fixed, so the setters of this class refuse with E_NOTIMPL and do not
    // pretend to have stored a value.
    HRESULT STDMETHODCALLTYPE put_TreatAsSecure(BOOL) override { return E_NOTIMPL; }
    // A count of zero with a null list is how the absence of further allowed origins is told;
    // nothing is allocated, so the caller has nothing to free.
    HRESULT STDMETHODCALLTYPE GetAllowedOrigins(UINT32* count, LPWSTR** origins) override {
        *count = 0;
        *origins = nullptr;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE SetAllowedOrigins(UINT32, LPCWSTR*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE get_HasAuthorityComponent(BOOL* value) override {
        *value = TRUE;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE put_HasAuthorityComponent(BOOL) override { return E_NOTIMPL; }
};

// The environment's options: WebView2's defaults, with the own scheme registered.
class EnvironmentOptions final
    : public ComObject<ICoreWebView2EnvironmentOptions, ICoreWebView2EnvironmentOptions4> {
  public:
    // A new registration object starts with one reference, which adopt takes over, so m_schemes is
    // its sole owner until a caller asks for the list.
    EnvironmentOptions()
        : m_schemes(adopt<ICoreWebView2CustomSchemeRegistration>(new OwnSchemeRegistration)) {}

    HRESULT STDMETHODCALLTYPE get_AdditionalBrowserArguments(LPWSTR* value) override {
        return copy_out(m_arguments, value);
    }
    HRESULT STDMETHODCALLTYPE put_AdditionalBrowserArguments(LPCWSTR value) override {
        return copy_in(value, m_arguments);
    }
    HRESULT STDMETHODCALLTYPE get_Language(LPWSTR* value) override {
        return copy_out(m_language, value);
    }
    HRESULT STDMETHODCALLTYPE put_Language(LPCWSTR value) override {
        return copy_in(value, m_language);
    }
    HRESULT STDMETHODCALLTYPE get_TargetCompatibleBrowserVersion(LPWSTR* value) override {
        return copy_out(m_version, value);
    }
    HRESULT STDMETHODCALLTYPE put_TargetCompatibleBrowserVersion(LPCWSTR value) override {
        return copy_in(value, m_version);
    }
    HRESULT STDMETHODCALLTYPE get_AllowSingleSignOnUsingOSPrimaryAccount(BOOL* allow) override {
        *allow = m_single_sign_on;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE put_AllowSingleSignOnUsingOSPrimaryAccount(BOOL allow) override {
        m_single_sign_on = allow;
        return S_OK;
    }
    // Hands out an array of one entry. The caller owns both the array and a reference to the
    // entry, so the array comes from CoTaskMemAlloc and the entry is counted up.
    HRESULT STDMETHODCALLTYPE GetCustomSchemeRegistrations(
        UINT32* count, ICoreWebView2CustomSchemeRegistration*** registrations) override {
        auto* list = static_cast<ICoreWebView2CustomSchemeRegistration**>(
            CoTaskMemAlloc(sizeof(ICoreWebView2CustomSchemeRegistration*)));
        if (list == nullptr) return E_OUTOFMEMORY;
        list[0] = m_schemes.Get();
        // The caller releases the entry when it is done; without this AddRef that release would
        // use up the reference m_schemes holds.
        list[0]->AddRef();
        *count = 1;
        *registrations = list;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE SetCustomSchemeRegistrations(
        UINT32, ICoreWebView2CustomSchemeRegistration**) override {
        // The list is fixed to the own scheme, so replacing it is refused.
        return E_NOTIMPL;
    }

  private:
    std::wstring m_arguments;
    std::wstring m_language;
    // The runtime version this SDK was made for, which is what WebView2 expects by default.
    std::wstring m_version = MERIVANE_WEBVIEW2_TARGET_VERSION;
    BOOL m_single_sign_on = FALSE;
    ComPtr<ICoreWebView2CustomSchemeRegistration> m_schemes;
};

// Answers the requests of the own origin from the embedded pages.
HRESULT serve_own_origin(ICoreWebView2Environment* environment,
                         ICoreWebView2WebResourceRequestedEventArgs* args) {
    ComPtr<ICoreWebView2WebResourceRequest> request;
    if (HRESULT result = args->get_Request(&request); FAILED(result)) return result;
    CoString uri;
    if (HRESULT result = request->get_Uri(uri.out()); FAILED(result)) return result;
    const OwnOriginResponse answer = own_origin_response(uri.utf8());
    // SHCreateMemStream copies the bytes, so the stream stays readable after answer is gone at the
    // end of this function. It returns null on failure, not an HRESULT, hence the check that
    // follows.
    ComPtr<IStream> body = adopt(SHCreateMemStream(
        reinterpret_cast<const BYTE*>(answer.body.data()), static_cast<UINT>(answer.body.size())));
    if (!body) return E_OUTOFMEMORY;
    ComPtr<ICoreWebView2WebResourceResponse> response;
    // The widened texts are temporaries that live until this whole expression ends, long enough
    // for the call to read them.
    if (HRESULT result = environment->CreateWebResourceResponse(
            body.Get(), answer.status, widen(answer.reason).c_str(),
            widen(answer.headers).c_str(), &response);
        FAILED(result))
        return result;
    return args->put_Response(response.Get());
}

// Adapts the menu collection for filter_context_menu. The pointer is borrowed: the handler in
// on_context_menu holds the reference, and this object must not outlive that handler's run.
class MenuItems final : public ContextMenuItems {
  public:
    explicit MenuItems(ICoreWebView2ContextMenuItemCollection* items) : m_items(items) {}
    HRESULT count(std::size_t& count) override {
        UINT32 value = 0;
        const HRESULT result = m_items->get_Count(&value);
        // Written even when the call failed, with whatever value holds (0 if it was not touched);
        // callers check the HRESULT before they use the count.
        count = value;
        return result;
    }
    HRESULT label(std::size_t index, std::string& label) override {
        ComPtr<ICoreWebView2ContextMenuItem> item;
        // Items are fetched by index at each call and not cached, so an index refers to the menu
        // as it is now, after any removals.
        if (HRESULT result = m_items->GetValueAtIndex(static_cast<UINT32>(index), &item);
            FAILED(result))
            return result;
        CoString text;
        if (HRESULT result = item->get_Label(text.out()); FAILED(result)) return result;
        label = text.utf8();
        return S_OK;
    }
    HRESULT name(std::size_t index, std::string& name) override {
        ComPtr<ICoreWebView2ContextMenuItem> item;
        if (HRESULT result = m_items->GetValueAtIndex(static_cast<UINT32>(index), &item);
            FAILED(result))
            return result;
        CoString text;
        if (HRESULT result = item->get_Name(text.out()); FAILED(result)) return result;
        name = text.utf8();
        return S_OK;
    }
    HRESULT remove(std::size_t index) override {
        return m_items->RemoveValueAtIndex(static_cast<UINT32>(index));
    }

  private:
    ICoreWebView2ContextMenuItemCollection* m_items;
};

// Adapts the event's arguments for handle_new_window. The pointer is borrowed and used only while
// the event handler runs.
class WindowRequest final : public NewWindowRequest {
  public:
    explicit WindowRequest(ICoreWebView2NewWindowRequestedEventArgs* args) : m_args(args) {}
    // A failed read leaves uri as it was and returns the HRESULT, upon which handle_new_window
    // does not mark the request handled.
    HRESULT uri(std::string& uri) override {
        CoString text;
        if (HRESULT result = m_args->get_Uri(text.out()); FAILED(result)) return result;
        uri = text.utf8();
        return S_OK;
    }
    HRESULT set_handled(bool handled) override {
        return m_args->put_Handled(handled ? TRUE : FALSE);
    }

  private:
    ICoreWebView2NewWindowRequestedEventArgs* m_args;
};

// Carries the settings chosen by apply_print_settings into WebView2's two settings interfaces.
// Page width and height, orientation, backgrounds and scale belong to the first; printer, media
// size, copies, colour, page ranges, collation and duplex belong to the second. Both pointers are
// borrowed from Webview::print, which keeps them alive for the whole call.
class SettingsTarget final : public PrintSettingsTarget {
  public:
    SettingsTarget(ICoreWebView2PrintSettings* settings, ICoreWebView2PrintSettings2* settings2)
        : m_settings(settings), m_settings2(settings2) {}
    HRESULT set_printer_name(const std::wstring& name) override {
        return m_settings2->put_PrinterName(name.c_str());
    }
    // The portable side passes plain numbers, which are cast unchecked; they have to be the
    // numeric values of WebView2's enumeration. The same holds for orientation, colour mode,
    // collation and duplex.
    HRESULT set_media_size(std::int32_t v) override {
        return m_settings2->put_MediaSize(static_cast<COREWEBVIEW2_PRINT_MEDIA_SIZE>(v));
    }
    HRESULT set_page_width(double inches) override { return m_settings->put_PageWidth(inches); }
    HRESULT set_page_height(double inches) override { return m_settings->put_PageHeight(inches); }
    HRESULT set_orientation(std::int32_t v) override {
        return m_settings->put_Orientation(static_cast<COREWEBVIEW2_PRINT_ORIENTATION>(v));
    }
    HRESULT set_copies(std::int32_t copies) override { return m_settings2->put_Copies(copies); }
    HRESULT set_color_mode(std::int32_t v) override {
        return m_settings2->put_ColorMode(static_cast<COREWEBVIEW2_PRINT_COLOR_MODE>(v));
    }
    HRESULT set_should_print_backgrounds(bool v) override {
        return m_settings->put_ShouldPrintBackgrounds(v ? TRUE : FALSE);
    }
    HRESULT set_scale_factor(double scale) override { return m_settings->put_ScaleFactor(scale); }
    HRESULT set_page_ranges(const std::wstring& ranges) override {
        return m_settings2->put_PageRanges(ranges.c_str());
    }
    HRESULT set_collation(std::int32_t v) override {
        return m_settings2->put_Collation(static_cast<COREWEBVIEW2_PRINT_COLLATION>(v));
    }
    HRESULT set_duplex(std::int32_t v) override {
        return m_settings2->put_Duplex(static_cast<COREWEBVIEW2_PRINT_DUPLEX>(v));
    }

  private:
    ICoreWebView2PrintSettings* m_settings;
    ICoreWebView2PrintSettings2* m_settings2;
};

}  // namespace

// The COM objects behind one Webview. It is filled step by step in create_webview and only then
// moved into a Webview, so the handlers registered during creation are on the same removal list as
// later ones.
struct Webview::State {
    ComPtr<ICoreWebView2Environment> environment;
    ComPtr<ICoreWebView2Controller> controller;
    ComPtr<ICoreWebView2> webview;
    // Take each registered handler off again when the webview goes.
    std::vector<std::function<void()>> removals;

    // Registers `handler` with add_X of `target` and remembers remove_X with its token.
    template <class Target, class HandlerInterface>
    HRESULT add(Target* target,
                HRESULT (STDMETHODCALLTYPE Target::*add_event)(HandlerInterface*,
                                                               EventRegistrationToken*),
                HRESULT (STDMETHODCALLTYPE Target::*remove_event)(EventRegistrationToken),
                HandlerInterface* handler) {
        // WebView2 fills the token in; it is the only way to name this registration when it is to
        // be removed.
        EventRegistrationToken token{};
        const HRESULT result = (target->*add_event)(handler, &token);
        // A failed registration has no valid token, so it leaves nothing to remove.
        if (SUCCEEDED(result)) {
            // The removal keeps its own reference to the target. on_context_menu needs that: it
            // registers on an interface held by a local ComPtr, which is gone when the method
            // returns.
            ComPtr<Target> kept(target);
            removals.push_back([kept, remove_event, token] { (kept.Get()->*remove_event)(token); });
        }
        return result;
    }
};

Webview::Webview(std::unique_ptr<State> state) : m_state(std::move(state)) {}

// Handlers come off first, so closing the controller cannot call back into callbacks whose owner
// is going away. Clearing the list then drops the references the removals hold on the COM objects.
// Close ends the webview itself, rather than leaving that to the last release.
Webview::~Webview() {
    if (!m_state) return;
    for (auto& remove : m_state->removals) remove();
    m_state->removals.clear();
    if (m_state->controller) m_state->controller->Close();
}

// Client coordinates start at 0,0, so a client area of 800 x 600 gives the bounds 0, 0, 800, 600
// and the webview fills the window. The bounds do not follow the window, so this has to be called
// again after a change of size.
void Webview::fit_to(HWND window) {
    RECT bounds{};
    GetClientRect(window, &bounds);
    m_state->controller->put_Bounds(bounds);
}

// Success means only that the navigation was accepted. Whether the page loaded is told later
// through navigation_completed, so watch has to run before this for the caller to hear of it.
HRESULT Webview::navigate(const std::wstring& url) {
    return m_state->webview->Navigate(url.c_str());
}

// Loads a page from text in place of an address; its outcome too arrives through the navigation
// events.
HRESULT Webview::navigate_to_string(const std::wstring& html) {
    return m_state->webview->NavigateToString(html.c_str());
}

HRESULT Webview::reload() { return m_state->webview->Reload(); }

// On failure uri keeps its former value, so callers must look at the HRESULT.
HRESULT Webview::source(std::string& uri) {
    CoString text;
    if (HRESULT result = m_state->webview->get_Source(text.out()); FAILED(result)) return result;
    uri = text.utf8();
    return S_OK;
}

// Focus is moved through the controller, the part that ties the webview to its parent window, and
// is marked as asked for by the program, not by Tab.
HRESULT Webview::move_focus() {
    return m_state->controller->MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON_PROGRAMMATIC);
}

// WebView2 does not see the parent window move by itself; without this call, things it places in
// screen coordinates, such as drop-down lists, can appear at the old position.
HRESULT Webview::notify_position_changed() {
    return m_state->controller->NotifyParentWindowPositionChanged();
}

// Registers a handler for each callback that is set and skips the empty ones. The callbacks are
// copied into the handlers, so events need not outlive the call. The first failure ends it;
// handlers registered before that stay in place and come off with the Webview.
HRESULT Webview::watch(WebviewEvents events) {
    ICoreWebView2* webview = m_state->webview.Get();
    if (events.navigation_starting) {
        auto handler = make_handler<ICoreWebView2NavigationStartingEventHandler, ICoreWebView2*,
                                    ICoreWebView2NavigationStartingEventArgs*>(
            [on_start = events.navigation_starting](
                ICoreWebView2*, ICoreWebView2NavigationStartingEventArgs* args) -> HRESULT {
                CoString uri;
                if (HRESULT result = args->get_Uri(uri.out()); FAILED(result)) return result;
                // The id ties this start to its completion, which lets the receiver tell the end
                // of an abandoned navigation from that of the current one.
                UINT64 navigation = 0;
                if (HRESULT result = args->get_NavigationId(&navigation); FAILED(result))
                    return result;
                on_start(uri.utf8(), navigation);
                return S_OK;
            });
        if (HRESULT result = m_state->add(webview, &ICoreWebView2::add_NavigationStarting,
                                          &ICoreWebView2::remove_NavigationStarting, handler.Get());
            FAILED(result))
            return result;
    }
    if (events.navigation_completed) {
        auto handler = make_handler<ICoreWebView2NavigationCompletedEventHandler, ICoreWebView2*,
                                    ICoreWebView2NavigationCompletedEventArgs*>(
            [on_end = events.navigation_completed](
                ICoreWebView2*, ICoreWebView2NavigationCompletedEventArgs* args) -> HRESULT {
                BOOL success = FALSE;
                // The status is asked for only after a failure. A successful load is passed on
                // with UNKNOWN, which is 0 and which load_failure_of would call a failure of kind
                // other, so the receiver has to test the success flag first.
                COREWEBVIEW2_WEB_ERROR_STATUS status = COREWEBVIEW2_WEB_ERROR_STATUS_UNKNOWN;
                if (HRESULT result = args->get_IsSuccess(&success); FAILED(result)) return result;
                if (!success) {
                    if (HRESULT result = args->get_WebErrorStatus(&status); FAILED(result))
                        return result;
                }
                UINT64 navigation = 0;
                if (HRESULT result = args->get_NavigationId(&navigation); FAILED(result))
                    return result;
                on_end(success != FALSE, static_cast<std::int32_t>(status), navigation);
                return S_OK;
            });
        if (HRESULT result = m_state->add(webview, &ICoreWebView2::add_NavigationCompleted,
                                          &ICoreWebView2::remove_NavigationCompleted, handler.Get());
            FAILED(result))
            return result;
    }
    if (events.process_failed) {
        auto handler = make_handler<ICoreWebView2ProcessFailedEventHandler, ICoreWebView2*,
                                    ICoreWebView2ProcessFailedEventArgs*>(
            [on_failed = events.process_failed](ICoreWebView2*,
                                                ICoreWebView2ProcessFailedEventArgs* args) -> HRESULT {
                COREWEBVIEW2_PROCESS_FAILED_KIND kind{};
                if (HRESULT result = args->get_ProcessFailedKind(&kind); FAILED(result))
                    return result;
                // Passed on as the bare number, the form process_failure_step takes.
                on_failed(static_cast<std::int32_t>(kind));
                return S_OK;
            });
        if (HRESULT result = m_state->add(webview, &ICoreWebView2::add_ProcessFailed,
                                          &ICoreWebView2::remove_ProcessFailed, handler.Get());
            FAILED(result))
            return result;
    }
    if (events.close_requested) {
        // Raised when the page's script asks to close its window. WebView2 closes nothing itself,
        // so the window stays open unless the callback acts. The event's argument carries no data
        // and is ignored.
        auto handler = make_handler<ICoreWebView2WindowCloseRequestedEventHandler, ICoreWebView2*,
                                    IUnknown*>(
            [on_close = events.close_requested](ICoreWebView2*, IUnknown*) -> HRESULT {
                on_close();
                return S_OK;
            });
        if (HRESULT result = m_state->add(webview, &ICoreWebView2::add_WindowCloseRequested,
                                          &ICoreWebView2::remove_WindowCloseRequested, handler.Get());
            FAILED(result))
            return result;
    }
    return S_OK;
}

// The user agent belongs to ICoreWebView2Settings2. On a runtime without that interface the query
// fails, its HRESULT is returned, and user_agent is left alone.
HRESULT Webview::user_agent(std::string& user_agent) {
    ComPtr<ICoreWebView2Settings> settings;
    if (HRESULT result = m_state->webview->get_Settings(&settings); FAILED(result)) return result;
    ComPtr<ICoreWebView2Settings2> settings2;
    if (HRESULT result = settings.As(&settings2); FAILED(result)) return result;
    CoString text;
    if (HRESULT result = settings2->get_UserAgent(text.out()); FAILED(result)) return result;
    user_agent = text.utf8();
    return S_OK;
}

// Replaces the whole text. To add a part to the default, read it with user_agent first and pass
// the two joined.
HRESULT Webview::set_user_agent(const std::string& user_agent) {
    ComPtr<ICoreWebView2Settings> settings;
    if (HRESULT result = m_state->webview->get_Settings(&settings); FAILED(result)) return result;
    ComPtr<ICoreWebView2Settings2> settings2;
    if (HRESULT result = settings.As(&settings2); FAILED(result)) return result;
    return settings2->put_UserAgent(widen(user_agent).c_str());
}

// Context-menu events need ICoreWebView2_11; on an older runtime the query fails, nothing is
// registered and WebView2's own menu stays unfiltered.
HRESULT Webview::on_context_menu(ContextMenuFilter filter) {
    ComPtr<ICoreWebView2_11> webview11;
    if (HRESULT result = m_state->webview.As(&webview11); FAILED(result)) return result;
    auto handler = make_handler<ICoreWebView2ContextMenuRequestedEventHandler, ICoreWebView2*,
                                ICoreWebView2ContextMenuRequestedEventArgs*>(
        [filter](ICoreWebView2*, ICoreWebView2ContextMenuRequestedEventArgs* args) -> HRESULT {
            ComPtr<ICoreWebView2ContextMenuItemCollection> items;
            if (HRESULT result = args->get_MenuItems(&items); FAILED(result)) return result;
            // Wraps the live collection, not a copy, so removals made by filter_context_menu
            // change the menu WebView2 is about to show.
            MenuItems menu(items.Get());
            return filter_context_menu(menu, filter);
        });
    return m_state->add(webview11.Get(), &ICoreWebView2_11::add_ContextMenuRequested,
                        &ICoreWebView2_11::remove_ContextMenuRequested, handler.Get());
}

// The request object lives on the handler's stack, so handle_new_window has to finish with it
// before it returns; the callback receives the address as a string and may keep a copy.
HRESULT Webview::on_new_window(NewWindowHandler on_request) {
    auto handler = make_handler<ICoreWebView2NewWindowRequestedEventHandler, ICoreWebView2*,
                                ICoreWebView2NewWindowRequestedEventArgs*>(
        [on_request](ICoreWebView2*, ICoreWebView2NewWindowRequestedEventArgs* args) -> HRESULT {
            WindowRequest request(args);
            return handle_new_window(request, on_request);
        });
    return m_state->add(m_state->webview.Get(), &ICoreWebView2::add_NewWindowRequested,
                        &ICoreWebView2::remove_NewWindowRequested, handler.Get());
}

// Registered on the controller, not on the webview, because that is where WebView2 raises
// accelerator keys. The filter's answer is needed at once: the key goes on to the browser as soon
// as the handler returns without marking it handled.
HRESULT Webview::on_accelerator_key(KeyFilter filter) {
    auto handler =
        make_handler<ICoreWebView2AcceleratorKeyPressedEventHandler, ICoreWebView2Controller*,
                     ICoreWebView2AcceleratorKeyPressedEventArgs*>(
            [filter](ICoreWebView2Controller*,
                     ICoreWebView2AcceleratorKeyPressedEventArgs* args) -> HRESULT {
                COREWEBVIEW2_KEY_EVENT_KIND kind{};
                UINT virtual_key = 0;
                if (HRESULT result = args->get_KeyEventKind(&kind); FAILED(result)) return result;
                if (HRESULT result = args->get_VirtualKey(&virtual_key); FAILED(result))
                    return result;
                // GetKeyState sets the top bit of its 16-bit result while the key is down, which
                // makes the value negative: 0x8000 reads as -32768. It reports the keys as of the
                // message this thread is handling, so it belongs here and not in work posted for
                // later. Alt is missing because the event kind already tells it.
                const Modifiers modifiers{.ctrl = GetKeyState(VK_CONTROL) < 0,
                                          .shift = GetKeyState(VK_SHIFT) < 0};
                const KeyEvent event = accelerator_key_event(static_cast<AcceleratorKind>(kind),
                                                             virtual_key, modifiers);
                // Handled is written only for a consumed key; for any other the event is left
                // untouched and the browser acts on it as usual.
                if (filter(event) == KeyAction::consume) return args->put_Handled(TRUE);
                return S_OK;
            });
    return m_state->add(m_state->controller.Get(), &ICoreWebView2Controller::add_AcceleratorKeyPressed,
                        &ICoreWebView2Controller::remove_AcceleratorKeyPressed, handler.Get());
}

// The filter decides from the requesting page's address and the kind of permission. An address or
// kind that cannot be read ends the handler with its HRESULT before the filter is asked.
HRESULT Webview::on_permission(PermissionFilter filter) {
    auto handler = make_handler<ICoreWebView2PermissionRequestedEventHandler, ICoreWebView2*,
                                ICoreWebView2PermissionRequestedEventArgs*>(
        [filter](ICoreWebView2*, ICoreWebView2PermissionRequestedEventArgs* args) -> HRESULT {
            CoString uri;
            if (HRESULT result = args->get_Uri(uri.out()); FAILED(result)) return result;
            COREWEBVIEW2_PERMISSION_KIND kind{};
            if (HRESULT result = args->get_PermissionKind(&kind); FAILED(result)) return result;
            const PermissionAnswer answer = filter(uri.utf8(), static_cast<std::int32_t>(kind));
            // Nothing is written for the default answer, so WebView2 goes on as if no handler had
            // been registered, with its own prompt where it has one.
            if (answer == PermissionAnswer::runtime_default) return S_OK;
            // The answer is the client's rule, not the user's choice: it is not kept in the
            // profile, so that a changed rule applies to every later request.
            ComPtr<ICoreWebView2PermissionRequestedEventArgs3> args3;
            // The interface is optional: a runtime without it still gets the answer below and
            // merely keeps its own way of saving it.
            if (SUCCEEDED(args->QueryInterface(IID_PPV_ARGS(&args3))))
                args3->put_SavesInProfile(FALSE);
            // The cast is by number, so the values of PermissionAnswer must match those of
            // COREWEBVIEW2_PERMISSION_STATE.
            return args->put_State(static_cast<COREWEBVIEW2_PERMISSION_STATE>(answer));
        });
    return m_state->add(m_state->webview.Get(), &ICoreWebView2::add_PermissionRequested,
                        &ICoreWebView2::remove_PermissionRequested, handler.Get());
}

// The script runs in documents created afterwards, before their own scripts, so it has to be added
// before the navigation it is meant for. The completion handler ignores its outcome and the
// script's id: the caller learns only whether the request was accepted, and the script stays for
// the life of the webview.
HRESULT Webview::add_document_script(const std::wstring& script) {
    auto handler = make_handler<ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler,
                                HRESULT, LPCWSTR>([](HRESULT, LPCWSTR) { return S_OK; });
    return m_state->webview->AddScriptToExecuteOnDocumentCreated(script.c_str(), handler.Get());
}

// Delivers the text together with the address of the page that sent it, so that the receiver can
// judge the sender. The address is read first: a message whose source cannot be told is not
// delivered at all.
HRESULT Webview::on_web_message(WebMessageHandler on_message) {
    auto handler = make_handler<ICoreWebView2WebMessageReceivedEventHandler, ICoreWebView2*,
                                ICoreWebView2WebMessageReceivedEventArgs*>(
        [on_message](ICoreWebView2*, ICoreWebView2WebMessageReceivedEventArgs* args) -> HRESULT {
            CoString source;
            if (HRESULT result = args->get_Source(source.out()); FAILED(result)) return result;
            CoString message;
            // A message that is not a string (postMessage of an object) is not a page call.
            if (FAILED(args->TryGetWebMessageAsString(message.out()))) return S_OK;
            on_message(message.utf8(), source.utf8());
            return S_OK;
        });
    return m_state->add(m_state->webview.Get(), &ICoreWebView2::add_WebMessageReceived,
                        &ICoreWebView2::remove_WebMessageReceived, handler.Get());
}

// The page receives the text as a string in its message event, not as parsed JSON; a structured
// value has to be serialised here and parsed there.
HRESULT Webview::post_web_message(const std::string& text) {
    return m_state->webview->PostWebMessageAsString(widen(text).c_str());
}

// Gathers the interfaces and settings, hands the print to WebView2 and returns; the result comes
// later through done. Each step that fails before the hand-over reports its text through done
// during this call and stops, so done must cope with being called before print returns. The
// document has to be loaded already, since WebView2 prints what the webview holds.
void Webview::print(const PrintOptions& options, std::function<void(PrintReport)> done) {
    // Holds done by reference, which is enough because it is used only while this call runs; the
    // completion handler below outlives the call and takes a copy.
    auto fail = [&done](std::string text) { done(webview2_print_error(std::move(text))); };
    ComPtr<ICoreWebView2_16> webview16;
    if (HRESULT result = m_state->webview.As(&webview16); FAILED(result))
        return fail("WebView2 Runtime 版本过低（需 >= 1.0.1518.46），cast ICoreWebView2_16 失败: " +
                    com_error_text(result));
    ComPtr<ICoreWebView2Environment6> environment6;
    if (HRESULT result = m_state->environment.As(&environment6); FAILED(result))
        return fail("WebView2 Environment6 不可用: " + com_error_text(result));
    ComPtr<ICoreWebView2PrintSettings> settings;
    HRESULT result = environment6->CreatePrintSettings(&settings);
    // Success with a null object would crash at the next use, so it is turned into a failure and
    // reported like one.
    if (SUCCEEDED(result) && !settings) result = E_POINTER;
    if (FAILED(result)) return fail("创建 PrintSettings 失败: " + com_error_text(result));
    ComPtr<ICoreWebView2PrintSettings2> settings2;
    if (FAILED(result = settings.As(&settings2)))
        return fail("QueryInterface PrintSettings2 失败: " + com_error_text(result));
    // Made only once both interfaces are known to exist. It does not own them; settings and
    // settings2 live until the end of this method, after the Print call.
    SettingsTarget target(settings.Get(), settings2.Get());
    // A setting that WebView2 refuses ends the print with its text, so no job goes out with only
    // part of the chosen options.
    if (auto error = apply_print_settings(options, target)) return fail(std::move(*error));
    // WebView2 names the spooler's job after the document's title (its address when it has
    // none); the spooler backend finds the job by that name.
    std::string title;
    // Read before the Print call and kept by the handler, so a title that changes while the job
    // runs does not alter the reported name. A failed read leaves it empty and does not stop the
    // print.
    if (CoString text; SUCCEEDED(m_state->webview->get_DocumentTitle(text.out())))
        title = text.utf8();
    // The address is fetched only when the title is still empty. A new CoString is used because
    // the first may already hold a string.
    if (CoString text; title.empty() && SUCCEEDED(m_state->webview->get_Source(text.out())))
        title = text.utf8();
    auto handler =
        make_handler<ICoreWebView2PrintCompletedHandler, HRESULT, COREWEBVIEW2_PRINT_STATUS>(
            [done, title](HRESULT outcome, COREWEBVIEW2_PRINT_STATUS status) -> HRESULT {
                auto report = print_completion_report(outcome, static_cast<std::int32_t>(status));
                // The report is either an error or an outcome, and only the outcome has a field
                // for the title. With no title found, the field stays as print_completion_report
                // left it.
                if (auto* printed = std::get_if<PrintOutcome>(&report); printed && !title.empty())
                    printed->document_title = title;
                done(std::move(report));
                return S_OK;
            });
    if (FAILED(result = webview16->Print(settings.Get(), handler.Get())))
        fail("调用 Print 失败: " + com_error_text(result));
}

namespace {

// One cookie of WebView2's store. Chromium writes a domain cookie's domain with its leading dot
// and a host-only cookie's without; Expires is seconds since 1970, -1 for a session cookie.
HRESULT read_cookie(ICoreWebView2Cookie* cookie, WebCookie& out) {
    CoString name, value, domain, path;
    BOOL secure = FALSE, session = TRUE;
    double expires = -1;
    HRESULT result = cookie->get_Name(name.out());
    if (SUCCEEDED(result)) result = cookie->get_Value(value.out());
    if (SUCCEEDED(result)) result = cookie->get_Domain(domain.out());
    if (SUCCEEDED(result)) result = cookie->get_Path(path.out());
    if (SUCCEEDED(result)) result = cookie->get_IsSecure(&secure);
    if (SUCCEEDED(result)) result = cookie->get_IsSession(&session);
    // A session cookie is not asked for its time; expires then keeps -1.
    if (SUCCEEDED(result) && !session) result = cookie->get_Expires(&expires);
    if (FAILED(result)) return result;
    // Starts with no expiry, which is what a session cookie keeps. The limit of 9.0e15 lies below
    // 2^53, so the whole seconds under it are exact in a double and fit an int64: 1700000000.5
    // becomes 1700000000, while 1.0e16 becomes INT64_MAX. Converting a double too large for an
    // int64 would be undefined.
    out = WebCookie{name.utf8(), value.utf8(),    domain.utf8(),
                    path.utf8(), secure != FALSE, std::nullopt};
    // A time beyond what the store can mean is read as "far away", never as "expired".
    if (!session && expires >= 0)
        out.expires = expires < 9.0e15 ? static_cast<std::int64_t>(expires) : INT64_MAX;
    return S_OK;
}

}  // namespace

// Asks for the cookies that apply to url and returns at once; the list comes later through done.
// An early return with a failed HRESULT means the request never went out and done is not called,
// so the caller has to handle both ways of failing.
HRESULT Webview::get_cookies(const std::wstring& url, CookiesDone done) {
    ComPtr<ICoreWebView2_2> webview2;
    if (HRESULT result = m_state->webview.As(&webview2); FAILED(result)) return result;
    ComPtr<ICoreWebView2CookieManager> manager;
    HRESULT result = webview2->get_CookieManager(&manager);
    if (SUCCEEDED(result) && !manager) result = E_POINTER;
    if (FAILED(result)) return result;
    auto handler =
        make_handler<ICoreWebView2GetCookiesCompletedHandler, HRESULT, ICoreWebView2CookieList*>(
            [done](HRESULT outcome, ICoreWebView2CookieList* list) -> HRESULT {
                std::vector<WebCookie> cookies;
                // From here outcome carries the state of the whole read: each step runs only while
                // it is a success, and the loop ends with the first failure.
                if (SUCCEEDED(outcome) && list == nullptr) outcome = E_POINTER;
                UINT32 count = 0;
                if (SUCCEEDED(outcome)) outcome = list->get_Count(&count);
                for (UINT32 i = 0; SUCCEEDED(outcome) && i < count; ++i) {
                    ComPtr<ICoreWebView2Cookie> cookie;
                    outcome = list->GetValueAtIndex(i, &cookie);
                    if (SUCCEEDED(outcome) && !cookie) outcome = E_POINTER;
                    WebCookie read;
                    if (SUCCEEDED(outcome)) outcome = read_cookie(cookie.Get(), read);
                    if (SUCCEEDED(outcome)) cookies.push_back(std::move(read));
                }
                // All or nothing: if the third of five cookies cannot be read, the two already
                // collected are dropped, so a partial list is never taken for the full one.
                if (FAILED(outcome)) cookies.clear();
                done(outcome, std::move(cookies));
                return S_OK;
            });
    return manager->GetCookies(url.c_str(), handler.Get());
}

// Asks the loader which runtime it would find, without starting a browser. The null folder means
// the runtime installed on the machine, the same choice create_webview makes. A failed call and a
// missing version both give nullopt.
std::optional<std::wstring> installed_runtime_version() {
    LPWSTR version = nullptr;
    const HRESULT result = GetAvailableCoreWebView2BrowserVersionString(nullptr, &version);
    if (FAILED(result) || version == nullptr) return std::nullopt;
    // Copied before the free, because version points into memory the loader allocated.
    std::wstring text(version);
    CoTaskMemFree(version);
    return text;
}

// The loader answers with this code, 0x80070002, when it finds no runtime. It lets the caller tell
// a missing runtime from other failures of create_webview.
bool is_runtime_missing(HRESULT result) {
    return result == HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
}

// Two asynchronous steps: the environment arrives in on_environment, which asks for the
// controller, which arrives in on_controller. Call it on the thread that owns window, with a
// message loop running, since both answers come as messages to that thread. If the first request
// is refused, the HRESULT is returned; failures after that go to ready with a null Webview. The
// window has to exist until ready has been called.
HRESULT create_webview(HWND window, const std::wstring& user_data_folder, WebviewReady ready) {
    auto on_controller = [window, ready](ComPtr<ICoreWebView2Environment> environment,
                                         HRESULT result,
                                         ICoreWebView2Controller* controller) -> HRESULT {
        auto state = std::make_unique<Webview::State>();
        state->environment = std::move(environment);
        if (SUCCEEDED(result) && controller == nullptr) result = E_POINTER;
        if (SUCCEEDED(result)) {
            // The callback only lends the pointer; the assignment to the ComPtr adds the reference
            // that keeps the controller alive after the callback returns.
            state->controller = controller;
            result = controller->get_CoreWebView2(&state->webview);
        }
        if (FAILED(result)) {
            // The failure has been delivered through ready, so WebView2 gets S_OK; the same goes
            // for the other error paths of both steps.
            ready(result, nullptr);
            return S_OK;
        }
        // The own origin's pages come from the embedded assets.
        ComPtr<ICoreWebView2Environment> serving = state->environment;
        // The handler holds its own reference to the environment, which it needs to build
        // responses. It cannot use state, which is moved into the Webview further down.
        auto serve = make_handler<ICoreWebView2WebResourceRequestedEventHandler, ICoreWebView2*,
                                  ICoreWebView2WebResourceRequestedEventArgs*>(
            [serving](ICoreWebView2*, ICoreWebView2WebResourceRequestedEventArgs* args) {
                return serve_own_origin(serving.Get(), args);
            });
        // WebView2 raises the request event only for addresses that match a filter; without this
        // line the handler would be registered but never called.
        result = state->webview->AddWebResourceRequestedFilter(
            kOwnOriginFilter, COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL);
        // Goes through State::add, so this handler too is taken off when the Webview is destroyed.
        if (SUCCEEDED(result))
            result = state->add(state->webview.Get(), &ICoreWebView2::add_WebResourceRequested,
                                &ICoreWebView2::remove_WebResourceRequested, serve.Get());
        if (FAILED(result)) {
            ready(result, nullptr);
            return S_OK;
        }
        auto webview = std::make_unique<Webview>(std::move(state));
        // Sized before it is handed over, so the receiver can navigate at once and the page is
        // laid out at the window's size.
        webview->fit_to(window);
        ready(S_OK, std::move(webview));
        return S_OK;
    };
    auto on_environment = [window, ready, on_controller](
                              HRESULT result, ICoreWebView2Environment* environment) -> HRESULT {
        // A null environment reported as a success is treated as a failure, so that the call below
        // never goes through a null pointer.
        if (SUCCEEDED(result) && environment == nullptr) result = E_POINTER;
        if (SUCCEEDED(result)) {
            // Keeps the environment alive while the controller is being made and passes it on to
            // on_controller, which stores it in the Webview's state.
            ComPtr<ICoreWebView2Environment> kept(environment);
            auto handler = make_handler<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler,
                                        HRESULT, ICoreWebView2Controller*>(
                [kept, on_controller](HRESULT result, ICoreWebView2Controller* controller) {
                    return on_controller(kept, result, controller);
                });
            result = environment->CreateCoreWebView2Controller(window, handler.Get());
        }
        // Covers a failed environment as well as a refused controller request. Once that request
        // is accepted, on_controller alone calls ready.
        if (FAILED(result)) ready(result, nullptr);
        return S_OK;
    };
    auto handler = make_handler<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler, HRESULT,
                                ICoreWebView2Environment*>(on_environment);
    // The options must be given here because a custom scheme can be registered only when the
    // environment is created, not on a running one.
    ComPtr<ICoreWebView2EnvironmentOptions> options =
        adopt<ICoreWebView2EnvironmentOptions>(new EnvironmentOptions);
    // The null folder selects the installed runtime, and user_data_folder is where the browser
    // keeps its profile. Success means only that the work has begun.
    return CreateCoreWebView2EnvironmentWithOptions(nullptr, user_data_folder.c_str(),
                                                    options.Get(), handler.Get());
}

}  // namespace merivane::webview2
