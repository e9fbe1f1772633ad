#pragma once
// The brain's side of the link, as the node relies on it, for tests and benchmarks: TLS with a self-signed
// certificate on its Ed25519 key, "/link" on the link port, plain "/pair" (side A) on the next port. Modes make
// it misbehave in the ways the node must survive. It runs on a thread of its own.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "link/hex.h"
#include "link/records.h"

namespace kv::testing {

struct TestBrainOptions {
    std::string listen = "127.0.0.1";
    std::uint16_t link_port = 0;  // 0: any free pair of ports
    std::string name = "Studio Mac";
    link::Bytes32 seed{};
    std::optional<std::string> code;        // the open pairing code; none: pairing is refused
    std::vector<link::Bytes32> trust;       // node keys accepted on "/link"
    std::optional<std::filesystem::path> store;  // keeps the nodes learned by pairing
    std::optional<std::filesystem::path> log;    // one JSON object per line
    std::set<std::string> modes;
    int chunk_delay_ms = 0;                               // a pause after every upload chunk
    // Without a store: keep the uploaded bytes in memory and check their digest; false makes the brain a sink
    // that only counts them (for the benchmark, which measures the link, not the brain's copying and hashing).
    bool keep_uploads = true;
    std::map<std::string, std::string> answers;           // request kind → answer text, sent after the ack
    std::map<std::string, std::vector<std::string>> parts;  // request kind → answer parts streamed first
    std::map<std::string, nlohmann::json> states;         // state name → value (else null)
    std::optional<std::string> command_error;             // every command's error (else null)
    // Announced over mDNS as "_korvane._tcp" under `name`, with TXT "pair=" holding the code when one is set and
    // an address record of its own for `listen`.
    bool announce = false;
};

class TestBrain {
public:
    static std::expected<std::unique_ptr<TestBrain>, std::string> start(TestBrainOptions options);
    ~TestBrain();

    std::uint16_t link_port() const;
    std::uint16_t pair_port() const;
    const link::Bytes32& public_key() const;
    // Every event logged so far, oldest first.
    std::vector<nlohmann::json> events() const;
    // The link messages received of one frame ("offer", "deliver"…), and of one item kind when given, oldest first.
    std::vector<nlohmann::json> received(const std::string& frame, const std::string& kind = {}) const;
    bool trusts(const link::Bytes32& node_key) const;
    // The bytes held of an upload (the store's file, or memory without a store).
    std::string artifact(const std::string& sha256) const;

    struct Impl;

private:
    explicit TestBrain(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// The brain's TLS server setup: a self-signed certificate made now on the seed's Ed25519 key (or on a fresh ECDSA
// key), TLS 1.2 and 1.3. The benchmark's reference server uses it too, so both sides meet the same certificate.
bool configure_brain_tls(void* ssl_ctx, const link::Bytes32& seed, bool ecdsa = false, bool expired = false);

// The node's four-message exchange against a brain's "/pair", for tests of the brain and of the handshake: the
// brain's device, or the first failure's text (a PairError text, "сопряжение оборвалось на полуслове", or the
// WebSocket client's own).
std::expected<link::Device, std::string> pair_as_node(const std::string& host, std::uint16_t port, link::Device own,
                                                      const std::string& code);

// Options from the command line of korvane-test-brain; an error names the faulty argument.
std::expected<TestBrainOptions, std::string> parse_brain_args(const std::vector<std::string>& args);

}  // namespace kv::testing
