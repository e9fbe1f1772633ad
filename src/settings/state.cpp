#include "settings/state.h"

#include <cstdlib>

namespace kv {

fs::path home_dir() {
    if (const char* v = std::getenv("USERPROFILE")) return fs::path(v);
    if (const char* v = std::getenv("HOME")) return fs::path(v);
    return fs::path(".");
}

fs::path state_dir() {
    if (const char* v = std::getenv("KORVANE_STATE_DIR"); v && *v) return fs::path(v);
    return home_dir() / ".korvane";
}

fs::path config_path() { return state_dir() / "korvane.json"; }

IoResult<files::LockFile> lock_state_dir(const fs::path& dir) {
    fs::path file = dir / "korvane.lock";
    KV_TRY_VOID(create_parent_dirs(file));
    return files::LockFile::try_take(file);
}

IoResult<void> create_parent_dirs(const fs::path& file) {
    if (!file.has_parent_path()) return {};
    fs::path parent = file.parent_path();
    std::error_code ec;
    bool existed = fs::exists(parent, ec);
    KV_TRY_VOID(files::create_dirs(parent));
    if (!existed && parent == state_dir()) {
        if (auto r = files::create_private_dir(parent); !r) return r;
    }
    return {};
}

}  // namespace kv
