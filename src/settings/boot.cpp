#include "settings/boot.h"

#include "base/files.h"
#include "settings/state.h"

namespace kv {

json::Result<BootState> BootState::decode(const json::Value& v) {
    BootState s;
    json::Fields f(v, "struct BootState");
    f.required("version", s.version)
        .required("consecutive_failures", s.consecutive_failures)
        .optional("previous_version", s.previous_version)
        .optional("last_error", s.last_error);
    if (auto r = f.finish(); !r) return std::unexpected(r.error());
    return s;
}

BootState BootState::load(const std::filesystem::path& file) {
    auto s = read_json_file<BootState>(file);
    return s ? std::move(*s) : BootState{};
}

void BootState::save(const std::filesystem::path& file, const BootState& state) {
    (void)create_parent_dirs(file);
    json::Json o = json::Json::object();
    o["version"] = state.version;
    o["consecutive_failures"] = state.consecutive_failures;
    o["previous_version"] = state.previous_version ? json::Json(*state.previous_version) : json::Json(nullptr);
    o["last_error"] = state.last_error ? json::Json(*state.last_error) : json::Json(nullptr);
    auto bytes = json::to_pretty(o);
    if (!bytes) return;
    (void)files::write_in_place(file, *bytes);
}

void BootGuard::disarm() {
    if (state.consecutive_failures == 0) return;
    state.consecutive_failures = 0;
    state.last_error.reset();
    BootState::save(path, state);
}

}  // namespace kv
