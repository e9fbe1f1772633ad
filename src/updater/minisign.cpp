#include "updater/minisign.h"

#include <optional>
#include <vector>

#include <sodium.h>

namespace kv::updater {

namespace {

std::unexpected<std::string> bad_encoding() { return std::unexpected(std::string(kBadEncoding)); }
std::unexpected<std::string> bad_signature() { return std::unexpected(std::string(kBadSignature)); }

bool sodium_ready() {
    static const bool ok = sodium_init() >= 0;
    return ok;
}

std::optional<std::string> from_base64(std::string_view text) {
    if (!sodium_ready()) return std::nullopt;
    std::string out(text.size() / 4 * 3 + 3, '\0');
    std::size_t len = 0;
    const char* end = nullptr;
    // Line breaks and blanks around the text (a key pasted from a file) are no part of the data.
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(),
                          " \t\r\n", &len, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
        end != text.data() + text.size())
        return std::nullopt;
    out.resize(len);
    return out;
}

// The lines of a file, without their CR; a last empty line (after the final break) is dropped.
std::vector<std::string_view> lines_of(std::string_view text) {
    std::vector<std::string_view> out;
    while (!text.empty()) {
        auto nl = text.find('\n');
        auto line = text.substr(0, nl);
        if (line.ends_with('\r')) line.remove_suffix(1);
        out.push_back(line);
        if (nl == std::string_view::npos) break;
        text.remove_prefix(nl + 1);
    }
    return out;
}

constexpr std::string_view kUntrusted = "untrusted comment:";
constexpr std::string_view kTrusted = "trusted comment: ";

template <std::size_t N>
void copy_to(std::array<std::uint8_t, N>& out, std::string_view bytes) {
    for (std::size_t i = 0; i < N; ++i) out[i] = static_cast<std::uint8_t>(bytes[i]);
}

}  // namespace

std::expected<PublicKey, std::string> read_public_key(std::string_view base64_of_file) {
    auto file = from_base64(base64_of_file);
    if (!file) return bad_encoding();
    auto lines = lines_of(*file);
    if (lines.size() != 2 || !lines[0].starts_with(kUntrusted)) return bad_encoding();
    auto raw = from_base64(lines[1]);
    if (!raw || raw->size() != 42 || raw->substr(0, 2) != "Ed") return bad_encoding();
    PublicKey key;
    copy_to(key.key_id, std::string_view(*raw).substr(2, 8));
    copy_to(key.key, std::string_view(*raw).substr(10, 32));
    return key;
}

std::expected<Signature, std::string> read_signature(std::string_view base64_of_file) {
    auto file = from_base64(base64_of_file);
    if (!file) return bad_encoding();
    auto lines = lines_of(*file);
    if (lines.size() != 4 || !lines[0].starts_with(kUntrusted) || !lines[2].starts_with(kTrusted))
        return bad_encoding();
    auto raw = from_base64(lines[1]);
    if (!raw || raw->size() != 74) return bad_encoding();
    auto algorithm = raw->substr(0, 2);
    if (algorithm != "Ed" && algorithm != "ED") return bad_encoding();
    auto global = from_base64(lines[3]);
    if (!global || global->size() != 64) return bad_encoding();
    Signature sig;
    sig.prehashed = algorithm == "ED";
    copy_to(sig.key_id, std::string_view(*raw).substr(2, 8));
    copy_to(sig.signature, std::string_view(*raw).substr(10, 64));
    sig.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
    copy_to(sig.global_signature, *global);
    return sig;
}

std::expected<void, std::string> verify(std::string_view data, std::string_view base64_signature,
                                        std::string_view base64_public_key) {
    auto key = read_public_key(base64_public_key);
    if (!key) return std::unexpected(key.error());
    auto sig = read_signature(base64_signature);
    if (!sig) return std::unexpected(sig.error());
    if (sig->key_id != key->key_id) return bad_signature();

    const auto* message = reinterpret_cast<const unsigned char*>(data.data());
    std::size_t message_len = data.size();
    std::array<unsigned char, crypto_generichash_BYTES_MAX> hash{};
    if (sig->prehashed) {
        crypto_generichash(hash.data(), hash.size(), message, message_len, nullptr, 0);
        message = hash.data();
        message_len = hash.size();
    }
    if (crypto_sign_verify_detached(sig->signature.data(), message, message_len, key->key.data()) != 0)
        return bad_signature();

    // The trusted comment is signed together with the signature, so neither can be swapped on its own.
    std::string global(sig->signature.begin(), sig->signature.end());
    global += sig->trusted_comment;
    if (crypto_sign_verify_detached(sig->global_signature.data(), reinterpret_cast<const unsigned char*>(global.data()),
                                    global.size(), key->key.data()) != 0)
        return bad_signature();
    return {};
}

}  // namespace kv::updater
