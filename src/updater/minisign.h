#pragma once
// Minisign signatures: the public key and signature files as the release tooling writes them (each handed to us
// as base64 of the whole file), and their verification. Both the plain ("Ed") and the prehashed ("ED") forms are
// accepted; the global signature over the trusted comment is always checked.
#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace kv::updater {

inline constexpr std::string_view kBadSignature = "The signature verification failed";
inline constexpr std::string_view kBadEncoding = "Invalid encoding in minisign data";

struct PublicKey {
    std::array<std::uint8_t, 8> key_id{};
    std::array<std::uint8_t, 32> key{};
};

struct Signature {
    bool prehashed = false;  // "ED": the signature covers the BLAKE2b-512 hash of the data
    std::array<std::uint8_t, 8> key_id{};
    std::array<std::uint8_t, 64> signature{};
    std::string trusted_comment;  // the text after "trusted comment: "
    std::array<std::uint8_t, 64> global_signature{};  // over signature ‖ trusted comment
};

// Both fail with kBadEncoding.
std::expected<PublicKey, std::string> read_public_key(std::string_view base64_of_file);
std::expected<Signature, std::string> read_signature(std::string_view base64_of_file);

// The data against the signature and the key; fails with kBadEncoding for unreadable key or signature data and
// with kBadSignature for a signature of another key, of other data, or with a trusted comment changed.
std::expected<void, std::string> verify(std::string_view data, std::string_view base64_signature,
                                        std::string_view base64_public_key);

}  // namespace kv::updater
