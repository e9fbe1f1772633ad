#include "link/key.h"

#include <sodium.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "base/files.h"
#include "base/library_text.h"
#include "base/log.h"
#include "base/text.h"
#include "link/constants.h"
#include "settings/config.h"
#include "settings/secrets.h"
#include "settings/state.h"

namespace kv::link {

namespace {

void ensure_sodium() {
    static const int ok = sodium_init();
    (void)ok;
}

std::vector<std::uint8_t> with_context(std::span<const std::uint8_t> message) {
    std::vector<std::uint8_t> buf;
    buf.reserve(SIGNATURE_CONTEXT.size() + message.size());
    buf.insert(buf.end(), SIGNATURE_CONTEXT.begin(), SIGNATURE_CONTEXT.end());
    buf.insert(buf.end(), message.begin(), message.end());
    return buf;
}

// The seed text lives only as long as this holder; it is wiped on every path.
struct WipedText {
    std::string text;
    ~WipedText() { sodium_memzero(text.data(), text.size()); }
};

}  // namespace

LinkKey::LinkKey(const Bytes32& seed) : seed_(seed) {
    ensure_sodium();
    crypto_sign_seed_keypair(public_.data(), expanded_.data(), seed_.data());
}

LinkKey::LinkKey(const LinkKey& other) : seed_(other.seed_), public_(other.public_), expanded_(other.expanded_) {}

LinkKey& LinkKey::operator=(const LinkKey& other) {
    if (this != &other) {
        seed_ = other.seed_;
        public_ = other.public_;
        expanded_ = other.expanded_;
    }
    return *this;
}

LinkKey::~LinkKey() { wipe(); }

void LinkKey::wipe() {
    sodium_memzero(seed_.data(), seed_.size());
    sodium_memzero(expanded_.data(), expanded_.size());
}

Bytes64 LinkKey::sign_raw(std::span<const std::uint8_t> message) const {
    Bytes64 sig{};
    crypto_sign_detached(sig.data(), nullptr, message.data(), message.size(), expanded_.data());
    return sig;
}

LinkKey signing_key_from_seed(const Bytes32& seed) { return LinkKey(seed); }

LinkKey generate_signing_key() {
    ensure_sodium();
    Bytes32 seed{};
    randombytes_buf(seed.data(), seed.size());
    LinkKey key(seed);
    sodium_memzero(seed.data(), seed.size());
    return key;
}

std::string link_key_hex(std::span<const std::uint8_t> bytes) { return encode_hex(bytes); }

std::optional<Bytes32> parse_link_key_text(std::string_view text) {
    WipedText trimmed{text::trim(text)};
    if (trimmed.text.size() != 64) return std::nullopt;
    auto bytes = decode_hex_exact<32>(trimmed.text);
    if (!bytes) return std::nullopt;
    Bytes32 seed = *bytes;
    sodium_memzero(bytes->data(), bytes->size());
    return seed;
}

std::filesystem::path link_key_path() { return state_dir() / "link.key"; }

KeyResult link_key_to_file(std::string_view reason) {
    LinkKey key = generate_signing_key();
    auto file = link_key_path();
    if (auto made = files::create_private_dir(file.parent_path()); !made)
        return std::unexpected(russian_library_text(made.error().message()));
    WipedText seed{link_key_hex(key.seed())};
    // Whole or not at all, and readable by the owner only: a half-written key would stop the link for good.
    auto tmp = file;
    tmp.replace_extension("json.tmp");
    if (auto w = files::write_atomic(file, tmp, seed.text, 0600); !w) {
        std::error_code ec;
        std::filesystem::remove(tmp, ec);
        return std::unexpected(russian_library_text(w.error().message()));
    }
    log::warn("link", fmt::format("хранилище ключей ОС недоступно ({}); ключ связи лежит файлом: {}", reason, file.string()));
    return key;
}

KeyResult load_link_key() {
    auto file = link_key_path();
    if (auto read = files::read(file); read && text::is_valid_utf8(*read)) {
        WipedText content{std::move(*read)};
        auto seed = parse_link_key_text(content.text);
        if (!seed) return std::unexpected(fmt::format("ключ связи в {} испорчен", file.string()));
        LinkKey key(*seed);
        sodium_memzero(seed->data(), seed->size());
        return key;
    }
    if (auto stored = secret_get(std::string(LINK_KEY_SECRET))) {
        WipedText value{std::move(*stored)};
        auto seed = parse_link_key_text(value.text);
        if (!seed) return std::unexpected(fmt::format("ключ связи в хранилище испорчен: {}", LINK_KEY_SECRET));
        LinkKey key(*seed);
        sodium_memzero(seed->data(), seed->size());
        return key;
    }
    LinkKey key = generate_signing_key();
    WipedText seed{link_key_hex(key.seed())};
    auto saved = secret_set(std::string(LINK_KEY_SECRET), seed.text);
    if (saved) return key;
    return link_key_to_file(saved.error().message());
}

bool link_key_present() {
    if (secret_present(std::string(LINK_KEY_SECRET))) return true;
    return files::exists_no_follow(link_key_path());
}

std::string own_device_name() {
    for (const char* var : {"COMPUTERNAME", "HOSTNAME"}) {
        const char* v = std::getenv(var);
        if (v && text::is_valid_utf8(v)) return v;
    }
    // Linux exports neither variable to programs; the kernel's host name is what the user knows the machine by.
    char host[HOST_NAME_MAX + 1] = {};
    if (gethostname(host, sizeof host) == 0) {
        host[HOST_NAME_MAX] = '\0';
        std::string_view h(host);
        if (!h.empty() && text::is_valid_utf8(h)) return std::string(h);
    }
    return "korvane";
}

Device own_device(const Config& config, const Bytes32& public_key) {
    return Device{own_device_name(), public_key, config.mode == Mode::standalone ? DeviceRole::Brain : DeviceRole::Node};
}

Bytes64 sign_with_context(const LinkKey& key, std::span<const std::uint8_t> message) {
    return key.sign_raw(with_context(message));
}

bool verify_with_context(const Bytes32& public_key, std::span<const std::uint8_t> message, const Bytes64& signature) {
    ensure_sodium();
    auto buf = with_context(message);
    return crypto_sign_verify_detached(signature.data(), buf.data(), buf.size(), public_key.data()) == 0;
}

}  // namespace kv::link
