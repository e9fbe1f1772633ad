#pragma once
// The devices this node has paired with (in practice its one brain), kept in trusted.json of the state folder.
// The list does no I/O except load and save; a caller changes a loaded copy and saves it.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "link/records.h"

namespace kv::link {

struct Trusted {
    std::string name;
    Bytes32 key{};
    DeviceRole role = DeviceRole::Node;
    std::uint64_t paired_at = 0;  // seconds since the Unix epoch of the last add or refresh

    static json::Result<Trusted> decode(const json::Value& v);
    bool operator==(const Trusted&) const = default;
};

struct TrustError {
    enum class Kind { BrainAlreadyPaired, File };
    Kind kind = Kind::File;
    std::string text;         // File: the file system's or the JSON reader's own text
    std::string name;         // BrainAlreadyPaired: the trusted brain
    std::string fingerprint;  // BrainAlreadyPaired: its fingerprint

    std::string message() const;
};

template <class T>
using TrustResult = std::expected<T, TrustError>;

// The printable identity of a key: the first 8 bytes of its SHA-256 as hex, in four groups of four joined by
// '-' (19 characters).
std::string fingerprint(const Bytes32& key);
inline std::string fingerprint(const Device& d) { return fingerprint(d.key); }
inline std::string fingerprint(const Trusted& t) { return fingerprint(t.key); }

struct Trust {
    std::vector<Trusted> devices;  // file order; new entries at the end

    // Adds the device or refreshes the entry with its key. A second brain with another key is refused until the
    // first is revoked. `now` is the wall clock read by the caller.
    TrustResult<Trusted> add(Device device, std::chrono::system_clock::time_point now);
    // The first brain entry.
    const Trusted* brain() const;
    // Removes every entry with exactly this fingerprint; true when one was removed.
    bool revoke(std::string_view fingerprint_text);

    bool operator==(const Trust&) const = default;
};

// <state folder>/trusted.json
std::filesystem::path trust_path();
// A missing file is an empty list; any other failure, or content that does not read, is an error.
TrustResult<Trust> read_trust_file(const std::filesystem::path& file);
TrustResult<void> write_trust_file(const Trust& trust, const std::filesystem::path& file);
TrustResult<Trust> load_trust();
TrustResult<void> save_trust(const Trust& trust);

}  // namespace kv::link
