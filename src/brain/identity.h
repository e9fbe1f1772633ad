#pragma once
// The operator device of the gateway login, read once at start-up from the runtime's identity files. The key
// material is wiped when the identity goes; neither key nor token ever reaches a log or a message.
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

struct evp_pkey_st;

namespace kv {

namespace fs = std::filesystem;

struct IdentityError {
    std::string text;
    const std::string& message() const { return text; }
};

class DeviceIdentity {
public:
    std::string device_id;
    std::string public_key;  // the 32-byte Ed25519 public key, unpadded base64url (43 characters)
    std::string token;       // the device token, else the runtime's gateway token; as written
    std::vector<std::string> scopes;
    bool token_is_device_token = false;

    // The Ed25519 signature of the text's UTF-8 bytes, unpadded base64url (86 characters).
    std::string sign(std::string_view text) const;

    struct KeyFree {
        void operator()(evp_pkey_st* k) const;
    };
    std::unique_ptr<evp_pkey_st, KeyFree> signing_key;
};

// Reads <dir>/device.json, <dir>/device-auth.json (may be absent) and, without a device token,
// <dir>/../openquobb.json. Files are parsed as they stand. Nothing partial comes back.
std::expected<DeviceIdentity, IdentityError> load_device_identity(const fs::path& dir);

// Unpadded base64url (RFC 4648 section 5), as the gateway's login uses it.
std::string base64url(std::string_view bytes);

}  // namespace kv
