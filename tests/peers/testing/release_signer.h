#pragma once
// A minisign key pair of the tests' own, made with libsodium, and the files the release tooling writes with it:
// the public key file and detached signatures, each handed over as base64 of the whole file (as latest.json and
// the build's key setting carry them).
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace kv::testing {

class ReleaseSigner {
public:
    ReleaseSigner();  // a fresh key pair with a random key id

    // base64 of "untrusted comment: minisign public key <ID>\n<base64 of Ed ‖ id ‖ key>\n".
    std::string public_key() const;
    // base64 of the signature file over the data; `prehashed` signs its BLAKE2b-512 hash ("ED") instead of the
    // data itself ("Ed").
    std::string sign(std::string_view data, bool prehashed = true,
                     std::string_view trusted_comment = "timestamp:1740830400\tfile:korvane\thashed") const;

    // Base64 of bytes, and back (the tests take signature files apart to tamper with them).
    static std::string base64(std::string_view bytes);
    static std::string unbase64(std::string_view text);

private:
    std::array<std::uint8_t, 8> id_{};
    std::array<std::uint8_t, 32> public_{};
    std::array<std::uint8_t, 64> secret_{};
};

}  // namespace kv::testing
