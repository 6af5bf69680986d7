#include "shell/webview2/webview2_layer.hpp"

#include <wrl/client.h>

#include <atomic>
#include <type_traits>
#include <utility>

#include "webview2_uuids.h"

using Microsoft::WRL::ComPtr;

namespace merivane::webview2 {
namespace {

// A completion handler that forwards Invoke to a function. WebView2 holds a reference while
// the operation runs and releases it afterwards.
template <class Interface, class... Args>
class Handler final : public Interface {
public:
    explicit Handler(std::function<HRESULT(Args...)> fn) : m_fn(std::move(fn)) {}

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
        if (riid == __uuidof(IUnknown) || riid == __uuidof(Interface)) {
            *out = static_cast<Interface*>(this);
            AddRef();
            return S_OK;
        }
        *out = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++m_refs; }
    ULONG STDMETHODCALLTYPE Release() override {
        const ULONG left = --m_refs;
        if (left == 0) delete this;
        return left;
    }
    HRESULT STDMETHODCALLTYPE Invoke(Args... args) override { return m_fn(args...); }

private:
    std::atomic<ULONG> m_refs{1};
    std::function<HRESULT(Args...)> m_fn;
};

template <class Interface, class... Args>
ComPtr<Interface> make_handler(std::type_identity_t<std::function<HRESULT(Args...)>> fn) {
    ComPtr<Interface> handler;
    handler.Attach(new Handler<Interface, Args...>(std::move(fn)));
    return handler;
}

}  // namespace

struct Webview::State {
    ComPtr<ICoreWebView2Controller> controller;
    ComPtr<ICoreWebView2> webview;
};

Webview::Webview(std::unique_ptr<State> state) : m_state(std::move(state)) {}

Webview::~Webview() {
    if (m_state && m_state->controller) m_state->controller->Close();
}

void Webview::fit_to(HWND window) {
    RECT bounds{};
    GetClientRect(window, &bounds);
    m_state->controller->put_Bounds(bounds);
}

HRESULT Webview::navigate(const std::wstring& url) { return m_state->webview->Navigate(url.c_str()); }

std::optional<std::wstring> installed_runtime_version() {
    LPWSTR version = nullptr;
    const HRESULT result = GetAvailableCoreWebView2BrowserVersionString(nullptr, &version);
    if (FAILED(result) || version == nullptr) return std::nullopt;
    std::wstring text(version);
    CoTaskMemFree(version);
    return text;
}

bool is_runtime_missing(HRESULT result) { return result == HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND); }

HRESULT create_webview(HWND window, const std::wstring& user_data_folder, WebviewReady ready) {
    auto on_controller = [window, ready](HRESULT result, ICoreWebView2Controller* controller) -> HRESULT {
        auto state = std::make_unique<Webview::State>();
        if (SUCCEEDED(result) && controller == nullptr) result = E_POINTER;
        if (SUCCEEDED(result)) {
            state->controller = controller;
            result = controller->get_CoreWebView2(&state->webview);
        }
        if (FAILED(result)) {
            ready(result, nullptr);
            return S_OK;
        }
        auto webview = std::make_unique<Webview>(std::move(state));
        webview->fit_to(window);
        ready(S_OK, std::move(webview));
        return S_OK;
    };
    auto on_environment = [window, ready, on_controller](HRESULT result,
                                                          ICoreWebView2Environment* environment) -> HRESULT {
        if (SUCCEEDED(result) && environment == nullptr) result = E_POINTER;
        if (SUCCEEDED(result)) {
            auto handler =
                make_handler<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler, HRESULT,
                             ICoreWebView2Controller*>(on_controller);
            result = environment->CreateCoreWebView2Controller(window, handler.Get());
        }
        if (FAILED(result)) ready(result, nullptr);
        return S_OK;
    };
    auto handler = make_handler<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler, HRESULT,
                                ICoreWebView2Environment*>(on_environment);
    return CreateCoreWebView2EnvironmentWithOptions(nullptr, user_data_folder.c_str(), nullptr, handler.Get());
}

}  // namespace merivane::webview2
