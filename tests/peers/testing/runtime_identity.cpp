#include "testing/runtime_identity.h"

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <nlohmann/json.hpp>

#include "testing/testing.h"

namespace kv::testing {

std::string ed25519_pem() {
    EVP_PKEY* k = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_PrivateKey(bio, k, nullptr, nullptr, 0, nullptr, nullptr);
    char* data = nullptr;
    long n = BIO_get_mem_data(bio, &data);
    std::string pem(data, static_cast<std::size_t>(n));
    BIO_free(bio);
    EVP_PKEY_free(k);
    return pem;
}

std::string write_runtime_identity(const std::filesystem::path& dir) {
    std::string pem = ed25519_pem();
    spit(dir / "device.json", nlohmann::json{{"deviceId", "dev-1"}, {"privateKeyPem", pem}}.dump());
    spit(dir / "device-auth.json",
         R"({"tokens":{"operator":{"token":"tok","scopes":["operator.read","operator.write"]}}})");
    return pem;
}

}  // namespace kv::testing
