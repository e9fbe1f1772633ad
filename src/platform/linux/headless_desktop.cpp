#include "platform/linux/headless_desktop.h"

#include <mutex>

#include "base/async.h"
#include "platform/linux/desktop_common.h"
#include "platform/signals.h"

namespace kv {

namespace {

class HeadlessDesktop final : public linux_desktop::RunLoopDesktop,
                              public std::enable_shared_from_this<HeadlessDesktop> {
public:
    // Requests that come before the loop runs wait in the signal pipe.
    HeadlessDesktop() { signals::catch_exit_signals(); }

    int run() override {
        signals::watch_exit_signals([weak = weak_from_this()] {
            if (auto d = weak.lock()) d->post([d] { d->terminate_requested(); });
        });
        wait_for_end();
        // Requests after the end wait for whoever runs a loop next.
        signals::watch_exit_signals(nullptr);
        return finish_run();
    }

    void post(std::function<void()> job) override { post_main(std::move(job)); }

    bool has_window(std::string_view) override { return false; }
    DesktopResult<> show(std::string_view label) override { return std::unexpected(no_window(label)); }
    DesktopResult<> hide(std::string_view label) override { return std::unexpected(no_window(label)); }
    DesktopResult<> focus(std::string_view label) override { return std::unexpected(no_window(label)); }
    DesktopResult<bool> is_visible(std::string_view label) override { return std::unexpected(no_window(label)); }
    DesktopResult<bool> is_focused(std::string_view label) override { return std::unexpected(no_window(label)); }
    DesktopResult<> close(std::string_view label) override { return std::unexpected(no_window(label)); }
    DesktopResult<> set_fullscreen(std::string_view label, bool) override { return std::unexpected(no_window(label)); }
    DesktopResult<> set_position(std::string_view label, int, int) override { return std::unexpected(no_window(label)); }
    DesktopResult<> set_size(std::string_view label, int, int) override { return std::unexpected(no_window(label)); }
    DesktopResult<WindowCreated> create_window(const WindowSpec&) override {
        return std::unexpected(DesktopError{"окна недоступны: Korvane запущена без экрана"});
    }
    void on_close_requested(std::function<CloseAction(const std::string&)>) override {}

    // Without a display there is no tray to show: the menu exists only as texts nobody sees.
    DesktopResult<> create_tray(const TraySpec& spec, std::function<void(const std::string&)>) override {
        std::lock_guard l(mutex_);
        tray_ = spec.items;
        return {};
    }
    DesktopResult<> set_tray_item_text(std::string_view id, std::string_view text) override {
        std::lock_guard l(mutex_);
        for (auto& item : tray_)
            if (item.id == id) {
                item.text = std::string(text);
                return {};
            }
        return std::unexpected(DesktopError{fmt::format("нет пункта меню «{}»", id)});
    }

    DesktopResult<> register_shortcut(std::string_view shortcut, std::function<void(ShortcutState)>) override {
        // Nothing to grab keys on without a display; the combination is still checked.
        if (auto s = parse_shortcut(shortcut); !s) return std::unexpected(DesktopError{"сочетание клавиш: " + s.error()});
        return {};
    }

    bool dialogs_shown() override { return false; }
    void message_dialog(const MessageDialog&, std::function<void(std::optional<bool>)> done) override {
        post([done = std::move(done)] { done(std::nullopt); });
    }
    void open_dialog(const FileDialog&, std::function<void(std::vector<std::filesystem::path>)> done) override {
        post([done = std::move(done)] { done({}); });
    }
    void save_dialog(const FileDialog&, std::function<void(std::optional<std::filesystem::path>)> done) override {
        post([done = std::move(done)] { done(std::nullopt); });
    }

    DesktopResult<> open_url(std::string_view url) override { return linux_desktop::open_url(url); }
    DesktopResult<> open_path(const std::filesystem::path& p) override { return linux_desktop::open_path(p); }
    DesktopResult<> reveal(const std::filesystem::path& p) override { return linux_desktop::reveal(p); }

    std::vector<MonitorInfo> monitors() override { return {}; }
    std::optional<MonitorInfo> current_monitor(std::string_view) override { return std::nullopt; }

private:
    void loop_post(std::function<void()> job) override { post_main(std::move(job)); }
    // The loop is the wait in run(), which the exit code ends.
    void stop_loop() override {}

    std::mutex mutex_;
    std::vector<TrayItem> tray_;
};

}  // namespace

std::shared_ptr<Desktop> make_headless_desktop() { return std::make_shared<HeadlessDesktop>(); }

}  // namespace kv
