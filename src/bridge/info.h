#pragma once
// bridge.json in the state folder: how a local tool finds the running instance ({"port": N, "token": "…"}).
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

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

}  // namespace kv::bridge
