#include "platform/fake/recording_desktop.h"

#include "base/async.h"
#include "base/error.h"

namespace kv {

RecordingDesktop::RecordingDesktop() = default;

void RecordingDesktop::record(std::string entry) {
    {
        std::lock_guard l(mutex_);
        log_.push_back(std::move(entry));
    }
    changed_.notify_all();
}

bool RecordingDesktop::failing(const std::string& operation) {
    std::lock_guard l(mutex_);
    return failing_.contains(operation);
}

void RecordingDesktop::add_window(const std::string& label, Window w) {
    std::lock_guard l(mutex_);
    windows_[label] = w;
}

std::optional<RecordingDesktop::Window> RecordingDesktop::window(const std::string& label) {
    std::lock_guard l(mutex_);
    auto it = windows_.find(label);
    if (it == windows_.end()) return std::nullopt;
    return it->second;
}

void RecordingDesktop::fail(const std::string& operation) {
    std::lock_guard l(mutex_);
    failing_.insert(operation);
}

void RecordingDesktop::recover(const std::string& operation) {
    std::lock_guard l(mutex_);
    failing_.erase(operation);
}

std::vector<std::string> RecordingDesktop::log() {
    std::lock_guard l(mutex_);
    return log_;
}

void RecordingDesktop::clear_log() {
    std::lock_guard l(mutex_);
    log_.clear();
    emitted_.clear();
}

std::vector<RecordingDesktop::Emitted> RecordingDesktop::emitted() {
    std::lock_guard l(mutex_);
    return emitted_;
}

std::vector<TrayItem> RecordingDesktop::tray_items() {
    std::lock_guard l(mutex_);
    return tray_.value_or(std::vector<TrayItem>{});
}

bool RecordingDesktop::has_tray() {
    std::lock_guard l(mutex_);
    return tray_.has_value();
}

std::optional<std::string> RecordingDesktop::shortcut() {
    std::lock_guard l(mutex_);
    return shortcut_;
}

bool RecordingDesktop::click_tray(const std::string& id) {
    std::function<void(const std::string&)> h;
    {
        std::lock_guard l(mutex_);
        h = tray_click_;
    }
    if (!h) return false;
    h(id);
    return true;
}

bool RecordingDesktop::press_shortcut(ShortcutState state) {
    std::function<void(ShortcutState)> h;
    {
        std::lock_guard l(mutex_);
        h = shortcut_handler_;
    }
    if (!h) return false;
    h(state);
    return true;
}

bool RecordingDesktop::terminate() {
    std::function<void()> h;
    {
        std::lock_guard l(mutex_);
        h = terminate_handler_;
    }
    if (!h) return false;
    h();
    return true;
}

bool RecordingDesktop::request_close(const std::string& label) {
    std::function<CloseAction(const std::string&)> h;
    {
        std::lock_guard l(mutex_);
        h = close_handler_;
    }
    if (h && h(label) == CloseAction::prevent) return false;
    std::lock_guard l(mutex_);
    windows_.erase(label);
    log_.push_back("closed " + label);
    return true;
}

std::optional<int> RecordingDesktop::wait_exit(std::chrono::milliseconds wait) {
    std::unique_lock l(mutex_);
    changed_.wait_for(l, wait, [this] { return exit_code_.has_value(); });
    return exit_code_;
}

bool RecordingDesktop::restart_requested() {
    std::lock_guard l(mutex_);
    return restart_;
}

bool RecordingDesktop::wait_log(const std::function<bool(const std::vector<std::string>&)>& pred,
                                std::chrono::milliseconds wait) {
    std::unique_lock l(mutex_);
    return changed_.wait_for(l, wait, [&] { return pred(log_); });
}

int RecordingDesktop::run() {
    std::unique_lock l(mutex_);
    changed_.wait(l, [this] { return exit_code_.has_value(); });
    return *exit_code_;
}

void RecordingDesktop::post(std::function<void()> job) { post_main(std::move(job)); }

void RecordingDesktop::exit(int code) {
    std::function<void(int)> h;
    {
        std::lock_guard l(mutex_);
        log_.push_back(fmt::format("exit {}", code));
        if (exit_code_) return;
        h = exit_handler_;
    }
    if (h) h(code);
    {
        std::lock_guard l(mutex_);
        exit_code_ = code;
    }
    changed_.notify_all();
}

void RecordingDesktop::restart() {
    {
        std::lock_guard l(mutex_);
        restart_ = true;
    }
    record("restart");
    exit(0);
}

void RecordingDesktop::on_exit(std::function<void(int)> handler) {
    std::lock_guard l(mutex_);
    exit_handler_ = std::move(handler);
}

void RecordingDesktop::on_terminate(std::function<void()> handler) {
    std::lock_guard l(mutex_);
    terminate_handler_ = std::move(handler);
}

bool RecordingDesktop::has_window(std::string_view label) {
    std::lock_guard l(mutex_);
    return windows_.find(label) != windows_.end();
}

DesktopResult<> RecordingDesktop::window_op(const std::string& op, std::string_view label,
                                            const std::function<void(Window&)>& f) {
    std::lock_guard l(mutex_);
    log_.push_back(fmt::format("{} {}", op, label));
    auto it = windows_.find(label);
    if (it == windows_.end()) return std::unexpected(no_window(label));
    if (failing_.contains(op)) return std::unexpected(DesktopError{op + " не вышло"});
    f(it->second);
    return {};
}

DesktopResult<> RecordingDesktop::show(std::string_view label) {
    auto r = window_op("show", label, [](Window& w) { w.visible = true; });
    changed_.notify_all();
    return r;
}

DesktopResult<> RecordingDesktop::hide(std::string_view label) {
    auto r = window_op("hide", label, [](Window& w) { w.visible = false; w.focused = false; });
    changed_.notify_all();
    return r;
}

DesktopResult<> RecordingDesktop::focus(std::string_view label) {
    auto r = window_op("focus", label, [](Window& w) { w.focused = true; });
    changed_.notify_all();
    return r;
}

DesktopResult<bool> RecordingDesktop::is_visible(std::string_view label) {
    bool v = false;
    KV_TRY_VOID(window_op("is_visible", label, [&](Window& w) { v = w.visible; }));
    return v;
}

DesktopResult<bool> RecordingDesktop::is_focused(std::string_view label) {
    bool v = false;
    KV_TRY_VOID(window_op("is_focused", label, [&](Window& w) { v = w.focused; }));
    return v;
}

DesktopResult<> RecordingDesktop::close(std::string_view label) {
    KV_TRY_VOID(window_op("close", label, [](Window&) {}));
    std::lock_guard l(mutex_);
    windows_.erase(std::string(label));
    return {};
}

DesktopResult<> RecordingDesktop::set_fullscreen(std::string_view label, bool on) {
    return window_op(on ? "fullscreen" : "windowed", label, [](Window&) {});
}

DesktopResult<> RecordingDesktop::set_position(std::string_view label, int x, int y) {
    return window_op(fmt::format("position {},{}", x, y), label, [](Window&) {});
}

DesktopResult<> RecordingDesktop::set_size(std::string_view label, int width, int height) {
    return window_op(fmt::format("size {}x{}", width, height), label, [](Window&) {});
}

DesktopResult<WindowCreated> RecordingDesktop::create_window(const WindowSpec& spec) {
    std::lock_guard l(mutex_);
    log_.push_back(fmt::format("create {} {}", spec.label, spec.url));
    if (failing_.contains("create_window")) return std::unexpected(DesktopError{"окно не создалось"});
    windows_[spec.label] = Window{true, true};
    specs_[spec.label] = spec;
    bool placed = false;
    if (spec.monitor)
        for (const auto& m : monitors_)
            if (m.name == *spec.monitor) placed = true;
    return WindowCreated{placed};
}

std::optional<WindowSpec> RecordingDesktop::spec(const std::string& label) {
    std::lock_guard l(mutex_);
    auto it = specs_.find(label);
    if (it == specs_.end()) return std::nullopt;
    return it->second;
}

void RecordingDesktop::on_close_requested(std::function<CloseAction(const std::string&)> handler) {
    std::lock_guard l(mutex_);
    close_handler_ = std::move(handler);
}

DesktopResult<> RecordingDesktop::emit(std::string_view event, const json::Json& payload) {
    std::function<void(const std::string&, const json::Json&)> sink;
    {
        std::lock_guard l(mutex_);
        log_.push_back(fmt::format("emit {} {}", event, payload.dump()));
        if (failing_.contains("emit")) {
            changed_.notify_all();
            return std::unexpected(DesktopError{"событие не ушло"});
        }
        emitted_.push_back(Emitted{std::string(event), payload});
        sink = sink_;
    }
    changed_.notify_all();
    if (sink) sink(std::string(event), payload);
    return {};
}

void RecordingDesktop::set_event_sink(std::function<void(const std::string&, const json::Json&)> sink) {
    std::lock_guard l(mutex_);
    sink_ = std::move(sink);
}

DesktopResult<> RecordingDesktop::create_tray(const TraySpec& spec, std::function<void(const std::string&)> on_click) {
    std::lock_guard l(mutex_);
    log_.push_back("create_tray");
    if (failing_.contains("create_tray")) return std::unexpected(DesktopError{"значок в трее не создался"});
    if (spec.icon_png.empty()) return std::unexpected(DesktopError{"нет значка приложения"});
    tray_ = spec.items;
    tray_click_ = std::move(on_click);
    return {};
}

DesktopResult<> RecordingDesktop::set_tray_item_text(std::string_view id, std::string_view text) {
    {
        std::lock_guard l(mutex_);
        log_.push_back(fmt::format("tray {} {}", id, text));
        if (failing_.contains("set_tray_item_text") || !tray_) {
            changed_.notify_all();
            return std::unexpected(DesktopError{"текст пункта не сменился"});
        }
        for (auto& item : *tray_)
            if (item.id == id) item.text = std::string(text);
    }
    changed_.notify_all();
    return {};
}

DesktopResult<> RecordingDesktop::register_shortcut(std::string_view shortcut,
                                                    std::function<void(ShortcutState)> handler) {
    std::lock_guard l(mutex_);
    log_.push_back(fmt::format("shortcut {}", shortcut));
    if (auto s = parse_shortcut(shortcut); !s) return std::unexpected(DesktopError{"сочетание клавиш: " + s.error()});
    if (failing_.contains("register_shortcut")) return std::unexpected(DesktopError{"сочетание занято"});
    shortcut_ = std::string(shortcut);
    shortcut_handler_ = std::move(handler);
    return {};
}

DesktopResult<> RecordingDesktop::enable_autostart() {
    record("autostart on");
    if (failing("autostart")) return std::unexpected(DesktopError{"автозапуск не записался"});
    return Desktop::enable_autostart();
}

DesktopResult<> RecordingDesktop::disable_autostart() {
    record("autostart off");
    if (failing("autostart")) return std::unexpected(DesktopError{"автозапуск не снялся"});
    return Desktop::disable_autostart();
}

void RecordingDesktop::set_tray_host(bool present) {
    std::lock_guard l(mutex_);
    tray_host_ = present;
}

bool RecordingDesktop::tray_host_present() {
    std::lock_guard l(mutex_);
    return tray_host_;
}

DesktopResult<> RecordingDesktop::minimize(std::string_view label) {
    auto r = window_op("minimize", label, [](Window& w) { w.focused = false; });
    changed_.notify_all();
    return r;
}

void RecordingDesktop::message_dialog(const MessageDialog& spec, std::function<void(std::optional<bool>)> done) {
    record("message " + spec.message);
    done(std::nullopt);
}

void RecordingDesktop::open_dialog(const FileDialog& spec, std::function<void(std::vector<std::filesystem::path>)> done) {
    record("open_dialog " + spec.title);
    done({});
}

void RecordingDesktop::save_dialog(const FileDialog& spec, std::function<void(std::optional<std::filesystem::path>)> done) {
    record("save_dialog " + spec.title);
    done(std::nullopt);
}

DesktopResult<> RecordingDesktop::open_url(std::string_view url) {
    record(fmt::format("open_url {}", url));
    return {};
}

DesktopResult<> RecordingDesktop::open_path(const std::filesystem::path& path) {
    record("open_path " + path.string());
    return {};
}

DesktopResult<> RecordingDesktop::reveal(const std::filesystem::path& path) {
    record("reveal " + path.string());
    return {};
}

std::vector<MonitorInfo> RecordingDesktop::monitors() {
    std::lock_guard l(mutex_);
    return monitors_;
}

std::optional<MonitorInfo> RecordingDesktop::current_monitor(std::string_view label) {
    std::lock_guard l(mutex_);
    if (windows_.find(label) == windows_.end() || monitors_.empty()) return std::nullopt;
    return monitors_.front();
}

void RecordingDesktop::set_monitors(std::vector<MonitorInfo> list) {
    std::lock_guard l(mutex_);
    monitors_ = std::move(list);
}

}  // namespace kv
