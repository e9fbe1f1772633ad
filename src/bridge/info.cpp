#include "bridge/info.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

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

std::string token_proof(std::string_view token, std::string_view nonce) {
    const std::string message = "korvane bridge proof\n" + std::string(nonce);
    unsigned char tag[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (!HMAC(EVP_sha256(), token.data(), static_cast<int>(token.size()),
              reinterpret_cast<const unsigned char*>(message.data()), message.size(), tag, &len))
        return {};
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < len; ++i) {
        out.push_back(hex[tag[i] >> 4]);
        out.push_back(hex[tag[i] & 15]);
    }
    return out;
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
