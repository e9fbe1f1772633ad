#include "brain/identity.h"

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <gtest/gtest.h>

#include "testing/testing.h"

using namespace kv;
using kv::testing::spit;
using kv::testing::TempDir;

namespace {

std::string pem_of(EVP_PKEY* k) {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_PrivateKey(bio, k, nullptr, nullptr, 0, nullptr, nullptr);
    char* data = nullptr;
    long n = BIO_get_mem_data(bio, &data);
    std::string out(data, static_cast<std::size_t>(n));
    BIO_free(bio);
    return out;
}

EVP_PKEY* generate(const char* algorithm) {
    EVP_PKEY* k = nullptr;
    if (std::string_view(algorithm) == "EC") k = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
    else if (std::string_view(algorithm) == "RSA") k = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{2048});
    else k = EVP_PKEY_Q_keygen(nullptr, nullptr, algorithm);
    return k;
}

std::string raw_public(EVP_PKEY* k) {
    unsigned char pub[32];
    std::size_t n = 32;
    EVP_PKEY_get_raw_public_key(k, pub, &n);
    return std::string(reinterpret_cast<char*>(pub), n);
}

// A version-2 structure (RFC 5958) carrying the seed of `k` and the given public key.
std::string v2_pem(EVP_PKEY* k, const std::string& pub) {
    unsigned char seed[32];
    std::size_t n = 32;
    EVP_PKEY_get_raw_private_key(k, seed, &n);
    std::string inner = std::string("\x02\x01\x01\x30\x05\x06\x03\x2b\x65\x70\x04\x22\x04\x20", 14) +
                        std::string(reinterpret_cast<char*>(seed), 32) + std::string("\x81\x21\x00", 3) + pub;
    std::string der = std::string("\x30", 1) + static_cast<char>(inner.size()) + inner;
    unsigned char b64[256];
    int len = EVP_EncodeBlock(b64, reinterpret_cast<const unsigned char*>(der.data()), static_cast<int>(der.size()));
    return "-----BEGIN PRIVATE KEY-----\n" + std::string(reinterpret_cast<char*>(b64), len) + "\n-----END PRIVATE KEY-----\n";
}

std::string device_json(const std::string& pem, const char* id = "d1") {
    nlohmann::json j = {{"deviceId", id}, {"privateKeyPem", pem}, {"version", 1}};
    return j.dump();
}

struct Runtime {
    TempDir dir;
    std::filesystem::path state = dir / ".openquobb-korvane";
    std::filesystem::path identity = state / "identity";
    EVP_PKEY* key = generate("ED25519");
    std::string pem = pem_of(key);
    ~Runtime() { EVP_PKEY_free(key); }
};

}  // namespace

TEST(DeviceIdentity, TokensAndScopes) {
    Runtime r;
    spit(r.identity / "device.json", device_json(r.pem));
    spit(r.state / "openquobb.json", R"({"gateway":{"auth":{"token":" t "}}})");
    auto plain = load_device_identity(r.identity);
    ASSERT_TRUE(plain) << plain.error().message();
    EXPECT_EQ(plain->device_id, "d1");
    EXPECT_EQ(plain->token, " t ");  // as written
    EXPECT_FALSE(plain->token_is_device_token);
    EXPECT_EQ(plain->scopes, (std::vector<std::string>{"operator.read", "operator.write"}));
    EXPECT_EQ(plain->public_key, base64url(raw_public(r.key)));
    EXPECT_EQ(plain->public_key.size(), 43u);

    struct Case {
        const char* auth;
        std::string token;
        bool device;
        std::vector<std::string> scopes;
    };
    const Case cases[] = {
        {R"({"tokens":{"operator":{"token":"dev"}}})", "dev", true, {"operator.read", "operator.write"}},
        {R"({"tokens":{"operator":{"token":"","scopes":[]}}})", "", true, {}},
        {R"({"tokens":{"operator":{"token":"dev","scopes":["a",1,"b"]}}})", "dev", true, {"a", "b"}},
        {R"({"tokens":{"operator":{"token":"dev","scopes":"a"}}})", "dev", true, {"operator.read", "operator.write"}},
        {R"({"tokens":{"operator":{"token":7,"scopes":["x"]}}})", " t ", false, {"x"}},
        {R"(null)", " t ", false, {"operator.read", "operator.write"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.auth);
        spit(r.identity / "device-auth.json", c.auth);
        auto id = load_device_identity(r.identity);
        ASSERT_TRUE(id) << id.error().message();
        EXPECT_EQ(id->token, c.token);
        EXPECT_EQ(id->token_is_device_token, c.device);
        EXPECT_EQ(id->scopes, c.scopes);
    }
}

TEST(DeviceIdentity, FailuresNameTheirCause) {
    Runtime r;
    auto missing = load_device_identity(r.identity);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "файла device.json нет");

    auto with_files = [&](const std::string& device, std::optional<std::string> auth, std::optional<std::string> config) {
        std::filesystem::remove_all(r.state);
        spit(r.identity / "device.json", device);
        if (auth) spit(r.identity / "device-auth.json", *auth);
        if (config) spit(r.state / "openquobb.json", *config);
        auto id = load_device_identity(r.identity);
        return id ? std::string("ok") : id.error().message();
    };
    const std::string good = device_json(r.pem);
    EXPECT_EQ(with_files(R"({"version":1})", std::nullopt, std::nullopt), "в device.json нет privateKeyPem");
    EXPECT_EQ(with_files(device_json(r.pem).replace(2, 8, "deviceXX"), std::nullopt, R"({"gateway":{"auth":{"token":"t"}}})"),
              "в device.json нет deviceId");
    EXPECT_NE(with_files(good, "{broken", R"({"gateway":{"auth":{"token":"t"}}})"), "ok");
    EXPECT_NE(with_files("\xEF\xBB\xBF" + good, std::nullopt, R"({"gateway":{"auth":{"token":"t"}}})"), "ok");
    EXPECT_EQ(with_files(good, std::nullopt, R"({"gateway":{"auth":{"token":5}}})"),
              "токена оператора нет, и в настройке gateway тоже нет");
    EXPECT_TRUE(with_files(good, std::nullopt, std::nullopt)
                    .starts_with("токена оператора нет, и настройка рантайма не читается: "));
    EXPECT_EQ(with_files(good, std::nullopt, R"({"gateway":{"auth":{"token":"t"}}})"), "ok");

    // Keys that are not an Ed25519 PKCS#8 block.
    EVP_PKEY* ec = generate("EC");
    EVP_PKEY* rsa = generate("RSA");
    EVP_PKEY* other = generate("ED25519");
    std::string relabelled = r.pem;
    relabelled.replace(relabelled.find("BEGIN PRIVATE KEY"), 17, "BEGIN EC PRIVATE KEY");
    relabelled.replace(relabelled.find("END PRIVATE KEY"), 15, "END EC PRIVATE KEY");
    for (const std::string& pem : {pem_of(ec), pem_of(rsa), relabelled, v2_pem(r.key, raw_public(other)),
                                   std::string("-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n"),
                                   std::string("no pem")}) {
        SCOPED_TRACE(pem.substr(0, 40));
        EXPECT_TRUE(with_files(device_json(pem), std::nullopt, R"({"gateway":{"auth":{"token":"t"}}})")
                        .starts_with("ключ устройства не читается: "));
    }
    // A version-2 structure whose public key is the derived one reads.
    EXPECT_EQ(with_files(device_json(v2_pem(r.key, raw_public(r.key))), std::nullopt, R"({"gateway":{"auth":{"token":"t"}}})"),
              "ok");
    EVP_PKEY_free(ec);
    EVP_PKEY_free(rsa);
    EVP_PKEY_free(other);
}

// Files cut off inside a string or holding a raw control character: the error names the file, line and column,
// and quotes none of the key or the tokens.
TEST(DeviceIdentity, TornFilesQuoteNoSecret) {
    Runtime r;
    const std::string device = device_json(r.pem);
    const std::string key_line = r.pem.substr(r.pem.find('\n') + 1, 40);  // the first characters of the key itself
    const std::string device_token = "dev-TOKEN-4c1f9a";
    const std::string gateway_token = "gw-TOKEN-77b2e0";
    const std::string auth = R"({"tokens":{"operator":{"token":")" + device_token + R"("}}})";
    const std::string config = R"({"gateway":{"auth":{"token":")" + gateway_token + R"("}}})";
    auto torn = [](const std::string& text, const std::string& inside) {
        return text.substr(0, text.find(inside) + inside.size() / 2);
    };
    auto raw_control = [](std::string text, const std::string& inside, const char* control = "\x01") {
        return text.insert(text.find(inside) + inside.size() / 2, control);
    };
    struct Case {
        const char* what;
        std::string device, auth;
        std::optional<std::string> config;
        const char* file;
    } cases[] = {
        {"device.json cut in the key", torn(device, key_line), auth, config, "device.json"},
        {"device.json with a control character in the key", raw_control(device, key_line), auth, config, "device.json"},
        {"device.json with a raw line feed in the key", raw_control(device, key_line, "\n"), auth, config, "device.json"},
        {"device-auth.json cut in the token", device, torn(auth, device_token), config, "device-auth.json"},
        {"device-auth.json with a control character", device, raw_control(auth, device_token), config, "device-auth.json"},
        {"openquobb.json cut in the token", device, "{}", torn(config, gateway_token), "openquobb.json"},
        {"openquobb.json with a control character", device, "{}", raw_control(config, gateway_token), "openquobb.json"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove_all(r.state);
        spit(r.identity / "device.json", c.device);
        spit(r.identity / "device-auth.json", c.auth);
        if (c.config) spit(r.state / "openquobb.json", *c.config);
        auto id = load_device_identity(r.identity);
        ASSERT_FALSE(id);
        const std::string& text = id.error().message();
        // Where the file broke, in Russian; the reader's English words and the text itself stay out.
        EXPECT_TRUE(text.starts_with(std::string(c.file) + " не разобрать: ")) << text;
        EXPECT_NE(text.find("(строка "), std::string::npos) << text;
        EXPECT_EQ(text.find("parse error"), std::string::npos) << text;
        for (const std::string& secret : {key_line.substr(0, 8), device_token.substr(0, 8), gateway_token.substr(0, 8)})
            EXPECT_EQ(text.find(secret), std::string::npos) << text;
        EXPECT_EQ(text.find("last read"), std::string::npos) << text;
    }
}

TEST(DeviceIdentity, PublicKeysAndSignaturesAreUnpaddedBase64Url) {
    for (int i = 0; i < 20; ++i) {
        Runtime r;
        spit(r.identity / "device.json", device_json(r.pem));
        spit(r.identity / "device-auth.json", R"({"tokens":{"operator":{"token":"t"}}})");
        auto id = load_device_identity(r.identity);
        ASSERT_TRUE(id);
        EXPECT_EQ(id->public_key.size(), 43u);
        EXPECT_EQ(id->public_key.find_first_of("+/="), std::string::npos);
        std::string sig = id->sign("v3|d");
        EXPECT_EQ(sig.size(), 86u);
        EXPECT_EQ(sig.find_first_of("+/="), std::string::npos);
    }
}
