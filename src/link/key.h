#pragma once
// The node's link key (one long-lived Ed25519 key) and the signatures made with it. Only the 32-byte seed is
// ever stored; every copy of the seed and of the expanded key is wiped when it goes.
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "link/hex.h"
#include "link/records.h"

namespace kv {
struct Config;
}

namespace kv::link {

// The secret-store entry that may hold the seed (looked for after the file link.key).
inline constexpr std::string_view LINK_KEY_SECRET = "KORVANE_LINK_KEY";

class LinkKey {
public:
    // From a 32-byte seed (RFC 8032). Cannot fail.
    explicit LinkKey(const Bytes32& seed);
    LinkKey(const LinkKey& other);
    LinkKey& operator=(const LinkKey& other);
    ~LinkKey();

    const Bytes32& public_key() const { return public_; }
    const Bytes32& seed() const { return seed_; }
    // Pure Ed25519 over the bytes as given (no context prefix).
    Bytes64 sign_raw(std::span<const std::uint8_t> message) const;

private:
    void wipe();
    Bytes32 seed_{};
    Bytes32 public_{};
    Bytes64 expanded_{};
};

using KeyResult = std::expected<LinkKey, std::string>;

LinkKey signing_key_from_seed(const Bytes32& seed);
// A seed from the system's random source.
LinkKey generate_signing_key();
// Each byte as two lowercase hex digits.
std::string link_key_hex(std::span<const std::uint8_t> bytes);
// The seed of a stored text: trimmed of Unicode white space, then exactly 64 hex digits of either case.
std::optional<Bytes32> parse_link_key_text(std::string_view text);

// <state folder>/link.key
std::filesystem::path link_key_path();
// Reads link.key, else the secret store, else makes a key and stores it (in the secret store, or else in the
// file). Blocks up to the secret store's wait: never call it on an async worker.
KeyResult load_link_key();
// The file fallback: a fresh key written to link.key; `reason` names why the secret store could not keep it.
KeyResult link_key_to_file(std::string_view reason);
// True when the secret store holds a non-blank key, else when link.key exists at all. Blocks like load_link_key.
bool link_key_present();

// COMPUTERNAME, else HOSTNAME, else the kernel's host name, else "korvane".
std::string own_device_name();
// The node's own record: role brain only in standalone mode.
Device own_device(const Config& config, const Bytes32& public_key);

// Ed25519 over SIGNATURE_CONTEXT ‖ message.
Bytes64 sign_with_context(const LinkKey& key, std::span<const std::uint8_t> message);
// False for a key that is no valid point and for a signature that does not verify; never fails otherwise.
bool verify_with_context(const Bytes32& public_key, std::span<const std::uint8_t> message, const Bytes64& signature);

}  // namespace kv::link
