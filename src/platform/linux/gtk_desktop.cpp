#include "platform/linux/gtk_desktop.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <fmt/format.h>

#include <glib-unix.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <keybinder.h>
#include <libayatana-appindicator/app-indicator.h>
#include <webkit2/webkit2.h>

#include "base/async.h"
#include "base/files.h"
#include "platform/linux/desktop_common.h"
#include "platform/signals.h"

// The web processes' extension (web_extension/extension.cpp), carried by this module.
extern "C" {
extern const char kv_web_extension_start[];
extern const char kv_web_extension_end[];
}

namespace kv {

namespace fs = std::filesystem;

namespace {

// How long a caller on another thread waits for the main thread to answer a question about a window.
constexpr auto kMainWait = std::chrono::seconds(5);

// Queues a job on the GTK loop. Default priority keeps the jobs in order and ahead of redraws.
void idle_post(std::function<void()> job) {
    auto* heap = new std::function<void()>(std::move(job));
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            (*static_cast<std::function<void()>*>(data))();
            return G_SOURCE_REMOVE;
        },
        heap, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

// "http://127.0.0.1:19150" of "http://127.0.0.1:19150/…": the part a page address must start with.
std::string origin_of(std::string_view url) {
    auto scheme = url.find("://");
    if (scheme == std::string_view::npos) return {};
    auto slash = url.find('/', scheme + 3);
    return std::string(url.substr(0, slash));
}

// "http://127.0.0.1" of "http://127.0.0.1:19150": the form a user script's allow list understands.
std::string origin_of_host(std::string_view origin) {
    auto scheme = origin.find("://");
    if (scheme == std::string_view::npos) return std::string(origin);
    auto colon = origin.find(':', scheme + 3);
    return std::string(origin.substr(0, colon));
}

bool same_origin(std::string_view url, std::string_view origin) {
    if (origin.empty() || url.size() < origin.size() || url.substr(0, origin.size()) != origin) return false;
    if (url.size() == origin.size()) return true;
    char next = url[origin.size()];
    return next == '/' || next == '?' || next == '#';
}

std::string scheme_of(std::string_view url) {
    char* s = g_uri_parse_scheme(std::string(url).c_str());
    std::string out = s ? s : "";
    g_free(s);
    for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// Documents that stay inside the page: frames written as text, empty frames, blobs the page made.
bool inner_document(std::string_view scheme) {
    return scheme == "about" || scheme == "data" || scheme == "blob";
}

GdkPixbuf* pixbuf_from_rgba(int width, int height, const std::vector<std::uint8_t>& rgba) {
    if (width <= 0 || height <= 0 || rgba.size() != static_cast<std::size_t>(width) * height * 4) return nullptr;
    auto* copy = static_cast<guchar*>(g_memdup2(rgba.data(), rgba.size()));
    return gdk_pixbuf_new_from_data(copy, GDK_COLORSPACE_RGB, TRUE, 8, width, height, width * 4,
                                    [](guchar* pixels, gpointer) { g_free(pixels); }, nullptr);
}

// Whether the window holds the keyboard focus. Under X11 the server is asked: while the global shortcut's
// key grab is active GTK has been told the window lost its focus, though it has not.
bool has_input_focus(GtkWindow* window) {
    GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(window));
    GdkDisplay* display = gdk_display_get_default();
    if (!gw || !GDK_IS_X11_DISPLAY(display))
        return gtk_window_is_active(window) && gtk_window_has_toplevel_focus(window);
    Display* xd = GDK_DISPLAY_XDISPLAY(display);
    ::Window own = GDK_WINDOW_XID(gw);
    ::Window focus = 0;
    int revert = 0;
    XGetInputFocus(xd, &focus, &revert);
    // The focus may sit on a child of the toplevel; walk up to the root.
    for (int depth = 0; focus != None && focus != PointerRoot && depth < 32; ++depth) {
        if (focus == own) return true;
        ::Window root = 0, parent = 0, *children = nullptr;
        unsigned int n = 0;
        if (!XQueryTree(xd, focus, &root, &parent, &children, &n)) return false;
        if (children) XFree(children);
        if (parent == root || parent == 0) return false;
        focus = parent;
    }
    return false;
}

struct PageWindow {
    std::string label;
    GtkWindow* window = nullptr;
    WebKitWebView* view = nullptr;
    bool shown = false;    // its first frame was drawn
    bool painted = false;  // the page painted its first content
    bool drawn = false;    // a frame with that content was drawn
};

// The right to open one address outside, given by the user's own press on a view (counted here, in the
// interface's process, where a page's script cannot add one) and taken by the first navigation that press made.
// WebKit calls everything a page's script does while a press is handled, and for a second after, the user's
// gesture: twenty script clicks in a click handler, a timer's click, a dispatched click, a click on any key. What
// no script's click has is the trusted button the engine gives the navigation of the element the user activated,
// by the mouse or by Enter on a focused link: a right is taken only by such a navigation.
struct PressRight {
    bool unused = false;
    gint64 at_us = 0;  // monotonic time of the press
};

// A press whose click made no navigation (a click beside any link) leaves its right unused; it lapses.
constexpr gint64 kPressLifeUs = 10'000'000;

PressRight& press_right(WebKitWebView* view) {
    auto* right = static_cast<PressRight*>(g_object_get_data(G_OBJECT(view), "kv-press"));
    if (!right) {
        right = new PressRight;
        g_object_set_data_full(G_OBJECT(view), "kv-press", right, [](gpointer p) { delete static_cast<PressRight*>(p); });
    }
    return *right;
}

gboolean on_view_button_press(GtkWidget* view, GdkEventButton* event, gpointer) {
    // A double click's extra events (2BUTTON_PRESS) are no press of their own.
    if (event->type == GDK_BUTTON_PRESS && (event->button == GDK_BUTTON_PRIMARY || event->button == GDK_BUTTON_MIDDLE))
        press_right(WEBKIT_WEB_VIEW(view)) = {true, g_get_monotonic_time()};
    return FALSE;  // the page gets the press as ever
}

gboolean on_view_key_press(GtkWidget* view, GdkEventKey* event, gpointer) {
    // Enter activates the focused link; any other key takes back what an earlier press left unused.
    const bool activates = event->keyval == GDK_KEY_Return || event->keyval == GDK_KEY_KP_Enter ||
                           event->keyval == GDK_KEY_ISO_Enter;
    press_right(WEBKIT_WEB_VIEW(view)) = {activates, g_get_monotonic_time()};
    return FALSE;
}

// The page's first paint with content in it (the paint timing's first contentful paint; where the engine has
// no paint entries, the frame after the load), told to the window once.
constexpr const char* kPaintWatch =
    "(function () {"
    "  const told = () => window.webkit.messageHandlers.kvPainted.postMessage('');"
    "  const types = (window.PerformanceObserver && PerformanceObserver.supportedEntryTypes) || [];"
    "  if (types.includes('paint')) {"
    "    const o = new PerformanceObserver((l) => {"
    "      if (l.getEntriesByName('first-contentful-paint').length) { o.disconnect(); told(); } });"
    "    o.observe({type: 'paint', buffered: true});"
    "  } else {"
    "    addEventListener('load', () => requestAnimationFrame(() => requestAnimationFrame(told)), {once: true});"
    "  }"
    "})();";

class GtkDesktop final : public linux_desktop::RunLoopDesktop, public std::enable_shared_from_this<GtkDesktop> {
public:
    explicit GtkDesktop(GtkDesktopOptions options)
        : options_(std::move(options)), origin_(origin_of(options_.page_root)), main_thread_(std::this_thread::get_id()) {
        icon_ = pixbuf_from_rgba(options_.icon_width, options_.icon_height, options_.icon_rgba);
        if (icon_) gtk_window_set_default_icon(icon_);
        set_main_dispatcher(runtime(), idle_post);
    }

    ~GtkDesktop() override {
        set_main_dispatcher(runtime(), nullptr);
        // Jobs still queued for this shell find it gone; windows and the tray go with it.
        *alive_ = false;
        remove_own_dirs();
        // GTK may be touched on its own thread only; a shell dropped elsewhere (a task holding the last
        // handle as the process ends) leaves its windows to the end of the process.
        if (!on_main_thread()) return;
        for (guint source : signal_sources_) g_source_remove(source);
        for (auto& [label, w] : windows_) {
            g_signal_handlers_disconnect_by_data(w.view, this);
            g_signal_handlers_disconnect_by_data(webkit_web_view_get_user_content_manager(w.view), this);
            g_signal_handlers_disconnect_by_data(w.window, this);
            gtk_widget_destroy(GTK_WIDGET(w.window));
        }
        windows_.clear();
        // The X server takes them down now, not at whatever drawing next flushes the connection (a shell made
        // after this one in the same process would otherwise find them still on the screen).
        if (GdkDisplay* display = gdk_display_get_default()) gdk_display_flush(display);
        if (!shortcut_accel_.empty()) keybinder_unbind_all(shortcut_accel_.c_str());
        for (auto& [id, item] : tray_items_) g_signal_handlers_disconnect_by_data(item, this);
        if (indicator_) {
            app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_PASSIVE);
            g_object_unref(indicator_);
        }
        if (icon_) g_object_unref(icon_);
        if (context_) g_object_unref(context_);
        if (background_css_) g_object_unref(background_css_);
    }

    // ---- run loop

    int run() override {
        // The exit signals come to the GTK loop; no mask holds them back, so nothing started from here
        // (the opener's programs, GTK's own helpers) inherits them blocked.
        for (int sig : {SIGINT, SIGTERM})
            signal_sources_.push_back(g_unix_signal_add_full(
                G_PRIORITY_DEFAULT, sig, &GtkDesktop::on_exit_signal, new std::weak_ptr<GtkDesktop>(weak_from_this()),
                [](gpointer data) { delete static_cast<std::weak_ptr<GtkDesktop>*>(data); }));
        // Those caught while the application was starting.
        if (signals::take_exit_signals() > 0) queue([this] { terminate_requested(); });
        if (!ended()) gtk_main();
        int code = finish_run();
        // The process ends now, and may end without this shell's destructor: the tray's picture and the web
        // processes' extension go here.
        remove_own_dirs();
        return code;
    }

    void post(std::function<void()> job) override { idle_post(std::move(job)); }

    // ---- windows

    bool has_window(std::string_view label) override {
        std::lock_guard l(mutex_);
        return labels_.contains(label);
    }

    DesktopResult<> show(std::string_view label) override {
        return change(label, [](PageWindow& w) { gtk_widget_show(GTK_WIDGET(w.window)); });
    }
    DesktopResult<> hide(std::string_view label) override {
        return change(label, [](PageWindow& w) { gtk_widget_hide(GTK_WIDGET(w.window)); });
    }
    DesktopResult<> focus(std::string_view label) override {
        return change(label, [this](PageWindow& w) {
            // The time of the key press or click that asked for it lets the window manager accept the switch.
            guint32 t = key_time_ ? key_time_ : gtk_get_current_event_time();
            gtk_window_present_with_time(w.window, t ? t : GDK_CURRENT_TIME);
            gtk_widget_grab_focus(GTK_WIDGET(w.view));
        });
    }
    DesktopResult<bool> is_visible(std::string_view label) override {
        return ask<DesktopResult<bool>>(label, [](PageWindow& w) -> DesktopResult<bool> {
            return gtk_widget_get_visible(GTK_WIDGET(w.window)) != FALSE;
        });
    }
    DesktopResult<bool> is_focused(std::string_view label) override {
        return ask<DesktopResult<bool>>(label, [](PageWindow& w) -> DesktopResult<bool> {
            if (!gtk_widget_get_visible(GTK_WIDGET(w.window))) return false;
            return has_input_focus(w.window);
        });
    }
    DesktopResult<> close(std::string_view label) override {
        return change(label, [](PageWindow& w) { gtk_widget_destroy(GTK_WIDGET(w.window)); });
    }
    DesktopResult<> set_fullscreen(std::string_view label, bool on) override {
        return change(label, [on](PageWindow& w) {
            if (on)
                gtk_window_fullscreen(w.window);
            else
                gtk_window_unfullscreen(w.window);
        });
    }
    DesktopResult<> set_position(std::string_view label, int x, int y) override {
        return change(label, [x, y](PageWindow& w) { gtk_window_move(w.window, x, y); });
    }
    DesktopResult<> set_size(std::string_view label, int width, int height) override {
        if (width <= 0 || height <= 0) return std::unexpected(DesktopError{"размер окна должен быть больше нуля"});
        return change(label, [width, height](PageWindow& w) { gtk_window_resize(w.window, width, height); });
    }

    DesktopResult<WindowCreated> create_window(const WindowSpec& spec) override {
        return on_main<DesktopResult<WindowCreated>>([this, spec] { return create_on_main(spec); },
                                                     std::unexpected(busy()));
    }

    void on_close_requested(std::function<CloseAction(const std::string&)> handler) override {
        std::lock_guard l(mutex_);
        close_handler_ = std::move(handler);
    }

    // ---- tray

    DesktopResult<> create_tray(const TraySpec& spec, std::function<void(const std::string&)> on_click) override {
        if (spec.icon_png.empty()) return std::unexpected(DesktopError{"у значка в трее нет картинки"});
        return on_main<DesktopResult<>>(
            [this, spec, click = std::move(on_click)]() mutable { return tray_on_main(spec, std::move(click)); },
            std::unexpected(busy()));
    }

    // Asked on the main thread (from a close request), where the X connection may be used.
    bool tray_host_present() override {
        // Indicator icons are shown by a StatusNotifierWatcher on the session bus.
        bool watcher = false;
        GError* err = nullptr;
        if (GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err)) {
            GVariant* r = g_dbus_connection_call_sync(
                bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
                g_variant_new("(s)", "org.kde.StatusNotifierWatcher"), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE,
                500, nullptr, &err);
            if (r) {
                gboolean has = FALSE;
                g_variant_get(r, "(b)", &has);
                watcher = has;
                g_variant_unref(r);
            }
            g_object_unref(bus);
        }
        if (err) g_error_free(err);
        if (watcher) return true;
        // Without one the indicator falls back to an XEmbed icon, shown where an X tray owns its selection.
        GdkDisplay* display = gdk_display_get_default();
        if (!display || !GDK_IS_X11_DISPLAY(display)) return false;
        Display* x = GDK_DISPLAY_XDISPLAY(display);
        std::string name = fmt::format("_NET_SYSTEM_TRAY_S{}", DefaultScreen(x));
        return XGetSelectionOwner(x, XInternAtom(x, name.c_str(), False)) != None;
    }

    DesktopResult<> minimize(std::string_view label) override {
        return change(label, [](PageWindow& w) { gtk_window_iconify(w.window); });
    }

    DesktopResult<> set_tray_item_text(std::string_view id, std::string_view text) override {
        {
            std::lock_guard l(mutex_);
            if (!tray_ids_.contains(id)) return std::unexpected(DesktopError{fmt::format("нет пункта меню «{}»", id)});
        }
        run_on_main([this, id = std::string(id), text = std::string(text)] {
            if (auto it = tray_items_.find(id); it != tray_items_.end())
                gtk_menu_item_set_label(GTK_MENU_ITEM(it->second), text.c_str());
        });
        return {};
    }

    // ---- global shortcut

    DesktopResult<> register_shortcut(std::string_view shortcut, std::function<void(ShortcutState)> handler) override {
        auto parsed = parse_shortcut(shortcut);
        if (!parsed) return std::unexpected(DesktopError{"сочетание клавиш: " + parsed.error()});
        return on_main<DesktopResult<>>(
            [this, parsed = *parsed, handler = std::move(handler)]() mutable
            -> DesktopResult<> {
                if (!GDK_IS_X11_DISPLAY(gdk_display_get_default()))
                    return std::unexpected(DesktopError{"глобальное сочетание клавиш доступно только под X11"});
                if (!keybinder_ready_) {
                    keybinder_init();
                    keybinder_ready_ = true;
                }
                std::string accel = gtk_accelerator(parsed);
                if (!shortcut_accel_.empty()) keybinder_unbind_all(shortcut_accel_.c_str());
                shortcut_accel_.clear();
                shortcut_handler_ = std::move(handler);
                if (!keybinder_bind(accel.c_str(), &GtkDesktop::on_key, this))
                    return std::unexpected(
                        DesktopError{fmt::format("сочетание клавиш {} занято другой программой", shortcut_label(parsed))});
                shortcut_accel_ = accel;
                return {};
            },
            std::unexpected(busy()));
    }

    // ---- dialogs

    void message_dialog(const MessageDialog& spec, std::function<void(std::optional<bool>)> done) override {
        run_on_main([this, spec, done = std::move(done)]() mutable {
            GtkMessageType type = spec.kind == MessageDialog::Kind::error     ? GTK_MESSAGE_ERROR
                                  : spec.kind == MessageDialog::Kind::warning ? GTK_MESSAGE_WARNING
                                                                              : GTK_MESSAGE_INFO;
            GtkButtonsType buttons = GTK_BUTTONS_OK;
            if (spec.buttons == MessageDialog::Buttons::ok_cancel) buttons = GTK_BUTTONS_OK_CANCEL;
            if (spec.buttons == MessageDialog::Buttons::yes_no) {
                type = spec.kind == MessageDialog::Kind::info ? GTK_MESSAGE_QUESTION : type;
                buttons = GTK_BUTTONS_YES_NO;
            }
            GtkWidget* dialog = gtk_message_dialog_new(dialog_parent(), GTK_DIALOG_DESTROY_WITH_PARENT, type, buttons,
                                                       "%s", spec.message.c_str());
            gtk_window_set_title(GTK_WINDOW(dialog), spec.title.c_str());
            gtk_dialog_set_default_response(GTK_DIALOG(dialog), spec.buttons == MessageDialog::Buttons::yes_no
                                                                    ? GTK_RESPONSE_YES
                                                                    : GTK_RESPONSE_OK);
            auto* cb = new std::function<void(std::optional<bool>)>(std::move(done));
            g_signal_connect_data(
                dialog, "response",
                G_CALLBACK(+[](GtkDialog* d, gint response, gpointer data) {
                    auto& fn = *static_cast<std::function<void(std::optional<bool>)>*>(data);
                    std::optional<bool> answer;
                    if (response == GTK_RESPONSE_OK || response == GTK_RESPONSE_YES) answer = true;
                    if (response == GTK_RESPONSE_CANCEL || response == GTK_RESPONSE_NO) answer = false;
                    gtk_widget_destroy(GTK_WIDGET(d));
                    if (fn) std::exchange(fn, nullptr)(answer);
                }),
                cb, [](gpointer data, GClosure*) { delete static_cast<std::function<void(std::optional<bool>)>*>(data); },
                GConnectFlags(0));
            gtk_widget_show(dialog);
        });
    }

    void open_dialog(const FileDialog& spec, std::function<void(std::vector<fs::path>)> done) override {
        run_on_main([this, spec, done = std::move(done)]() mutable {
            auto action = spec.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN;
            file_dialog(spec, action, [done = std::move(done)](std::vector<fs::path> paths) { done(std::move(paths)); });
        });
    }

    void save_dialog(const FileDialog& spec, std::function<void(std::optional<fs::path>)> done) override {
        run_on_main([this, spec, done = std::move(done)]() mutable {
            file_dialog(spec, GTK_FILE_CHOOSER_ACTION_SAVE, [done = std::move(done)](std::vector<fs::path> paths) {
                done(paths.empty() ? std::nullopt : std::optional<fs::path>(paths.front()));
            });
        });
    }

    // ---- opener

    DesktopResult<> open_url(std::string_view url) override { return linux_desktop::open_url(url); }
    DesktopResult<> open_path(const fs::path& p) override { return linux_desktop::open_path(p); }
    DesktopResult<> reveal(const fs::path& p) override { return linux_desktop::reveal(p); }

    // ---- monitors

    std::vector<MonitorInfo> monitors() override {
        return on_main<std::vector<MonitorInfo>>([this] { return monitors_on_main(); }, {});
    }

    std::optional<MonitorInfo> current_monitor(std::string_view label) override {
        return on_main<std::optional<MonitorInfo>>([this, label = std::string(label)] { return current_of(label); },
                                                   std::nullopt);
    }

private:
    // The folders of this process's own: the tray's picture and the web processes' extension.
    void remove_own_dirs() {
        for (fs::path* dir : {&tray_dir_, &extension_dir_}) remove_dir(*dir);
    }

    static void remove_dir(fs::path& dir) {
        if (dir.empty()) return;
        (void)files::remove_tree(dir);
        dir.clear();
    }

    // A folder of this process's own, made afresh under a name nobody could take first; the folders of that kind
    // which ended processes left (a crash, a kill) go before it.
    static IoResult<fs::path> make_own_dir(std::string_view prefix) {
        auto parent = files::process_dir_parent();
        if (!parent) return std::unexpected(parent.error());
        files::remove_dead_process_dirs(*parent, prefix);
        return files::make_process_dir(*parent, prefix);
    }

    // The engine loads its web processes' extensions from a folder: the copy this module carries goes into one of
    // this process's own, kept while it runs (a web process started later loads it too). Empty where it cannot be
    // written; the pages then find their fonts through the system's configuration alone.
    fs::path write_extension() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
        // Built with a sanitizer, it would need that runtime in the web process, which has none.
        return {};
#else
        auto made = make_own_dir("korvane-web-");
        if (!made) return {};
        fs::path dir = *made;
        extension_dir_ = dir;
        std::string_view bytes(kv_web_extension_start, static_cast<std::size_t>(kv_web_extension_end - kv_web_extension_start));
        if (!files::write_replace(dir / "korvane-web-fonts.so", bytes)) {
            remove_dir(extension_dir_);
            return {};
        }
        return dir;
#endif
    }

    static DesktopError busy() { return DesktopError{"окно не ответило: главный поток занят"}; }

    bool on_main_thread() const { return std::this_thread::get_id() == main_thread_; }

    // Queued for the GTK loop; dropped when this shell is gone by then.
    void queue(std::function<void()> job) {
        idle_post([alive = alive_, job = std::move(job)] {
            if (*alive) job();
        });
    }

    void run_on_main(std::function<void()> job) {
        if (on_main_thread())
            job();
        else
            queue(std::move(job));
    }

    // Runs f on the main thread and answers its result; a caller on another thread waits a bounded time
    // and gets `fallback` when the main thread does not come to it.
    template <class R, class F>
    R on_main(F&& f, R fallback) {
        if (on_main_thread()) return f();
        auto promise = std::make_shared<std::promise<R>>();
        auto future = promise->get_future();
        idle_post([alive = alive_, promise, fallback, fn = std::function<R()>(std::forward<F>(f))] {
            promise->set_value(*alive ? fn() : fallback);
        });
        if (future.wait_for(kMainWait) != std::future_status::ready) return fallback;
        return future.get();
    }

    // A question about a window, answered on the main thread.
    template <class R, class F>
    R ask(std::string_view label, F f) {
        return on_main<R>(
            [this, label = std::string(label), f]() -> R {
                auto it = windows_.find(label);
                if (it == windows_.end()) return std::unexpected(no_window(label));
                return f(it->second);
            },
            std::unexpected(busy()));
    }

    // A change to a window: checked at once, carried out on the main thread without waiting for it.
    template <class F>
    DesktopResult<> change(std::string_view label, F f) {
        if (!has_window(label)) return std::unexpected(no_window(label));
        run_on_main([this, label = std::string(label), f] {
            if (auto it = windows_.find(label); it != windows_.end()) f(it->second);
        });
        return {};
    }

    void loop_post(std::function<void()> job) override { queue(std::move(job)); }
    void stop_loop() override {
        if (gtk_main_level() > 0) gtk_main_quit();
    }

    static gboolean on_exit_signal(gpointer weak) {
        if (auto self = static_cast<std::weak_ptr<GtkDesktop>*>(weak)->lock()) self->terminate_requested();
        return G_SOURCE_CONTINUE;
    }

    // ---- page windows

    WebKitWebContext* web_context() {
        if (context_) return context_;
        // Local storage holds what the pages keep; nobody else reads it.
        (void)files::create_private_dir(options_.data_dir);
        std::string data = (options_.data_dir / "data").string(), cache = (options_.data_dir / "cache").string();
        WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
            "base-data-directory", data.c_str(), "base-cache-directory", cache.c_str(), nullptr);
        context_ = webkit_web_context_new_with_website_data_manager(manager);
        g_object_unref(manager);
        // With a memory cache: a module the page preloads is taken from it when imported; without one (the document
        // viewer's model) every preloaded module was fetched and read a second time.
        webkit_web_context_set_cache_model(context_, WEBKIT_CACHE_MODEL_DOCUMENT_BROWSER);
        if (fs::path dir = write_extension(); !dir.empty())
            webkit_web_context_set_web_extensions_directory(context_, dir.c_str());
        return context_;
    }

    // The window itself is painted in the page's colour too, so nothing light shows before the view's first frame.
    void paint_background(GtkWidget* window) {
        if (!background_css_) {
            background_css_ = gtk_css_provider_new();
            std::string css = fmt::format("window {{ background-color: {}; }}", options_.background);
            gtk_css_provider_load_from_data(background_css_, css.c_str(), -1, nullptr);
        }
        gtk_style_context_add_provider(gtk_widget_get_style_context(window), GTK_STYLE_PROVIDER(background_css_),
                                       GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    }

    WebKitWebView* make_view(const std::string& label) {
        WebKitUserContentManager* content = webkit_user_content_manager_new();
        json::Json page = {{"token", options_.window_token ? options_.window_token(label) : std::string()}, {"label", label}};
        // Only the application's own pages get the token, and only in the top frame. The allow list
        // cannot name a port, so the script checks the whole origin itself.
        std::string source = fmt::format(
            "if (location.origin === {}) {{ Object.defineProperty(window, '__KORVANE__', "
            "{{value: Object.freeze({}), writable: false, configurable: false}}); {} }}",
            json::Json(origin_).dump(), page.dump(), kPaintWatch);
        std::string pattern = origin_of_host(origin_) + "/*";
        const char* allow[] = {pattern.c_str(), nullptr};
        WebKitUserScript* script =
            webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                   WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
        webkit_user_content_manager_add_script(content, script);
        webkit_user_script_unref(script);
        g_object_set_data_full(G_OBJECT(content), "kv-label", g_strdup(label.c_str()), g_free);
        g_signal_connect(content, "script-message-received::kvPainted", G_CALLBACK(&GtkDesktop::on_painted), this);
        webkit_user_content_manager_register_script_message_handler(content, "kvPainted");

        WebKitSettings* settings = webkit_settings_new();
        webkit_settings_set_enable_javascript(settings, TRUE);
        webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
        webkit_settings_set_enable_developer_extras(settings, FALSE);
        webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
        webkit_settings_set_enable_html5_local_storage(settings, TRUE);
        webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
        webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);
        // One plain local page: composited in software it draws as soon and keeps the web process about
        // 120 MB smaller than with GL layers, which under software rendering buy nothing.
        webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);

        auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context(),
                                                  "user-content-manager", content, "settings", settings, nullptr));
        g_object_unref(content);
        g_object_unref(settings);
        // The page's own background from the first frame on, not a light blank while the page loads.
        GdkRGBA background;
        if (gdk_rgba_parse(&background, options_.background.c_str())) webkit_web_view_set_background_color(view, &background);
        g_signal_connect(view, "button-press-event", G_CALLBACK(on_view_button_press), nullptr);
        g_signal_connect(view, "key-press-event", G_CALLBACK(on_view_key_press), nullptr);
        g_signal_connect(view, "decide-policy", G_CALLBACK(&GtkDesktop::on_decide_policy), this);
        g_signal_connect(view, "load-changed", G_CALLBACK(&GtkDesktop::on_load_changed), this);
        g_signal_connect(view, "create", G_CALLBACK(&GtkDesktop::on_create), this);
        return view;
    }

    DesktopResult<WindowCreated> create_on_main(const WindowSpec& spec) {
        if (spec.label.empty()) return std::unexpected(DesktopError{"у окна нет метки"});
        if (windows_.contains(spec.label))
            return std::unexpected(DesktopError{fmt::format("окно «{}» уже открыто", spec.label)});
        GtkWindow* window = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
        gtk_window_set_title(window, spec.title.c_str());
        gtk_window_set_role(window, spec.label.c_str());
        if (icon_) gtk_window_set_icon(window, icon_);
        gtk_window_set_resizable(window, TRUE);
        gtk_window_set_decorated(window, !spec.frameless);
        gtk_window_set_keep_above(window, spec.always_on_top);
        if (spec.width > 0 && spec.height > 0) gtk_window_set_default_size(window, spec.width, spec.height);
        paint_background(GTK_WIDGET(window));

        WebKitWebView* view = make_view(spec.label);
        gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));

        auto* label_copy = g_strdup(spec.label.c_str());
        g_object_set_data_full(G_OBJECT(window), "kv-label", label_copy, g_free);
        g_signal_connect(window, "delete-event", G_CALLBACK(&GtkDesktop::on_delete), this);
        g_signal_connect(window, "destroy", G_CALLBACK(&GtkDesktop::on_destroy), this);
        g_signal_connect_after(window, "draw", G_CALLBACK(&GtkDesktop::on_drawn), this);

        WindowCreated created;
        if (spec.monitor) {
            auto all = monitors_on_main();
            GdkDisplay* display = gdk_display_get_default();
            for (int i = 0; i < static_cast<int>(all.size()); ++i) {
                if (all[i].name != *spec.monitor) continue;
                const auto& m = all[i];
                gtk_window_move(window, m.x, m.y);
                gtk_window_set_default_size(window, m.width, m.height);
                gtk_widget_show_all(GTK_WIDGET(window));
                gtk_window_fullscreen_on_monitor(window, gdk_display_get_default_screen(display), i);
                created.placed = true;
                break;
            }
            if (!created.placed) {
                // On the monitor the main window is on, in the middle of it.
                if (auto current = current_of("main")) {
                    int w = std::min(spec.width, current->width), h = std::min(spec.height, current->height);
                    gtk_window_move(window, current->x + (current->width - w) / 2, current->y + (current->height - h) / 2);
                }
            }
        }
        PageWindow pw{spec.label, window, view};
        windows_[spec.label] = pw;
        {
            std::lock_guard l(mutex_);
            labels_.insert(spec.label);
        }
        std::string url = options_.page_root;
        if (!url.empty() && url.back() != '/') url += '/';
        std::string_view page = spec.url;
        while (!page.empty() && page.front() == '/') page.remove_prefix(1);
        url += page;
        g_object_set_data_full(G_OBJECT(view), "kv-page", g_strdup(url.c_str()), g_free);
        webkit_web_view_load_uri(view, url.c_str());
        gtk_widget_show_all(GTK_WIDGET(window));
        return created;
    }

    std::optional<MonitorInfo> current_of(const std::string& label) {
        auto it = windows_.find(label);
        if (it == windows_.end()) return std::nullopt;
        GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(it->second.window));
        if (!gw) return std::nullopt;
        GdkDisplay* display = gdk_display_get_default();
        GdkMonitor* m = gdk_display_get_monitor_at_window(display, gw);
        auto all = monitors_on_main();
        for (int i = 0; i < static_cast<int>(all.size()); ++i)
            if (gdk_display_get_monitor(display, i) == m) return all[i];
        return std::nullopt;
    }

    GtkWindow* dialog_parent() {
        auto it = windows_.find("main");
        if (it == windows_.end() || !gtk_widget_get_visible(GTK_WIDGET(it->second.window))) return nullptr;
        return it->second.window;
    }

    static gboolean on_delete(GtkWidget* widget, GdkEvent*, gpointer self_ptr) {
        auto* self = static_cast<GtkDesktop*>(self_ptr);
        std::string label = static_cast<const char*>(g_object_get_data(G_OBJECT(widget), "kv-label"));
        std::function<CloseAction(const std::string&)> handler;
        {
            std::lock_guard l(self->mutex_);
            handler = self->close_handler_;
        }
        if (handler && handler(label) == CloseAction::prevent) return TRUE;
        return FALSE;  // GTK destroys the window
    }

    static void on_destroy(GtkWidget* widget, gpointer self_ptr) {
        auto* self = static_cast<GtkDesktop*>(self_ptr);
        std::string label = static_cast<const char*>(g_object_get_data(G_OBJECT(widget), "kv-label"));
        auto it = self->windows_.find(label);
        if (it == self->windows_.end() || GTK_WIDGET(it->second.window) != widget) return;
        self->windows_.erase(it);
        std::lock_guard l(self->mutex_);
        self->labels_.erase(label);
    }

    // The frame just drawn is on the screen: the window's first one, and the first after the page painted its
    // content (that paint reaches the window before the page's message about it does).
    static gboolean on_drawn(GtkWidget* widget, cairo_t*, gpointer self_ptr) {
        auto* self = static_cast<GtkDesktop*>(self_ptr);
        std::string label = static_cast<const char*>(g_object_get_data(G_OBJECT(widget), "kv-label"));
        auto it = self->windows_.find(label);
        if (it == self->windows_.end() || GTK_WIDGET(it->second.window) != widget) return FALSE;
        PageWindow& w = it->second;
        if (!w.shown) {
            w.shown = true;
            self->progress(label, WindowProgress::shown);
        }
        if (w.painted && !w.drawn) {
            w.drawn = true;
            self->progress(label, WindowProgress::page_drawn);
        }
        return FALSE;
    }

    static void on_painted(WebKitUserContentManager* content, gpointer, gpointer self_ptr) {
        auto* self = static_cast<GtkDesktop*>(self_ptr);
        const char* label = static_cast<const char*>(g_object_get_data(G_OBJECT(content), "kv-label"));
        auto it = self->windows_.find(label ? label : "");
        if (it == self->windows_.end() || it->second.painted) return;
        it->second.painted = true;
        gtk_widget_queue_draw(GTK_WIDGET(it->second.window));
    }

    void progress(const std::string& label, WindowProgress what) {
        if (options_.on_progress) options_.on_progress(label, what);
    }

    // Only the user's own click on a link opens outside, once for each press. A page's script can click a link too
    // (an agent's page in the dashboard window), and such a click is a link click all the same; while a press is
    // handled the engine even calls it the user's gesture: the press's right tells them apart.
    static bool users_click(WebKitWebView* view, WebKitNavigationAction* action) {
        if (!webkit_navigation_action_is_user_gesture(action) ||
            webkit_navigation_action_get_navigation_type(action) != WEBKIT_NAVIGATION_TYPE_LINK_CLICKED)
            return false;
        return take_press(view, action);
    }

    // Takes the view's unused press for this navigation when it is the one the press made.
    static bool take_press(WebKitWebView* view, WebKitNavigationAction* action) {
        PressRight& right = press_right(view);
        // The engine gives a navigation the button of the click that made it only when that click was the user's
        // (the click Enter makes on a focused link included); a script's click has none.
        const bool pressed = webkit_navigation_action_get_mouse_button(action) != 0;
        if (!right.unused || !pressed || g_get_monotonic_time() - right.at_us > kPressLifeUs) return false;
        right = {};
        return true;
    }

    // Links that leave the application go to the system's handler; nothing else may take a window's page
    // elsewhere (a file dropped on the window would otherwise replace the interface).
    static gboolean on_decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                     gpointer self_ptr) {
        auto* self = static_cast<GtkDesktop*>(self_ptr);
        if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
            return FALSE;
        auto* action = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        const char* uri_c = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        std::string uri = uri_c ? uri_c : "";
        std::string scheme = scheme_of(uri);
        bool own = same_origin(uri, self->origin_);
        if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
            // No second browser window: the address the user clicked opens outside (our own pages too stay in
            // place), a script's opens nowhere.
            webkit_policy_decision_ignore(decision);
            if (!own && users_click(view, action)) self->open_outside(uri);
            return TRUE;
        }
        if (own || inner_document(scheme)) return FALSE;
        webkit_policy_decision_ignore(decision);
        // What the user clicked opens outside. Anything else that would load a foreign document (a script
        // moving the page or clicking a link, a dropped file or link, a foreign frame) is refused: the navigation
        // cannot tell the top frame from an inner one, and the top frame must keep the application's page.
        if (scheme != "file" && users_click(view, action)) self->open_outside(uri);
        return TRUE;
    }

    static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer self_ptr) {
        auto* self = static_cast<GtkDesktop*>(self_ptr);
        if (event != WEBKIT_LOAD_STARTED) return;
        const char* uri_c = webkit_web_view_get_uri(view);
        std::string uri = uri_c ? uri_c : "";
        if (uri.empty() || same_origin(uri, self->origin_)) return;
        // Should a foreign document get past the policy, the window goes back to its own page.
        webkit_web_view_stop_loading(view);
        if (const char* own = static_cast<const char*>(g_object_get_data(G_OBJECT(view), "kv-page")))
            webkit_web_view_load_uri(view, own);
    }

    static GtkWidget* on_create(WebKitWebView* view, WebKitNavigationAction* action, gpointer self_ptr) {
        auto* self = static_cast<GtkDesktop*>(self_ptr);
        const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        // A window a script opens by itself (window.open) opens nowhere, neither here nor outside; one the user's
        // press opened takes that press.
        if (uri && !same_origin(uri, self->origin_) && webkit_navigation_action_is_user_gesture(action) &&
            take_press(view, action))
            self->open_outside(uri);
        return nullptr;
    }

    void open_outside(const std::string& uri) {
        if (!linux_desktop::url_allowed(uri)) return;
        // Launching may take a moment (a browser starting); keep the window responsive.
        spawn_blocking_detached([uri] { (void)linux_desktop::open_url(uri); });
    }

    // ---- tray

    DesktopResult<> tray_on_main(const TraySpec& spec, std::function<void(const std::string&)> on_click) {
        if (indicator_) return std::unexpected(DesktopError{"значок в трее уже есть"});
        remove_dir(tray_dir_);  // left by an attempt that failed
        auto made = make_own_dir("korvane-tray-");
        if (!made) return std::unexpected(DesktopError{"папка для значка не создалась: " + made.error().message()});
        tray_dir_ = *made;
        // The indicator's host reads the picture from a file.
        // A file of this process only: replaced whole, never waited for on the disk.
        if (auto w = files::write_replace(tray_dir_ / "korvane-tray.png", spec.icon_png); !w)
            return std::unexpected(DesktopError{"картинка значка не записалась: " + w.error().message()});

        tray_click_ = std::move(on_click);
        GtkWidget* menu = gtk_menu_new();
        for (const auto& item : spec.items) {
            GtkWidget* mi = gtk_menu_item_new_with_label(item.text.c_str());
            gtk_widget_set_sensitive(mi, item.enabled);
            g_object_set_data_full(G_OBJECT(mi), "kv-id", g_strdup(item.id.c_str()), g_free);
            g_signal_connect(mi, "activate", G_CALLBACK(+[](GtkMenuItem* mi, gpointer self_ptr) {
                                 auto* self = static_cast<GtkDesktop*>(self_ptr);
                                 std::string id = static_cast<const char*>(g_object_get_data(G_OBJECT(mi), "kv-id"));
                                 if (self->tray_click_) self->tray_click_(id);
                             }),
                             this);
            gtk_menu_shell_append(GTK_MENU_SHELL(menu), mi);
            tray_items_[item.id] = mi;
        }
        gtk_widget_show_all(menu);

        std::string id = fmt::format("korvane-{}", ::getpid());
        indicator_ = app_indicator_new_with_path(id.c_str(), "korvane-tray", APP_INDICATOR_CATEGORY_APPLICATION_STATUS,
                                                 tray_dir_.c_str());
        if (!indicator_) return std::unexpected(DesktopError{"значок в трее не создался"});
        app_indicator_set_title(indicator_, spec.tooltip.c_str());
        app_indicator_set_menu(indicator_, GTK_MENU(menu));
        app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
        {
            std::lock_guard l(mutex_);
            for (const auto& item : spec.items) tray_ids_.insert(item.id);
        }
        return {};
    }

    // ---- shortcut

    static void on_key(const char*, void* self_ptr) {
        auto* self = static_cast<GtkDesktop*>(self_ptr);
        self->key_time_ = keybinder_get_current_event_time();
        if (self->shortcut_handler_) self->shortcut_handler_(ShortcutState::pressed);
        self->key_time_ = 0;
    }

    // ---- dialogs

    void file_dialog(const FileDialog& spec, GtkFileChooserAction action, std::function<void(std::vector<fs::path>)> done) {
        bool save = action == GTK_FILE_CHOOSER_ACTION_SAVE;
        GtkFileChooserNative* chooser = gtk_file_chooser_native_new(
            spec.title.c_str(), dialog_parent(), action, save ? "Сохранить" : "Выбрать", "Отмена");
        auto* fc = GTK_FILE_CHOOSER(chooser);
        gtk_file_chooser_set_select_multiple(fc, spec.multiple && !save);
        if (save) gtk_file_chooser_set_do_overwrite_confirmation(fc, TRUE);
        if (spec.start) {
            std::error_code ec;
            if (fs::is_directory(*spec.start, ec)) {
                gtk_file_chooser_set_current_folder(fc, spec.start->c_str());
            } else if (save) {
                if (spec.start->has_parent_path()) gtk_file_chooser_set_current_folder(fc, spec.start->parent_path().c_str());
                gtk_file_chooser_set_current_name(fc, spec.start->filename().c_str());
            } else {
                gtk_file_chooser_set_filename(fc, spec.start->c_str());
            }
        }
        for (const auto& f : spec.filters) {
            GtkFileFilter* filter = gtk_file_filter_new();
            gtk_file_filter_set_name(filter, f.name.c_str());
            for (const auto& ext : f.extensions) {
                // Patterns are case-sensitive; accept the upper-case spelling too.
                std::string lower = ext, upper = ext;
                for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
                for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
                gtk_file_filter_add_pattern(filter, ("*." + lower).c_str());
                if (upper != lower) gtk_file_filter_add_pattern(filter, ("*." + upper).c_str());
            }
            gtk_file_chooser_add_filter(fc, filter);
        }
        auto* cb = new std::function<void(std::vector<fs::path>)>(std::move(done));
        g_signal_connect_data(
            chooser, "response",
            G_CALLBACK(+[](GtkNativeDialog* d, gint response, gpointer data) {
                auto& fn = *static_cast<std::function<void(std::vector<fs::path>)>*>(data);
                std::vector<fs::path> paths;
                if (response == GTK_RESPONSE_ACCEPT) {
                    GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(d));
                    for (GSList* it = files; it; it = it->next) {
                        paths.emplace_back(static_cast<char*>(it->data));
                        g_free(it->data);
                    }
                    g_slist_free(files);
                }
                auto answer = std::exchange(fn, nullptr);
                g_object_unref(d);  // the reference taken when it was made
                if (answer) answer(std::move(paths));
            }),
            cb, [](gpointer data, GClosure*) { delete static_cast<std::function<void(std::vector<fs::path>)>*>(data); },
            GConnectFlags(0));
        gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
    }

    // ---- monitors

    std::vector<MonitorInfo> monitors_on_main() {
        std::vector<MonitorInfo> out;
        GdkDisplay* display = gdk_display_get_default();
        if (!display) return out;
        int n = gdk_display_get_n_monitors(display);
        // Every monitor is listed, named or not, so an index of this list is GDK's monitor number.
        for (int i = 0; i < n; ++i) {
            GdkMonitor* m = gdk_display_get_monitor(display, i);
            GdkRectangle g{};
            gdk_monitor_get_geometry(m, &g);
            const char* model = gdk_monitor_get_model(m);
            std::optional<std::string> name;
            if (model && *model) name = model;
            int scale = gdk_monitor_get_scale_factor(m);
            out.push_back(MonitorInfo{name, g.x, g.y, g.width * scale, g.height * scale, static_cast<double>(scale)});
        }
        return out;
    }

    GtkDesktopOptions options_;
    GtkCssProvider* background_css_ = nullptr;
    std::shared_ptr<std::atomic<bool>> alive_ = std::make_shared<std::atomic<bool>>(true);
    std::string origin_;
    std::thread::id main_thread_;
    GdkPixbuf* icon_ = nullptr;
    WebKitWebContext* context_ = nullptr;

    // Main thread only.
    std::map<std::string, PageWindow, std::less<>> windows_;
    AppIndicator* indicator_ = nullptr;
    std::map<std::string, GtkWidget*, std::less<>> tray_items_;
    std::function<void(const std::string&)> tray_click_;
    fs::path tray_dir_;
    fs::path extension_dir_;
    std::vector<guint> signal_sources_;
    bool keybinder_ready_ = false;
    std::string shortcut_accel_;
    std::function<void(ShortcutState)> shortcut_handler_;
    guint32 key_time_ = 0;  // while the shortcut's handler runs

    // Any thread, under mutex_.
    std::mutex mutex_;
    std::set<std::string, std::less<>> labels_;
    std::set<std::string, std::less<>> tray_ids_;
    std::function<CloseAction(const std::string&)> close_handler_;
};

}  // namespace

std::expected<std::shared_ptr<Desktop>, std::string> make_gtk_desktop(GtkDesktopOptions options) {
    static bool initialised = false;
    if (!initialised) {
        g_set_prgname(options.app_id.c_str());
        if (!gtk_init_check(nullptr, nullptr)) return std::unexpected(std::string("не открыть экран"));
        // Whatever GTK and its libraries did to SIGPIPE, the program's own handler stays.
        signals::catch_broken_pipe();
        // The page is dark: controls GTK draws for the web view (select pop-ups, scroll bars) follow it.
        g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", TRUE, nullptr);
        initialised = true;
    }
    return std::shared_ptr<Desktop>(std::make_shared<GtkDesktop>(std::move(options)));
}

}  // namespace kv

// The module's entry, looked up by load_gtk_desktop.
extern "C" __attribute__((visibility("default"))) std::expected<std::shared_ptr<kv::Desktop>, std::string>
kv_make_gtk_desktop(kv::GtkDesktopOptions options) {
    return kv::make_gtk_desktop(std::move(options));
}
