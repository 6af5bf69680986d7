// The entry points of WebView2Loader.dll, and the report the stand-in leaves at shutdown.
#include <objbase.h>

#include <cwchar>

#include "objects.hpp"

using namespace fake_webview2;

namespace {

// Splits "131.0.2903.40" into 131, 0, 2903 and 40. wcstol moves `at` past the digits and one dot
// is skipped, so parsing stops at the first other character: a suffix such as " beta" is ignored,
// and an empty or null version gives no parts.
std::vector<int> version_parts(PCWSTR version) {
    std::vector<int> parts;
    if (version == nullptr) return parts;
    const wchar_t* at = version;
    while (*at != L'\0') {
        if (!iswdigit(*at)) break;
        parts.push_back(static_cast<int>(std::wcstol(at, const_cast<wchar_t**>(&at), 10)));
        if (*at == L'.') ++at;
    }
    return parts;
}

// The folder WebView2 uses when the caller names none: "<exe>.WebView2" beside the executable.
std::wstring default_user_data_folder() {
    // GetModuleFileNameW with a null module names the running executable, not this DLL, so the
    // folder lands beside the client: x.exe gets x.exe.WebView2.
    wchar_t path[MAX_PATH];
    const DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH);
    return std::wstring(path, length) + L".WebView2";
}

// The environment options the client passes, journaled and kept.
void read_options(ICoreWebView2EnvironmentOptions* options, Browser& browser) {
    if (options == nullptr) return;
    // Takes over the string a getter returned: copies it, frees it and turns failure or null into
    // an empty text. The caller sets `text` back to null before the next getter, otherwise one
    // that fails without writing would leave the freed pointer to be freed again.
    auto take = [](HRESULT result, LPWSTR text) {
        std::wstring value = SUCCEEDED(result) && text != nullptr ? text : L"";
        CoTaskMemFree(text);
        return value;
    };
    LPWSTR text = nullptr;
    HRESULT result = options->get_AdditionalBrowserArguments(&text);
    const std::wstring arguments = take(result, text);
    text = nullptr;
    result = options->get_Language(&text);
    browser.language = take(result, text);
    text = nullptr;
    result = options->get_TargetCompatibleBrowserVersion(&text);
    const std::wstring target = take(result, text);
    journal("options: arguments " + quoted(narrow(arguments)) + ", language " +
            quoted(narrow(browser.language)) + ", target version " + quoted(narrow(target)));
    // Custom schemes live on a newer interface; options that lack it are fully read at this point,
    // and the scheme list stays empty.
    ICoreWebView2EnvironmentOptions4* fourth = nullptr;
    if (FAILED(options->QueryInterface(__uuidof(ICoreWebView2EnvironmentOptions4),
                                       reinterpret_cast<void**>(&fourth))))
        return;
    UINT32 count = 0;
    ICoreWebView2CustomSchemeRegistration** schemes = nullptr;
    // The array, the registrations in it and their strings belong to the caller once the call
    // succeeds, which is why the loop frees the names and origins, releases the registrations and
    // at last frees the array.
    if (SUCCEEDED(fourth->GetCustomSchemeRegistrations(&count, &schemes)) && schemes != nullptr) {
        for (UINT32 i = 0; i < count; ++i) {
            LPWSTR name = nullptr;
            BOOL secure = FALSE;
            BOOL authority = FALSE;
            schemes[i]->get_SchemeName(&name);
            schemes[i]->get_TreatAsSecure(&secure);
            schemes[i]->get_HasAuthorityComponent(&authority);
            UINT32 origins = 0;
            LPWSTR* allowed = nullptr;
            schemes[i]->GetAllowedOrigins(&origins, &allowed);
            std::string list;
            for (UINT32 j = 0; j < origins; ++j) {
                list += (j > 0 ? "," : "") + narrow(allowed[j]);
                CoTaskMemFree(allowed[j]);
            }
            CoTaskMemFree(allowed);
            const std::wstring scheme = name != nullptr ? name : L"";
            journal("options: scheme " + quoted(narrow(scheme)) + " secure " +
                    std::to_string(secure) + " authority " + std::to_string(authority) +
                    " allowed origins [" + list + "]");
            // Navigations look here later to say in the journal whether an unanswered scheme was
            // registered.
            browser.schemes.push_back(scheme);
            CoTaskMemFree(name);
            schemes[i]->Release();
        }
        CoTaskMemFree(schemes);
    }
    fourth->Release();
}

// Writes report.txt: the violations and every object still alive. Runs when the process ends
// (after the client's static objects are gone) or when the DLL is unloaded.
int write_report() {
    // The list is taken once, so the count in the first lines and the names below agree. The
    // return value adds violations and leaks: two violations and one leak give 3, and DllMain
    // treats more than zero as a failed run.
    const auto leaks = live_objects();
    std::string report = "violations=" + std::to_string(violation_count()) +
                         "\nleaks=" + std::to_string(leaks.size()) + "\n";
    for (const auto& leak : leaks) {
        report += "leak " + leak + "\n";
        journal("LEAK " + leak);
    }
    journal("shutdown: " + std::to_string(violation_count()) + " violations, " +
            std::to_string(leaks.size()) + " leaks");
    write_control_file(L"report.txt", report);
    return violation_count() + static_cast<int>(leaks.size());
}

}  // namespace

extern "C" {

// The checks run from the caller's mistakes to the state of the machine: null handler, COM
// apartment, installed version. What passes is answered with S_OK here and finished later through
// the handler; a failure found here returns without calling it.
HRESULT WINAPI CreateCoreWebView2EnvironmentWithOptions(
    PCWSTR browser_folder, PCWSTR user_data_folder, ICoreWebView2EnvironmentOptions* options,
    ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler) {
    reload_scenario();
    journal("CreateCoreWebView2EnvironmentWithOptions(" + quoted(browser_folder) + ", " +
            quoted(user_data_folder) + ", " + (options != nullptr ? "options" : "null") + ")");
    if (handler == nullptr) return E_POINTER;
    // WebView2 lives on a single-threaded apartment's UI thread.
    APTTYPE type{};
    APTTYPEQUALIFIER qualifier{};
    if (FAILED(CoGetApartmentType(&type, &qualifier))) {
        violation("environment created on a thread without COM initialised");
        return CO_E_NOTINITIALIZED;
    }
    if (type != APTTYPE_STA && type != APTTYPE_MAINSTA) {
        violation("environment created outside a single-threaded apartment");
        return RPC_E_CHANGED_MODE;
    }
    auto version = browser_version();
    if (!version) {
        journal("no runtime installed");
        return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
    }
    auto browser = std::make_shared<Browser>();
    browser->version = *version;
    // An empty folder name means the same as null here: the default beside the executable.
    browser->user_data_folder = user_data_folder != nullptr && *user_data_folder != L'\0'
                                    ? user_data_folder
                                    : default_user_data_folder();
    // The browser has to be filled in before create_environment(), since it is moved away there.
    read_options(options, *browser);
    attach_thread();
    create_environment(std::move(browser), handler);
    return S_OK;
}

HRESULT WINAPI
CreateCoreWebView2Environment(ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler) {
    return CreateCoreWebView2EnvironmentWithOptions(nullptr, nullptr, nullptr, handler);
}

HRESULT WINAPI GetAvailableCoreWebView2BrowserVersionStringWithOptions(
    PCWSTR browser_folder, ICoreWebView2EnvironmentOptions*, LPWSTR* version_info) {
    reload_scenario();
    journal("GetAvailableCoreWebView2BrowserVersionString(" + quoted(browser_folder) + ")");
    if (version_info == nullptr) return E_POINTER;
    *version_info = nullptr;
    auto version = browser_version();
    if (!version) return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
    return copy_out(*version, version_info);
}

HRESULT WINAPI GetAvailableCoreWebView2BrowserVersionString(PCWSTR browser_folder,
                                                            LPWSTR* version_info) {
    return GetAvailableCoreWebView2BrowserVersionStringWithOptions(browser_folder, nullptr,
                                                                   version_info);
}

HRESULT WINAPI CompareBrowserVersions(PCWSTR version1, PCWSTR version2, int* result) {
    journal("CompareBrowserVersions(" + quoted(version1) + ", " + quoted(version2) + ")");
    if (result == nullptr) return E_POINTER;
    // The parts are compared as numbers from left to right, so 131.0.2903.9 is older than
    // 131.0.2903.40, where a comparison of the texts would say the opposite. Versions without
    // exactly four parts are refused, null among them.
    const auto a = version_parts(version1);
    const auto b = version_parts(version2);
    if (a.size() != 4 || b.size() != 4) return E_INVALIDARG;
    *result = a < b ? -1 : a > b ? 1 : 0;
    return S_OK;
}

// For the stand-in's own test: the violations so far and the objects alive now.
void WINAPI MerivaneFakeWebView2Status(int* violations, int* live) {
    if (violations != nullptr) *violations = violation_count();
    if (live != nullptr) *live = static_cast<int>(live_objects().size());
}

BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID reserved) {
    if (reason == DLL_PROCESS_DETACH) {
        // `reserved` is null when the DLL is unloaded by FreeLibrary and set when the process
        // ends. In the first case the report is written and the process lives on, since ending it
        // would take down a client that is still running.
        const int faults = write_report();
        // A run that broke the contract must not look green: the process ends with 86 unless
        // the test asked for the report only.
        if (faults > 0 && reserved != nullptr && scenario()->number("fail_exit", 1) != 0)
            TerminateProcess(GetCurrentProcess(), 86);
    }
    return TRUE;
}

}  // extern "C"
