// Debian's dovecot for whole-program tests: a private mailbox of two unseen letters for "reader" / "secret" on a free
// loopback port with STARTTLS. Writes the authority to <folder>/ca.pem, prints the port and serves until its
// standard input closes. Exits 77 when dovecot is not installed or cannot run here.
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <string>

#include "testing/imap_peer.h"
#include "testing/testing.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: korvane-test-dovecot <folder>\n");
        return 2;
    }
    auto authority = kv::testing::TestCertificates::make({{"localhost"}, {"127.0.0.1"}});
    kv::testing::spit(std::filesystem::path(argv[1]) / "ca.pem", authority.ca_pem);
    kv::testing::DovecotPeer::Options options;
    options.user = "reader";
    options.password = "secret";
    options.certs = authority.issue({{"localhost"}, {"127.0.0.1"}});
    auto server = kv::testing::DovecotPeer::start(std::move(options));
    if (!server) return 77;
    server->add_letter("From: Ann <ann@example.org>\r\nSubject: Отчёт за неделю\r\n\r\nПривет\r\n");
    server->add_letter("From: Bob <bob@example.org>\r\nSubject: Billing\r\n\r\nHi\r\n");
    std::printf("%u\n", static_cast<unsigned>(server->imap_port()));
    std::fflush(stdout);
    std::string line;
    while (std::getline(std::cin, line)) {
    }
    return 0;
}
