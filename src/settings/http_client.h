#pragma once
// The one wrapper over libcurl for outgoing HTTP, and the shared client of the cloud requests: the
// application's User-Agent, the caller's time-out and the user's proxy setting. Every handle is limited
// to http and https; without a usable proxy requests go direct (proxy variables of the environment are
// never picked up).
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/async.h"
#include "base/threads.h"

namespace kv {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

struct MultipartField {
    std::string name;
    std::string value;                           // the bytes, unless `file` is set
    std::optional<std::filesystem::path> file;   // sent from disk
    std::optional<std::string> filename;
    std::optional<std::string> content_type;
};

struct HttpRequest {
    std::string method = "GET";
    std::string url;
    HttpHeaders headers;                         // win over the client's default headers of the same name
    std::string body;
    std::vector<MultipartField> multipart;       // when not empty, sent as multipart/form-data instead of body
    // When set, the answer's body is handed here piece by piece instead of being kept in the response (a large
    // download never sits in memory); returning false ends the transfer as failed.
    std::function<bool(std::string_view)> body_to;
    // The most bytes of the answer's body taken; none: the client's body_limit (download_limit for body_to and
    // downloads). More ends the transfer as it arrives, with a TooLarge error.
    std::optional<std::uint64_t> body_limit;
    // Set when the URL or the body holds a secret (a bot token in the path, a client secret in a form). Such a
    // request, like one with a key header (Authorization, Cookie, a name with "key", "token", "secret" or
    // "auth"), follows a redirect only within its own origin: scheme, host and port.
    bool holds_secret = false;
};

struct HttpResponse {
    long status = 0;
    HttpHeaders headers;                         // of the final response
    std::string body;
    // First header of that name, ASCII case ignored.
    std::optional<std::string> header(std::string_view name) const;
};

struct HttpError {
    enum Kind { Build, Timeout, Connect, Scheme, Transfer, Header, HeaderName, TooLarge, Redirect, File } kind = Transfer;
    // libcurl's text of the cause; never holds the URL. Header: the header's name, control characters shown
    // escaped (its value may be a secret and is never shown). HeaderName: a name that is no HTTP token, as given.
    // TooLarge: the limit in bytes, as digits. File: the file system's text of a download's failed write.
    std::string detail;
    // libcurl's plain text of its error code ("Couldn't connect to server"): unlike `detail`, it never names the
    // host or port, for requests whose address is itself a secret. Empty when libcurl did not fail.
    std::string code_text;
    std::string message() const;
};

struct HttpClientBuilder {
    std::chrono::milliseconds timeout{0};        // per request, connect to last byte; 0 = no limit
    std::chrono::milliseconds connect_timeout{0};  // until connected (TLS handshake included); 0 = libcurl's
    std::chrono::seconds stall_limit{0};         // fail when no byte came or went for this long; 0 = no limit
    std::optional<std::filesystem::path> ca_file;  // PEM certificates trusted instead of the system's
    std::optional<std::string> proxy;            // a proxy URL for every request; none = direct
    HttpHeaders default_headers;                 // a CR, LF or NUL in a name or value fails build()
    long max_redirects = 10;
    // The most bytes of one answer's body kept in memory: larger than any answer of a model, a calendar, a
    // queue status, a voice line or a finished picture or clip held in memory.
    std::uint64_t body_limit = 64ull << 20;
    // The most bytes of a body handed to body_to or streamed to a file (an update package, a result).
    std::uint64_t download_limit = 1ull << 30;
};

// Where a download's body goes first, and whether it is moved into place there.
struct DownloadOptions {
    std::filesystem::path part;   // empty: "<dest>.часть"
    // False: a whole 2xx body stays in `part`, closed but neither flushed nor moved, for the caller to move. A
    // file that must outlive a failed move (a paid result) is moved by its caller, who keeps the part file then.
    bool place = true;
};

// "64 МБ", "512 КБ", "1 ГБ", else "<n> байт": how a limit is named in its error.
std::string byte_size_text(std::uint64_t bytes);

// True for a header whose value is a secret by its name (ASCII case ignored): Authorization,
// Proxy-Authorization, Cookie, or a name holding "key", "token", "secret" or "auth".
bool is_secret_header(std::string_view name);

// The origin of an http or https URL: "<scheme>://<host>:<port>", scheme and host lowercased, the port
// explicit; none for a URL that does not parse.
std::optional<std::string> url_origin(std::string_view url);

// An HTTP token: one or more ASCII letters, digits or the marks !#$%&'*+-.^_`|~, what a method or a header
// field name must be.
bool is_http_token(std::string_view s);

inline constexpr std::string_view kUserAgent = "Korvane/0.0.1";

// Puts the application's User-Agent into the builder's default headers.
HttpClientBuilder& with_user_agent(HttpClientBuilder& builder);

class HttpClient {
public:
    static std::expected<HttpClient, HttpError> build(HttpClientBuilder builder);
    // Blocking; safe to call from several threads at once. A header whose name or value holds a CR, LF or
    // NUL is refused before anything is sent.
    std::expected<HttpResponse, HttpError> send(const HttpRequest& request) const;
    std::expected<HttpResponse, HttpError> get(std::string url) const;
    std::expected<HttpResponse, HttpError> post(std::string url, std::string body, std::string content_type) const;
    // Streams a 2xx answer's body into its part file (see DownloadOptions) under the request's body_limit (else
    // the client's download_limit) and moves it onto `dest` durably once complete; the response's body stays
    // empty. Any other status leaves `dest` as it was and keeps at most 1 MiB of that answer in the body. On a
    // failure the part file is removed. The request's body_to is not used.
    std::expected<HttpResponse, HttpError> download(const HttpRequest& request, const std::filesystem::path& dest,
                                                    const DownloadOptions& options = {}) const;

    const HttpClientBuilder& settings() const;
    struct State;

private:
    explicit HttpClient(std::shared_ptr<State> s) : state_(std::move(s)) {}
    // One request; a 2xx body goes to `fd` when it is not -1.
    std::expected<HttpResponse, HttpError> perform(const HttpRequest& request, int fd) const;
    std::shared_ptr<State> state_;
};

// The same client for tasks of the async runtime: the transfer runs on the blocking pool.
class HttpClientAsync {
public:
    static std::expected<HttpClientAsync, HttpError> build(HttpClientBuilder builder);
    // The transfer runs on the blocking pool, where the caller's stop is not seen: `stop`, when given, ends it
    // as a stop of the caller's own would.
    Task<std::expected<HttpResponse, HttpError>> send(HttpRequest request, StopFlag stop = nullptr) const;
    const HttpClientBuilder& settings() const { return inner_.settings(); }

private:
    explicit HttpClientAsync(HttpClient c) : inner_(std::move(c)) {}
    HttpClient inner_;
};

// A proxy setting turned into a proxy URL, or none when it is no usable proxy: trimmed; a text without
// a scheme (also "host:port") gets "http://"; the port is made explicit (socks4, socks4a, socks5,
// socks5h: 1080; http: 80; https: 443); other schemes, spaces or a bad host or port give none.
std::optional<std::string> normalize_proxy(std::string_view text);

// `cloud_proxy` of the one settings record (korvane.json as it stands plus the program's own changes), trimmed;
// none when unset or blank, or while no record has been read.
std::optional<std::string> cloud_proxy_from_config();

// The shared clients of the cloud requests: User-Agent, the given time-out, and the proxy of the
// settings file as it is now.
std::expected<HttpClient, HttpError> http_client(std::chrono::milliseconds timeout);
std::expected<HttpClientAsync, HttpError> http_client_async(std::chrono::milliseconds timeout);

}  // namespace kv
