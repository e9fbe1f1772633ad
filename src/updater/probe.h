#pragma once
// The channel's release description address and the reachability probe made before the updater runs.
#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kv::updater {

// "https://" + host, or KORVANE_UPDATE_URL ("https://host[:port]") when that is set.
std::string server_base(std::string_view host);
// base + "/" + folder + "/latest.json".
std::string release_address(std::string_view base, std::string_view folder);
// KORVANE_UPDATE_CA when set and not empty: the certificates the update requests trust instead of the system's.
std::optional<std::filesystem::path> trusted_ca();

struct ProbeSettings {
    std::chrono::milliseconds limit{5000};  // for the whole request
    std::optional<std::filesystem::path> ca_file;
};

// HEAD to the address on a client of its own (no User-Agent, nothing but the limit); the answer's body is never
// read. 2xx passes; 404 names the folder as a channel without builds; every failure is the Russian text the
// interface shows.
std::expected<void, std::string> probe(const std::string& address, std::string_view folder,
                                       const ProbeSettings& settings = {});

}  // namespace kv::updater
