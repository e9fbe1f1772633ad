#include "link/spake2.h"

#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/sha.h>
#include <sodium.h>

#include <algorithm>
#include <vector>

namespace kv::link {

namespace {

constexpr std::string_view kM = "15cfd18e385952982b6a8f8c7854963b58e34388c8e6dae891db756481a02312";
constexpr std::string_view kN = "f04f2e7eb734b2a8f8b472eaf9c3c632576ac64aea650b496a8a20ff00e583c3";

const Bytes32& blinding_point(SpakeSide side) {
    static const Bytes32 m = *decode_hex_exact<32>(kM);
    static const Bytes32 n = *decode_hex_exact<32>(kN);
    return side == SpakeSide::A ? m : n;
}

void sha256(std::string_view data, std::uint8_t* out) {
    SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), out);
}

bool decodes_as_point(const Bytes32& p) {
    // Adding the neutral element succeeds exactly when the bytes decode to a point on the curve.
    Bytes32 identity{};
    identity[0] = 1;
    Bytes32 sum{};
    return crypto_core_ed25519_add(sum.data(), p.data(), identity.data()) == 0;
}

}  // namespace

Bytes32 spake2_password_scalar(std::string_view password) {
    std::array<std::uint8_t, 48> okm{};
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr);
    static const unsigned char info[] = "SPAKE2 pw";
    std::size_t len = okm.size();
    bool ok = ctx && EVP_PKEY_derive_init(ctx) > 0 && EVP_PKEY_CTX_set_hkdf_md(ctx, EVP_sha256()) > 0 &&
              // No salt: HKDF then uses a block of zeros, the same as an empty salt.
              EVP_PKEY_CTX_set1_hkdf_key(ctx, reinterpret_cast<const unsigned char*>(password.data()),
                                         static_cast<int>(password.size())) > 0 &&
              EVP_PKEY_CTX_add1_hkdf_info(ctx, info, sizeof info - 1) > 0 && EVP_PKEY_derive(ctx, okm.data(), &len) > 0;
    EVP_PKEY_CTX_free(ctx);
    if (!ok) std::abort();  // HKDF-SHA256 is part of every OpenSSL 3 build
    // Big-endian in, little-endian for the reduction, padded to the 64 bytes it takes.
    std::array<std::uint8_t, 64> wide{};
    std::reverse_copy(okm.begin(), okm.end(), wide.begin());
    Bytes32 w{};
    crypto_core_ed25519_scalar_reduce(w.data(), wide.data());
    sodium_memzero(okm.data(), okm.size());
    sodium_memzero(wide.data(), wide.size());
    return w;
}

Spake2 Spake2::start(SpakeSide side, std::string_view password, std::string_view id_a, std::string_view id_b,
                     const std::optional<Bytes32>& scalar) {
    static const int init = sodium_init();
    (void)init;
    Spake2 s;
    s.side_ = side;
    s.password_ = std::string(password);
    s.id_a_ = std::string(id_a);
    s.id_b_ = std::string(id_b);
    if (scalar) {
        s.scalar_ = *scalar;
    } else {
        crypto_core_ed25519_scalar_random(s.scalar_.data());
    }
    s.w_ = spake2_password_scalar(password);
    Bytes32 base{}, blind{};
    crypto_scalarmult_ed25519_base_noclamp(base.data(), s.scalar_.data());
    // w·M is the neutral point, which libsodium refuses to produce, only for a password scalar of 0 mod L: then
    // the message is the bare x·G.
    if (crypto_scalarmult_ed25519_noclamp(blind.data(), s.w_.data(), blinding_point(side).data()) == 0)
        crypto_core_ed25519_add(s.point_.data(), base.data(), blind.data());
    else
        s.point_ = base;
    s.message_[0] = side == SpakeSide::A ? 0x41 : 0x42;
    std::copy(s.point_.begin(), s.point_.end(), s.message_.begin() + 1);
    return s;
}

Spake2::~Spake2() {
    sodium_memzero(scalar_.data(), scalar_.size());
    sodium_memzero(w_.data(), w_.size());
    sodium_memzero(password_.data(), password_.size());
}

std::expected<Bytes32, Spake2::Failure> Spake2::finish(std::span<const std::uint8_t> peer) const {
    const std::uint8_t want = side_ == SpakeSide::A ? 0x42 : 0x41;
    if (peer.size() != 33 || peer[0] != want) return std::unexpected(Failure::Malformed);
    Bytes32 theirs{};
    std::copy(peer.begin() + 1, peer.end(), theirs.begin());
    if (!decodes_as_point(theirs)) return std::unexpected(Failure::Malformed);

    // K = scalar · (theirs − w · their blinding point)
    const SpakeSide other = side_ == SpakeSide::A ? SpakeSide::B : SpakeSide::A;
    Bytes32 blind{}, unblinded{}, k{};
    // As in start: a neutral w·N leaves their point as it is.
    bool blinded = crypto_scalarmult_ed25519_noclamp(blind.data(), w_.data(), blinding_point(other).data()) == 0;
    if (blinded && crypto_core_ed25519_sub(unblinded.data(), theirs.data(), blind.data()) != 0)
        return std::unexpected(Failure::Refused);
    if (!blinded) unblinded = theirs;
    if (crypto_scalarmult_ed25519_noclamp(k.data(), scalar_.data(), unblinded.data()) != 0)
        return std::unexpected(Failure::Refused);

    const Bytes32& x = side_ == SpakeSide::A ? point_ : theirs;
    const Bytes32& y = side_ == SpakeSide::A ? theirs : point_;
    std::array<std::uint8_t, 6 * 32> input{};
    sha256(password_, input.data());
    sha256(id_a_, input.data() + 32);
    sha256(id_b_, input.data() + 64);
    std::copy(x.begin(), x.end(), input.begin() + 96);
    std::copy(y.begin(), y.end(), input.begin() + 128);
    std::copy(k.begin(), k.end(), input.begin() + 160);
    Bytes32 key{};
    SHA256(input.data(), input.size(), key.data());
    sodium_memzero(k.data(), k.size());
    sodium_memzero(input.data(), input.size());
    return key;
}

}  // namespace kv::link
