#include "shell/tray.h"

#include "shell/background.h"

namespace kv {

TraySpec tray_spec(std::string icon_png) {
    TraySpec spec;
    spec.tooltip = "Korvane";
    spec.icon_png = std::move(icon_png);
    spec.items = {
        {std::string(kStatusItemId), "Связь: проверяю…", false},
        {std::string(kShowItemId), "Открыть Korvane", true},
        {std::string(kStopAllItemId), "Остановить всё", true},
        {std::string(kQuitItemId), "Выход", true},
    };
    return spec;
}

DesktopResult<> build_tray(const AppHandle& app, std::string icon_png, Duration status_period) {
    // The click comes on the main thread, where the handler must not wait: it only starts tasks. The desktop
    // keeps the handler, so it holds the application weakly.
    KV_TRY_VOID(app.desktop().create_tray(tray_spec(std::move(icon_png)),
                                          [weak = WeakAppHandle(app)](const std::string& id) {
                                              if (auto app = weak.lock()) on_tray_menu(*app, id);
                                          }));
    spawn(tray_status_task(app, std::string(kStatusItemId), status_period), "tray-status");
    return {};
}

void on_tray_menu(const AppHandle& app, const std::string& id) {
    if (id == kShowItemId) {
        if (!app.desktop().has_window(kMainWindow)) return;
        (void)app.desktop().show(kMainWindow);
        (void)app.desktop().focus(kMainWindow);
    } else if (id == kStopAllItemId) {
        spawn(tray_stop_all_task(app.state().supervisor), "tray-stop-all");
    } else if (id == kQuitItemId) {
        spawn(tray_quit_task(app), "tray-quit");
    }
}

void on_global_shortcut(const AppHandle& app, ShortcutState state) {
    if (state != ShortcutState::pressed) return;
    Desktop& d = app.desktop();
    if (!d.has_window(kMainWindow)) return;
    // A question that fails counts as "no": the window is then brought up rather than hidden.
    auto visible = d.is_visible(kMainWindow);
    bool shown = visible && *visible;
    bool focused = false;
    if (shown) {
        auto f = d.is_focused(kMainWindow);
        focused = f && *f;
    }
    if (shown && focused) {
        (void)d.hide(kMainWindow);
        return;
    }
    (void)d.show(kMainWindow);
    (void)d.focus(kMainWindow);
    (void)app.emit(kEventName, json::Json(std::string(kAskPayload)));
}

CloseAction hide_main_on_close(Desktop& desktop, const std::string& label, bool& told) {
    if (label != kMainWindow) return CloseAction::close;
    if (!desktop.tray_host_present()) {
        // Nothing would show the tray icon: a hidden window could never be found again.
        (void)desktop.minimize(kMainWindow);
        return CloseAction::prevent;
    }
    (void)desktop.hide(kMainWindow);
    if (!told) {
        told = true;
        desktop.message_dialog({"Korvane", std::string(kInTrayNotice), MessageDialog::Kind::info, MessageDialog::Buttons::ok},
                               [](std::optional<bool>) {});
    }
    return CloseAction::prevent;
}

Task<void> tray_stop_all_task(std::shared_ptr<Supervisor> supervisor) {
    auto op = spawn_blocking([&] { supervisor->stop_all(); });
    co_await std::move(op);
}

Task<void> tray_quit_task(AppHandle app) {
    auto recorder = app.state().recorder;
    auto supervisor = app.state().supervisor;
    // A running recording is finished and saved before its helpers are stopped.
    // (Named operations: GCC 12 destroys temporaries of a co_await expression twice.)
    auto shut = spawn_blocking([&] { recorder->shutdown(); });
    co_await std::move(shut);
    auto stop = spawn_blocking([&] { supervisor->stop_all(); });
    co_await std::move(stop);
    app.exit(0);
}

}  // namespace kv
