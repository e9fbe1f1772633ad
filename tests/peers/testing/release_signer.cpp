#include "testing/release_signer.h"

#include <stdexcept>

#include <fmt/format.h>
#include <sodium.h>

namespace kv::testing {

namespace {

std::string bytes_of(const auto& a) { return std::string(reinterpret_cast<const char*>(a.data()), a.size()); }

std::string key_id_hex(const std::array<std::uint8_t, 8>& id) {
    // Written as the little-endian number the id is.
    std::string out;
    for (auto it = id.rbegin(); it != id.rend(); ++it) out += fmt::format("{:02X}", *it);
    return out;
}

}  // namespace

ReleaseSigner::ReleaseSigner() {
    if (sodium_init() < 0) throw std::runtime_error("libsodium not usable");
    crypto_sign_keypair(public_.data(), secret_.data());
    randombytes_buf(id_.data(), id_.size());
}

std::string ReleaseSigner::base64(std::string_view bytes) {
    std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                      sodium_base64_VARIANT_ORIGINAL);
    out.resize(out.size() - 1);  // the terminating NUL
    return out;
}

std::string ReleaseSigner::unbase64(std::string_view text) {
    std::string out(text.size(), '\0');
    std::size_t len = 0;
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), "\n",
                          &len, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0)
        throw std::runtime_error("not base64");
    out.resize(len);
    return out;
}

std::string ReleaseSigner::public_key() const {
    std::string raw = "Ed" + bytes_of(id_) + bytes_of(public_);
    return base64(fmt::format("untrusted comment: minisign public key {}\n{}\n", key_id_hex(id_), base64(raw)));
}

std::string ReleaseSigner::sign(std::string_view data, bool prehashed, std::string_view trusted_comment) const {
    std::array<unsigned char, crypto_generichash_BYTES_MAX> hash{};
    const auto* message = reinterpret_cast<const unsigned char*>(data.data());
    std::size_t len = data.size();
    if (prehashed) {
        crypto_generichash(hash.data(), hash.size(), message, len, nullptr, 0);
        message = hash.data();
        len = hash.size();
    }
    std::array<unsigned char, crypto_sign_BYTES> sig{}, global{};
    crypto_sign_detached(sig.data(), nullptr, message, len, secret_.data());
    std::string signed_comment = bytes_of(sig) + std::string(trusted_comment);
    crypto_sign_detached(global.data(), nullptr, reinterpret_cast<const unsigned char*>(signed_comment.data()),
                         signed_comment.size(), secret_.data());
    std::string raw = std::string(prehashed ? "ED" : "Ed") + bytes_of(id_) + bytes_of(sig);
    return base64(fmt::format("untrusted comment: signature from minisign secret key\n{}\ntrusted comment: {}\n{}\n",
                              base64(raw), trusted_comment, base64(bytes_of(global))));
}

}  // namespace kv::testing
