#include "platform/linux/headless_desktop.h"

#include <condition_variable>
#include <mutex>

#include "base/async.h"
#include "platform/linux/desktop_common.h"

namespace kv {

namespace {

class HeadlessDesktop final : public Desktop {
public:
    int run() override {
        linux_desktop::watch_terminate_signals([this] { post([this] { terminate_requested(); }); });
        std::unique_lock l(mutex_);
        ended_.wait(l, [this] { return code_.has_value(); });
        if (restart_) {
            l.unlock();
            auto err = linux_desktop::relaunch_self();
            fmt::print(stderr, "{}\n", err.message());
            return 1;
        }
        return *code_;
    }

    void post(std::function<void()> job) override { post_main(std::move(job)); }

    void exit(int code) override { end(code, false); }
    void restart() override { end(0, true); }

    void on_exit(std::function<void(int)> handler) override {
        std::lock_guard l(mutex_);
        exit_handler_ = std::move(handler);
    }
    void on_terminate(std::function<void()> handler) override {
        std::lock_guard l(mutex_);
        terminate_handler_ = std::move(handler);
    }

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

    DesktopResult<> emit(std::string_view event, const json::Json& payload) override {
        std::function<void(const std::string&, const json::Json&)> sink;
        {
            std::lock_guard l(mutex_);
            sink = sink_;
        }
        if (sink) sink(std::string(event), payload);
        return {};
    }
    void set_event_sink(std::function<void(const std::string&, const json::Json&)> sink) override {
        std::lock_guard l(mutex_);
        sink_ = std::move(sink);
    }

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
    void terminate_requested() {
        std::function<void()> handler;
        {
            std::lock_guard l(mutex_);
            // A second request while the first is being handled ends the loop at once.
            if (terminating_ || !terminate_handler_) {
                handler = nullptr;
            } else {
                handler = terminate_handler_;
            }
            terminating_ = true;
        }
        if (handler)
            handler();
        else
            exit(0);
    }

    // The exit handler runs on the main-thread executor, then run() returns.
    void end(int code, bool restart) {
        post([this, code, restart] {
            std::function<void(int)> handler;
            {
                std::lock_guard l(mutex_);
                if (code_) return;
                handler = exit_handler_;
            }
            if (handler) handler(code);
            std::lock_guard l(mutex_);
            if (code_) return;
            code_ = code;
            restart_ = restart;
            ended_.notify_all();
        });
    }

    std::mutex mutex_;
    std::condition_variable ended_;
    std::optional<int> code_;
    bool restart_ = false;
    bool terminating_ = false;
    std::function<void(int)> exit_handler_;
    std::function<void()> terminate_handler_;
    std::function<void(const std::string&, const json::Json&)> sink_;
    std::vector<TrayItem> tray_;
};

}  // namespace

std::shared_ptr<Desktop> make_headless_desktop() { return std::make_shared<HeadlessDesktop>(); }

}  // namespace kv
