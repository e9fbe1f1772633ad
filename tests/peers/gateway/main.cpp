// korvane-fake-gateway --port P [--log FILE] [--device-key PEM] [--token T] [--health-status N] [--delta-gap-ms N]
//                      [--close-after-asks N] [--refuse-login] [--silent upgrade|login|asks]
// Prints "listening P" when ready and serves until it is terminated.
#include <signal.h>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sodium.h>

#include <cstdio>
#include <iostream>
#include <string>

#include "gateway/fake_gateway.h"

namespace {

// The unpadded base64url public key of a PEM private key file, or empty.
std::string public_key_of(const std::string& file) {
    FILE* f = std::fopen(file.c_str(), "r");
    if (!f) return {};
    EVP_PKEY* k = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
    std::fclose(f);
    if (!k) return {};
    unsigned char pub[32];
    std::size_t n = sizeof pub;
    bool ok = EVP_PKEY_get_raw_public_key(k, pub, &n) == 1 && n == 32;
    EVP_PKEY_free(k);
    if (!ok) return {};
    char out[64];
    sodium_bin2base64(out, sizeof out, pub, 32, sodium_base64_VARIANT_URLSAFE_NO_PADDING);
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    kv::testing::GatewayScript script;
    int port = 0;
    std::string log;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) {
                std::cerr << "нет значения у " << a << '\n';
                std::exit(2);
            }
            return argv[++i];
        };
        if (a == "--port") port = std::stoi(value());
        else if (a == "--log") log = value();
        else if (a == "--device-key") script.device_key = public_key_of(value());
        else if (a == "--token") script.token = value();
        else if (a == "--health-status") script.health_status = std::stoi(value());
        else if (a == "--delta-gap-ms") script.delta_gap = std::chrono::milliseconds(std::stoi(value()));
        else if (a == "--close-after-asks") script.close_after_asks = std::stoi(value());
        else if (a == "--refuse-login") script.login = kv::testing::GatewayScript::Login::refuse;
        else if (a == "--silent") {
            using Silent = kv::testing::GatewayScript::Silent;
            const std::string where = value();
            if (where == "upgrade") script.silent = Silent::upgrade;
            else if (where == "login") script.silent = Silent::login;
            else if (where == "asks") script.silent = Silent::asks;
            else {
                std::cerr << "неизвестное место молчания " << where << '\n';
                return 2;
            }
        }
        else {
            std::cerr << "неизвестный ключ " << a << '\n';
            return 2;
        }
    }
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    kv::testing::FakeGateway gateway(script, static_cast<std::uint16_t>(port));
    if (!log.empty()) gateway.log_to(log);
    std::cout << "listening " << gateway.port() << std::endl;
    int sig = 0;
    sigwait(&set, &sig);
    return 0;
}
