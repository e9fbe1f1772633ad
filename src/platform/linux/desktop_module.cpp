#include <dlfcn.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <mutex>

#include <fmt/format.h>

#include "platform/linux/desktop_common.h"
#include "platform/linux/gtk_desktop.h"
#include "platform/linux/program_image.h"
#include "base/library_text.h"

// The module the executable was built with, when the build put one into it (the program does; tests and other
// tools that link this layer do not, and load the file beside them).
extern "C" {
extern const char kv_desktop_module_start[] __attribute__((weak));
extern const char kv_desktop_module_end[] __attribute__((weak));
extern const char kv_desktop_module_id[] __attribute__((weak));
}

namespace kv {

namespace {

using MakeGtkDesktop = std::expected<std::shared_ptr<Desktop>, std::string> (*)(GtkDesktopOptions);

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define KV_SANITIZER_RUNTIME 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
#define KV_SANITIZER_RUNTIME 1
#endif
#endif

// The module's hundred-odd libraries look their symbols up among themselves first: otherwise every lookup walks the
// program's own libraries before reaching GTK's, and the loading took half as long again. That order is safe only when
// the program holds no copies of library variables (it is built position-independent throughout, and checked here);
// the sanitizers' runtimes refuse it.
int module_open_flags() {
#ifdef KV_SANITIZER_RUNTIME
    return RTLD_NOW | RTLD_LOCAL;
#else
    static const int flags = [] {
        auto copies = linux_desktop::program_copy_relocations();
        return copies && *copies == 0 ? RTLD_NOW | RTLD_LOCAL | RTLD_DEEPBIND : RTLD_NOW | RTLD_LOCAL;
    }();
    return flags;
#endif
}

bool write_all(int fd, const char* p, std::size_t n) {
    while (n > 0) {
        ssize_t w = ::write(fd, p, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        p += w;
        n -= static_cast<std::size_t>(w);
    }
    return true;
}

// The carried module written out into a memory file named by its build id and opened from there: it is the one
// this executable was built with, whatever an update left beside it, and no file of it stays behind on disk.
std::expected<void*, std::string> open_carried_module() {
    const std::size_t size = static_cast<std::size_t>(kv_desktop_module_end - kv_desktop_module_start);
    const std::string name = fmt::format("korvane-desktop-gtk-{}.so", kv_desktop_module_id ? kv_desktop_module_id : "");
    int fd = ::memfd_create(name.c_str(), MFD_CLOEXEC);
    if (fd < 0) return std::unexpected(fmt::format("модуль окна не записан: {}", russian_os_error(errno)));
    if (!write_all(fd, kv_desktop_module_start, size)) {
        int e = errno;
        ::close(fd);
        return std::unexpected(fmt::format("модуль окна не записан: {}", russian_os_error(e ? e : EIO)));
    }
    void* handle = dlopen(fmt::format("/proc/self/fd/{}", fd).c_str(), module_open_flags());
    // The mapping keeps what it needs of the memory file.
    ::close(fd);
    if (!handle) {
        const char* why = dlerror();
        return std::unexpected(fmt::format("модуль окна не загрузился: {}", why ? why : name));
    }
    return handle;
}

std::expected<void*, std::string> open_module_beside() {
    std::filesystem::path file = linux_desktop::start_executable().parent_path() / kGtkDesktopModule;
    void* handle = dlopen(file.c_str(), module_open_flags());
    if (!handle) {
        const char* why = dlerror();
        return std::unexpected(fmt::format("модуль окна не загрузился: {}", why ? why : file.string()));
    }
    return handle;
}

// Loaded once and never unloaded: GTK cannot be taken out of a process again.
std::expected<MakeGtkDesktop, std::string> gtk_module() {
    static std::mutex mutex;
    static std::optional<std::expected<MakeGtkDesktop, std::string>> loaded;
    std::lock_guard l(mutex);
    if (loaded) return *loaded;
    const bool carried = kv_desktop_module_start && kv_desktop_module_end && std::less<>{}(+kv_desktop_module_start, +kv_desktop_module_end);
    auto handle = carried ? open_carried_module() : open_module_beside();
    if (!handle) {
        loaded = std::unexpected(handle.error());
        return *loaded;
    }
    auto make = reinterpret_cast<MakeGtkDesktop>(dlsym(*handle, "kv_make_gtk_desktop"));
    if (!make) loaded = std::unexpected(std::string("в модуле окна нет входа"));
    else loaded = make;
    return *loaded;
}

}  // namespace

void preload_gtk_desktop() { (void)gtk_module(); }

std::expected<std::shared_ptr<Desktop>, std::string> load_gtk_desktop(GtkDesktopOptions options) {
    auto make = gtk_module();
    if (!make) return std::unexpected(make.error());
    return (*make)(std::move(options));
}

}  // namespace kv
