#pragma once
// The desktop shell as the application uses it: windows by label, events to the page windows, the tray, the
// global shortcut, start at login, dialogs, the opener, monitors and the run loop.
//
// One abstract class with small records; the GTK backend (linux/gtk_desktop), the headless backend
// (linux/headless_desktop) and the recording fake (fake/recording_desktop) give it. Nothing here knows GTK.
//
// Threads: every operation may be called from any thread. Operations that need the main thread are carried
// there by the backend (and waited for when they answer something); called on the main thread they run
// directly. Handlers (tray click, shortcut, close request, terminate, exit) are called on the main thread.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace kv {

// A refused or failed request to the desktop shell; the text is shown or logged unchanged.
struct DesktopError {
    std::string text;
    const std::string& message() const { return text; }
};

template <class T = void>
using DesktopResult = std::expected<T, DesktopError>;

// "нет окна «{label}»", the failure of every window operation on a label that names no window.
DesktopError no_window(std::string_view label);

// A window made at run time (the dashboard window). The page address is relative to the page root, such as
// "index.html?dashboard=1".
struct WindowSpec {
    std::string label;
    std::string url;
    std::string title;
    int width = 1280;
    int height = 800;
    bool frameless = false;
    bool always_on_top = false;  // kept above other windows
    // With a monitor name: placed on that monitor, sized to it and made full screen. A name no monitor
    // has opens the window on the current monitor (`create_window` answers `placed` false then).
    std::optional<std::string> monitor;
};

struct WindowCreated {
    bool placed = false;  // true when the window went onto the monitor named in the spec
};

struct MonitorInfo {
    std::optional<std::string> name;  // the system's name of the monitor; none when it gives none
    int x = 0, y = 0;           // top-left corner in the desktop's coordinates
    int width = 0, height = 0;  // in pixels
    double scale = 1.0;
};

// What a close request turns into: the window closes, or the request is refused and the window stays.
enum class CloseAction { close, prevent };

enum class ShortcutState { pressed, released };

// A parsed key combination such as "CmdOrCtrl+Shift+Space" ("CmdOrCtrl" is Ctrl here).
struct Shortcut {
    bool ctrl = false, shift = false, alt = false, super = false;
    std::string key;  // the key's name as written, upper-cased letters: "Space", "A", "F5"

    bool operator==(const Shortcut&) const = default;
};
// Modifiers (Ctrl, Control, CmdOrCtrl, CommandOrControl, Shift, Alt, Option, Super, Meta, Cmd, Command; any
// case) then exactly one key; fails with the cause, such as "неизвестная клавиша «Spac»".
std::expected<Shortcut, std::string> parse_shortcut(std::string_view text);
// The accelerator form GTK and keybinder read: "<Control><Shift>space".
std::string gtk_accelerator(const Shortcut& s);
// The name a user of this system reads: "Ctrl+Shift+Space".
std::string shortcut_label(const Shortcut& s);

// One line of the tray menu. A disabled item is shown greyed and cannot be clicked (the status line).
struct TrayItem {
    std::string id;
    std::string text;
    bool enabled = true;
};

struct TraySpec {
    std::string tooltip;
    std::string icon_png;  // the image as PNG bytes; the tray is refused without one
    std::vector<TrayItem> items;  // in display order
};

// Dialogs. Each answers through a callback on the main thread; an absent answer means the user closed the
// dialog without choosing, or there is no display to ask on.
struct MessageDialog {
    enum class Kind { info, warning, error };
    enum class Buttons { ok, ok_cancel, yes_no };
    std::string title;
    std::string message;
    Kind kind = Kind::info;
    Buttons buttons = Buttons::ok;
};

struct FileFilter {
    std::string name;
    std::vector<std::string> extensions;  // without the dot: "json", "env"
};

struct FileDialog {
    std::string title;
    std::optional<std::filesystem::path> start;  // a folder, or a file name to suggest
    std::vector<FileFilter> filters;
    bool directory = false;  // pick folders instead of files (open only)
    bool multiple = false;   // open only
};

class Desktop {
public:
    virtual ~Desktop() = default;

    // ---- run loop
    // Runs until exit() or restart() is asked for; answers the exit code. Called once, on the main thread.
    virtual int run() = 0;
    // Queues a job for the main thread.
    virtual void post(std::function<void()> job) = 0;
    // Ends the run loop; run() returns the code. The exit handler runs first.
    virtual void exit(int code) = 0;
    // Ends the run loop and starts the executable anew with the same arguments (after the exit handler).
    virtual void restart() = 0;
    // Called on the main thread once the loop is about to end, with the exit code.
    virtual void on_exit(std::function<void(int code)> handler) = 0;
    // Called on the main thread when the system asks the program to end (SIGINT, SIGTERM, session end).
    // Without a handler the loop ends with code 0.
    virtual void on_terminate(std::function<void()> handler) = 0;

    // ---- windows by label ("main" is the main window)
    virtual bool has_window(std::string_view label) = 0;
    virtual DesktopResult<> show(std::string_view label) = 0;
    virtual DesktopResult<> hide(std::string_view label) = 0;
    virtual DesktopResult<> focus(std::string_view label) = 0;
    virtual DesktopResult<bool> is_visible(std::string_view label) = 0;
    // True when the window is the active window and has keyboard focus.
    virtual DesktopResult<bool> is_focused(std::string_view label) = 0;
    // Closes the window (the close handler is not asked).
    virtual DesktopResult<> close(std::string_view label) = 0;
    virtual DesktopResult<> set_fullscreen(std::string_view label, bool on) = 0;
    virtual DesktopResult<> set_position(std::string_view label, int x, int y) = 0;
    virtual DesktopResult<> set_size(std::string_view label, int width, int height) = 0;
    virtual DesktopResult<WindowCreated> create_window(const WindowSpec& spec) = 0;
    // Asked on every close request of any window (its label); `prevent` keeps the window open.
    virtual void on_close_requested(std::function<CloseAction(const std::string& label)> handler) = 0;

    // ---- events to every page window
    virtual DesktopResult<> emit(std::string_view event, const json::Json& payload) = 0;
    // Where emitted events go: the command bridge pushes them to every connected page. Without a sink an
    // emit succeeds and reaches nobody.
    virtual void set_event_sink(std::function<void(const std::string& event, const json::Json& payload)> sink) = 0;

    // ---- tray
    // Shows the tray icon with its menu; a left click and a right click both open the menu.
    virtual DesktopResult<> create_tray(const TraySpec& spec, std::function<void(const std::string& id)> on_click) = 0;
    virtual DesktopResult<> set_tray_item_text(std::string_view id, std::string_view text) = 0;
    // True when the session shows tray icons (a StatusNotifierWatcher on the session bus, or an XEmbed tray);
    // without one a hidden window could not be found again. The default says yes.
    virtual bool tray_host_present();
    // Iconifies the window, which stays in the window list. The default hides it.
    virtual DesktopResult<> minimize(std::string_view label);

    // ---- global shortcut: one shortcut, one handler for press and release
    // Fails with the parse error ("сочетание клавиш: {cause}") or with why the system refused it.
    virtual DesktopResult<> register_shortcut(std::string_view shortcut,
                                              std::function<void(ShortcutState)> handler) = 0;

    // ---- start at login: the per-user entry of this executable, no extra arguments. The default keeps the
    // XDG autostart file ($XDG_CONFIG_HOME/autostart/korvane.desktop).
    virtual DesktopResult<> enable_autostart();
    virtual DesktopResult<> disable_autostart();
    virtual DesktopResult<bool> autostart_enabled();

    // ---- dialogs
    // False when there is no screen to show a dialog on: an empty answer would then read as the user's cancel.
    virtual bool dialogs_shown() { return true; }
    virtual void message_dialog(const MessageDialog& spec, std::function<void(std::optional<bool> ok)> done) = 0;
    // The chosen paths (empty when none was chosen).
    virtual void open_dialog(const FileDialog& spec, std::function<void(std::vector<std::filesystem::path>)> done) = 0;
    virtual void save_dialog(const FileDialog& spec, std::function<void(std::optional<std::filesystem::path>)> done) = 0;

    // ---- opener: the system's handler, never a shell
    // Only http, https, mailto and tel addresses are opened; others are refused.
    virtual DesktopResult<> open_url(std::string_view url) = 0;
    virtual DesktopResult<> open_path(const std::filesystem::path& path) = 0;
    // Shows the file selected in the file manager (or, failing that, opens its folder).
    virtual DesktopResult<> reveal(const std::filesystem::path& path) = 0;

    // ---- monitors
    virtual std::vector<MonitorInfo> monitors() = 0;
    // The monitor that holds most of the window; none without the window or a display.
    virtual std::optional<MonitorInfo> current_monitor(std::string_view label) = 0;
};

}  // namespace kv
