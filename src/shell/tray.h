#pragma once
// The frame the application lives in: the tray icon and its menu, the global shortcut that shows or hides the
// main window, closing the main window to the tray, and the tray's quit.
#include <string>
#include <string_view>

#include "base/async.h"
#include "platform/desktop.h"
#include "shell/app_handle.h"

namespace kv {

inline constexpr std::string_view kMainWindow = "main";
inline constexpr std::string_view kStatusItemId = "link-status";
inline constexpr std::string_view kShowItemId = "show";
inline constexpr std::string_view kStopAllItemId = "stop-all";
inline constexpr std::string_view kQuitItemId = "quit";
inline constexpr std::string_view kGlobalShortcut = "CmdOrCtrl+Shift+Space";
// What the shortcut tells the page: switch to the agent screen.
inline constexpr std::string_view kAskPayload = "korvane://ask";

// The tray as shown: the greyed status line first, then "Открыть Korvane", "Остановить всё", "Выход".
TraySpec tray_spec(std::string icon_png);

// Shows the tray with its menu and starts the status task; the shell's error when the tray cannot be made.
DesktopResult<> build_tray(const AppHandle& app, std::string icon_png, Duration status_period);

// The menu handler (main thread): "show", "stop-all", "quit"; other ids do nothing.
void on_tray_menu(const AppHandle& app, const std::string& id);

// The shortcut handler (main thread): only a press acts; a visible, focused main window is hidden, otherwise
// it is shown, focused and the page is told to ask.
void on_global_shortcut(const AppHandle& app, ShortcutState state);

// The close request of any window: "main" is hidden instead of closed, into the tray. Without a tray host it is
// iconified instead, so it can always be found again; with one, the first close of the process (`told` false,
// then set) says once that Korvane keeps running in the tray.
CloseAction hide_main_on_close(Desktop& desktop, const std::string& label, bool& told);

// The one notice of the first close into the tray.
inline constexpr std::string_view kInTrayNotice =
    "Korvane продолжает работать в трее: окно вернёт пункт «Открыть Korvane» в меню значка или Ctrl+Shift+Space, "
    "выйти — пункт «Выход» там же.";

// Stops every component; the recorder is left alone.
Task<void> tray_stop_all_task(std::shared_ptr<Supervisor> supervisor);
// The recorder first, then every component, then exit with code 0.
Task<void> tray_quit_task(AppHandle app);

}  // namespace kv
