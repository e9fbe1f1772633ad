#include "brain/identity.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sodium.h>

#include <cerrno>
#include <cstdint>
#include <optional>

#include "base/files.h"
#include "base/library_text.h"
#include "base/json.h"
#include "brain/json_path.h"
#include "brain/runtime.h"

namespace kv {

namespace {

// Wipes a buffer that held key material or a token when it goes.
struct Wiped {
    std::string bytes;
    ~Wiped() { sodium_memzero(bytes.data(), bytes.size()); }
};

IdentityError fault(std::string t) { return IdentityError{std::move(t)}; }

// A file of the runtime that does not parse: its name, where and why; the reader quotes nothing of the text,
// which holds the key and the tokens.
IdentityError unparsable(std::string_view file, const json::Error& e) {
    return fault(fmt::format("{} не разобрать: {}", file, russian_library_text(e.message())));
}

// One DER element: its tag and content within `in`, advancing `in` past it.
struct Der {
    std::uint8_t tag = 0;
    std::string_view content;
};

std::optional<Der> next_der(std::string_view& in) {
    if (in.size() < 2) return std::nullopt;
    Der d;
    d.tag = static_cast<std::uint8_t>(in[0]);
    std::size_t len = static_cast<std::uint8_t>(in[1]);
    std::size_t at = 2;
    if (len & 0x80) {
        std::size_t n = len & 0x7f;
        if (n == 0 || n > 4 || in.size() < 2 + n) return std::nullopt;
        len = 0;
        for (std::size_t i = 0; i < n; ++i) len = (len << 8) | static_cast<std::uint8_t>(in[2 + i]);
        at += n;
    }
    if (in.size() - at < len) return std::nullopt;
    d.content = in.substr(at, len);
    in.remove_prefix(at + len);
    return d;
}

// The private seed of an Ed25519 PKCS#8 structure (RFC 5958/8410) and, for a version-2 structure, its public key.
// OpenSSL refuses version 2 altogether and would not compare the public key, so the structure is walked here.
std::expected<std::pair<std::string, std::optional<std::string>>, std::string> read_pkcs8(std::string_view der) {
    auto outer = next_der(der);
    if (!outer || outer->tag != 0x30 || !der.empty()) return std::unexpected("не PKCS#8");
    std::string_view body = outer->content;
    auto version = next_der(body);
    if (!version || version->tag != 0x02 || version->content.size() != 1 ||
        (version->content[0] != 0 && version->content[0] != 1))
        return std::unexpected("не PKCS#8: версия");
    bool v2 = version->content[0] == 1;
    auto alg = next_der(body);
    if (!alg || alg->tag != 0x30) return std::unexpected("не PKCS#8: алгоритм");
    std::string_view alg_body = alg->content;
    auto oid = next_der(alg_body);
    static constexpr std::string_view kEd25519 = "\x2b\x65\x70";
    if (!oid || oid->tag != 0x06 || oid->content != kEd25519 || !alg_body.empty())
        return std::unexpected("ключ не Ed25519");
    auto key = next_der(body);
    if (!key || key->tag != 0x04) return std::unexpected("не PKCS#8: нет ключа");
    std::string_view key_body = key->content;
    auto seed = next_der(key_body);
    if (!seed || seed->tag != 0x04 || seed->content.size() != 32 || !key_body.empty())
        return std::unexpected("ключ Ed25519 не 32 байта");
    std::optional<std::string> pub;
    while (!body.empty()) {
        auto field = next_der(body);
        if (!field) return std::unexpected("не PKCS#8: хвост");
        if (field->tag == 0xA0 && !pub) continue;  // attributes
        if (field->tag == 0x81 && v2 && !pub) {
            if (field->content.size() != 33 || field->content[0] != 0)
                return std::unexpected("открытый ключ не 32 байта");
            pub = std::string(field->content.substr(1));
            continue;
        }
        return std::unexpected("не PKCS#8: лишнее поле");
    }
    return std::pair{std::string(seed->content), pub};
}

std::expected<std::unique_ptr<evp_pkey_st, DeviceIdentity::KeyFree>, std::string> decode_key(std::string_view pem) {
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    if (!bio) return std::unexpected("нет памяти");
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    int ok = PEM_read_bio(bio, &name, &header, &data, &len);
    BIO_free(bio);
    if (!ok) return std::unexpected("нет блока PEM");
    Wiped der{std::string(reinterpret_cast<char*>(data), static_cast<std::size_t>(len))};
    OPENSSL_cleanse(data, static_cast<std::size_t>(len));
    std::string label = name;
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
    if (label != "PRIVATE KEY") return std::unexpected(fmt::format("блок PEM «{}», а нужен «PRIVATE KEY»", label));
    auto parts = read_pkcs8(der.bytes);
    if (!parts) return std::unexpected(parts.error());
    Wiped seed{std::move(parts->first)};
    std::unique_ptr<evp_pkey_st, DeviceIdentity::KeyFree> key(EVP_PKEY_new_raw_private_key(
        EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(seed.bytes.data()), seed.bytes.size()));
    if (!key) return std::unexpected("ключ Ed25519 не собрать");
    if (parts->second) {
        unsigned char derived[32];
        std::size_t n = sizeof derived;
        if (EVP_PKEY_get_raw_public_key(key.get(), derived, &n) != 1 || n != 32 ||
            std::string_view(reinterpret_cast<char*>(derived), 32) != *parts->second)
            return std::unexpected("открытый ключ не совпадает с закрытым");
    }
    return key;
}

std::vector<std::string> scopes_of(const json::Value* op) {
    const json::Value* scopes = op ? member(*op, "scopes") : nullptr;
    if (!scopes || !scopes->is_array()) return {"operator.read", "operator.write"};
    std::vector<std::string> out;
    for (const json::Value& s : scopes->items)
        if (s.is_string()) out.push_back(s.string);
    return out;
}

}  // namespace

void DeviceIdentity::KeyFree::operator()(evp_pkey_st* k) const { EVP_PKEY_free(k); }

std::string base64url(std::string_view bytes) {
    std::size_t room = sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_URLSAFE_NO_PADDING);
    std::string out(room, '\0');
    sodium_bin2base64(out.data(), room, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                      sodium_base64_VARIANT_URLSAFE_NO_PADDING);
    out.resize(room - 1);
    return out;
}

std::string DeviceIdentity::sign(std::string_view text) const {
    unsigned char sig[64];
    std::size_t n = sizeof sig;
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    bool ok = ctx && EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, signing_key.get()) == 1 &&
              EVP_DigestSign(ctx, sig, &n, reinterpret_cast<const unsigned char*>(text.data()), text.size()) == 1;
    EVP_MD_CTX_free(ctx);
    if (!ok) return {};
    return base64url(std::string_view(reinterpret_cast<char*>(sig), n));
}

std::expected<DeviceIdentity, IdentityError> load_device_identity(const fs::path& dir) {
    Wiped device_bytes;
    if (auto b = read_runtime_file(dir / "device.json")) device_bytes.bytes = std::move(*b);
    else if (b.error().code == ENOENT) return std::unexpected(fault("файла device.json нет"));
    else return std::unexpected(fault(fmt::format("device.json не прочитать: {}", runtime_file_fault(b.error()))));
    auto device = json::parse(device_bytes.bytes);
    sodium_memzero(device_bytes.bytes.data(), device_bytes.bytes.size());
    if (!device) return std::unexpected(unparsable("device.json", device.error()));

    json::Value auth;  // null when the file cannot be read
    if (auto b = read_runtime_file(dir / "device-auth.json")) {
        Wiped auth_bytes{std::move(*b)};
        auto parsed = json::parse(auth_bytes.bytes);
        if (!parsed) return std::unexpected(unparsable("device-auth.json", parsed.error()));
        auth = std::move(*parsed);
    }

    // The PEM text lives in the parsed tree; it is wiped right after decoding, whatever the outcome.
    json::Value* pem = const_cast<json::Value*>(member(*device, "privateKeyPem"));
    if (!pem || !pem->is_string()) return std::unexpected(fault("в device.json нет privateKeyPem"));
    auto key = decode_key(pem->string);
    sodium_memzero(pem->string.data(), pem->string.size());
    if (!key) return std::unexpected(fault(fmt::format("ключ устройства не читается: {}", key.error())));

    const json::Value* op = member_path(auth, {"tokens", "operator"});
    DeviceIdentity id;
    id.scopes = scopes_of(op);
    const json::Value* device_id = member(*device, "deviceId");
    if (!device_id || !device_id->is_string()) return std::unexpected(fault("в device.json нет deviceId"));
    id.device_id = device_id->string;

    unsigned char pub[32];
    std::size_t n = sizeof pub;
    if (EVP_PKEY_get_raw_public_key(key->get(), pub, &n) != 1 || n != 32)
        return std::unexpected(fault("ключ устройства не читается: открытый ключ не вывести"));
    id.public_key = base64url(std::string_view(reinterpret_cast<char*>(pub), 32));
    id.signing_key = std::move(*key);

    if (const json::Value* t = op ? member(*op, "token") : nullptr; t && t->is_string()) {
        id.token = t->string;
        id.token_is_device_token = true;
        return id;
    }
    fs::path profile = dir.parent_path();
    if (profile.empty() || profile == dir) return std::unexpected(fault("у каталога личности нет профиля"));
    auto cfg_bytes = read_runtime_file(profile / "openquobb.json");
    if (!cfg_bytes)
        return std::unexpected(
            fault(fmt::format("токена оператора нет, и настройка рантайма не читается: {}", runtime_file_fault(cfg_bytes.error()))));
    Wiped cfg{std::move(*cfg_bytes)};
    auto config = json::parse(cfg.bytes);
    if (!config) return std::unexpected(unparsable("openquobb.json", config.error()));
    const json::Value* token = member_path(*config, {"gateway", "auth", "token"});
    if (!token || !token->is_string()) return std::unexpected(fault("токена оператора нет, и в настройке gateway тоже нет"));
    id.token = token->string;
    return id;
}

}  // namespace kv
