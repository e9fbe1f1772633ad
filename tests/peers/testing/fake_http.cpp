#include "testing/fake_http.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <stdexcept>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <fcntl.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "base/process.h"
#include "base/text.h"
#include "testing/testing.h"

namespace kv::testing {

namespace {

void send_all(int fd, std::string_view s) {
    while (!s.empty()) {
        ssize_t n = ::send(fd, s.data(), s.size(), MSG_NOSIGNAL);
        if (n <= 0) return;
        s.remove_prefix(static_cast<std::size_t>(n));
    }
}

const char* reason(int status) {
    switch (status) {
        case 200: return "OK";
        case 201: return "Created";
        case 204: return "No Content";
        case 301: return "Moved Permanently";
        case 302: return "Found";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 404: return "Not Found";
        case 429: return "Too Many Requests";
        case 500: return "Internal Server Error";
        case 503: return "Service Unavailable";
        default: return "Status";
    }
}

}  // namespace

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
    for (const auto& [k, v] : headers)
        if (text::ascii_iequals(k, name)) return v;
    return std::nullopt;
}

struct FakeHttpServer::TlsState {
    TempDir dir;
    SSL_CTX* ctx = nullptr;
    ~TlsState() { SSL_CTX_free(ctx); }
};

namespace {

using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using Cert = std::unique_ptr<X509, decltype(&X509_free)>;

void add_ext(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (!ext) throw std::runtime_error("test certificate: bad extension");
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

std::string alt_names(const CertNames& names) {
    std::string out;
    for (const auto& d : names.dns) out += (out.empty() ? "" : ",") + ("DNS:" + d);
    for (const auto& ip : names.ips) out += (out.empty() ? "" : ",") + ("IP:" + ip);
    return out;
}

Cert make_cert(EVP_PKEY* key, const char* cn, long serial, X509* issuer, EVP_PKEY* issuer_key, bool ca,
               const CertNames& names = {}) {
    Cert c(X509_new(), X509_free);
    X509_set_version(c.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(c.get()), serial);
    X509_gmtime_adj(X509_getm_notBefore(c.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(c.get()), 2 * 86400);
    X509_set_pubkey(c.get(), key);
    X509_NAME* name = X509_get_subject_name(c.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
    X509_set_issuer_name(c.get(), issuer ? X509_get_subject_name(issuer) : name);
    X509* signer = issuer ? issuer : c.get();
    add_ext(c.get(), signer, NID_subject_key_identifier, "hash");
    if (ca) {
        add_ext(c.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
        add_ext(c.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
        if (issuer) add_ext(c.get(), signer, NID_authority_key_identifier, "keyid");
        add_ext(c.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
        add_ext(c.get(), signer, NID_key_usage, "critical,digitalSignature");
        add_ext(c.get(), signer, NID_ext_key_usage, "serverAuth");
        if (auto alt = alt_names(names); !alt.empty()) add_ext(c.get(), signer, NID_subject_alt_name, alt.c_str());
    }
    if (X509_sign(c.get(), issuer_key ? issuer_key : key, EVP_sha256()) <= 0)
        throw std::runtime_error("test certificate: not signed");
    return c;
}

template <class F>
std::string pem(F write) {
    BIO* b = BIO_new(BIO_s_mem());
    write(b);
    char* data = nullptr;
    long n = BIO_get_mem_data(b, &data);
    std::string out(data, static_cast<std::size_t>(n));
    BIO_free(b);
    return out;
}

std::string key_text(EVP_PKEY* key) {
    return pem([&](BIO* b) { PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr); });
}
std::string cert_text(X509* cert) {
    return pem([&](BIO* b) { PEM_write_bio_X509(b, cert); });
}
std::string first_name(const CertNames& names) {
    return !names.dns.empty() ? names.dns.front() : !names.ips.empty() ? names.ips.front() : "korvane test";
}

}  // namespace

TestCertificates TestCertificates::make(const CertNames& names) {
    Key ca_key(EVP_EC_gen("P-256"), EVP_PKEY_free);
    if (!ca_key) throw std::runtime_error("test certificate: no key");
    Cert ca = make_cert(ca_key.get(), "Korvane test CA", 1, nullptr, nullptr, true);
    TestCertificates authority;
    authority.ca_pem = cert_text(ca.get());
    authority.ca_key_pem = key_text(ca_key.get());
    return authority.issue(names);
}

TestCertificates TestCertificates::issue(const CertNames& names) const {
    BIO* kb = BIO_new_mem_buf(ca_key_pem.data(), static_cast<int>(ca_key_pem.size()));
    Key ca_key(PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr), EVP_PKEY_free);
    BIO_free(kb);
    BIO* cb = BIO_new_mem_buf(ca_pem.data(), static_cast<int>(ca_pem.size()));
    Cert ca(PEM_read_bio_X509(cb, nullptr, nullptr, nullptr), X509_free);
    BIO_free(cb);
    Key key(EVP_EC_gen("P-256"), EVP_PKEY_free);
    if (!ca_key || !ca || !key) throw std::runtime_error("test certificate: no authority");
    static std::atomic<long> serial{2};
    Cert leaf = make_cert(key.get(), first_name(names).c_str(), serial++, ca.get(), ca_key.get(), false, names);
    TestCertificates out = *this;
    out.cert_pem = cert_text(leaf.get());
    out.key_pem = key_text(key.get());
    return out;
}

TestCertificates TestCertificates::self_signed(const CertNames& names) {
    Key key(EVP_EC_gen("P-256"), EVP_PKEY_free);
    if (!key) throw std::runtime_error("test certificate: no key");
    Cert leaf = make_cert(key.get(), first_name(names).c_str(), 1, nullptr, nullptr, false, names);
    TestCertificates out;
    out.cert_pem = cert_text(leaf.get());
    out.ca_pem = out.cert_pem;
    out.key_pem = key_text(key.get());
    return out;
}

const TestCertificates& process_trusted_authority() {
    static TempDir dir;
    static const TestCertificates certs = [] {
        std::signal(SIGPIPE, SIG_IGN);
        auto c = TestCertificates::make({{"localhost"}, {"127.0.0.1"}});
        spit(dir.path() / "ca.pem", c.ca_pem);
        return c;
    }();
    static EnvGuard file("SSL_CERT_FILE", (dir.path() / "ca.pem").string());
    static EnvGuard folder("SSL_CERT_DIR", dir.path().string());
    return certs;
}

struct FakeHttpServer::Threads {
    std::thread acceptor;
    std::mutex m;
    std::vector<std::thread> conns;
};

FakeHttpServer::FakeHttpServer(std::string bind_address) : host_(std::move(bind_address)), threads_(std::make_unique<Threads>()) {
    listen_on();
}

FakeHttpServer::FakeHttpServer(Tls) : host_("127.0.0.1"), threads_(std::make_unique<Threads>()) {
    auto certs = TestCertificates::make();
    tls_ = std::make_unique<TlsState>();
    tls_->ctx = SSL_CTX_new(TLS_server_method());
    auto load = [](const std::string& pem, auto read) {
        BIO* b = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
        auto* out = read(b, nullptr, nullptr, nullptr);
        BIO_free(b);
        return out;
    };
    X509* cert = load(certs.cert_pem, PEM_read_bio_X509);
    EVP_PKEY* key = load(certs.key_pem, PEM_read_bio_PrivateKey);
    bool ok = tls_->ctx && cert && key && SSL_CTX_use_certificate(tls_->ctx, cert) == 1 &&
              SSL_CTX_use_PrivateKey(tls_->ctx, key) == 1;
    X509_free(cert);
    EVP_PKEY_free(key);
    if (!ok) throw std::runtime_error("fake http server: no TLS context");
    ca_file_ = tls_->dir.path() / "ca.pem";
    spit(ca_file_, certs.ca_pem);
    listen_on();
}

void FakeHttpServer::listen_on() {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    ::inet_pton(AF_INET, host_.c_str(), &sa.sin_addr);
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) < 0 || ::listen(listen_fd_, 64) < 0)
        throw std::runtime_error("fake http server: cannot listen");
    socklen_t len = sizeof sa;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
    stop_fd_ = ::eventfd(0, EFD_CLOEXEC);
    threads_->acceptor = std::thread([this] { accept_loop(); });
}

FakeHttpServer::~FakeHttpServer() {
    std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(stop_fd_, &one, sizeof one);
    cv_.notify_all();
    threads_->acceptor.join();
    std::vector<std::thread> conns;
    {
        std::lock_guard l(threads_->m);
        conns.swap(threads_->conns);
    }
    for (auto& t : conns) t.join();
    ::close(listen_fd_);
    ::close(stop_fd_);
}

std::string FakeHttpServer::url(std::string_view path) const {
    return (tls_ ? "https://" : "http://") + host_ + ":" + std::to_string(port_) + std::string(path);
}

void FakeHttpServer::enqueue(FakeResponse r) {
    std::lock_guard l(m_);
    queue_.push_back(std::move(r));
}
void FakeHttpServer::set_default(FakeResponse r) {
    std::lock_guard l(m_);
    default_ = std::move(r);
}
void FakeHttpServer::set_handler(std::function<FakeResponse(const RecordedRequest&)> h) {
    std::lock_guard l(m_);
    handler_ = std::move(h);
}

std::vector<RecordedRequest> FakeHttpServer::requests() const {
    std::lock_guard l(m_);
    return requests_;
}

bool FakeHttpServer::wait_for_requests(std::size_t n, std::chrono::milliseconds limit) const {
    std::unique_lock l(m_);
    return cv_.wait_for(l, limit, [&] { return requests_.size() >= n; });
}

FakeResponse FakeHttpServer::answer_for(const RecordedRequest& r) {
    std::function<FakeResponse(const RecordedRequest&)> h;
    {
        std::lock_guard l(m_);
        requests_.push_back(r);
        cv_.notify_all();
        if (!queue_.empty()) {
            auto a = std::move(queue_.front());
            queue_.pop_front();
            return a;
        }
        if (!handler_) return default_;
        h = handler_;
    }
    return h(r);
}

void FakeHttpServer::accept_loop() {
    for (;;) {
        pollfd p[2] = {{listen_fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
        if (::poll(p, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (p[1].revents) return;
        sockaddr_in peer{};
        socklen_t len = sizeof peer;
        int fd = ::accept4(listen_fd_, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
        if (fd < 0) continue;
        char addr[INET_ADDRSTRLEN] = {};
        ::inet_ntop(AF_INET, &peer.sin_addr, addr, sizeof addr);
        std::lock_guard l(threads_->m);
        threads_->conns.emplace_back([this, fd, a = std::string(addr)] { serve(fd, a); });
    }
}

void FakeHttpServer::serve(int fd, std::string peer) {
    std::string buf;
    char chunk[16384];
    // Waits until the socket can go on (read or write); false when the server stops first.
    auto ready = [&](short events) -> bool {
        pollfd p[2] = {{fd, events, 0}, {stop_fd_, POLLIN, 0}};
        return ::poll(p, 2, -1) > 0 && !p[1].revents;
    };
    // In the TLS mode the socket is non-blocking and every read, write and the handshake wait through
    // ready(), so a client that stops mid-handshake never keeps the server from ending.
    std::unique_ptr<SSL, decltype(&SSL_free)> ssl(nullptr, SSL_free);
    // Drives one TLS call until it is done; false when it failed or the server stops.
    auto tls_step = [&](int r) -> bool {
        if (r > 0) return true;
        int e = SSL_get_error(ssl.get(), r);
        if (e == SSL_ERROR_WANT_READ) return ready(POLLIN);
        if (e == SSL_ERROR_WANT_WRITE) return ready(POLLOUT);
        return false;
    };
    if (tls_) {
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
        ssl.reset(SSL_new(tls_->ctx));
        SSL_set_fd(ssl.get(), fd);
        for (;;) {
            int r = SSL_accept(ssl.get());
            if (r == 1) break;
            if (!tls_step(r)) { ::close(fd); return; }
        }
    }
    // Reads more bytes; false when the connection ended or the server stops.
    auto fill = [&]() -> bool {
        if (ssl) {
            for (;;) {
                int n = SSL_read(ssl.get(), chunk, sizeof chunk);
                if (n > 0) {
                    buf.append(chunk, static_cast<std::size_t>(n));
                    return true;
                }
                if (!tls_step(n)) return false;
            }
        }
        if (!ready(POLLIN)) return false;
        ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) return false;
        buf.append(chunk, static_cast<std::size_t>(n));
        return true;
    };
    auto send_out = [&](std::string_view s) {
        if (!ssl) return send_all(fd, s);
        while (!s.empty()) {
            int n = SSL_write(ssl.get(), s.data(), static_cast<int>(std::min<std::size_t>(s.size(), 1 << 20)));
            if (n > 0) s.remove_prefix(static_cast<std::size_t>(n));
            else if (!tls_step(n)) return;
        }
    };
    auto wait_stop = [&](std::chrono::milliseconds d) -> bool {  // true when the server stops meanwhile
        pollfd p{stop_fd_, POLLIN, 0};
        return ::poll(&p, 1, d.count() < 0 ? -1 : static_cast<int>(d.count())) > 0;
    };
    for (;;) {
        std::size_t head_end;
        while ((head_end = buf.find("\r\n\r\n")) == std::string::npos)
            if (!fill()) { ::close(fd); return; }
        RecordedRequest r;
        r.peer = peer;
        std::string_view head(buf.data(), head_end);
        auto first_nl = head.find("\r\n");
        std::string_view line = head.substr(0, first_nl);
        auto sp1 = line.find(' ');
        auto sp2 = line.find(' ', sp1 + 1);
        r.method = std::string(line.substr(0, sp1));
        r.target = std::string(line.substr(sp1 + 1, sp2 - sp1 - 1));
        std::string_view t = r.target;
        if (auto scheme = t.find("://"); scheme != std::string_view::npos && !t.starts_with("/")) {
            auto slash = t.find('/', scheme + 3);
            t = slash == std::string_view::npos ? "/" : t.substr(slash);
        }
        auto q = t.find('?');
        r.path = std::string(t.substr(0, q));
        if (q != std::string_view::npos) r.query = std::string(t.substr(q + 1));
        std::size_t pos = first_nl == std::string_view::npos ? head.size() : first_nl + 2;
        while (pos < head.size()) {
            auto nl = head.find("\r\n", pos);
            auto h = head.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
            pos = nl == std::string_view::npos ? head.size() : nl + 2;
            auto colon = h.find(':');
            if (colon == std::string_view::npos) continue;
            auto v = h.substr(colon + 1);
            while (!v.empty() && v.front() == ' ') v.remove_prefix(1);
            r.headers.emplace_back(std::string(h.substr(0, colon)), std::string(v));
        }
        buf.erase(0, head_end + 4);
        auto te = r.header("Transfer-Encoding");
        if (te && text::ascii_iequals(*te, "chunked")) {
            for (;;) {
                std::size_t nl;
                while ((nl = buf.find("\r\n")) == std::string::npos)
                    if (!fill()) { ::close(fd); return; }
                std::size_t size = std::stoul(buf.substr(0, nl), nullptr, 16);
                while (buf.size() < nl + 2 + size + 2)
                    if (!fill()) { ::close(fd); return; }
                r.body.append(buf, nl + 2, size);
                buf.erase(0, nl + 2 + size + 2);
                if (size == 0) break;
            }
        } else if (auto cl = r.header("Content-Length")) {
            std::size_t size = std::stoul(*cl);
            while (buf.size() < size)
                if (!fill()) { ::close(fd); return; }
            r.body = buf.substr(0, size);
            buf.erase(0, size);
        }
        auto a = answer_for(r);
        if (a.delay.count() > 0 && wait_stop(a.delay)) { ::close(fd); return; }
        if (a.hang) {
            wait_stop(std::chrono::milliseconds(-1));
            ::close(fd);
            return;
        }
        if (a.reset) {
            linger lg{1, 0};
            ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
            ::close(fd);
            return;
        }
        std::string out = "HTTP/1.1 " + std::to_string(a.status) + " " + reason(a.status) + "\r\n";
        bool has_length = false;
        for (const auto& [k, v] : a.headers) {
            if (text::ascii_iequals(k, "Content-Length")) has_length = true;
            out += k + ": " + v + "\r\n";
        }
        if (!has_length) out += "Content-Length: " + std::to_string(a.body.size()) + "\r\n";
        out += "\r\n";
        if (a.cut) {
            // The length promises the whole body; half of it comes, then the connection ends.
            send_out(out + a.body.substr(0, a.body.size() / 2));
            ::close(fd);
            return;
        }
        if (r.method != "HEAD") out += a.body;
        send_out(out);
        auto conn = r.header("Connection");
        if (conn && text::ascii_iequals(*conn, "close")) { ::close(fd); return; }
    }
}

// ---------------------------------------------------------------------------------------------------

std::uint16_t free_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    socklen_t len = sizeof sa;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    ::close(fd);
    return ntohs(sa.sin_port);
}

bool accepts_on_loopback(std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    ::close(fd);
    return ok;
}

struct ProxyPeer::Impl {
    std::unique_ptr<TempDir> dir;
    std::optional<process::Child> child;
};

ProxyPeer::ProxyPeer(ProxyPeer&&) noexcept = default;

bool ProxyPeer::ready() {
    for (int i = 0; i < 300; ++i) {
        if (accepts_on_loopback(port_)) return true;
        if (impl_->child->try_wait()) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}
ProxyPeer::~ProxyPeer() = default;

std::optional<ProxyPeer> ProxyPeer::tinyproxy() {
    auto exe = process::find_program("tinyproxy", process::app_path().value_or("") + ":/usr/bin:/usr/sbin");
    if (!exe) return std::nullopt;
    auto dir = std::make_unique<TempDir>();
    auto port = free_port();
    spit(dir->path() / "tinyproxy.conf",
         "Port " + std::to_string(port) +
             "\nListen 127.0.0.1\nTimeout 30\nMaxClients 50\nAllow 127.0.0.1\nLogLevel Critical\n"
             "ViaProxyName \"korvane-test-proxy\"\n");
    process::Command c(*exe);
    c.args = {"-d", "-c", (dir->path() / "tinyproxy.conf").string()};
    ProxyPeer peer;
    peer.impl_ = std::make_unique<Impl>();
    auto child = process::Child::spawn(std::move(c));
    if (!child) return std::nullopt;
    peer.impl_->child.emplace(std::move(*child));
    peer.impl_->dir = std::move(dir);
    peer.port_ = port;
    return peer.ready() ? std::optional<ProxyPeer>(std::move(peer)) : std::nullopt;
}

std::optional<ProxyPeer> ProxyPeer::microsocks(std::string bind_address) {
    auto exe = process::find_program("microsocks", process::app_path().value_or("") + ":/usr/bin:/usr/sbin");
    if (!exe) return std::nullopt;
    auto port = free_port();
    process::Command c(*exe);
    c.args = {"-i", "127.0.0.1", "-p", std::to_string(port), "-b", bind_address};
    ProxyPeer peer;
    peer.impl_ = std::make_unique<Impl>();
    auto child = process::Child::spawn(std::move(c));
    if (!child) return std::nullopt;
    peer.impl_->child.emplace(std::move(*child));
    peer.port_ = port;
    return peer.ready() ? std::optional<ProxyPeer>(std::move(peer)) : std::nullopt;
}

struct HttpsFilePeer::Impl {
    std::unique_ptr<TempDir> keys;
    std::optional<process::Child> child;
};

HttpsFilePeer::HttpsFilePeer(HttpsFilePeer&&) noexcept = default;
HttpsFilePeer::~HttpsFilePeer() = default;

std::string HttpsFilePeer::url(std::string_view path) const {
    return "https://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

std::optional<HttpsFilePeer> HttpsFilePeer::start(std::filesystem::path folder) {
    auto exe = process::find_program("openssl", process::app_path().value_or("") + ":/usr/bin");
    if (!exe) return std::nullopt;
    auto keys = std::make_unique<TempDir>();
    const auto cert = keys->path() / "cert.pem", key = keys->path() / "key.pem";
    process::Command make(*exe);
    make.args = {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                 "-keyout", key.string(), "-out", cert.string(), "-days", "2", "-subj", "/CN=127.0.0.1",
                 "-addext", "subjectAltName=IP:127.0.0.1"};
    auto made = process::run(std::move(make), std::chrono::seconds(60));
    if (!made || !made->status.success()) return std::nullopt;

    auto port = free_port();
    process::Command serve(*exe);
    serve.args = {"s_server", "-quiet", "-WWW", "-accept", "127.0.0.1:" + std::to_string(port),
                  "-cert", cert.string(), "-key", key.string()};
    serve.cwd = std::move(folder);
    auto child = process::Child::spawn(std::move(serve));
    if (!child) return std::nullopt;
    HttpsFilePeer peer;
    peer.impl_ = std::make_unique<Impl>();
    peer.impl_->child.emplace(std::move(*child));
    peer.impl_->keys = std::move(keys);
    peer.port_ = port;
    peer.ca_file_ = cert;
    for (int i = 0; i < 1000; ++i) {
        if (accepts_on_loopback(port)) return peer;
        if (peer.impl_->child->try_wait()) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return std::nullopt;
}

}  // namespace kv::testing
