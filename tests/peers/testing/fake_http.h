#pragma once
// A loopback HTTP/1.1 server for tests: records every request and answers with scripted responses,
// which may be delayed, never sent (hang) or replaced by a connection reset.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kv::testing {

struct RecordedRequest {
    std::string method;
    std::string target;  // as sent: path and query, or an absolute URL when sent to a proxy
    std::string path;
    std::string query;   // without "?"
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;    // chunked bodies decoded
    std::string peer;    // address of the connecting side
    std::optional<std::string> header(std::string_view name) const;  // ASCII case ignored
};

struct FakeResponse {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    std::chrono::milliseconds delay{0};  // wait before answering
    bool hang = false;                   // never answer (until the server stops)
    bool reset = false;                  // close the connection with a reset instead of answering
    bool cut = false;                    // send the head and half the body, then close: a cut mid-body
};

// The names a test server certificate is made for (subject alternative names).
struct CertNames {
    std::vector<std::string> dns;
    std::vector<std::string> ips{"127.0.0.1"};
};

// A test certificate authority and a certificate for 127.0.0.1 that it signed, made afresh with OpenSSL.
struct TestCertificates {
    std::string ca_pem;      // the authority's certificate: what a client is told to trust
    std::string cert_pem;    // the server's certificate (subject alternative name IP:127.0.0.1 by default)
    std::string key_pem;     // the server's private key
    std::string ca_key_pem;  // the authority's key, for issue(); empty for a self-signed leaf
    static TestCertificates make(const CertNames& names = {});
    // A new leaf for other names signed by the same authority.
    TestCertificates issue(const CertNames& names) const;
    // A leaf that signed itself: no authority vouches for it (ca_pem is the leaf itself).
    static TestCertificates self_signed(const CertNames& names = {});
};

// One authority for a whole test program, trusted through SSL_CERT_FILE and SSL_CERT_DIR from its first use: the
// TLS root set is read once per process, so it must be named before the first connection. Its own leaf is for
// localhost and 127.0.0.1; issue() makes others. A broken pipe is ignored from then on, as the program does.
const TestCertificates& process_trusted_authority();

// True when something accepts a TCP connection on 127.0.0.1:port (a peer program that has come up).
bool accepts_on_loopback(std::uint16_t port);

struct Tls {};  // tag of the TLS mode

class FakeHttpServer {
public:
    explicit FakeHttpServer(std::string bind_address = "127.0.0.1");
    // The same server behind TLS on 127.0.0.1, with a certificate of a test authority made for this server;
    // ca_file() holds that authority's certificate.
    explicit FakeHttpServer(Tls);
    ~FakeHttpServer();
    FakeHttpServer(const FakeHttpServer&) = delete;
    FakeHttpServer& operator=(const FakeHttpServer&) = delete;

    std::uint16_t port() const { return port_; }
    // "http://127.0.0.1:<port>" (in the TLS mode "https://…") followed by the path.
    std::string url(std::string_view path = "/") const;
    // The PEM file of the test authority (TLS mode only; empty otherwise).
    const std::filesystem::path& ca_file() const { return ca_file_; }

    // Answers queued with enqueue() go out first, one per request; then the handler, if set; else the
    // default response.
    void enqueue(FakeResponse r);
    void set_default(FakeResponse r);
    void set_handler(std::function<FakeResponse(const RecordedRequest&)> h);

    std::vector<RecordedRequest> requests() const;
    // Waits until at least `n` requests have arrived (false on time-out).
    bool wait_for_requests(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(5)) const;

private:
    void listen_on();
    void accept_loop();
    void serve(int fd, std::string peer);
    FakeResponse answer_for(const RecordedRequest& r);

    int listen_fd_ = -1;
    int stop_fd_ = -1;
    std::uint16_t port_ = 0;
    std::string host_;
    mutable std::mutex m_;
    mutable std::condition_variable cv_;
    std::vector<RecordedRequest> requests_;
    std::deque<FakeResponse> queue_;
    FakeResponse default_;
    std::function<FakeResponse(const RecordedRequest&)> handler_;
    struct Threads;
    std::unique_ptr<Threads> threads_;
    struct TlsState;
    std::unique_ptr<TlsState> tls_;
    std::filesystem::path ca_file_;
};

// A proxy program on loopback, started for one test and killed with it. start() gives none when the
// program is not installed.
class ProxyPeer {
public:
    // tinyproxy as a forward HTTP proxy; it adds a "Via" header naming "korvane-test-proxy".
    static std::optional<ProxyPeer> tinyproxy();
    // microsocks as a SOCKS5 proxy; its outgoing connections come from `bind_address`, so the origin sees
    // that address as the peer.
    static std::optional<ProxyPeer> microsocks(std::string bind_address = "127.0.0.2");

    ProxyPeer(ProxyPeer&&) noexcept;
    ~ProxyPeer();
    std::uint16_t port() const { return port_; }

private:
    ProxyPeer() = default;
    bool ready();  // waits until the program accepts connections
    struct Impl;
    std::unique_ptr<Impl> impl_;
    std::uint16_t port_ = 0;
};

// A loopback HTTPS server over a folder (openssl s_server -WWW): GET /<name> answers the file <name> of the
// folder with "HTTP/1.0 200 ok", a missing one with 404. Its certificate, made afresh for 127.0.0.1, is in
// ca_file(), for clients told to trust exactly it. start() gives none when openssl is not installed.
class HttpsFilePeer {
public:
    static std::optional<HttpsFilePeer> start(std::filesystem::path folder);
    HttpsFilePeer(HttpsFilePeer&&) noexcept;
    ~HttpsFilePeer();
    std::uint16_t port() const { return port_; }
    // "https://127.0.0.1:<port>" followed by the path.
    std::string url(std::string_view path = "/") const;
    const std::filesystem::path& ca_file() const { return ca_file_; }

private:
    HttpsFilePeer() = default;
    struct Impl;
    std::unique_ptr<Impl> impl_;
    std::uint16_t port_ = 0;
    std::filesystem::path ca_file_;
};

// A TCP port on 127.0.0.1 that was free a moment ago.
std::uint16_t free_port();

}  // namespace kv::testing
