#pragma once
// A desktop shell for tests: windows are records with a visible and a focused flag, every request is written
// to a log ("show main", "emit korvane://event \"korvane://ask\""), handlers are kept so a test can click the
// tray, press the shortcut or close a window, and failures can be switched on per operation. Start at login is
// the real XDG autostart file (point XDG_CONFIG_HOME at a temporary folder).
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/desktop.h"

namespace kv {

class RecordingDesktop final : public Desktop {
public:
    struct Window {
        bool visible = true;
        bool focused = false;
    };
    struct Emitted {
        std::string event;
        json::Json payload;
    };

    RecordingDesktop();

    // ---- test controls
    void add_window(const std::string& label, Window w);
    void add_window(const std::string& label) { add_window(label, Window{}); }
    std::optional<Window> window(const std::string& label);
    // The spec of the last window made with that label.
    std::optional<WindowSpec> spec(const std::string& label);
    // Operations named here ("show", "is_visible", "create_tray", "emit", …) fail.
    void fail(const std::string& operation);
    void recover(const std::string& operation);
    std::vector<std::string> log();
    void clear_log();
    std::vector<Emitted> emitted();
    std::vector<TrayItem> tray_items();
    bool has_tray();
    std::optional<std::string> shortcut();
    // Acts as the user would; false when no handler is registered. Handlers run on the calling thread.
    bool click_tray(const std::string& id);
    bool press_shortcut(ShortcutState state);
    // The system asks the program to end; false when no handler is registered.
    bool terminate();
    // The close button of a window: asks the close handler; true when the window closed.
    bool request_close(const std::string& label);
    // The exit code once exit() was asked for, waiting at most `wait`.
    std::optional<int> wait_exit(std::chrono::milliseconds wait);
    bool restart_requested();
    // Waits until `pred` holds for the log (checked after every entry), at most `wait`.
    bool wait_log(const std::function<bool(const std::vector<std::string>&)>& pred, std::chrono::milliseconds wait);

    // ---- Desktop
    int run() override;
    void post(std::function<void()> job) override;
    void exit(int code) override;
    void restart() override;
    void on_exit(std::function<void(int)> handler) override;
    void on_terminate(std::function<void()> handler) override;
    bool has_window(std::string_view label) override;
    DesktopResult<> show(std::string_view label) override;
    DesktopResult<> hide(std::string_view label) override;
    DesktopResult<> focus(std::string_view label) override;
    DesktopResult<bool> is_visible(std::string_view label) override;
    DesktopResult<bool> is_focused(std::string_view label) override;
    DesktopResult<> close(std::string_view label) override;
    DesktopResult<> set_fullscreen(std::string_view label, bool on) override;
    DesktopResult<> set_position(std::string_view label, int x, int y) override;
    DesktopResult<> set_size(std::string_view label, int width, int height) override;
    DesktopResult<WindowCreated> create_window(const WindowSpec& spec) override;
    void on_close_requested(std::function<CloseAction(const std::string&)> handler) override;
    DesktopResult<> emit(std::string_view event, const json::Json& payload) override;
    void set_event_sink(std::function<void(const std::string&, const json::Json&)> sink) override;
    DesktopResult<> create_tray(const TraySpec& spec, std::function<void(const std::string&)> on_click) override;
    DesktopResult<> set_tray_item_text(std::string_view id, std::string_view text) override;
    DesktopResult<> register_shortcut(std::string_view shortcut, std::function<void(ShortcutState)> handler) override;
    DesktopResult<> enable_autostart() override;
    DesktopResult<> disable_autostart() override;
    void message_dialog(const MessageDialog& spec, std::function<void(std::optional<bool>)> done) override;
    void open_dialog(const FileDialog& spec, std::function<void(std::vector<std::filesystem::path>)> done) override;
    void save_dialog(const FileDialog& spec, std::function<void(std::optional<std::filesystem::path>)> done) override;
    DesktopResult<> open_url(std::string_view url) override;
    DesktopResult<> open_path(const std::filesystem::path& path) override;
    DesktopResult<> reveal(const std::filesystem::path& path) override;
    std::vector<MonitorInfo> monitors() override;
    std::optional<MonitorInfo> current_monitor(std::string_view label) override;

    // Monitors the fake answers.
    void set_monitors(std::vector<MonitorInfo> list);
    // Whether a tray host shows the icon (yes unless told otherwise).
    void set_tray_host(bool present);
    bool tray_host_present() override;
    // Iconified windows stay visible in the window list; the log says "minimize main".
    DesktopResult<> minimize(std::string_view label) override;

private:
    void record(std::string entry);
    bool failing(const std::string& operation);
    DesktopResult<> window_op(const std::string& op, std::string_view label, const std::function<void(Window&)>& f);

    std::mutex mutex_;
    std::condition_variable changed_;
    std::map<std::string, Window, std::less<>> windows_;
    std::map<std::string, WindowSpec> specs_;
    std::set<std::string> failing_;
    std::vector<std::string> log_;
    std::vector<Emitted> emitted_;
    std::optional<std::vector<TrayItem>> tray_;
    std::function<void(const std::string&)> tray_click_;
    std::optional<std::string> shortcut_;
    std::function<void(ShortcutState)> shortcut_handler_;
    std::function<CloseAction(const std::string&)> close_handler_;
    std::function<void(int)> exit_handler_;
    std::function<void()> terminate_handler_;
    std::function<void(const std::string&, const json::Json&)> sink_;
    std::vector<MonitorInfo> monitors_;
    std::optional<int> exit_code_;
    bool restart_ = false;
    bool tray_host_ = true;
};

}  // namespace kv
