#pragma once
// bridge.json in the state folder: how a local tool finds the running instance ({"port": N, "token": "…"}).
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/json.h"

namespace kv::bridge {

struct Info {
    std::uint16_t port = 0;
    std::string token;

    static json::Result<Info> decode(const json::Value& v);
};

std::filesystem::path info_path(const std::filesystem::path& state_dir);
// Written 0600 in one step (temporary sibling renamed into place); the state folder is created private.
std::expected<void, std::string> write_info(const std::filesystem::path& state_dir, const Info& info);
std::expected<Info, std::string> read_info(const std::filesystem::path& state_dir);

// A local tool that read bridge.json asks the port for a proof before it sends anything: after a crash the file
// stays behind, and another process may hold the port by then. The server answers a GET of kProofPath with
// `nonce` (the client's fresh random hex) by token_proof of its token; only the instance that wrote the file
// holds that token, and the proof tells nothing of it.
inline constexpr std::string_view kProofPath = "/bridge/proof";
// HMAC-SHA256 under the token of a text that names its purpose and the nonce, in lowercase hex.
std::string token_proof(std::string_view token, std::string_view nonce);

}  // namespace kv::bridge
