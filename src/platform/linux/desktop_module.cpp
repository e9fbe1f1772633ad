#include <dlfcn.h>

#include <mutex>

#include <fmt/format.h>

#include "platform/linux/desktop_common.h"
#include "platform/linux/gtk_desktop.h"

namespace kv {

namespace {

using MakeGtkDesktop = std::expected<std::shared_ptr<Desktop>, std::string> (*)(GtkDesktopOptions);

// Loaded once and never unloaded: GTK cannot be taken out of a process again.
std::expected<MakeGtkDesktop, std::string> gtk_module() {
    static std::mutex mutex;
    static std::optional<std::expected<MakeGtkDesktop, std::string>> loaded;
    std::lock_guard l(mutex);
    if (loaded) return *loaded;
    std::filesystem::path file = linux_desktop::start_executable().parent_path() / kGtkDesktopModule;
    void* handle = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        const char* why = dlerror();
        loaded = std::unexpected(fmt::format("модуль окна не загрузился: {}", why ? why : file.string()));
        return *loaded;
    }
    auto make = reinterpret_cast<MakeGtkDesktop>(dlsym(handle, "kv_make_gtk_desktop"));
    if (!make) loaded = std::unexpected(fmt::format("в модуле окна {} нет входа", file.string()));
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
