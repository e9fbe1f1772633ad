#include "platform/linux/desktop_common.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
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

DesktopError gerror_text(const char* what, GError* err) {
    DesktopError e{fmt::format("{}: {}", what, err && err->message ? err->message : "неизвестная ошибка")};
    if (err) g_error_free(err);
    return e;
}

DesktopResult<> launch_uri(const std::string& uri) {
    GError* err = nullptr;
    if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &err))
        return std::unexpected(gerror_text("не открылось", err));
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
    // A blocked signal mask would be inherited by the new start.
    sigset_t none;
    sigemptyset(&none);
    pthread_sigmask(SIG_SETMASK, &none, nullptr);
    execv("/proc/self/exe", argv.data());
    return DesktopError{fmt::format("перезапуск не удался: {}", std::strerror(errno))};
}

namespace {

int g_signal_pipe[2] = {-1, -1};

void on_terminate_signal(int) {
    char b = 1;
    [[maybe_unused]] auto n = ::write(g_signal_pipe[1], &b, 1);
}

std::mutex g_callback_mutex;
std::function<void()> g_callback;

}  // namespace

void watch_terminate_signals(std::function<void()> on_signal) {
    {
        std::lock_guard l(g_callback_mutex);
        g_callback = std::move(on_signal);
    }
    static std::once_flag once;
    std::call_once(once, [] {
        if (pipe2(g_signal_pipe, O_CLOEXEC) != 0) return;
        struct sigaction sa {};
        sa.sa_handler = on_terminate_signal;
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = SA_RESTART;
        sigaction(SIGINT, &sa, nullptr);
        sigaction(SIGTERM, &sa, nullptr);
        std::thread([] {
            pthread_setname_np(pthread_self(), "signals");
            for (;;) {
                char b;
                auto n = ::read(g_signal_pipe[0], &b, 1);
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) return;
                std::function<void()> cb;
                {
                    std::lock_guard l(g_callback_mutex);
                    cb = g_callback;
                }
                if (cb) cb();
            }
        }).detach();
    });
}

}  // namespace kv::linux_desktop
