#include "bridge/info.h"

#include "base/files.h"
#include "settings/state.h"

namespace kv::bridge {

json::Result<Info> Info::decode(const json::Value& v) {
    Info info;
    if (!v.is_object()) return std::unexpected(v.invalid_type("struct Info"));
    json::Fields f(v, "struct Info");
    f.required("port", info.port).required("token", info.token);
    if (auto r = f.finish(); !r) return std::unexpected(r.error());
    return info;
}

std::filesystem::path info_path(const std::filesystem::path& state_dir) { return state_dir / "bridge.json"; }

std::expected<void, std::string> write_info(const std::filesystem::path& state_dir, const Info& info) {
    const auto file = info_path(state_dir);
    if (auto r = create_parent_dirs(file); !r) return std::unexpected(r.error().message());
    json::Json j = json::Json::object();
    j["port"] = info.port;
    j["token"] = info.token;
    auto text = json::to_compact(j);
    if (!text) return std::unexpected(text.error().message());
    // Whole or absent for a reader, but never waited for on the disk: it describes only this run.
    if (auto r = files::write_replace(file, *text, 0600); !r) return std::unexpected(r.error().message());
    return {};
}

std::expected<Info, std::string> read_info(const std::filesystem::path& state_dir) {
    auto r = read_json_file<Info>(info_path(state_dir));
    if (!r) return std::unexpected(r.error().message());
    return std::move(*r);
}

}  // namespace kv::bridge
