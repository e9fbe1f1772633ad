#include "platform/linux/desktop_common.h"

#include "base/library_text.h"
#include "base/log.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>
#include <vector>

#include <gio/gio.h>

#include <fmt/format.h>

namespace kv::linux_desktop {

namespace fs = std::filesystem;

bool url_allowed(std::string_view url) {
    auto colon = url.find(':');
    if (colon == std::string_view::npos) return false;
    std::string scheme;
    for (char c : url.substr(0, colon)) scheme += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return scheme == "http" || scheme == "https" || scheme == "mailto" || scheme == "tel";
}

namespace {

// Written before any thread starts, only read after.
std::vector<std::string>& own_variables() {
    static std::vector<std::string> names;
    return names;
}

// GIO's own message follows the locale a window sets, and a remote one names what the peer chose: every fault is
// told by its domain and code alone, in the same words in every locale.
std::string io_error_text(int code) {
    switch (code) {
        case G_IO_ERROR_FAILED: return "ошибка ввода-вывода";
        case G_IO_ERROR_NOT_FOUND: return "файла нет";
        case G_IO_ERROR_EXISTS: return "такой файл уже есть";
        case G_IO_ERROR_IS_DIRECTORY: return "это папка, а не файл";
        case G_IO_ERROR_NOT_DIRECTORY: return "это не папка";
        case G_IO_ERROR_NOT_EMPTY: return "папка не пуста";
        case G_IO_ERROR_NOT_REGULAR_FILE: return "это не обычный файл";
        case G_IO_ERROR_NOT_SYMBOLIC_LINK: return "это не символическая ссылка";
        case G_IO_ERROR_NOT_MOUNTABLE_FILE: return "это нельзя подключить";
        case G_IO_ERROR_FILENAME_TOO_LONG: return "слишком длинное имя файла";
        case G_IO_ERROR_INVALID_FILENAME: return "недопустимое имя файла";
        case G_IO_ERROR_TOO_MANY_LINKS: return "слишком много символических ссылок";
        case G_IO_ERROR_NO_SPACE: return "нет места на диске";
        case G_IO_ERROR_INVALID_ARGUMENT: return "неверный аргумент";
        case G_IO_ERROR_PERMISSION_DENIED: return "нет доступа";
        case G_IO_ERROR_NOT_SUPPORTED: return "нет программы для файлов этого типа";
        case G_IO_ERROR_NOT_MOUNTED: return "том не подключён";
        case G_IO_ERROR_ALREADY_MOUNTED: return "том уже подключён";
        case G_IO_ERROR_CLOSED: return "файл уже закрыт";
        case G_IO_ERROR_CANCELLED: return "отменено";
        case G_IO_ERROR_PENDING: return "предыдущая операция ещё идёт";
        case G_IO_ERROR_READ_ONLY: return "только для чтения";
        case G_IO_ERROR_CANT_CREATE_BACKUP: return "не создать резервную копию";
        case G_IO_ERROR_WRONG_ETAG: return "файл изменился";
        case G_IO_ERROR_TIMED_OUT: return "время ожидания истекло";
        case G_IO_ERROR_WOULD_RECURSE: return "операция зациклилась бы";
        case G_IO_ERROR_BUSY: return "файл занят";
        case G_IO_ERROR_WOULD_BLOCK: return "операция заблокировала бы поток";
        case G_IO_ERROR_HOST_NOT_FOUND: return "узел не найден";
        case G_IO_ERROR_WOULD_MERGE: return "операция слила бы файлы";
        case G_IO_ERROR_FAILED_HANDLED: return "ошибка уже показана";
        case G_IO_ERROR_TOO_MANY_OPEN_FILES: return "открыто слишком много файлов";
        case G_IO_ERROR_NOT_INITIALIZED: return "не подготовлено к работе";
        case G_IO_ERROR_ADDRESS_IN_USE: return "адрес уже занят";
        case G_IO_ERROR_PARTIAL_INPUT: return "данные пришли не целиком";
        case G_IO_ERROR_INVALID_DATA: return "неверные данные";
        case G_IO_ERROR_DBUS_ERROR: return "ошибка D-Bus";
        case G_IO_ERROR_HOST_UNREACHABLE: return "узел недоступен";
        case G_IO_ERROR_NETWORK_UNREACHABLE: return "сеть недоступна";
        case G_IO_ERROR_CONNECTION_REFUSED: return "в соединении отказано";
        case G_IO_ERROR_PROXY_FAILED: return "прокси не соединил";
        case G_IO_ERROR_PROXY_AUTH_FAILED: return "прокси не принял вход";
        case G_IO_ERROR_PROXY_NEED_AUTH: return "прокси требует входа";
        case G_IO_ERROR_PROXY_NOT_ALLOWED: return "прокси не пропустил";
        case G_IO_ERROR_BROKEN_PIPE: return "соединение разорвано";
        case G_IO_ERROR_NOT_CONNECTED: return "нет соединения";
        case G_IO_ERROR_MESSAGE_TOO_LARGE: return "слишком большое сообщение";
        case G_IO_ERROR_NO_SUCH_DEVICE: return "нет такого устройства";
        default: return fmt::format("ошибка ввода-вывода (код GIO {})", code);
    }
}

std::string spawn_error_text(int code) {
    switch (code) {
        case G_SPAWN_ERROR_NOENT: return "программы для этого нет на месте";
        case G_SPAWN_ERROR_ACCES:
        case G_SPAWN_ERROR_PERM: return "нет прав запустить программу для этого";
        case G_SPAWN_ERROR_NOMEM: return "не хватило памяти запустить программу";
        default: return fmt::format("программа для этого не запустилась (код {})", code);
    }
}

}  // namespace

std::string gio_error_text(const GError* err) {
    if (!err) return "неизвестная ошибка";
    if (err->domain == G_IO_ERROR) return io_error_text(err->code);
    if (err->domain == G_SPAWN_ERROR) return spawn_error_text(err->code);
    if (err->domain == G_DBUS_ERROR) return fmt::format("ошибка D-Bus (код {})", err->code);
    const char* domain = g_quark_to_string(err->domain);
    return fmt::format("ошибка GLib «{}» (код {})", domain ? domain : "", err->code);
}

namespace {

DesktopError gerror_text(const char* what, GError* err) {
    DesktopError e{fmt::format("{}: {}", what, gio_error_text(err))};
    if (err) g_error_free(err);
    return e;
}

DesktopResult<> launch_uri(const std::string& uri) {
    GError* err = nullptr;
    GAppLaunchContext* context = nullptr;
    if (!own_variables().empty()) {
        context = g_app_launch_context_new();
        for (const auto& name : own_variables()) g_app_launch_context_unsetenv(context, name.c_str());
    }
    bool launched = g_app_info_launch_default_for_uri(uri.c_str(), context, &err);
    if (context) g_object_unref(context);
    if (!launched) return std::unexpected(gerror_text("не открылось", err));
    return {};
}

std::string file_uri(const fs::path& path) {
    GFile* f = g_file_new_for_path(path.c_str());
    char* uri = g_file_get_uri(f);
    std::string out = uri ? uri : "";
    g_free(uri);
    g_object_unref(f);
    return out;
}

}  // namespace

void set_own_variable(const char* name, const char* value) {
    if (std::getenv(name)) return;
    ::setenv(name, value, 0);
    own_variables().push_back(name);
}

void set_webview_variables() {
    // The page is drawn in software (the view never asks for GL layers), so WebKit's DMA-BUF renderer only
    // sets up GPU buffers nobody uses: without it the window's process keeps about 5 MB less.
    set_own_variable("WEBKIT_DISABLE_DMABUF_RENDERER", "1");
    // The page is a form-sized interface whose scripts run for milliseconds at a time; the interpreter runs them
    // fast enough, and without the JIT compilers the web process keeps about 8 MB less.
    set_own_variable("JSC_useJIT", "false");
}

DesktopResult<> open_url(std::string_view url) {
    if (!url_allowed(url)) return std::unexpected(DesktopError{fmt::format("такой адрес не открываю: {}", url)});
    return launch_uri(std::string(url));
}

DesktopResult<> open_path(const fs::path& path) {
    std::error_code ec;
    if (!fs::exists(path, ec)) return std::unexpected(DesktopError{fmt::format("нет такого пути: {}", path.string())});
    return launch_uri(file_uri(fs::absolute(path, ec)));
}

DesktopResult<> reveal(const fs::path& path) {
    std::error_code ec;
    if (!fs::exists(path, ec)) return std::unexpected(DesktopError{fmt::format("нет такого пути: {}", path.string())});
    auto abs = fs::absolute(path, ec);
    GError* err = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
    if (bus) {
        std::string uri = file_uri(abs);
        const char* uris[] = {uri.c_str(), nullptr};
        GVariant* reply = g_dbus_connection_call_sync(
            bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
            "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, 3000, nullptr, &err);
        g_object_unref(bus);
        if (reply) {
            g_variant_unref(reply);
            return {};
        }
    }
    if (err) g_error_free(err);
    return launch_uri(file_uri(abs.parent_path()));
}

namespace {

fs::path executable_at_start() {
    std::error_code ec;
    auto p = fs::read_symlink("/proc/self/exe", ec);
    return ec ? fs::path() : p;
}

// Read while the process starts, before anything can replace the file.
const fs::path g_start_executable = executable_at_start();

}  // namespace

const fs::path& start_executable() { return g_start_executable; }

DesktopError relaunch_self() {
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::string> args;
    std::string cur;
    for (char c : all) {
        if (c == '\0') {
            args.push_back(cur);
            cur.clear();
        } else {
            cur += c;
        }
    }
    if (!cur.empty()) args.push_back(cur);
    if (args.empty()) args.push_back("korvane");
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // Listening sockets and locks must not survive into the new start.
    if (DIR* d = opendir("/proc/self/fd")) {
        int self = dirfd(d);
        while (dirent* e = readdir(d)) {
            int fd = std::atoi(e->d_name);
            if (fd > 2 && fd != self) fcntl(fd, F_SETFD, FD_CLOEXEC);
        }
        closedir(d);
    }
    // Whatever a library blocked on this thread must not reach the new start.
    sigset_t none;
    sigemptyset(&none);
    pthread_sigmask(SIG_SETMASK, &none, nullptr);
    const fs::path& exe = start_executable();
    if (exe.empty()) return DesktopError{"перезапуск не удался: путь программы неизвестен"};
    // The new start decides the variables it sets for itself afresh: it gets the environment without them.
    std::vector<char*> env;
    for (char** e = ::environ; *e; ++e) {
        std::string_view v = *e;
        bool own = false;
        for (const auto& name : own_variables())
            own = own || (v.size() > name.size() && v.starts_with(name) && v[name.size()] == '=');
        if (!own) env.push_back(*e);
    }
    env.push_back(nullptr);
    execve(exe.c_str(), argv.data(), env.data());
    return DesktopError{fmt::format("перезапуск не удался: {}: {}", exe.string(), russian_os_error(errno))};
}

// ---- the run loop's plumbing

void RunLoopDesktop::on_exit(std::function<void(int)> handler) {
    std::lock_guard l(loop_mutex_);
    exit_handler_ = std::move(handler);
}

void RunLoopDesktop::on_terminate(std::function<void()> handler) {
    std::lock_guard l(loop_mutex_);
    terminate_handler_ = std::move(handler);
}

DesktopResult<> RunLoopDesktop::emit(std::string_view event, const json::Json& payload) {
    std::function<void(const std::string&, const json::Json&)> sink;
    {
        std::lock_guard l(loop_mutex_);
        sink = sink_;
    }
    if (sink) sink(std::string(event), payload);
    return {};
}

void RunLoopDesktop::set_event_sink(std::function<void(const std::string&, const json::Json&)> sink) {
    std::lock_guard l(loop_mutex_);
    sink_ = std::move(sink);
}

void RunLoopDesktop::terminate_requested() {
    std::function<void()> handler;
    {
        std::lock_guard l(loop_mutex_);
        if (!terminating_) handler = terminate_handler_;
        terminating_ = true;
    }
    if (handler)
        handler();
    else
        exit(0);
}

bool RunLoopDesktop::ended() {
    std::lock_guard l(loop_mutex_);
    return code_.has_value();
}

void RunLoopDesktop::wait_for_end() {
    std::unique_lock l(loop_mutex_);
    ended_cv_.wait(l, [this] { return code_.has_value(); });
}

int RunLoopDesktop::finish_run() {
    bool restart = false;
    int code = 0;
    {
        std::lock_guard l(loop_mutex_);
        code = code_.value_or(0);
        restart = restart_;
    }
    if (!restart) return code;
    auto err = relaunch_self();
    log::warn("desktop", err.message());
    return 1;
}

// The exit handler runs on the main thread, then the loop stops. A GTK loop told to quit still finishes
// this job first, so the code is set before run() reads it.
void RunLoopDesktop::end(int code, bool restart) {
    loop_post([this, code, restart] {
        std::function<void(int)> handler;
        {
            std::lock_guard l(loop_mutex_);
            if (code_) return;
            handler = exit_handler_;
        }
        if (handler) handler(code);
        if (ended()) return;
        stop_loop();
        // Last: once the waiter in run() wakes, this backend may be gone.
        std::lock_guard l(loop_mutex_);
        if (code_) return;
        code_ = code;
        restart_ = restart;
        ended_cv_.notify_all();
    });
}

}  // namespace kv::linux_desktop
