#include "shell/gtk/gtk_shell.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "core/log.hpp"
#include "shell/assets.hpp"

extern const unsigned char merivane_icon_32_png[];
extern const std::size_t merivane_icon_32_png_size;

namespace merivane {

struct GtkShell::Impl {
    AppConfig config;
    Handlers handlers;
    std::thread::id ui_thread;
    std::atomic<bool> loop_running{false};
    std::atomic<bool> loop_ended{false};
    WebKitWebContext* context = nullptr;
    GdkPixbuf* icon = nullptr;

    struct Window {
        GtkWidget* window = nullptr;
        WebKitWebView* view = nullptr;
    };
    std::mutex windows_mutex;
    std::map<std::string, Window> windows;  // written on the UI thread only

    bool on_ui_thread() const { return std::this_thread::get_id() == ui_thread; }

    // Runs on the UI thread.
    Result<void> make_window(const WindowOptions& options);
    void on_page_message(const std::string& label, WebKitWebView* view, JSCValue* value,
                         WebKitScriptMessageReply* reply);
};

namespace {

struct UiStep {
    std::function<void()> fn;
};

gboolean run_ui_step(gpointer data) {
    std::unique_ptr<UiStep> step(static_cast<UiStep*>(data));
    try {
        step->fn();
    } catch (const std::exception& e) {
        log_error(std::string("UI step failed: ") + e.what());
    } catch (...) {
        log_error("UI step failed");
    }
    return G_SOURCE_REMOVE;
}

void serve_own_asset(WebKitURISchemeRequest* request, gpointer) {
    const char* path = webkit_uri_scheme_request_get_path(request);
    auto asset = lookup_asset(path ? path : "/");
    if (!asset) {
        GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "asset not found");
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }
    GBytes* bytes = g_bytes_new(asset->body.data(), asset->body.size());
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(asset->body.size()),
                                     asset->mime_type.c_str());
    g_object_unref(stream);
    g_bytes_unref(bytes);
}

GdkPixbuf* load_icon() {
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
    if (!loader) return nullptr;
    GdkPixbuf* pixbuf = nullptr;
    if (gdk_pixbuf_loader_write(loader, merivane_icon_32_png, merivane_icon_32_png_size, nullptr) &&
        gdk_pixbuf_loader_close(loader, nullptr)) {
        pixbuf = gdk_pixbuf_loader_get_pixbuf(loader);
        if (pixbuf) g_object_ref(pixbuf);
    }
    g_object_unref(loader);
    return pixbuf;
}

// Answers one page call: {"ok":true,"value":…} or {"ok":false,"error":…}; the page script turns
// it into a resolved or rejected promise. Runs on the UI thread.
void finish_reply(WebKitScriptMessageReply* reply, JSCContext* context, bool ok,
                  const std::string& json_value) {
    std::string answer =
        std::string("{\"ok\":") + (ok ? "true,\"value\":" : "false,\"error\":") + json_value + "}";
    JSCValue* value = jsc_value_new_string(context, answer.c_str());
    webkit_script_message_reply_return_value(reply, value);
    g_object_unref(value);
}

std::string json_string(const std::string& text) {
    return nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The label text as the user reads it: GTK marks the access key with '_' and writes a literal
// underscore as "__".
std::string shown_label(const char* label) {
    std::string text;
    for (const char* p = label; p && *p; ++p) {
        if (*p == '_') {
            if (p[1] != '_') continue;
            ++p;
        }
        text.push_back(*p);
    }
    return text;
}

std::string context_menu_item_label(WebKitContextMenuItem* item) {
    // WebKitGTK for GTK 3 keeps each item's label only on its GtkAction.
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    GtkAction* action = webkit_context_menu_item_get_action(item);
    const char* label = action ? gtk_action_get_label(action) : nullptr;
    G_GNUC_END_IGNORE_DEPRECATIONS
    return shown_label(label);
}

template <class Handler>
void delete_handler(gpointer data, GClosure*) {
    delete static_cast<Handler*>(data);
}

// Connects a handler that lives as long as the webview.
template <class Handler>
Result<void> connect_handler(WebKitWebView* view, const char* signal, GCallback callback,
                             Handler handler) {
    gulong id = g_signal_connect_data(view, signal, callback, new Handler(std::move(handler)),
                                      delete_handler<Handler>, GConnectFlags(0));
    if (id == 0) return fail(std::string("cannot connect to the webview signal ") + signal);
    return {};
}

gboolean on_context_menu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult*,
                         gpointer data) {
    try {
        filter_context_menu(menu, *static_cast<ContextMenuFilter*>(data));
    } catch (const std::exception& e) {
        log_error(std::string("context menu filter failed: ") + e.what());
    }
    return FALSE;  // show what is left of the default menu
}

GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer data) {
    try {
        WebKitURIRequest* request = webkit_navigation_action_get_request(action);
        const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
        (*static_cast<NewWindowHandler*>(data))(uri ? uri : "");
    } catch (const std::exception& e) {
        log_error(std::string("new window handler failed: ") + e.what());
    }
    return nullptr;  // WebKit never opens a window of its own
}

gboolean on_key(WebKitWebView*, GdkEventKey* event, gpointer data) {
    KeyEvent key;
    key.kind = event->type == GDK_KEY_RELEASE ? KeyEventKind::key_up : KeyEventKind::key_down;
    key.character = gdk_keyval_to_unicode(gdk_keyval_to_lower(event->keyval));
    key.ctrl = (event->state & GDK_CONTROL_MASK) != 0;
    key.shift = (event->state & GDK_SHIFT_MASK) != 0;
    key.alt = (event->state & GDK_MOD1_MASK) != 0;
    try {
        return (*static_cast<KeyFilter*>(data))(key) == KeyDecision::consume ? TRUE : FALSE;
    } catch (const std::exception& e) {
        log_error(std::string("key filter failed: ") + e.what());
        return FALSE;
    }
}

// A window's WebKitWebView as WebviewAdapter. Lives for one step on the UI thread.
class GtkWebviewAdapter : public WebviewAdapter {
  public:
    explicit GtkWebviewAdapter(WebKitWebView* view) : m_view(view) {}

    Result<std::string> user_agent() override {
        WebKitSettings* settings = webkit_web_view_get_settings(m_view);
        if (!settings) return fail("the webview has no settings");
        const char* agent = webkit_settings_get_user_agent(settings);
        if (!agent) return fail("the webview has no user agent");
        return std::string(agent);
    }

    Result<void> set_user_agent(const std::string& user_agent) override {
        WebKitSettings* settings = webkit_web_view_get_settings(m_view);
        if (!settings) return fail("the webview has no settings");
        webkit_settings_set_user_agent(settings, user_agent.c_str());
        const char* now = webkit_settings_get_user_agent(settings);
        if (!now || user_agent != now) return fail("the webview refused the user agent");
        return {};
    }

    Result<void> connect_context_menu(ContextMenuFilter filter) override {
        return connect_handler(m_view, "context-menu", G_CALLBACK(on_context_menu),
                               std::move(filter));
    }

    Result<void> connect_new_window(NewWindowHandler handler) override {
        // Every request of the page reaches the handler, also one made without a user gesture
        // (e.g. after a fetch): WebKit would otherwise drop it before asking.
        if (WebKitSettings* settings = webkit_web_view_get_settings(m_view))
            webkit_settings_set_javascript_can_open_windows_automatically(settings, TRUE);
        return connect_handler(m_view, "create", G_CALLBACK(on_create), std::move(handler));
    }

    Result<void> connect_key_filter(KeyFilter filter) override {
        if (auto r = connect_handler(m_view, "key-press-event", G_CALLBACK(on_key), filter); !r)
            return r;
        return connect_handler(m_view, "key-release-event", G_CALLBACK(on_key), std::move(filter));
    }

  private:
    WebKitWebView* m_view;
};

}  // namespace

void filter_context_menu(WebKitContextMenu* menu, const ContextMenuFilter& filter) {
    std::vector<WebKitContextMenuItem*> items;
    std::vector<std::string> labels;
    for (GList* l = webkit_context_menu_get_items(menu); l; l = l->next) {
        auto* item = static_cast<WebKitContextMenuItem*>(l->data);
        items.push_back(item);
        labels.push_back(context_menu_item_label(item));
    }
    std::vector<std::size_t> removals = filter(labels);
    std::sort(removals.begin(), removals.end());
    removals.erase(std::unique(removals.begin(), removals.end()), removals.end());
    for (std::size_t index : removals)
        if (index < items.size()) webkit_context_menu_remove(menu, items[index]);
}

void GtkShell::Impl::on_page_message(const std::string& label, WebKitWebView* view, JSCValue* value,
                                     WebKitScriptMessageReply* reply) {
    JSCContext* js = jsc_value_get_context(value);
    char* raw = jsc_value_to_string(value);
    auto message = nlohmann::json::parse(raw ? raw : "", nullptr, false);
    g_free(raw);

    PageCall call;
    call.window_label = label;
    const char* uri = webkit_web_view_get_uri(view);
    call.page_uri = uri ? uri : "";
    if (message.is_object() && message.contains("command") && message["command"].is_string()) {
        call.command = message["command"].get<std::string>();
        call.args = message.value("args", nlohmann::json());
    }

    // The reply may be settled later and from another thread; it always hops back here.
    webkit_script_message_reply_ref(reply);
    g_object_ref(js);
    auto settle = std::make_shared<std::once_flag>();
    auto shell_post = [this](std::function<void()> fn) {
        if (on_ui_thread()) {
            fn();
        } else {
            g_idle_add_full(G_PRIORITY_DEFAULT, run_ui_step, new UiStep{std::move(fn)}, nullptr);
        }
    };
    auto finish = [=](bool ok, const std::string& json_value) {
        std::call_once(*settle, [&] {
            shell_post([=] {
                finish_reply(reply, js, ok, json_value);
                webkit_script_message_reply_unref(reply);
                g_object_unref(js);
            });
        });
    };
    PageReply page_reply{[finish](const std::string& v) { finish(true, v); },
                         [finish](const std::string& v) { finish(false, v); }};

    bool handled = false;
    if (call.command.starts_with(kUpdaterCommandPrefix)) {
        if (!grant_allows(config.main_window_grant, call)) {
            page_reply.reject(json_string(call.command + " not allowed on this page"));
            return;
        }
        if (handlers.plugin_command) handled = handlers.plugin_command(call, page_reply);
    } else if (handlers.page_command) {
        handled = handlers.page_command(call, page_reply);
    }
    if (!handled) page_reply.reject(json_string("command " + call.command + " not found"));
}

Result<void> GtkShell::Impl::make_window(const WindowOptions& options) {
    {
        std::lock_guard lock(windows_mutex);
        if (windows.contains(options.label))
            return fail("a window labelled " + options.label + " already exists");
    }
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    std::string script = page_api_script();
    WebKitUserScript* user_script =
        webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, user_script);
    webkit_user_script_unref(user_script);
    webkit_user_content_manager_register_script_message_handler_with_reply(content, "merivane",
                                                                           nullptr);

    auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                              "user-content-manager", content, nullptr));
    g_object_unref(content);
    WebKitSettings* settings = webkit_web_view_get_settings(view);
    webkit_settings_set_enable_javascript(settings, TRUE);
    webkit_settings_set_enable_developer_extras(settings, FALSE);

    struct MessageContext {
        Impl* impl;
        std::string label;
        WebKitWebView* view;
    };
    auto* mc = new MessageContext{this, options.label, view};
    g_signal_connect_data(
        content, "script-message-with-reply-received::merivane",
        G_CALLBACK(+[](WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                       gpointer data) -> gboolean {
            auto* mc = static_cast<MessageContext*>(data);
            try {
                mc->impl->on_page_message(mc->label, mc->view, value, reply);
            } catch (const std::exception& e) {
                log_error(std::string("page command failed: ") + e.what());
            }
            return TRUE;
        }),
        mc, +[](gpointer data, GClosure*) { delete static_cast<MessageContext*>(data); },
        GConnectFlags(0));

    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), options.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(window), options.width, options.height);
    gtk_window_set_resizable(GTK_WINDOW(window), options.resizable);
    gtk_window_set_decorated(GTK_WINDOW(window), options.decorations);
    gtk_window_set_accept_focus(GTK_WINDOW(window), options.focus);
    if (options.min_width > 0 || options.min_height > 0) {
        GdkGeometry hints{};
        hints.min_width = options.min_width;
        hints.min_height = options.min_height;
        gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &hints, GDK_HINT_MIN_SIZE);
    }
    if (options.centered) gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
    if (icon) gtk_window_set_icon(GTK_WINDOW(window), icon);
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));

    struct CloseContext {
        Impl* impl;
        std::string label;
    };
    g_signal_connect_data(
        window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
            auto* cc = static_cast<CloseContext*>(data);
            bool last = false;
            {
                std::lock_guard lock(cc->impl->windows_mutex);
                cc->impl->windows.erase(cc->label);
                last = cc->impl->windows.empty();
            }
            if (last && cc->impl->loop_running) gtk_main_quit();
        }),
        new CloseContext{this, options.label},
        +[](gpointer data, GClosure*) { delete static_cast<CloseContext*>(data); },
        GConnectFlags(0));

    {
        std::lock_guard lock(windows_mutex);
        windows[options.label] = Window{window, view};
    }
    webkit_web_view_load_uri(view, options.url.c_str());
    gtk_widget_show_all(window);
    if (!options.visible) gtk_widget_hide(window);
    return {};
}

GtkShell::GtkShell(const AppConfig& config) : m_impl(std::make_unique<Impl>()) {
    m_impl->config = config;
}

GtkShell::~GtkShell() = default;

std::shared_ptr<GtkShell> GtkShell::create(const AppConfig& config) {
    return std::shared_ptr<GtkShell>(new GtkShell(config));
}

void GtkShell::set_handlers(Handlers handlers) { m_impl->handlers = std::move(handlers); }

int GtkShell::run() {
    Impl& impl = *m_impl;
    impl.ui_thread = std::this_thread::get_id();
    if (!gtk_init_check(nullptr, nullptr)) {
        log_error("cannot open the display");
        return 1;
    }
    impl.icon = load_icon();

    App paths(impl.config, nullptr);
    std::string data_dir = paths.data_dir().string();
    std::string cache_dir = paths.cache_dir().string();
    WebKitWebsiteDataManager* data =
        webkit_website_data_manager_new("base-data-directory", data_dir.c_str(),
                                        "base-cache-directory", cache_dir.c_str(), nullptr);
    impl.context = webkit_web_context_new_with_website_data_manager(data);
    g_object_unref(data);
    webkit_web_context_register_uri_scheme(impl.context, kOwnScheme, serve_own_asset, nullptr,
                                           nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(impl.context);
    webkit_security_manager_register_uri_scheme_as_secure(security, kOwnScheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kOwnScheme);

    for (const auto& w : impl.config.windows) {
        WindowOptions options{w.label,       w.url,       w.title,      w.width,
                              w.height,      w.min_width, w.min_height, w.visible,
                              w.decorations, w.resizable, w.centered,   w.focus};
        if (auto r = impl.make_window(options); !r) {
            log_error("Failed to setup app: " + r.error().text);
            return 1;
        }
    }
    if (impl.handlers.on_setup) impl.handlers.on_setup();

    impl.loop_running = true;
    gtk_main();
    impl.loop_running = false;
    impl.loop_ended = true;
    return 0;
}

Result<void> GtkShell::run_on_ui(std::function<void()> step) {
    if (m_impl->loop_ended) return fail("the event loop has ended");
    g_idle_add_full(G_PRIORITY_DEFAULT, run_ui_step, new UiStep{std::move(step)}, nullptr);
    return {};
}

bool GtkShell::has_window(const std::string& label) {
    std::lock_guard lock(m_impl->windows_mutex);
    return m_impl->windows.contains(label);
}

Result<void> GtkShell::create_window(const WindowOptions& options) {
    if (m_impl->on_ui_thread()) return m_impl->make_window(options);
    auto done = std::make_shared<std::promise<Result<void>>>();
    auto future = done->get_future();
    auto queued =
        run_on_ui([this, options, done] { done->set_value(m_impl->make_window(options)); });
    if (!queued) return queued;
    return future.get();
}

DialogAnswer GtkShell::ask_yes_no(const std::string& title, const std::string& text) {
    if (m_impl->on_ui_thread()) return DialogAnswer::no;
    auto answer = std::make_shared<std::promise<DialogAnswer>>();
    auto future = answer->get_future();
    auto queued = run_on_ui([title, text, answer] {
        // Like a message box without an owner: no window is blocked (the CRM page stays usable
        // and two open questions can each be answered), and Yes is the default button.
        GtkWidget* dialog = gtk_message_dialog_new(nullptr, GtkDialogFlags(0), GTK_MESSAGE_INFO,
                                                   GTK_BUTTONS_YES_NO, "%s", text.c_str());
        gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_YES);
        gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
        gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
        auto* holder = new std::shared_ptr<std::promise<DialogAnswer>>(answer);
        g_signal_connect_data(
            dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer data) {
                auto* h = static_cast<std::shared_ptr<std::promise<DialogAnswer>>*>(data);
                (*h)->set_value(response == GTK_RESPONSE_YES ? DialogAnswer::yes
                                                             : DialogAnswer::no);
                gtk_widget_destroy(GTK_WIDGET(d));
            }),
            holder,
            +[](gpointer data, GClosure*) {
                delete static_cast<std::shared_ptr<std::promise<DialogAnswer>>*>(data);
            },
            GConnectFlags(0));
        gtk_widget_show_all(dialog);
    });
    if (!queued) return DialogAnswer::no;
    try {
        return future.get();
    } catch (const std::future_error&) {
        return DialogAnswer::no;  // the dialog went away without an answer
    }
}

Result<void> GtkShell::run_on_webview(const std::string& label,
                                      std::function<void(WebviewAdapter&)> step) {
    if (!has_window(label)) return fail("no window labelled " + label);
    return run_on_ui([this, label, step = std::move(step)] {
        WebKitWebView* view = nullptr;
        {
            std::lock_guard lock(m_impl->windows_mutex);
            auto found = m_impl->windows.find(label);
            if (found != m_impl->windows.end()) view = found->second.view;
        }
        if (!view) return;  // the window closed before the step could run
        GtkWebviewAdapter adapter(view);
        step(adapter);
    });
}

void GtkShell::close_all_windows() {
    auto close = [this] {
        std::vector<GtkWidget*> all;
        {
            std::lock_guard lock(m_impl->windows_mutex);
            for (auto& [label, w] : m_impl->windows) all.push_back(w.window);
        }
        for (GtkWidget* w : all) gtk_widget_destroy(w);
    };
    if (m_impl->on_ui_thread()) {
        close();
        return;
    }
    auto done = std::make_shared<std::promise<void>>();
    auto future = done->get_future();
    if (run_on_ui([close, done] {
            close();
            done->set_value();
        }))
        future.wait();
}

}  // namespace merivane
