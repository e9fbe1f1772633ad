#include "jobs/mail/imap.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <system_error>
#include <thread>

#include <pthread.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <fmt/format.h>

#include "base/error.h"
#include "base/library_text.h"
#include "base/threads.h"
#include "base/text.h"
#include "jobs/mail/syntax.h"
#include "jobs/mail/text.h"

namespace kv::jobs::imap {

namespace {

constexpr std::string_view kConnectionLost = "Connection Lost";

// The system's and OpenSSL's texts are English; the mail reader's failures are read on a Russian screen.
std::string system_text(int e) { return russian_library_text(IoError::from_errno(e).message()); }

std::string timed_out() { return system_text(ETIMEDOUT); }

// ---------------------------------------------------------------------------------------------------------
// The socket and TLS under the client.

// Read once per process, shared by every connection, only read afterwards.
X509_STORE* root_store() {
    static std::once_flag once;
    static X509_STORE* store = nullptr;
    std::call_once(once, [] {
        store = X509_STORE_new();
        // An unreadable store leaves the set empty, so every later handshake fails its check.
        if (store && X509_STORE_set_default_paths(store) != 1) ERR_clear_error();
    });
    return store;
}

// The reason a DNS name is refused, or none for a usable one.
std::optional<HostFault> dns_name_fault(std::string_view host) {
    if (host.empty()) return HostFault::Empty;
    if (host.size() > 253) return HostFault::TooLong;
    std::string_view rest = host;
    if (rest.back() == '.') rest.remove_suffix(1);
    while (true) {
        auto dot = rest.find('.');
        auto label = rest.substr(0, dot);
        if (label.empty()) return HostFault::EmptyLabel;
        if (label.size() > 63) return HostFault::LabelTooLong;
        for (char c : label)
            if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_'))
                return HostFault::BadCharacter;
        if (label.front() == '-' || label.back() == '-') return HostFault::Hyphen;
        if (dot == std::string_view::npos) break;
        rest.remove_prefix(dot + 1);
    }
    return std::nullopt;
}

bool is_ip_literal(const std::string& host) {
    unsigned char buf[sizeof(in6_addr)];
    return ::inet_pton(AF_INET, host.c_str(), buf) == 1 || ::inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

std::string tls_reason(SSL* ssl) {
    unsigned long e = ERR_peek_last_error();
    std::string reason = e ? (ERR_reason_error_string(e) ? ERR_reason_error_string(e) : "TLS failure") : "TLS failure";
    if (ssl) {
        long v = SSL_get_verify_result(ssl);
        if (v != X509_V_OK) reason = fmt::format("certificate verify failed: {}", X509_verify_cert_error_string(v));
    }
    ERR_clear_error();
    return russian_library_text(reason);
}

using Clock = std::chrono::steady_clock;

// The stop of the work that reads the mail, as a descriptor a poll can wait on beside the socket: the stop's
// callback makes it readable, so a quit ends a wait on a silent server at once.
class StopWake {
public:
    explicit StopWake(const StopFlag& stop) {
        if (!stop) return;
        fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        // Without a descriptor the waits still end at their limits; a stop raised already is seen by `stopped`.
        if (fd_ >= 0) on_stop_.emplace(stop->token(), Raise{fd_});
        token_ = stop->token();
    }
    ~StopWake() {
        on_stop_.reset();  // no callback may write to a closed descriptor
        if (fd_ >= 0) ::close(fd_);
    }
    StopWake(const StopWake&) = delete;
    StopWake& operator=(const StopWake&) = delete;

    bool stopped() const { return token_.stop_requested(); }
    // The descriptor to poll for POLLIN beside the socket; -1 when there is none.
    int fd() const { return fd_; }

private:
    struct Raise {
        int fd;
        void operator()() const noexcept {
            const std::uint64_t one = 1;
            (void)!::write(fd, &one, sizeof one);
        }
    };
    int fd_ = -1;
    std::stop_token token_;
    std::optional<std::stop_callback<Raise>> on_stop_;
};

// Polls the socket for `events` and the stop beside it: 0 on a time-out, -1 with errno, 1 when the socket is
// ready, 2 when the stop came first.
int poll_unless_stopped(int fd, short events, const StopWake& stop, int timeout_ms) {
    if (stop.stopped()) return 2;
    pollfd p[2] = {{fd, events, 0}, {stop.fd(), POLLIN, 0}};
    int n = ::poll(p, stop.fd() >= 0 ? 2 : 1, timeout_ms);
    if (n <= 0) return n;
    if (stop.stopped()) return 2;
    return p[0].revents ? 1 : 0;
}

// "2 мин", "90 с", "250 мс".
std::string span_text(std::chrono::milliseconds span) {
    auto ms = span.count();
    if (ms > 0 && ms % 60000 == 0) return fmt::format("{} мин", ms / 60000);
    if (ms > 0 && ms % 1000 == 0) return fmt::format("{} с", ms / 1000);
    return fmt::format("{} мс", ms);
}

// The socket stays non-blocking: every wait is a poll bounded by the per-operation limit and by the exchange's
// deadline, so a server that sends a byte just before each limit runs out still cannot hold the call, not even
// inside one TLS record.
class SocketStream final : public Stream {
public:
    SocketStream(int fd, std::string host, Limits limits, Clock::time_point deadline, std::unique_ptr<StopWake> stop)
        : fd_(fd), host_(std::move(host)), limits_(limits), deadline_(deadline), stop_(std::move(stop)) {}
    ~SocketStream() override {
        // No close_notify: a server that stopped reading would hold us for a whole write limit.
        if (ssl_) SSL_free(ssl_);
        if (ctx_) SSL_CTX_free(ctx_);
        ::close(fd_);
    }

    Result<std::size_t> read(char* out, std::size_t size) override {
        for (;;) {
            if (Clock::now() >= deadline_) return std::unexpected(over_deadline(limits_.exchange));
            if (ssl_) {
                std::size_t got = 0;
                errno = 0;
                ERR_clear_error();
                if (SSL_read_ex(ssl_, out, size, &got) == 1) return got;
                int err = SSL_get_error(ssl_, 0);
                if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
                    KV_TRY_VOID(wait(err == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT));
                    continue;
                }
                return ssl_failure(err);
            }
            ssize_t n = ::recv(fd_, out, size, 0);
            if (n >= 0) return static_cast<std::size_t>(n);
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                KV_TRY_VOID(wait(POLLIN));
                continue;
            }
            return std::unexpected(system_failure(errno));
        }
    }

    Result<void> write(std::string_view bytes) override {
        while (!bytes.empty()) {
            if (Clock::now() >= deadline_) return std::unexpected(over_deadline(limits_.exchange));
            if (ssl_) {
                std::size_t put = 0;
                errno = 0;
                ERR_clear_error();
                if (SSL_write_ex(ssl_, bytes.data(), bytes.size(), &put) != 1) {
                    int err = SSL_get_error(ssl_, 0);
                    if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
                        // Retried with the same bytes, as the TLS library requires.
                        KV_TRY_VOID(wait(err == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT));
                        continue;
                    }
                    auto r = ssl_failure(err);
                    return std::unexpected(r ? std::string(kConnectionLost) : r.error());
                }
                bytes.remove_prefix(put);
                continue;
            }
            ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n < 0) {
                if (errno == EINTR) continue;
                if (errno == EAGAIN || errno == EWOULDBLOCK) {
                    KV_TRY_VOID(wait(POLLOUT));
                    continue;
                }
                return std::unexpected(system_failure(errno));
            }
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
        return {};
    }

    Result<void> start_tls() override {
        auto fail = [](std::string reason) { return std::unexpected(fmt::format("IO error: {}", reason)); };
        ERR_clear_error();
        ctx_ = SSL_CTX_new(TLS_client_method());
        if (!ctx_) return fail(tls_reason(nullptr));
        SSL_CTX_set_min_proto_version(ctx_, TLS1_2_VERSION);
        SSL_CTX_set_max_proto_version(ctx_, TLS1_3_VERSION);
        // A drop is told by the protocol itself ("Connection Lost"), not by a missing close_notify.
        SSL_CTX_set_options(ctx_, SSL_OP_IGNORE_UNEXPECTED_EOF);
        if (auto* store = root_store()) SSL_CTX_set1_cert_store(ctx_, store);
        SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
        ssl_ = SSL_new(ctx_);
        if (!ssl_ || SSL_set_fd(ssl_, fd_) != 1) return fail(tls_reason(nullptr));
        if (is_ip_literal(host_)) {
            if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_), host_.c_str()) != 1) return fail(tls_reason(nullptr));
        } else {
            if (auto fault = host_fault(host_))
                return fail(fmt::format("Invalid domain name ({}): {}", host_fault_text(*fault), host_));
            if (SSL_set1_host(ssl_, host_.c_str()) != 1 || SSL_set_tlsext_host_name(ssl_, host_.c_str()) != 1)
                return fail(tls_reason(nullptr));
        }
        for (;;) {
            if (Clock::now() >= deadline_) return std::unexpected(over_deadline(limits_.exchange));
            errno = 0;
            ERR_clear_error();
            int r = SSL_connect(ssl_);
            if (r == 1) return {};
            int err = SSL_get_error(ssl_, r);
            if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
                auto waited = wait(err == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT);
                if (!waited && waited.error() == over_deadline(limits_.exchange)) return waited;
                if (!waited) return fail(waited.error());
                continue;
            }
            if (err == SSL_ERROR_SYSCALL && ERR_peek_error() == 0) {
                int e = errno;
                return fail(e ? system_text(e) : std::string("соединение оборвалось посреди рукопожатия TLS"));
            }
            return fail(tls_reason(ssl_));
        }
    }

private:
    static std::string system_failure(int e) {
        if (e == EAGAIN || e == EWOULDBLOCK) return timed_out();
        return system_text(e);
    }

    // Until the socket is ready for `events`: at most the per-operation limit, never past the deadline, and not
    // a moment past the stop of the work.
    Result<void> wait(short events) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline_ - Clock::now());
        if (left.count() <= 0) return std::unexpected(over_deadline(limits_.exchange));
        const bool deadline_first = left <= limits_.io;
        auto limit = std::max<std::chrono::milliseconds>(std::min(left, limits_.io), std::chrono::milliseconds(1));
        int n = poll_unless_stopped(fd_, events, *stop_, static_cast<int>(std::min<std::int64_t>(limit.count(), 1 << 30)));
        if (n == 2) return std::unexpected(std::string(kStoppedByQuit));
        if (n < 0 && errno == EINTR) return {};  // the caller tries again, the deadline still counting
        if (n < 0) return std::unexpected(system_failure(errno));
        if (n == 0) return std::unexpected(deadline_first ? over_deadline(limits_.exchange) : timed_out());
        return {};
    }

    // A read of 0 stands for a closed peer.
    Result<std::size_t> ssl_failure(int err) {
        int e = errno;
        switch (err) {
            case SSL_ERROR_ZERO_RETURN: return std::size_t{0};
            case SSL_ERROR_SYSCALL:
                if (ERR_peek_error() == 0) {
                    if (e == 0 || e == ECONNRESET || e == EPIPE) return std::size_t{0};
                    return std::unexpected(system_failure(e));
                }
                [[fallthrough]];
            default: return std::unexpected(tls_reason(nullptr));
        }
    }

    int fd_;
    std::string host_;
    Limits limits_;
    Clock::time_point deadline_;
    std::unique_ptr<StopWake> stop_;
    SSL_CTX* ctx_ = nullptr;
    SSL* ssl_ = nullptr;
};

// A connection to one address within the limit and the deadline, or the errno of its failure (ETIME for the
// deadline, ECANCELED for the stop).
std::expected<int, int> connect_one(const addrinfo& a, Limits limits, Clock::time_point deadline, const StopWake& stop) {
    int fd = ::socket(a.ai_family, a.ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a.ai_protocol);
    if (fd < 0) return std::unexpected(errno);
    auto fail = [&](int e) {
        ::close(fd);
        return std::unexpected(e);
    };
    if (::connect(fd, a.ai_addr, a.ai_addrlen) != 0) {
        if (errno != EINPROGRESS) return fail(errno);
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) return fail(ETIME);
        const bool deadline_first = left <= limits.connect;
        auto limit = std::min(left, limits.connect);
        int n;
        do n = poll_unless_stopped(fd, POLLOUT, stop, static_cast<int>(std::min<std::int64_t>(limit.count(), 1 << 30)));
        while (n < 0 && errno == EINTR);
        if (n == 2) return fail(ECANCELED);
        if (n < 0) return fail(errno);
        if (n == 0) return fail(deadline_first ? ETIME : ETIMEDOUT);
        int so = 0;
        socklen_t len = sizeof so;
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &so, &len) != 0) return fail(errno);
        if (so != 0) return fail(so);
    }
    return fd;
}

// ---------------------------------------------------------------------------------------------------------
// Reading answers: whole responses with their literals, within the caps.

// One response as read: its text with its literals inlined ("{n}\r\n" and n bytes), or, where it passed what one
// response may keep (kMaxAnswer), only the start of its first line, the rest read and dropped.
struct Response {
    std::string raw;
    std::size_t bytes = 0;  // read from the server, dropped ones included
    bool dropped = false;
};

class Reader {
public:
    explicit Reader(Stream& s) : s_(s) {}

    // Plain bytes that came before the TLS handshake must not be read as if they came through it.
    void drop_buffered() {
        buf_.clear();
        pos_ = scanned_ = 0;
    }

    // One line up to and with its line feed, at most kMaxAnswer bytes of it.
    Result<std::string> line() {
        std::string out, tail;
        auto kept = line_into(out, kMaxAnswer, tail);
        if (!kept) return std::unexpected(kept.error());
        if (!*kept) return std::unexpected(too_big());
        return out;
    }

    // One response. A literal longer than kMaxLiteral keeps its first kMaxLiteral bytes (no item is kept longer),
    // its size in the text written as kept; a response that passes kMaxAnswer is read to its end and dropped, and
    // one that goes on past kMaxDropped bytes ends the exchange: a server that never ends its answer.
    Result<Response> response() {
        Response r;
        std::string tail;
        for (;;) {
            auto kept = line_into(r.raw, r.dropped ? 0 : kMaxAnswer, tail, !r.dropped, &r.bytes);
            if (!kept) return std::unexpected(kept.error());
            if (!*kept) r.dropped = true;
            auto n = literal_size(tail);
            if (!n) return r;
            const std::size_t keep = r.dropped ? 0 : std::min(*n, kMaxLiteral);
            if (!r.dropped && keep < *n) {
                // The announcement as kept: "{kept}" in place of "{n}".
                r.raw.resize(r.raw.rfind('{'));
                r.raw += fmt::format("{{{}}}\r\n", keep);
            }
            if (!r.dropped && r.raw.size() + keep > kMaxAnswer) {
                r.raw.resize(std::min(r.raw.size(), kHead));
                r.dropped = true;
            }
            r.bytes += *n;
            if (r.bytes > kMaxDropped) return std::unexpected(too_big());
            KV_TRY_VOID(take(r.dropped ? nullptr : &r.raw, keep, *n));
        }
    }

    static std::string too_big() { return fmt::format("Unexpected Response: answer over {} bytes", kMaxAnswer); }

private:
    // What a dropped response keeps of its first line: enough to name the letter it is for.
    static constexpr std::size_t kHead = 64;
    static constexpr std::size_t kMaxDropped = 4 * kMaxAnswer;

    // Appends one line to `out` while out stays within `cap`; a line that would pass it is read to its end and
    // dropped, `out` cut to its first kHead bytes (taken from this line where `out` held fewer) when `keep_head`.
    // A long line arriving in small pieces is searched once, not again from its start after every piece. `tail`:
    // the line's last bytes, which announce a literal; `bytes` counts what was read. False when it was dropped.
    Result<bool> line_into(std::string& out, std::size_t cap, std::string& tail, bool keep_head = false,
                           std::size_t* bytes = nullptr) {
        bool dropping = false;
        tail.clear();
        for (;;) {
            auto lf = buf_.find('\n', std::max(pos_, scanned_));
            const std::size_t end = lf == std::string::npos ? buf_.size() : lf + 1;
            if (!dropping && out.size() + (end - pos_) > cap) {
                dropping = true;
                if (keep_head) {
                    out.resize(std::min(out.size(), kHead));
                    out.append(buf_, pos_, std::min(kHead - out.size(), end - pos_));
                }
            }
            if (dropping || lf != std::string::npos) {
                keep_tail(tail, std::string_view(buf_).substr(pos_, end - pos_));
                if (!dropping) out.append(buf_, pos_, end - pos_);
                if (bytes) *bytes += end - pos_;
                pos_ = scanned_ = end;
                if (bytes && *bytes > kMaxDropped) return std::unexpected(too_big());
            } else {
                scanned_ = buf_.size();
            }
            if (lf != std::string::npos) return !dropping;
            if (auto r = fill(); !r) return std::unexpected(r.error());
        }
    }

    static void keep_tail(std::string& tail, std::string_view more) {
        constexpr std::size_t kTail = 24;  // "{" and twelve digits, "+}" and the line end
        if (more.size() >= kTail) {
            tail.assign(more.substr(more.size() - kTail));
            return;
        }
        tail += more;
        if (tail.size() > kTail) tail.erase(0, tail.size() - kTail);
    }

    // `n` bytes of a literal, the first `keep` of them appended to `out` when there is one.
    Result<void> take(std::string* out, std::size_t keep, std::size_t n) {
        while (n > 0) {
            if (pos_ == buf_.size())
                if (auto r = fill(); !r) return std::unexpected(r.error());
            const std::size_t here = std::min(n, buf_.size() - pos_);
            if (out && keep > 0) out->append(buf_, pos_, std::min(here, keep));
            keep -= std::min(here, keep);
            pos_ += here;
            n -= here;
        }
        scanned_ = std::max(scanned_, pos_);
        return {};
    }

    // "{n}" or "{n+}" at the end of a line announces a literal.
    static std::optional<std::size_t> literal_size(std::string_view l) {
        if (l.ends_with("\r\n")) l.remove_suffix(2);
        else if (l.ends_with('\n')) l.remove_suffix(1);
        if (!l.ends_with('}')) return std::nullopt;
        auto open = l.rfind('{');
        if (open == std::string_view::npos) return std::nullopt;
        auto digits = l.substr(open + 1, l.size() - open - 2);
        if (digits.ends_with('+')) digits.remove_suffix(1);
        if (digits.empty() || digits.size() > 12) return std::nullopt;
        std::size_t n = 0;
        auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
        if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
        return n;
    }

    Result<void> fill() {
        if (pos_ > 0 && pos_ >= buf_.size() / 2) {
            buf_.erase(0, pos_);
            scanned_ = scanned_ > pos_ ? scanned_ - pos_ : 0;
            pos_ = 0;
        }
        char chunk[16384];
        auto n = s_.read(chunk, sizeof chunk);
        if (!n) return std::unexpected(n.error());
        if (*n == 0) return std::unexpected(std::string(kConnectionLost));
        buf_.append(chunk, *n);
        return {};
    }

    Stream& s_;
    std::string buf_;
    std::size_t pos_ = 0;
    std::size_t scanned_ = 0;  // no line feed in buf_ between pos_ and here
};

// How an answer is shown in a failure: its first line, cut short, as text.
std::string render(std::string_view raw) {
    auto end = raw.find_first_of("\r\n");
    auto first = raw.substr(0, end);
    std::string out = text::from_utf8_lossy(first);
    auto cut = text::take_chars(out, 200);
    return cut.size() < out.size() ? std::string(cut) + "…" : out;
}

std::string unexpected(std::string_view raw) { return fmt::format("Unexpected Response: {}", render(raw)); }

enum class Status { Ok, No, Bad, Bye, Preauth };

std::optional<Status> status_of(std::string_view word) {
    if (text::ascii_iequals(word, "OK")) return Status::Ok;
    if (text::ascii_iequals(word, "NO")) return Status::No;
    if (text::ascii_iequals(word, "BAD")) return Status::Bad;
    if (text::ascii_iequals(word, "BYE")) return Status::Bye;
    if (text::ascii_iequals(word, "PREAUTH")) return Status::Preauth;
    return std::nullopt;
}

// The human text after a status, without its bracketed response code.
Result<std::string> status_text(Parser& p) {
    p.space();
    auto rest = p.rest();
    if (rest.starts_with('[')) {
        auto close = rest.find(']');
        rest = close == std::string_view::npos ? std::string_view{} : rest.substr(close + 1);
        if (rest.starts_with(' ')) rest.remove_prefix(1);
    }
    if (!text::is_valid_utf8(rest)) return std::unexpected(std::string("Unable to parse data as UTF-8 text"));
    return std::string(rest);
}

// ---------------------------------------------------------------------------------------------------------
// The exchange.

enum class Collect { Nothing, Capabilities, Search, Fetch };

std::vector<std::uint32_t> newest(std::vector<std::uint32_t> numbers);
constexpr std::size_t kKeptFound = 4096;

class Session {
public:
    explicit Session(Stream& s) : s_(s), reader_(s) {}

    Result<void> greeting() {
        auto l = reader_.line();
        if (!l) return std::unexpected(l.error());
        return {};
    }

    void drop_buffered() { reader_.drop_buffered(); }

    // Sends one command with a fresh tag and reads its answer up to the tagged status. With `same_budget` its
    // answer counts towards the bound of the command before it: the text parts' FETCHes share one. A letter's
    // FETCH responses are charged to the letter's own account instead, and only with what is kept of them.
    Result<void> command(std::string_view line, Collect collect, bool same_budget = false) {
        std::string tag = fmt::format("a{}", ++tags_);
        std::string out = tag;
        out += ' ';
        out += line;
        out += "\r\n";
        if (auto w = s_.write(out); !w) return w;
        if (!same_budget) answer_ = {};
        for (;;) {
            auto response = reader_.response();
            if (!response) return std::unexpected(response.error());
            const std::string& raw = response->raw;
            if (collect == Collect::Fetch) {
                if (auto n = fetched_number(raw)) {
                    // Another letter's flag change, or a flood of letters never asked for, counts as any answer.
                    if (std::find(asked.begin(), asked.end(), *n) != asked.end()) {
                        auto same = std::find_if(messages.begin(), messages.end(), [&](const auto& e) { return e.first == *n; });
                        // A server may split one letter's items over several responses: a later one adds what was
                        // missing.
                        Entry& e = same != messages.end() ? same->second : messages.emplace_back(*n, Entry{}).second;
                        // A letter past its bound, or a response past what one may keep, costs nothing more: its
                        // items are missing, and the letter is read from what it has.
                        if (response->dropped || e.over) continue;
                        Parser p(raw, &e.account);
                        KV_TRY_VOID(fetched_items(p, raw, e));
                        continue;
                    }
                }
            }
            if (!answer_.take(response->bytes) || response->dropped) return std::unexpected(Reader::too_big());
            Parser p(raw, &answer_);
            if (raw.starts_with('+')) return std::unexpected(unexpected(raw));
            if (p.eat('*')) {
                if (!p.space()) return std::unexpected(unexpected(raw));
                auto r = untagged(p, raw, collect);
                if (!r) return r;
                continue;
            }
            auto got = p.atom();
            if (got.empty() || !p.space()) return std::unexpected(std::string("Unable to parse status response"));
            if (got != tag) return std::unexpected(fmt::format("Mismatched Tag: {}", text::from_utf8_lossy(got)));
            auto status = status_of(p.atom());
            if (!status) return std::unexpected(std::string("Unable to parse status response"));
            auto words = status_text(p);
            if (!words) return std::unexpected(words.error());
            switch (*status) {
                case Status::Ok: return {};
                case Status::No: return std::unexpected(fmt::format("No Response: {}", *words));
                case Status::Bad: return std::unexpected(fmt::format("Bad Response: {}", *words));
                default: return std::unexpected(std::string("Unable to parse status response"));
            }
        }
    }

    std::vector<std::string> capabilities;
    std::vector<std::uint32_t> found;
    std::size_t unseen = 0;  // every number the search named, not only the ones kept
    // The numbers the FETCH asked for; a response for any other is not ours to keep.
    std::vector<std::uint32_t> asked;
    // The text items this FETCH asked for ("BODY[TEXT]", "BODY[1.2]"), the letter's text part first and the parts
    // shown after it next; empty when it asked for none.
    std::vector<std::string> text_keys;
    // Where the bytes this FETCH asks for of the letter's text part begin: past 0, they continue the text kept.
    std::size_t text_origin = 0;
    struct Entry {
        FetchedMessage message;
        std::optional<BodyPart> structure;
        // What the letter's kept values cost, its structure's parts among them: at most its share of an answer,
        // however many letters beside it are as large.
        Budget account{0, kLetterShare};
        bool over = false;    // past its account: its later responses are read and dropped
        std::string section;  // of its text part, once its structure is read
    };
    // In the order of each number's first response.
    std::vector<std::pair<std::uint32_t, Entry>> messages;

private:
    std::size_t text_limit() const {
        if (text_origin > 0) return text_origin + kFetchedMoreBytes;
        return text_keys.size() == 1 && text_keys[0] == "BODY[TEXT]" ? kFetchedTextBytes : kFetchedPartBytes;
    }

    // "* n FETCH": the number.
    static std::optional<std::uint32_t> fetched_number(std::string_view raw) {
        if (!raw.starts_with("* ")) return std::nullopt;
        Parser p(raw.substr(2));
        auto n = p.number();
        if (!n || !p.space() || !text::ascii_iequals(p.atom(), "FETCH")) return std::nullopt;
        return n;
    }

    // A key of the header asked for: "BODY[HEADER]" or "BODY[HEADER.FIELDS (...)]", with its origin or without.
    static bool header_key(std::string_view key) {
        constexpr std::string_view kWhole = "BODY[HEADER]", kFields = "BODY[HEADER.FIELDS ";
        return (key.size() >= kWhole.size() && text::ascii_iequals(key.substr(0, kWhole.size()), kWhole)) ||
               (key.size() >= kFields.size() && text::ascii_iequals(key.substr(0, kFields.size()), kFields));
    }

    // Where the bytes of a partial item begin ("BODY[1]<16384>"); none for a whole one.
    static std::optional<std::size_t> origin_of(std::string_view key) {
        if (!key.ends_with('>')) return std::nullopt;
        auto open = key.rfind('<');
        if (open == std::string_view::npos) return std::nullopt;
        std::size_t n = 0;
        auto [end, ec] = std::from_chars(key.data() + open + 1, key.data() + key.size() - 1, n);
        if (ec != std::errc() || end != key.data() + key.size() - 1) return std::nullopt;
        return n;
    }

    // Which of the text items asked for the key names, if any; the origin the server adds ("<0>") is no part of
    // the name.
    std::optional<std::size_t> text_index(std::string_view key) const {
        if (key.ends_with('>')) {
            auto open = key.rfind('<');
            if (open != std::string_view::npos && open > key.rfind(']')) key = key.substr(0, open);
        }
        for (std::size_t i = 0; i < text_keys.size(); ++i)
            if (text::ascii_iequals(key, text_keys[i])) return i;
        return std::nullopt;
    }

    // The items of one letter's FETCH response, the cursor past "* n FETCH ": a structure read into its parts as
    // it comes and only the first one kept.
    Result<void> fetched_items(Parser& p, std::string_view raw, Entry& e) {
        p.eat('*');
        p.space();
        p.number();
        p.space();
        p.atom();
        if (!p.space() || !p.peek('(')) return std::unexpected(unexpected(raw));
        // What the letter cannot afford ends its reading here, the items kept so far kept.
        auto over = [&e]() -> Result<void> {
            e.over = true;
            return {};
        };
        p.eat('(');
        for (bool first = true; !p.eat(')'); first = false) {
            if (!first && !p.space()) return std::unexpected(unexpected(raw));
            std::string key(p.atom());
            if (key.empty() || !p.space()) return std::unexpected(unexpected(raw));
            if (text::ascii_iequals(key, "BODYSTRUCTURE")) {
                if (e.structure) {
                    if (!p.skip_value()) return std::unexpected(unexpected(raw));
                } else {
                    bool spent = false;
                    e.structure = read_structure(p, &e.account, spent);
                    if (spent) return over();
                    if (!e.structure) return std::unexpected(unexpected(raw));
                }
                continue;
            }
            const bool header = header_key(key);
            auto body = text_index(key);
            // Flags, envelopes and the like: nothing of them is built.
            if (!header && !body) {
                if (!p.skip_value()) return std::unexpected(unexpected(raw));
                continue;
            }
            auto value = p.value();
            if (p.over_budget()) return over();
            if (!value) return std::unexpected(unexpected(raw));
            auto& val = *value;
            if (val.kind != Value::Kind::String && val.kind != Value::Kind::Nil) return std::unexpected(unexpected(raw));
            if (val.kind == Value::Kind::Nil) continue;
            // The letter's text part, or one shown after it (read_unseen made a place for each it asked for).
            const bool next = !header && *body > 0 && *body <= e.message.then.size();
            if (!header && *body > 0 && !next) continue;
            auto& slot = header ? e.message.header : next ? e.message.then[*body - 1].text : e.message.text;
            bool& cut = next ? e.message.then[*body - 1].cut : e.message.cut;
            std::size_t kept = 0;
            if (!header && text_origin > 0 && !next) {
                // The bytes after those kept of the part, where they end.
                if (!slot || slot->size() != text_origin || origin_of(key) != text_origin) continue;
                slot->append(val.text);
                kept = val.text.size();
            } else {
                if (slot) continue;
                slot = std::move(val.text);
                kept = slot->size();
            }
            // No more of a text than was asked for is kept, whatever the server sent.
            if (const std::size_t limit = header ? kMaxHeaderBytes : text_limit(); slot->size() > limit) {
                kept -= std::min(kept, slot->size() - limit);
                slot->resize(limit);
                if (!header) cut = true;
            }
            if (!e.account.take(kept)) {
                slot.reset();
                return over();
            }
        }
        return {};
    }

    Result<void> untagged(Parser& p, std::string_view raw, Collect collect) {
        if (Parser(raw.substr(2)).number()) return {};  // "* n EXISTS", "* n EXPUNGE", a FETCH not asked for
        auto word = p.atom();
        if (auto status = status_of(word)) {
            if (*status == Status::Bye) {
                auto words = status_text(p);
                if (!words) return std::unexpected(words.error());
                return std::unexpected(fmt::format("Bye Response: {}", *words));
            }
            return {};  // OK, NO, BAD and PREAUTH notes change nothing here
        }
        if (text::ascii_iequals(word, "CAPABILITY") && collect == Collect::Capabilities) {
            while (p.space()) {
                auto cap = p.atom();
                if (cap.empty()) break;
                if (!answer_.take(2 * sizeof(std::string))) return std::unexpected(Reader::too_big());
                capabilities.emplace_back(cap);
            }
            return {};
        }
        if (text::ascii_iequals(word, "SEARCH") && collect == Collect::Search) {
            while (p.space()) {
                if (p.at_end()) break;
                auto n = p.number();
                if (!n || *n == 0) return std::unexpected(unexpected(raw));
                found.push_back(*n);
                ++unseen;
                // Only the newest are fetched: a search of millions keeps no more than a few thousand at a time.
                if (found.size() >= kKeptFound) found = newest(std::move(found));
            }
            if (!p.at_end()) return std::unexpected(unexpected(raw));
            return {};
        }
        return {};  // FLAGS, LIST and the like: nothing we asked for
    }

    Stream& s_;
    Reader reader_;
    Budget answer_;
    unsigned tags_ = 0;
};

}  // namespace

std::optional<HostFault> host_fault(const std::string& host) {
    // A NUL would end the name where the TLS layer reads it.
    if (host.find('\0') != std::string::npos) return HostFault::BadCharacter;
    if (is_ip_literal(host)) return std::nullopt;
    return dns_name_fault(host);
}

std::string_view host_fault_text(HostFault fault) {
    switch (fault) {
        case HostFault::Empty: return "empty host";
        case HostFault::TooLong: return "name too long";
        case HostFault::EmptyLabel: return "empty label";
        case HostFault::LabelTooLong: return "label too long";
        case HostFault::BadCharacter: return "invalid character";
        case HostFault::Hyphen: return "invalid hyphen";
    }
    return "invalid name";
}

Result<std::string> quoted(std::string_view value, std::string_view argument, std::string_view command) {
    std::string out = "\"";
    for (char c : value) {
        if (c == '\r' || c == '\n')
            return std::unexpected(fmt::format("Invalid character '{}' in argument '{}' of command '{}'",
                                               c == '\r' ? "\\r" : "\\n", argument, command));
        if (c == '\\' || c == '"') out += '\\';
        out += c;
    }
    out += '"';
    return out;
}

std::string mailbox_name(std::string_view name) {
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+,";
    const std::string utf8 = text::from_utf8_lossy(name);
    std::string out;
    std::u16string run;  // the characters waiting to be written in base64
    auto end_run = [&] {
        if (run.empty()) return;
        out += '&';
        unsigned bits = 0, count = 0;
        for (char16_t unit : run) {
            bits = (bits << 16) | unit;
            count += 16;
            while (count >= 6) {
                count -= 6;
                out += kAlphabet[(bits >> count) & 0x3F];
            }
            bits &= (1u << count) - 1;
        }
        if (count > 0) out += kAlphabet[(bits << (6 - count)) & 0x3F];
        out += '-';
        run.clear();
    };
    for (std::size_t i = 0; i < utf8.size();) {
        const auto lead = static_cast<unsigned char>(utf8[i]);
        if (lead >= 0x20 && lead < 0x7F) {
            end_run();
            out += lead == '&' ? "&-" : std::string(1, static_cast<char>(lead));
            ++i;
            continue;
        }
        // Valid UTF-8 here: a lead byte and its continuation bytes.
        const std::size_t n = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
        char32_t c = n == 1 ? lead : n == 2 ? lead & 0x1F : n == 3 ? lead & 0x0F : lead & 0x07;
        for (std::size_t k = 1; k < n; ++k) c = (c << 6) | (static_cast<unsigned char>(utf8[i + k]) & 0x3F);
        i += n;
        if (c >= 0x10000) {
            c -= 0x10000;
            run += static_cast<char16_t>(0xD800 + (c >> 10));
            run += static_cast<char16_t>(0xDC00 + (c & 0x3FF));
        } else {
            run += static_cast<char16_t>(c);
        }
    }
    end_run();
    return out;
}

namespace {

// The 25 highest numbers, descending, each once however often the search named it.
std::vector<std::uint32_t> newest(std::vector<std::uint32_t> numbers) {
    std::sort(numbers.begin(), numbers.end(), std::greater<>());
    numbers.erase(std::unique(numbers.begin(), numbers.end()), numbers.end());
    if (numbers.size() > kMaxLetters) numbers.resize(kMaxLetters);
    return numbers;
}

}  // namespace

std::string fetch_set(std::vector<std::uint32_t> numbers) {
    numbers = newest(std::move(numbers));
    std::string out;
    for (auto n : numbers) {
        if (!out.empty()) out += ',';
        out += std::to_string(n);
    }
    return out;
}

std::string over_deadline(std::chrono::milliseconds exchange) {
    return fmt::format("обмен с почтовым сервером не уложился в {}", span_text(exchange));
}

namespace {

// One address lookup, shared by the thread that runs it and the one that waits for it.
struct Lookup {
    std::mutex m;
    std::condition_variable_any done_cv;
    bool done = false;
    int rc = 0;
    int error = 0;  // errno, for EAI_SYSTEM
    addrinfo* found = nullptr;
    ~Lookup() {
        if (found) ::freeaddrinfo(found);
    }
};

// The system resolver cannot be interrupted and may wait out its own time-outs (several seconds each): it runs
// on a thread of its own, and a stop leaves it to finish there and free what it found. The failure is
// getaddrinfo's code and errno; code 0 for the stop.
std::expected<addrinfo*, std::pair<int, int>> look_up(const std::string& host, const std::string& service,
                                                      const Limits& limits, const StopFlag& stop) {
    if (stop_token_of(stop).stop_requested()) return std::unexpected(std::pair{0, 0});
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    auto run = [host, service, hints, resolve = limits.lookup](Lookup& l) {
        addrinfo* found = nullptr;
        int rc = resolve ? resolve(host.c_str(), service.c_str(), &hints, &found)
                         : ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
        int error = errno;
        std::lock_guard g(l.m);
        l.rc = rc;
        l.error = error;
        l.found = rc == 0 ? found : nullptr;
        l.done = true;
        l.done_cv.notify_all();
    };
    auto lookup = std::make_shared<Lookup>();
    try {
        std::thread([lookup, run] {
            pthread_setname_np(pthread_self(), "mail-lookup");
            run(*lookup);
        }).detach();
    } catch (const std::system_error&) {
        run(*lookup);  // no thread to be had: the lookup runs here, as it did before
    }
    std::unique_lock l(lookup->m);
    lookup->done_cv.wait(l, stop_token_of(stop), [&] { return lookup->done; });
    if (!lookup->done) return std::unexpected(std::pair{0, 0});
    if (lookup->rc != 0) return std::unexpected(std::pair{lookup->rc, lookup->error});
    return std::exchange(lookup->found, nullptr);
}

}  // namespace

Result<std::unique_ptr<Stream>> connect(const std::string& host, std::uint16_t port, Limits limits, const StopFlag& stop) {
    // The system resolver keeps its own limits; the deadline counts from here.
    const auto deadline = Clock::now() + limits.exchange;
    auto found = look_up(host, std::to_string(port), limits, stop);
    if (!found) {
        auto [rc, error] = found.error();
        if (rc == 0) return std::unexpected(std::string(kStoppedByQuit));
        if (rc == EAI_SYSTEM) return std::unexpected(system_text(error));
        return std::unexpected(russian_resolver_error(rc));
    }
    std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> list(*found, ::freeaddrinfo);
    int last = ECONNREFUSED;
    auto wake = std::make_unique<StopWake>(stop);
    for (const addrinfo* a = list.get(); a; a = a->ai_next) {
        auto fd = connect_one(*a, limits, deadline, *wake);
        if (fd) return std::unique_ptr<Stream>(std::make_unique<SocketStream>(*fd, host, limits, deadline, std::move(wake)));
        if (fd.error() == ETIME) return std::unexpected(over_deadline(limits.exchange));
        if (fd.error() == ECANCELED) return std::unexpected(std::string(kStoppedByQuit));
        last = fd.error();
    }
    return std::unexpected(system_text(last));
}

Result<Unseen> read_unseen(Stream& stream, TlsMode mode, const Request& request, const ShowsText& shows) {
    Session session(stream);
    if (mode == TlsMode::Implicit) KV_TRY_VOID(stream.start_tls());
    KV_TRY_VOID(session.greeting());
    if (mode == TlsMode::StartTls) {
        KV_TRY_VOID(session.command("CAPABILITY", Collect::Capabilities));
        bool offered = std::any_of(session.capabilities.begin(), session.capabilities.end(),
                                   [](const std::string& c) { return text::ascii_iequals(c, "STARTTLS"); });
        if (!offered) return std::unexpected(std::string("StartTls is not available on the server"));
        KV_TRY_VOID(session.command("STARTTLS", Collect::Nothing));
        session.drop_buffered();
        KV_TRY_VOID(stream.start_tls());
    }

    auto login = [&]() -> Result<void> {
        auto user = KV_TRY(quoted(request.user, "username", "LOGIN"));
        auto password = KV_TRY(quoted(request.password, "password", "LOGIN"));
        return session.command("LOGIN " + user + " " + password, Collect::Nothing);
    }();
    if (!login) return std::unexpected(fmt::format("почта не пустила: {}", login.error()));

    // A line break in the name is refused as typed, before the encoding would hide it.
    KV_TRY_VOID(quoted(request.folder, "mailbox", "SELECT"));
    auto folder = KV_TRY(quoted(mailbox_name(request.folder), "mailbox", "SELECT"));
    KV_TRY_VOID(session.command("SELECT " + folder, Collect::Nothing));
    KV_TRY_VOID(session.command("SEARCH UNSEEN", Collect::Search));
    const std::string header_item = fmt::format("BODY.PEEK[HEADER.FIELDS ({})]<0.{}>", kHeaderFields, kMaxHeaderBytes);
    if (!session.found.empty()) {
        session.asked = newest(session.found);
        auto set = fetch_set(session.found);
        KV_TRY_VOID(session.command(fmt::format("FETCH {} (BODYSTRUCTURE {})", set, header_item), Collect::Fetch));
        // The letters by the sections of their text parts, each set of sections fetched once for all its letters;
        // a letter whose structure cannot be read gets the first bytes of its whole text (and its header, where
        // that was lost too), one without text nothing.
        struct Group {
            std::vector<std::string> wanted;
            bool header = false;
            std::vector<std::uint32_t> numbers;
        };
        std::vector<Group> groups;
        for (auto& [number, e] : session.messages) {
            std::optional<BodyPart> body = std::move(e.structure);
            if (body && (body->unreadable || says_less_than(*body, e.message.header))) body.reset();
            std::vector<std::string> wanted{"TEXT"};
            if (body) {
                auto text = text_section(*body);
                if (!text) continue;
                wanted = {std::move(text->section)};
                e.section = wanted[0];
                e.message.part = std::move(text->part);
                for (auto& next : text->then) {
                    wanted.push_back(std::move(next.section));
                    e.message.then.push_back({std::move(next.part), std::nullopt, false});
                }
            }
            const bool header = !e.message.header;
            auto group = std::find_if(groups.begin(), groups.end(),
                                      [&](const Group& g) { return g.wanted == wanted && g.header == header; });
            if (group == groups.end()) groups.push_back({std::move(wanted), header, {number}});
            else group->numbers.push_back(number);
        }
        // One bound for all the answers: as many FETCHes as sections never read more than one FETCH could.
        for (const Group& g : groups) {
            session.asked = g.numbers;
            session.text_keys.clear();
            std::string items = g.header ? header_item : std::string();
            const std::size_t bytes = g.wanted[0] == "TEXT" ? kFetchedTextBytes : kFetchedPartBytes;
            for (const auto& section : g.wanted) {
                session.text_keys.push_back("BODY[" + section + "]");
                items += fmt::format("{}BODY.PEEK[{}]<0.{}>", items.empty() ? "" : " ", section, bytes);
            }
            KV_TRY_VOID(session.command(fmt::format("FETCH {} ({})", fetch_set(g.numbers), items), Collect::Fetch, true));
        }
        // A text part whose first bytes show nothing (a newsletter's head of styles) and that goes on: its next
        // bytes, once, for the letters of each section.
        std::vector<std::pair<std::string, std::vector<std::uint32_t>>> more;
        for (auto& [number, e] : session.messages) {
            FetchedMessage& m = e.message;
            if (!shows || e.over || !m.part || !m.text || m.text->size() != kFetchedPartBytes) continue;
            if (m.part->octets && *m.part->octets <= kFetchedPartBytes) continue;
            if (shows(*m.part, *m.text, true)) continue;
            m.cut = false;
            auto group = std::find_if(more.begin(), more.end(), [&](const auto& g) { return g.first == e.section; });
            if (group == more.end()) more.emplace_back(e.section, std::vector<std::uint32_t>{number});
            else group->second.push_back(number);
        }
        session.text_origin = kFetchedPartBytes;
        for (const auto& [section, numbers] : more) {
            session.asked = numbers;
            session.text_keys = {"BODY[" + section + "]"};
            KV_TRY_VOID(session.command(fmt::format("FETCH {} (BODY.PEEK[{}]<{}.{}>)", fetch_set(numbers), section,
                                                    kFetchedPartBytes, kFetchedMoreBytes),
                                        Collect::Fetch, true));
        }
        session.text_origin = 0;
    }
    // The letters are in; a LOGOUT that fails changes nothing.
    (void)session.command("LOGOUT", Collect::Nothing);
    Unseen out;
    out.count = session.unseen;
    out.letters.reserve(session.messages.size());
    for (auto& [number, e] : session.messages) {
        FetchedMessage& m = e.message;
        m.number = number;
        // The text goes on past what was fetched: by the part's size where the structure gives it.
        auto goes_on = [](const std::string& text, const BodyPart* part) {
            const std::size_t limit = !part                            ? kFetchedTextBytes
                                      : text.size() > kFetchedPartBytes ? kFetchedPartBytes + kFetchedMoreBytes
                                                                        : kFetchedPartBytes;
            return part && part->octets && text.size() < limit ? *part->octets > text.size() : text.size() >= limit;
        };
        if (m.text && !m.cut) m.cut = goes_on(*m.text, m.part ? &*m.part : nullptr);
        for (auto& next : m.then)
            if (next.text && !next.cut) next.cut = goes_on(*next.text, &next.part);
        out.letters.push_back(std::move(m));
    }
    return out;
}

}  // namespace kv::jobs::imap
