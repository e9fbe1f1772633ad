#include "settings/paths.h"

#include <cstdlib>

#include "settings/state.h"

namespace kv {

namespace {

std::optional<fs::path> env_path(const char* name) {
    if (const char* v = std::getenv(name)) return fs::path(v);
    return std::nullopt;
}

bool is_dir(const fs::path& p) {
    std::error_code ec;
    return fs::is_directory(p, ec);
}

}  // namespace

fs::path runtime_dir() {
    if (auto v = env_path("KORVANE_RUNTIME")) return *v;
    if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg) return fs::path(xdg) / "korvane" / "runtime";
    return home_dir() / ".local" / "share" / "korvane" / "runtime";
}

std::optional<fs::path> exe_dir() {
    std::error_code ec;
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec || !exe.has_parent_path()) return std::nullopt;
    return exe.parent_path();
}

fs::path manifests_dir() {
    if (auto v = env_path("KORVANE_MANIFESTS")) return *v;
    auto exe = exe_dir();
    if (!exe) return fs::path("manifests");
    for (const fs::path& candidate : {*exe / "manifests", *exe / "resources" / "manifests"})
        if (is_dir(candidate)) return candidate;
    return *exe / "manifests";
}

bool manifests_dir_named() { return std::getenv("KORVANE_MANIFESTS") != nullptr; }

}  // namespace kv
