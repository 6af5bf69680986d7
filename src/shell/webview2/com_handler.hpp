#pragma once

// COM objects of our own: a reference-counted base, and a callback object whose Invoke
// forwards to a function (WebView2's completion and event handlers, for the client and for
// the tests that drive a runtime directly). The caller owns the first reference; WebView2
// holds one of its own while an operation runs or an event is watched.

#include <windows.h>

#include <atomic>
#include <functional>
#include <type_traits>
#include <utility>

namespace merivane::webview2 {

// A COM object implementing `Interfaces`, reference-counted, deleted with its last reference.
template <class First, class... Rest>
class ComObject : public First, public Rest... {
  public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
        if (out == nullptr) return E_POINTER;
        *out = nullptr;
        if (riid == __uuidof(IUnknown) || riid == __uuidof(First))
            *out = static_cast<First*>(this);
        if constexpr (sizeof...(Rest) > 0) {
            if (*out == nullptr)
                (void)((riid == __uuidof(Rest) && (*out = static_cast<Rest*>(this), true)) || ...);
        }
        if (*out == nullptr) return E_NOINTERFACE;
        AddRef();
        return S_OK;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++m_refs; }
    ULONG STDMETHODCALLTYPE Release() override {
        const ULONG left = --m_refs;
        if (left == 0) delete this;
        return left;
    }

  protected:
    virtual ~ComObject() = default;

  private:
    std::atomic<ULONG> m_refs{1};
};

template <class Interface, class... Args>
class Handler final : public ComObject<Interface> {
  public:
    explicit Handler(std::function<HRESULT(Args...)> fn) : m_fn(std::move(fn)) {}

    HRESULT STDMETHODCALLTYPE Invoke(Args... args) override { return m_fn(args...); }

  private:
    std::function<HRESULT(Args...)> m_fn;
};

// A new handler with its first reference, which the caller owns.
template <class Interface, class... Args>
Interface* new_handler(std::type_identity_t<std::function<HRESULT(Args...)>> fn) {
    return new Handler<Interface, Args...>(std::move(fn));
}

}  // namespace merivane::webview2
