/*
 * Implements the application shell on GTK 3 and WebKitGTK: windows that each hold one webview,
 * page commands, downloads, dialogs and cookie reads. run() takes its calling thread as the UI
 * thread, builds the web context, makes the configured windows and stays in the GTK loop until the
 * last window closes. Other threads reach the widgets through run_on_ui, which queues a closure as
 * an idle source; calls that need a result then wait for it. A page message goes to the
 * dispatcher, whose answer hops back to the UI thread before it settles the page's promise. Set
 * the handlers before run(), because make_window applies the customizer while it builds a webview.
 */
#include "shell/gtk/gtk_shell.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "core/log.hpp"
#include "platform/folders.hpp"
#include "shell/assets.hpp"
#include "shell/customizer.hpp"
#include "shell/page_api.hpp"
#include "shell/page_recovery.hpp"
#include "shell/ui_wait.hpp"
#include "shell/window_registry.hpp"

extern const unsigned char merivane_icon_32_png[];
// The size travels separately because an array declared without a bound has no sizeof here.
extern const std::size_t merivane_icon_32_png_size;

namespace merivane {

// State shared by the shell's methods and its GTK callbacks. Signal closures and reply callbacks
// keep a raw pointer to it, so it has to outlive the windows and any page command still waiting
// for its answer.
struct GtkShell::Impl {
    AppConfig config;
    Handlers handlers;
    // Set by the constructor and replaced by set_handlers, so it is never null when a page message
    // arrives.
    std::unique_ptr<PageCommandDispatcher> dispatcher;
    // Set at the start of run(). Until then it holds the default id, which matches no running
    // thread, so on_ui_thread() is false for every caller.
    std::thread::id ui_thread;
    // True only while gtk_main runs; the destroy handler of a window reads it to know whether
    // there is a loop to quit.
    std::atomic<bool> loop_running{false};
    // Set once gtk_main has returned and not cleared again; run_on_ui then refuses steps that no
    // loop would pick up.
    std::atomic<bool> loop_ended{false};
    // Created in run() before the first window. make_window builds each webview on it, so they
    // share its storage folders, its own URI scheme and its download handling.
    WebKitWebContext* context = nullptr;
    // Null when the embedded PNG cannot be decoded; make_window then sets no icon.
    GdkPixbuf* icon = nullptr;

    // Borrowed pointers: GTK owns both widgets, and the window's destroy handler takes the record
    // out, so a record found on the UI thread points to live widgets.
    struct Window {
        GtkWidget* window = nullptr;
        WebKitWebView* view = nullptr;
    };
    WindowRegistry<Window> windows;

    // The webview of the window with this label, or null. Runs on the UI thread.
    WebKitWebView* find_view(const std::string& label) {
        Window* found = windows.find(label);
        return found ? found->view : nullptr;
    }

    bool on_ui_thread() const { return std::this_thread::get_id() == ui_thread; }

    // Runs on the UI thread.
    Result<void> make_window(const WindowOptions& options);
    // Reloads the page after a crash, shows the unreachable page and retries, closes the
    // window when its page asks to. Runs on the UI thread.
    void watch_page(GtkWidget* window, WebKitWebView* view, const WindowOptions& options);
    // Retries every page that waits for its server at once. Runs on the UI thread.
    void retry_unreachable_pages();
    void on_page_message(const std::string& label, WebKitWebView* view, JSCValue* value,
                         WebKitScriptMessageReply* reply);
};

namespace {

// One window's webview as its page recovery drives it. Lives as long as the webview; used on
// the UI thread only.
class GtkPage final : public PageHost {
  public:
    GtkPage(const WindowOptions& options, WebKitWebView* view)
        : m_view(view), recovery(options.label, options.url, *this) {}
    // A pending timer holds a raw pointer to this page, so it must not outlive it.
    ~GtkPage() override { cancel_timer(); }

    std::string current_uri() override {
        const char* uri = webkit_web_view_get_uri(m_view);
        // WebKit gives null while the view has no address yet; callers see an empty string
        // instead.
        return uri ? std::string(uri) : std::string();
    }
    void load(const std::string& uri) override { webkit_web_view_load_uri(m_view, uri.c_str()); }
    void show_page(const std::string& html, const std::string& uri) override {
        // The address stays, so a reload asks for `uri` again.
        webkit_web_view_load_alternate_html(m_view, html.c_str(), uri.c_str(), uri.c_str());
    }
    void start_timer(std::chrono::milliseconds delay) override {
        // One timer at most: a new delay replaces the pending one.
        cancel_timer();
        m_timer = g_timeout_add_full(
            G_PRIORITY_DEFAULT, static_cast<guint>(delay.count()),
            +[](gpointer data) -> gboolean {
                auto* page = static_cast<GtkPage*>(data);
                // Forgotten before on_timer() runs, because the recovery may start the next timer
                // from there. With the old id still set, start_timer would first remove the very
                // source that is running now.
                page->m_timer = 0;
                page->recovery.on_timer();
                // Fires once; a further try needs a new start_timer.
                return G_SOURCE_REMOVE;
            },
            this, nullptr);
    }
    void cancel_timer() override {
        // Zero stands for no timer. GLib complains about removing an id that no longer exists,
        // hence the reset after it.
        if (m_timer) g_source_remove(m_timer);
        m_timer = 0;
    }

  private:
    WebKitWebView* m_view;
    guint m_timer = 0;

  public:
    // Declared last: it receives *this in the constructor, after m_view and m_timer have their
    // values, and it is destroyed before them.
    PageRecovery recovery;
};

// The pages of the live webviews. watch_page adds an entry and the view's data destructor erases
// it before deleting the page, so the list holds no dangling pointer.
std::vector<GtkPage*>& pages() {
    static std::vector<GtkPage*> all;  // UI thread only
    return all;
}

// Null for a view on which watch_page has not yet hung its page.
GtkPage* page_of(WebKitWebView* view) {
    return static_cast<GtkPage*>(g_object_get_data(G_OBJECT(view), "merivane-page"));
}

// Boxes a std::function so that it fits through the single gpointer of a GLib source.
struct UiStep {
    std::function<void()> fn;
};

// Runs one queued step on the UI thread and takes over its UiStep, which is freed whether the step
// returns or throws. Exceptions stop here because they must not unwind through GLib's C frames.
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

// Answers requests for the application's own scheme from the built-in assets. A request without a
// path is looked up as "/", and an unknown path ends as a not-found error.
void serve_own_asset(WebKitURISchemeRequest* request, gpointer) {
    const char* path = webkit_uri_scheme_request_get_path(request);
    auto asset = lookup_asset(path ? path : "/");
    if (!asset) {
        GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "asset not found");
        webkit_uri_scheme_request_finish_error(request, error);
        // The request does not take the error over, so it is freed here.
        g_error_free(error);
        return;
    }
    // g_bytes_new copies the body, so the stream stays readable after `asset` is gone. WebKit may
    // read it after this function has returned.
    GBytes* bytes = g_bytes_new(asset->body.data(), asset->body.size());
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(asset->body.size()),
                                     asset->mime_type.c_str());
    // The request holds its own reference to the stream and the stream one to the bytes; these
    // calls drop only the local ones.
    g_object_unref(stream);
    g_bytes_unref(bytes);
}

GdkPixbuf* load_icon() {
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
    if (!loader) return nullptr;
    GdkPixbuf* pixbuf = nullptr;
    // Closing tells the loader that the input is complete, and it fails on a truncated image, so
    // the pixbuf is asked for only after both calls succeeded.
    if (gdk_pixbuf_loader_write(loader, merivane_icon_32_png, merivane_icon_32_png_size, nullptr) &&
        gdk_pixbuf_loader_close(loader, nullptr)) {
        pixbuf = gdk_pixbuf_loader_get_pixbuf(loader);
        // The loader owns the pixbuf it returns. The extra reference keeps it alive past the unref
        // of the loader and passes to the caller.
        if (pixbuf) g_object_ref(pixbuf);
    }
    g_object_unref(loader);
    return pixbuf;
}

// Hands one reply envelope to the page script, which turns it into a resolved or rejected
// promise. Runs on the UI thread.
void finish_reply(WebKitScriptMessageReply* reply, JSCContext* context,
                  const std::string& envelope) {
    // A JSCValue belongs to one context, so the string is made in the context the message came
    // from.
    JSCValue* value = jsc_value_new_string(context, envelope.c_str());
    // Sent as an ordinary value for a failed command too; the envelope itself tells the script
    // which way to settle the promise.
    webkit_script_message_reply_return_value(reply, value);
    g_object_unref(value);
}

// The label text as the user reads it: GTK marks the access key with '_' and writes a literal
// underscore as "__".
std::string shown_label(const char* label) {
    std::string text;
    for (const char* p = label; p && *p; ++p) {
        // For "Save__as _Link" the first '_' is followed by another, so one is skipped and one is
        // kept; the '_' before 'L' is dropped, which gives "Save_as Link". A single '_' at the end
        // is dropped as well, and a null label gives an empty text.
        if (*p == '_') {
            if (p[1] != '_') continue;
            ++p;
        }
        text.push_back(*p);
    }
    return text;
}

// Decides by WebKit's stock action and not by the label, so the role does not depend on the
// language of the menu.
MenuItemRole context_menu_item_role(WebKitContextMenuItem* item) {
    switch (webkit_context_menu_item_get_stock_action(item)) {
        case WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_LINK_TO_DISK:
        case WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_IMAGE_TO_DISK:
        case WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_VIDEO_TO_DISK:
        case WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_AUDIO_TO_DISK:
            return MenuItemRole::save;
        default:
            return MenuItemRole::other;
    }
}

std::string context_menu_item_label(WebKitContextMenuItem* item) {
    // WebKitGTK for GTK 3 keeps each item's label only on its GtkAction.
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    GtkAction* action = webkit_context_menu_item_get_action(item);
    const char* label = action ? gtk_action_get_label(action) : nullptr;
    G_GNUC_END_IGNORE_DEPRECATIONS
    return shown_label(label);
}

// Frees a handler when its signal connection goes, at the latest with the webview. It must be
// instantiated with the type that was allocated, since the pointer arrives untyped.
template <class Handler>
void delete_handler(gpointer data, GClosure*) {
    delete static_cast<Handler*>(data);
}

// Connects a handler that lives as long as the webview.
template <class Handler>
Result<void> connect_handler(WebKitWebView* view, const char* signal, GCallback callback,
                             Handler handler) {
    // The connection owns this heap copy, and the callback gets it back as its data pointer.
    gulong id = g_signal_connect_data(view, signal, callback, new Handler(std::move(handler)),
                                      delete_handler<Handler>, GConnectFlags(0));
    if (id == 0) return fail(std::string("cannot connect to the webview signal ") + signal);
    return {};
}

gboolean on_context_menu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult*,
                         gpointer data) {
    // An exception must not cross into WebKit's C code. A filter that throws has removed nothing,
    // so the menu appears in full.
    try {
        filter_context_menu(menu, *static_cast<ContextMenuFilter*>(data));
    } catch (const std::exception& e) {
        log_error(std::string("context menu filter failed: ") + e.what());
    }
    return FALSE;  // show what is left of the default menu
}

GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer data) {
    try {
        // The address is handed over as text and may be empty when the action carries no request
        // or no address.
        WebKitURIRequest* request = webkit_navigation_action_get_request(action);
        const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
        (*static_cast<NewWindowHandler*>(data))(uri ? uri : "");
    } catch (const std::exception& e) {
        log_error(std::string("new window handler failed: ") + e.what());
    }
    return nullptr;  // WebKit never opens a window of its own
}

// The Latin character of the physical key: from the event's own group when it is Latin, else
// from another group of the keymap on the same key, else from the key's place on a US keyboard.
char32_t latin_key(GdkEventKey* event) {
    // Accepts the printable ASCII characters above the space, in lower case: 'R' becomes 'r'
    // (0x72) and passes, while the Cyrillic es (0x441) gives 0, which means not Latin.
    auto latin = [](guint keyval) -> char32_t {
        gunichar c = gdk_keyval_to_unicode(gdk_keyval_to_lower(keyval));
        return c > 0x20 && c < 0x7f ? static_cast<char32_t>(c) : 0;
    };
    if (char32_t c = latin(event->keyval)) return c;
    GdkKeymap* keymap = gdk_keymap_get_for_display(gdk_window_get_display(event->window));
    GdkKeymapKey* keys = nullptr;
    guint* keyvals = nullptr;
    gint count = 0;
    char32_t found = 0;
    // Lists what this physical key produces in each group of the keymap. With a Russian and a US
    // group, the key that now types the Cyrillic es also has an entry for 'c', so Ctrl+C can be
    // recognised under either layout.
    if (keymap && gdk_keymap_get_entries_for_keycode(keymap, event->hardware_keycode, &keys,
                                                     &keyvals, &count)) {
        // Level 0 is the key without Shift, so a digit key yields '1' and not '!'. The first group
        // with a Latin character wins.
        for (gint i = 0; i < count && !found; ++i)
            if (keys[i].level == 0) found = latin(keyvals[i]);
        // The keymap allocates both arrays for the caller, and only when it found entries, so they
        // are freed inside this branch.
        g_free(keys);
        g_free(keyvals);
    }
    return found ? found : us_key_for_keycode(event->hardware_keycode);
}

// Maps the keys that have no character of their own. The keypad arrows count as the ordinary ones.
NamedKey named_key(guint keyval) {
    switch (keyval) {
        case GDK_KEY_F5:
            return NamedKey::f5;
        case GDK_KEY_Left:
        case GDK_KEY_KP_Left:
            return NamedKey::left;
        case GDK_KEY_Right:
        case GDK_KEY_KP_Right:
            return NamedKey::right;
        case GDK_KEY_Escape:
            return NamedKey::escape;
        default:
            return NamedKey::none;
    }
}

// The find bar under a webview: a search entry that finds as the user types; Enter finds the
// next match and Escape closes the bar. Created on first use.
GtkWidget* find_bar(WebKitWebView* view) {
    // The bar is remembered on the view itself, so each window has its own and a second call
    // returns the same widget.
    if (auto* bar = static_cast<GtkWidget*>(g_object_get_data(G_OBJECT(view), "merivane-find")))
        return bar;
    // The bar is packed beside the view, which works only when the view sits in a box, as
    // make_window arranges. Otherwise the result is null and the find action shows nothing.
    GtkWidget* box = gtk_widget_get_parent(GTK_WIDGET(view));
    if (!GTK_IS_BOX(box)) return nullptr;
    GtkWidget* bar = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 6);
    gtk_container_set_border_width(GTK_CONTAINER(bar), 4);
    GtkWidget* entry = gtk_search_entry_new();
    gtk_widget_set_size_request(entry, 280, -1);
    gtk_widget_set_name(entry, "merivane-find-entry");
    gtk_box_pack_start(GTK_BOX(bar), entry, FALSE, FALSE, 0);
    // Packed from the end of a vertical box, the bar lands below the view, which gives up the
    // height it needs.
    gtk_box_pack_end(GTK_BOX(box), bar, FALSE, FALSE, 0);
    // Lookup pointers only, without a destructor: the box owns the bar and the bar owns the entry.
    g_object_set_data(G_OBJECT(view), "merivane-find", bar);
    g_object_set_data(G_OBJECT(bar), "merivane-entry", entry);

    WebKitFindController* finder = webkit_web_view_get_find_controller(view);
    constexpr guint kOptions =
        WEBKIT_FIND_OPTIONS_CASE_INSENSITIVE | WEBKIT_FIND_OPTIONS_WRAP_AROUND;
    // Clearing the entry ends the search, which also takes the highlights away; G_MAXUINT puts no
    // practical limit on the number of matches.
    g_signal_connect(entry, "search-changed", G_CALLBACK(+[](GtkSearchEntry* e, gpointer f) {
                         const char* text = gtk_entry_get_text(GTK_ENTRY(e));
                         if (text && *text)
                             webkit_find_controller_search(WEBKIT_FIND_CONTROLLER(f), text,
                                                           kOptions, G_MAXUINT);
                         else
                             webkit_find_controller_search_finish(WEBKIT_FIND_CONTROLLER(f));
                     }),
                     finder);
    g_signal_connect(entry, "activate", G_CALLBACK(+[](GtkEntry*, gpointer f) {
                         webkit_find_controller_search_next(WEBKIT_FIND_CONTROLLER(f));
                     }),
                     finder);
    // GtkSearchEntry raises this on Escape. The bar is hidden and not destroyed, so its text is
    // still there next time, and the focus goes back to the page so that keys reach it again.
    g_signal_connect(
        entry, "stop-search", G_CALLBACK(+[](GtkSearchEntry*, gpointer v) {
            auto* web = WEBKIT_WEB_VIEW(v);
            webkit_find_controller_search_finish(webkit_web_view_get_find_controller(web));
            if (auto* b =
                    static_cast<GtkWidget*>(g_object_get_data(G_OBJECT(web), "merivane-find")))
                gtk_widget_hide(b);
            gtk_widget_grab_focus(GTK_WIDGET(web));
        }),
        view);
    return bar;
}

// Carries out what the key filter chose. It expects a live view on the UI thread and ignores a
// step that is not possible, such as going back without history.
void run_key_action(WebKitWebView* view, KeyAction action) {
    switch (action) {
        // Nothing to do for either; they differ in the caller, which lets a passed event go on to
        // WebKit and stops a consumed one.
        case KeyAction::pass:
        case KeyAction::consume:
            return;
        case KeyAction::reload:
            // A page waiting for its server is asked for again at once.
            if (GtkPage* page = page_of(view); page && page->recovery.on_reload_requested())
                return;
            webkit_web_view_reload(view);
            return;
        case KeyAction::zoom_in:
        case KeyAction::zoom_out:
            // One step up or down from the present level; next_zoom_level picks the new level, so
            // the steps are not fixed here.
            webkit_web_view_set_zoom_level(view,
                                           next_zoom_level(webkit_web_view_get_zoom_level(view),
                                                           action == KeyAction::zoom_in ? 1 : -1));
            return;
        case KeyAction::zoom_reset:
            webkit_web_view_set_zoom_level(view, 1.0);
            return;
        case KeyAction::back:
            if (webkit_web_view_can_go_back(view)) webkit_web_view_go_back(view);
            return;
        case KeyAction::forward:
            if (webkit_web_view_can_go_forward(view)) webkit_web_view_go_forward(view);
            return;
        case KeyAction::find:
            if (GtkWidget* bar = find_bar(view)) {
                gtk_widget_show_all(bar);
                auto* entry =
                    static_cast<GtkWidget*>(g_object_get_data(G_OBJECT(bar), "merivane-entry"));
                gtk_widget_grab_focus(entry);
                // Selects the text left from the last search, so typing replaces it while Enter
                // searches for it again.
                gtk_editable_select_region(GTK_EDITABLE(entry), 0, -1);
            }
            return;
    }
}

// Serves both key presses and key releases; the filter tells them apart by `kind`. Returning TRUE
// keeps the event from the page.
gboolean on_key(WebKitWebView* view, GdkEventKey* event, gpointer data) {
    KeyEvent key;
    key.kind = event->type == GDK_KEY_RELEASE ? KeyEventKind::key_up : KeyEventKind::key_down;
    // Lower-cased, so Ctrl+R and Ctrl+Shift+R carry the same character and differ only in `shift`.
    key.character = gdk_keyval_to_unicode(gdk_keyval_to_lower(event->keyval));
    key.ctrl = (event->state & GDK_CONTROL_MASK) != 0;
    key.shift = (event->state & GDK_SHIFT_MASK) != 0;
    key.alt = (event->state & GDK_MOD1_MASK) != 0;
    // Kept beside `character` so that a shortcut can match by key position while another layout is
    // active.
    key.latin = latin_key(event);
    key.named = named_key(event->keyval);
    try {
        KeyAction action = (*static_cast<KeyFilter*>(data))(key);
        if (action == KeyAction::pass) return FALSE;
        run_key_action(view, action);
        return TRUE;
    } catch (const std::exception& e) {
        log_error(std::string("key filter failed: ") + e.what());
        // A failing filter lets the key through, so typing into the page goes on working.
        return FALSE;
    }
}

// Offers wheel movement to the same filter as the keys. The character and key name stay at their
// defaults; only the direction and the modifiers are filled in.
gboolean on_scroll(WebKitWebView* view, GdkEventScroll* event, gpointer data) {
    KeyEvent wheel;
    wheel.ctrl = (event->state & GDK_CONTROL_MASK) != 0;
    wheel.shift = (event->state & GDK_SHIFT_MASK) != 0;
    wheel.alt = (event->state & GDK_MOD1_MASK) != 0;
    if (event->direction == GDK_SCROLL_UP) {
        wheel.kind = KeyEventKind::wheel_up;
    } else if (event->direction == GDK_SCROLL_DOWN) {
        wheel.kind = KeyEventKind::wheel_down;
    } else if (event->direction == GDK_SCROLL_SMOOTH && event->delta_y != 0) {
        wheel.kind = event->delta_y < 0 ? KeyEventKind::wheel_up : KeyEventKind::wheel_down;
    } else {
        // Sideways movement, or a smooth event without a vertical part, is left to WebKit
        // unfiltered.
        return FALSE;
    }
    try {
        KeyAction action = (*static_cast<KeyFilter*>(data))(wheel);
        if (action == KeyAction::pass) return FALSE;
        run_key_action(view, action);
        return TRUE;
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
        // The setter returns nothing, so reading the value back is the only way to learn whether
        // WebKit kept it.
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

    // Each of the three signals gets its own copy of the filter. State that the filter holds by
    // value is therefore not shared between presses, wheel events and releases; state that has to
    // be shared must sit behind a pointer.
    Result<void> connect_key_filter(KeyFilter filter) override {
        if (auto r = connect_handler(m_view, "key-press-event", G_CALLBACK(on_key), filter); !r)
            return r;
        if (auto r = connect_handler(m_view, "scroll-event", G_CALLBACK(on_scroll), filter); !r)
            return r;
        return connect_handler(m_view, "key-release-event", G_CALLBACK(on_key), std::move(filter));
    }

  private:
    WebKitWebView* m_view;
};

}  // namespace

void filter_context_menu(WebKitContextMenu* menu, const ContextMenuFilter& filter) {
    // The two lists run in parallel: the filter sees `entries` and answers with indexes, which
    // also point into `items`.
    std::vector<WebKitContextMenuItem*> items;
    std::vector<MenuEntry> entries;
    for (GList* l = webkit_context_menu_get_items(menu); l; l = l->next) {
        auto* item = static_cast<WebKitContextMenuItem*>(l->data);
        items.push_back(item);
        entries.push_back({context_menu_item_label(item), context_menu_item_role(item)});
    }
    // If the filter returns 4, 1, 4, 9 for a menu of five items, sorting and dropping repeats
    // leaves 1, 4, 9; items 1 and 4 go and 9 is ignored as out of range.
    std::vector<std::size_t> removals = filter(entries);
    std::sort(removals.begin(), removals.end());
    // A repeated index would ask WebKit to remove an item that is already out of the menu.
    removals.erase(std::unique(removals.begin(), removals.end()), removals.end());
    // Removal goes by item pointer, so taking one out does not shift the items still to be
    // removed.
    for (std::size_t index : removals)
        if (index < items.size()) webkit_context_menu_remove(menu, items[index]);
}

// Passes one page message to the dispatcher together with the window's label and the page's
// present address. The label was bound when the window was made and does not come from the
// message, so a page cannot speak for another window.
void GtkShell::Impl::on_page_message(const std::string& label, WebKitWebView* view, JSCValue* value,
                                     WebKitScriptMessageReply* reply) {
    JSCContext* js = jsc_value_get_context(value);
    char* raw = jsc_value_to_string(value);
    std::string message = raw ? raw : "";
    // The text comes from GLib's allocator and is already copied into `message`.
    g_free(raw);
    const char* uri = webkit_web_view_get_uri(view);

    // The reply may be settled later and from another thread; it always hops back here.
    webkit_script_message_reply_ref(reply);
    // WebKit drops its own references when the signal handler returns, so both objects are held
    // until `finish` releases them.
    g_object_ref(js);
    // Must be called exactly once: `finish` gives back the two references taken above, and without
    // a call they would stay and the page's promise would stay open.
    auto deliver = [this, reply, js](std::string envelope) {
        // Owns the envelope, because a queued reply runs after the calling thread has left this
        // function.
        auto finish = [reply, js, envelope = std::move(envelope)] {
            finish_reply(reply, js, envelope);
            webkit_script_message_reply_unref(reply);
            g_object_unref(js);
        };
        // On the UI thread the promise is settled directly, without another pass of the loop.
        if (on_ui_thread()) {
            finish();
        } else {
            g_idle_add_full(G_PRIORITY_DEFAULT, run_ui_step, new UiStep{std::move(finish)},
                            nullptr);
        }
    };
    dispatcher->dispatch(message, label, uri ? uri : "", std::move(deliver));
}

// Builds one window: page script and message channel, webview, GTK window, recovery, registry
// record, customizer, and only then the first load. A failure is returned before anything is
// shown.
Result<void> GtkShell::Impl::make_window(const WindowOptions& options) {
    // Checked first, so a label already in use costs no widgets.
    if (auto free = windows.check_free(options.label); !free) return free;
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    std::string script = page_api_script(PageChannel::message_with_reply);
    // Injected at document start, so the API exists before the page's own scripts run, and only
    // into the top frame, so embedded frames do not get it.
    WebKitUserScript* user_script =
        webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, user_script);
    webkit_user_script_unref(user_script);
    // The name must equal the detail in the signal name connected below, otherwise messages reach
    // no handler.
    webkit_user_content_manager_register_script_message_handler_with_reply(content, "merivane",
                                                                           nullptr);

    // Context and content manager can be given only while the view is constructed, hence
    // g_object_new with properties.
    auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                              "user-content-manager", content, nullptr));
    // The view keeps its own reference, so `content` stays usable for the signal below.
    g_object_unref(content);
    WebKitSettings* settings = webkit_web_view_get_settings(view);
    webkit_settings_set_enable_javascript(settings, TRUE);
    webkit_settings_set_enable_developer_extras(settings, FALSE);

    // Data of the message signal, owned by its connection and deleted with it. The label is a copy
    // because `options` belongs to the caller.
    struct MessageContext {
        Impl* impl;
        std::string label;
        WebKitWebView* view;
    };
    auto* mc = new MessageContext{this, options.label, view};
    // Connected before the first load, so no page message can arrive without a handler.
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
            // Tells WebKit that the message is taken care of, although the reply may follow later.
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
    // One limit is enough: a minimum of 800 by 0 still sets the hint, with no lower bound for the
    // height.
    if (options.min_width > 0 || options.min_height > 0) {
        GdkGeometry hints{};
        hints.min_width = options.min_width;
        hints.min_height = options.min_height;
        gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &hints, GDK_HINT_MIN_SIZE);
    }
    if (options.centered) gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
    if (icon) gtk_window_set_icon(GTK_WINDOW(window), icon);
    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    gtk_box_pack_start(GTK_BOX(box), GTK_WIDGET(view), TRUE, TRUE, 0);
    gtk_container_add(GTK_CONTAINER(window), box);
    // Before the first load, so that the recovery sees its start and a failure of it.
    watch_page(window, view, options);

    // Kept before the destroy handler is connected, which takes the label's record out: a
    // window that cannot be kept goes without touching the window holding its label.
    if (auto added = windows.add(options.label, Window{window, view}); !added) {
        // Takes the view along, and with the view the GtkPage hung on it.
        gtk_widget_destroy(window);
        return std::unexpected(added.error());
    }

    struct CloseContext {
        Impl* impl;
        std::string label;
    };
    g_signal_connect_data(
        window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
            auto* cc = static_cast<CloseContext*>(data);
            // The registry tells whether this was the last window. A window destroyed while run()
            // is still setting up has no loop to quit, so gtk_main_quit is called only while one
            // runs.
            if (cc->impl->windows.remove(cc->label).last && cc->impl->loop_running) gtk_main_quit();
        }),
        new CloseContext{this, options.label},
        +[](gpointer data, GClosure*) { delete static_cast<CloseContext*>(data); },
        GConnectFlags(0));

    // Adapted before the first request, which already carries the tagged user agent.
    if (handlers.customize) {
        // The adapter lasts for this call only. The signal handlers connected through it live on,
        // since they own their data and get the view from the signal.
        GtkWebviewAdapter adapter(view);
        handlers.customize(options.label, adapter);
    }
    webkit_web_view_load_uri(view, options.url.c_str());
    // Shows the box and the view as well as the window. An invisible window is then hidden at the
    // top level only, so showing that one widget later is enough.
    gtk_widget_show_all(window);
    if (!options.visible) gtk_widget_hide(window);
    return {};
}

namespace {

// Sorts a load error for the page recovery. The exceptions are tested first and what remains
// counts as a network failure: a refused connection from GIO matches none of the tests and ends as
// `network`.
LoadFailure classify_load_error(const GError* error) {
    if (!error) return LoadFailure::other;
    // Shares its domain with real transport failures, so it has to be singled out by its code.
    if (g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED))
        return LoadFailure::cancelled;
    if (error->domain == WEBKIT_POLICY_ERROR) return LoadFailure::policy;
    if (error->domain == WEBKIT_PLUGIN_ERROR || error->domain == WEBKIT_DOWNLOAD_ERROR)
        return LoadFailure::other;
    // These two also come from the network domain but say nothing about whether a server can be
    // reached.
    if (g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_UNKNOWN_PROTOCOL) ||
        g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_FILE_DOES_NOT_EXIST))
        return LoadFailure::other;
    // WebKit's own transport failures and the raw connection, resolver and TLS errors.
    return LoadFailure::network;
}

void on_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason,
                           gpointer data) {
    // The application itself ended the process, so there is nothing to recover from. The other
    // reasons, a crash or too much memory, are both reported as a crash.
    if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) return;
    try {
        static_cast<GtkPage*>(data)->recovery.on_process_gone(ProcessGone::crashed,
                                                              RecoveryClock::now());
    } catch (const std::exception& e) {
        log_error(std::string("crash recovery failed: ") + e.what());
    }
}

gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* failing_uri, GError* error,
                        gpointer data) {
    try {
        // The recovery's answer goes back to WebKit: TRUE means the failure is handled and
        // suppresses WebKit's own error page. After an exception FALSE brings that page back.
        return static_cast<GtkPage*>(data)->recovery.on_load_failed(
            failing_uri ? failing_uri : "", classify_load_error(error),
            error ? error->message : "");
    } catch (const std::exception& e) {
        log_error(std::string("load failure handler failed: ") + e.what());
        return FALSE;
    }
}

// Only the two ends of a load matter to the recovery; redirects and commits are passed over.
void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    auto& recovery = static_cast<GtkPage*>(data)->recovery;
    if (event == WEBKIT_LOAD_STARTED) recovery.on_load_started();
    if (event == WEBKIT_LOAD_FINISHED) recovery.on_load_finished();
}

// Asks where a download goes: a save dialog on the Downloads folder with the server's name.
// GTK's own confirmation guards an existing file. Runs on the UI thread.
gboolean on_decide_destination(WebKitDownload* download, gchar* suggested, gpointer) {
    try {
        GtkWindow* parent = nullptr;
        // A download need not come from a view; without one the dialog has no parent window.
        if (WebKitWebView* view = webkit_download_get_web_view(download)) {
            GtkWidget* top = gtk_widget_get_toplevel(GTK_WIDGET(view));
            // For a widget outside any window GTK returns the topmost widget it finds, which need
            // not be a window.
            if (GTK_IS_WINDOW(top)) parent = GTK_WINDOW(top);
        }
        const std::string title(kDownloadDialogTitle);
        GtkWidget* dialog = gtk_file_chooser_dialog_new(
            title.c_str(), parent, GTK_FILE_CHOOSER_ACTION_SAVE, "取消(_C)", GTK_RESPONSE_CANCEL,
            "保存(_S)", GTK_RESPONSE_ACCEPT, nullptr);
        GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
        gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
        gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
        // Null when the user has no Downloads folder configured; the home folder serves then.
        const char* folder = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
        std::string where = folder ? folder : g_get_home_dir();
        // Creates the folder if it is missing, so that the dialog can open in it.
        g_mkdir_with_parents(where.c_str(), 0755);
        gtk_file_chooser_set_current_folder(chooser, where.c_str());
        gtk_file_chooser_set_current_name(chooser,
                                          download_file_name(suggested ? suggested : "").c_str());
        // A nested loop: the windows keep drawing and the download waits for the answer.
        gint response = gtk_dialog_run(GTK_DIALOG(dialog));
        // Read before the dialog is destroyed, because the chooser is that same widget.
        char* uri = response == GTK_RESPONSE_ACCEPT ? gtk_file_chooser_get_uri(chooser) : nullptr;
        gtk_widget_destroy(dialog);
        // Cancel, closing the dialog and an accepted dialog without a file all end here. The
        // download is cancelled so that it does not go on waiting for a destination.
        if (!uri) {
            webkit_download_cancel(download);
            return TRUE;
        }
        // The dialog has asked before replacing a file.
        webkit_download_set_allow_overwrite(download, TRUE);
        webkit_download_set_destination(download, uri);
        g_free(uri);
    } catch (const std::exception& e) {
        log_error(std::string("download dialog failed: ") + e.what());
        webkit_download_cancel(download);
    }
    // TRUE in each case: the destination is settled or the download is cancelled, so WebKit must
    // not choose one itself.
    return TRUE;
}

void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer) {
    g_signal_connect(download, "decide-destination", G_CALLBACK(on_decide_destination), nullptr);
    g_signal_connect(download, "failed", G_CALLBACK(+[](WebKitDownload*, GError* error, gpointer) {
                         // Cancelling in the save dialog also raises "failed"; that is the user's
                         // choice and not worth a log line.
                         if (!g_error_matches(error, WEBKIT_DOWNLOAD_ERROR,
                                              WEBKIT_DOWNLOAD_ERROR_CANCELLED_BY_USER))
                             log_error(std::string("下载失败: ") + error->message);
                     }),
                     nullptr);
}

}  // namespace

void GtkShell::Impl::watch_page(GtkWidget* window, WebKitWebView* view,
                                const WindowOptions& options) {
    // Owned by the view through its object data. The destructor below takes the page out of the
    // list before deleting it, so retry_unreachable_pages cannot meet a dead page.
    auto* page = new GtkPage(options, view);
    pages().push_back(page);
    g_object_set_data_full(
        G_OBJECT(view), "merivane-page", page, +[](gpointer data) {
            auto* p = static_cast<GtkPage*>(data);
            std::erase(pages(), p);
            delete p;
        });
    // The handlers get the page as a plain pointer, which holds because page and connections both
    // end with the view.
    g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_process_terminated), page);
    g_signal_connect(view, "load-failed", G_CALLBACK(on_load_failed), page);
    g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), page);
    // For the other labels the page's window.close() finds no handler and the window stays open.
    if (page_may_close_window(options.label)) {
        g_signal_connect(view, "close", G_CALLBACK(+[](WebKitWebView*, gpointer w) {
                             gtk_widget_destroy(GTK_WIDGET(w));
                         }),
                         window);
    }
}

void GtkShell::Impl::retry_unreachable_pages() {
    // Walks the live list, so on_network_back() must not create or destroy a webview before it
    // returns.
    for (GtkPage* page : pages()) page->recovery.on_network_back();
}

// Starts with a dispatcher without command handlers, so there is one even if set_handlers is not
// called.
GtkShell::GtkShell(const AppConfig& config) : m_impl(std::make_unique<Impl>()) {
    m_impl->config = config;
    m_impl->dispatcher =
        std::make_unique<PageCommandDispatcher>(config.main_window_grant, PageCommandHandlers{});
}

// Defaulted here, where Impl is a complete type and can be deleted.
GtkShell::~GtkShell() = default;

std::shared_ptr<GtkShell> GtkShell::create(const AppConfig& config) {
    return std::shared_ptr<GtkShell>(new GtkShell(config));
}

// Has no failure of its own to report: a missing display shows only in run(), as exit code 1.
std::expected<std::shared_ptr<AppShell>, int> create_app_shell(const AppConfig& config) {
    return GtkShell::create(config);
}

// Call before run(): windows and page messages read the dispatcher and the handlers without a
// lock.
void GtkShell::set_handlers(Handlers handlers) {
    m_impl->dispatcher =
        std::make_unique<PageCommandDispatcher>(m_impl->config.main_window_grant, handlers.commands);
    m_impl->handlers = std::move(handlers);
}

int GtkShell::run() {
    Impl& impl = *m_impl;
    // Comes first, because calls made during the setup below already ask whether they are on the
    // UI thread.
    impl.ui_thread = std::this_thread::get_id();
    // Unlike gtk_init, this returns on a missing display instead of ending the process.
    if (!gtk_init_check(nullptr, nullptr)) {
        log_error("cannot open the display");
        return 1;
    }
    impl.icon = load_icon();

    std::string data_dir = platform::data_folder(impl.config.identifier).value_or("").string();
    std::string cache_dir = platform::cache_folder(impl.config.identifier).value_or("").string();
    WebKitWebsiteDataManager* data =
        webkit_website_data_manager_new("base-data-directory", data_dir.c_str(),
                                        "base-cache-directory", cache_dir.c_str(), nullptr);
    impl.context = webkit_web_context_new_with_website_data_manager(data);
    g_object_unref(data);
    // Scheme, security flags and download handler are set before the first window is made, so its
    // first request already finds them.
    webkit_web_context_register_uri_scheme(impl.context, kOwnScheme, serve_own_asset, nullptr,
                                           nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(impl.context);
    // As a secure scheme its content is not blocked as mixed content on an https page; the CORS
    // flag lets pages of other origins send it cross-origin requests.
    webkit_security_manager_register_uri_scheme_as_secure(security, kOwnScheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kOwnScheme);
    g_signal_connect(impl.context, "download-started", G_CALLBACK(on_download_started), nullptr);
    // A page that waits for its server is tried again as soon as the network is back.
    g_signal_connect(g_network_monitor_get_default(), "network-changed",
                     G_CALLBACK(+[](GNetworkMonitor*, gboolean available, gpointer data) {
                         // The signal also reports the loss of the network, which needs no action
                         // here.
                         if (available) static_cast<Impl*>(data)->retry_unreachable_pages();
                     }),
                     &impl);

    // One window that cannot be made stops the start with exit code 1.
    for (const auto& options : impl.config.windows) {
        if (auto r = impl.make_window(options); !r) {
            log_error("Failed to setup app: " + r.error().text);
            return 1;
        }
    }
    // Runs on the UI thread with the windows in place but before gtk_main, so steps it queues wait
    // until the loop starts. It must not block on one of them.
    if (impl.handlers.on_setup) impl.handlers.on_setup();

    impl.loop_running = true;
    gtk_main();
    impl.loop_running = false;
    impl.loop_ended = true;
    return 0;
}

// Queues the step and returns at once, even on the UI thread, so the step never runs inside this
// call. Success means queued and not done: the loop may still end first. Steps queued before run()
// wait for the loop.
Result<void> GtkShell::run_on_ui(std::function<void()> step) {
    if (m_impl->loop_ended) return fail("the event loop has ended");
    g_idle_add_full(G_PRIORITY_DEFAULT, run_ui_step, new UiStep{std::move(step)}, nullptr);
    return {};
}

bool GtkShell::has_window(const std::string& label) { return m_impl->windows.contains(label); }

Result<void> GtkShell::create_window(const WindowOptions& options) {
    // Waiting from the UI thread would block the loop that has to run the step, so the window is
    // made directly.
    if (m_impl->on_ui_thread()) return m_impl->make_window(options);
    return wait_on_ui<void>([this](std::function<void()> step) { return run_on_ui(std::move(step)); },
                            [this, options] { return m_impl->make_window(options); },
                            "making the window " + options.label);
}

DialogAnswer GtkShell::ask_yes_no(const std::string& title, const std::string& text) {
    // The UI thread cannot block for an answer that its own loop must deliver, so the question is
    // not asked and counts as no.
    if (m_impl->on_ui_thread()) return DialogAnswer::no;
    // Shared because std::function needs a copyable closure and a promise can only be moved.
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
        // The signal connection's share in the promise. If the dialog is destroyed unanswered, the
        // last share goes with it, the promise breaks, and the waiting thread gets a future_error,
        // which is turned into no.
        auto* holder = new std::shared_ptr<std::promise<DialogAnswer>>(answer);
        g_signal_connect_data(
            dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer data) {
                // Only the Yes button gives yes; No and closing the dialog both give no.
                // Destroying the dialog right after prevents a second response, which would set
                // the promise twice.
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
        // Blocks the calling thread for as long as the user leaves the question open.
        return future.get();
    } catch (const std::future_error&) {
        return DialogAnswer::no;  // the dialog went away without an answer
    }
}

// Does not wait for the user: on another thread the dialog is queued and the call returns. Once
// the loop has ended, the text goes to the log instead.
void GtkShell::show_error(const std::string& title, const std::string& text) {
    auto show = [title, text] {
        // The text is an argument and not the format, so "90% done" appears as written.
        GtkWidget* dialog = gtk_message_dialog_new(nullptr, GtkDialogFlags(0), GTK_MESSAGE_ERROR,
                                                   GTK_BUTTONS_OK, "%s", text.c_str());
        gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
        gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
        // The dialog is the signal's first argument and so the widget that gets destroyed,
        // whichever way it is closed.
        g_signal_connect(dialog, "response", G_CALLBACK(gtk_widget_destroy), nullptr);
        gtk_widget_show_all(dialog);
    };
    if (m_impl->on_ui_thread()) {
        show();
        return;
    }
    if (!run_on_ui(show)) log_error(title + ": " + text);
}

Result<void> GtkShell::run_on_webview(const std::string& label,
                                      std::function<void(WebviewAdapter&)> step) {
    // Gives the caller an immediate error. The step looks the window up again by label, since a
    // view pointer taken here could be dead by the time it runs; in that case the step is dropped
    // without a report.
    if (!has_window(label)) return fail(no_window_text(label));
    return run_on_ui([this, label, step = std::move(step)] {
        WebKitWebView* view = m_impl->find_view(label);
        if (!view) return;  // the window closed before the step could run
        GtkWebviewAdapter adapter(view);
        // The adapter ends with this call, so the step must not keep a reference to it.
        step(adapter);
    });
}

namespace {

// One cookie of WebKit's store as the portable code sees it. libsoup writes a domain cookie's
// domain with its leading dot and a host-only cookie's without.
WebCookie web_cookie(SoupCookie* cookie) {
    auto text = [](const char* s) { return s ? std::string(s) : std::string(); };
    WebCookie converted{
        text(soup_cookie_get_name(cookie)),      text(soup_cookie_get_value(cookie)),
        text(soup_cookie_get_domain(cookie)),    text(soup_cookie_get_path(cookie)),
        soup_cookie_get_secure(cookie) != FALSE, std::nullopt};
    // A session cookie has no expiry date and keeps the nullopt; otherwise the date becomes
    // seconds since 1970.
    if (GDateTime* expires = soup_cookie_get_expires(cookie))
        converted.expires = g_date_time_to_unix(expires);
    return converted;
}

// Completes a cookie request. Runs on the UI thread.
void on_cookies(GObject* manager, GAsyncResult* result, gpointer data) {
    // Takes over the answer that webview_cookies allocated for this callback, so it is freed on
    // each way out.
    std::unique_ptr<UiAnswer<std::vector<WebCookie>>> answer(
        static_cast<UiAnswer<std::vector<WebCookie>>*>(data));
    GError* error = nullptr;
    GList* list =
        webkit_cookie_manager_get_cookies_finish(WEBKIT_COOKIE_MANAGER(manager), result, &error);
    if (error) {
        std::string text = error->message ? error->message : "unknown error";
        g_error_free(error);
        (*answer)(fail("WebKit cookie manager: " + text));
        return;
    }
    std::vector<WebCookie> cookies;
    // Copying the texts may run out of memory. The exception is turned into a failed answer,
    // because the caller is C code and another thread is waiting.
    try {
        for (GList* item = list; item; item = item->next)
            cookies.push_back(web_cookie(static_cast<SoupCookie*>(item->data)));
    } catch (const std::exception& e) {
        g_list_free_full(list, reinterpret_cast<GDestroyNotify>(soup_cookie_free));
        (*answer)(fail(e.what()));
        return;
    }
    // The caller owns both the list and the cookies in it; `cookies` holds copies by now.
    g_list_free_full(list, reinterpret_cast<GDestroyNotify>(soup_cookie_free));
    (*answer)(std::move(cookies));
}

}  // namespace

Result<std::vector<WebCookie>> GtkShell::webview_cookies(const std::string& label,
                                                         const std::string& url,
                                                         std::chrono::milliseconds limit) {
    // WebKit delivers the cookies through the UI loop, so blocking that thread would keep the
    // answer from ever arriving.
    if (m_impl->on_ui_thread())
        return fail("the webview's cookies are never awaited on the UI thread");
    if (!has_window(label)) return fail(no_window_text(label));
    // The step only starts the request; the answer is given in a later pass of the loop by
    // on_cookies. That is why this uses the asynchronous wait with a limit.
    return wait_on_ui_async<std::vector<WebCookie>>(
        [this](std::function<void()> step) { return run_on_ui(std::move(step)); },
        [this, label, url](UiAnswer<std::vector<WebCookie>> answer) {
            WebKitWebView* view = m_impl->find_view(label);
            // The window may have closed since the check above, so the waiting caller gets its
            // error from here.
            if (!view) return answer(fail(no_window_text(label)));
            WebKitWebsiteDataManager* data = webkit_web_view_get_website_data_manager(view);
            WebKitCookieManager* manager = webkit_website_data_manager_get_cookie_manager(data);
            webkit_cookie_manager_get_cookies(
                manager, url.c_str(), nullptr, on_cookies,
                new UiAnswer<std::vector<WebCookie>>(std::move(answer)));
        },
        "reading the cookies of the window " + label, limit);
}

void GtkShell::close_all_windows() {
    auto close = [this] {
        // The widgets are collected first, because destroying a window removes its record from the
        // registry, which must not happen during a walk over it. Destroying the last one also
        // quits the loop.
        for (GtkWidget* w : m_impl->windows.collect([](const Impl::Window& w) { return w.window; }))
            gtk_widget_destroy(w);
    };
    if (m_impl->on_ui_thread()) {
        close();
        return;
    }
    // Waits until the windows are gone. When the loop has already ended, the step is refused and
    // the reason is logged.
    auto closed = wait_on_ui<void>(
        [this](std::function<void()> step) { return run_on_ui(std::move(step)); },
        [close]() -> Result<void> {
            close();
            return {};
        },
        "closing the windows");
    if (!closed) log_error(closed.error().text);
}

}  // namespace merivane
