#include "settings/http_client.h"

#include <atomic>
#include <cctype>
#include <charconv>
#include <cstring>
#include <limits>
#include <mutex>

#include <fcntl.h>
#include <unistd.h>

#include "base/error.h"
#include "base/files.h"
#include "base/library_text.h"
#include "base/text.h"
#include "base/threads.h"
#include "settings/config.h"
#include "settings/config_store.h"
#include "settings/curl_library.h"
#include "settings/state.h"

namespace kv {

namespace {

// A CR or LF would end the header line and start another one of the sender's choosing; a NUL would cut it
// short. Such a header is refused, never cleaned up.
bool header_safe(std::string_view s) { return s.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos; }

std::optional<HttpError> unsafe_header(const HttpHeaders& headers) {
    for (const auto& [k, v] : headers) {
        if (header_safe(k) && header_safe(v)) {
            // A name that is no token (empty, a blank, a colon) would make the line mean something else.
            if (!is_http_token(k)) return HttpError{HttpError::HeaderName, fmt::format("«{}»", text::from_utf8_lossy(k))};
            continue;
        }
        std::string shown;
        for (char c : k) {
            if (c == '\r') shown += "\\r";
            else if (c == '\n') shown += "\\n";
            else if (c == '\0') shown += "\\0";
            else shown += c;
        }
        return HttpError{HttpError::Header, fmt::format("«{}»", text::from_utf8_lossy(shown))};
    }
    return std::nullopt;
}

// Reached only once a client was built (or the library loaded), so it is there.
const CurlLibrary& lib() { return *curl_library(); }

}  // namespace

std::optional<std::string> HttpResponse::header(std::string_view name) const {
    for (const auto& [k, v] : headers)
        if (text::ascii_iequals(k, name)) return v;
    return std::nullopt;
}

std::string HttpError::message() const {
    switch (kind) {
        case Build: return fmt::format("не создать HTTP-клиент: {}", detail);
        case Timeout: {
            // The library's sentence for a time-out only repeats the head: it is said once.
            std::string why = russian_library_text(detail);
            if (why.empty() || why == "нет ответа вовремя") return "сервер не ответил вовремя";
            return fmt::format("сервер не ответил вовремя: {}", why);
        }
        case Connect: return fmt::format("не удалось соединиться: {}", russian_library_text(detail));
        case Scheme: return "разрешены только адреса http и https";
        case Header:
            return fmt::format("заголовок {} не отправлен: в имени или значении перевод строки или нулевой символ",
                               detail);
        case HeaderName:
            return fmt::format("заголовок {} не отправлен: такого имени заголовка в HTTP не бывает", detail);
        case TooLarge: {
            std::uint64_t limit = 0;
            std::from_chars(detail.data(), detail.data() + detail.size(), limit);
            return fmt::format("ответ сервера больше {} — приём прерван", byte_size_text(limit));
        }
        case Redirect:
            return "сервер перенаправил запрос с ключом на другой адрес — туда запрос не отправлен";
        case File: return fmt::format("загрузка не записана в файл: {}", russian_library_text(detail));
        case Transfer: break;
    }
    return fmt::format("ошибка HTTP-запроса: {}", russian_library_text(detail));
}

bool is_http_token(std::string_view s) {
    static constexpr std::string_view marks = "!#$%&'*+-.^_`|~";
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               marks.find(c) != std::string_view::npos;
    });
}

HttpClientBuilder& with_user_agent(HttpClientBuilder& builder) {
    std::erase_if(builder.default_headers, [](const auto& h) { return text::ascii_iequals(h.first, "User-Agent"); });
    builder.default_headers.emplace_back("User-Agent", std::string(kUserAgent));
    return builder;
}

// ---------------------------------------------------------------------------------------------------

struct HttpClient::State {
    HttpClientBuilder settings;
    // Finished handles are kept so that their connections are reused by the next request.
    std::mutex m;
    std::vector<CURL*> idle;

    ~State() {
        for (auto* h : idle) lib().easy_cleanup(h);
    }
    CURL* take() {
        {
            std::lock_guard l(m);
            if (!idle.empty()) {
                auto* h = idle.back();
                idle.pop_back();
                lib().easy_reset(h);
                return h;
            }
        }
        return lib().easy_init();
    }
    void give(CURL* h) {
        std::lock_guard l(m);
        if (idle.size() < 8) idle.push_back(h);
        else lib().easy_cleanup(h);
    }
};

const HttpClientBuilder& HttpClient::settings() const { return state_->settings; }

std::expected<HttpClient, HttpError> HttpClient::build(HttpClientBuilder builder) {
    std::string why;
    if (!curl_library(&why))
        return std::unexpected(HttpError{HttpError::Build, "libcurl не загружена: " + russian_library_text(why)});
    if (auto bad = unsafe_header(builder.default_headers)) return std::unexpected(*bad);
    auto st = std::make_shared<State>();
    st->settings = std::move(builder);
    // Make one handle now so that a client that cannot work fails here, not at its first request.
    CURL* h = lib().easy_init();
    if (!h) return std::unexpected(HttpError{HttpError::Build, "libcurl не инициализирован"});
    if (st->settings.proxy && lib().easy_setopt(h, CURLOPT_PROXY, st->settings.proxy->c_str()) != CURLE_OK) {
        lib().easy_cleanup(h);
        return std::unexpected(HttpError{HttpError::Build, "прокси не принят"});
    }
    st->idle.push_back(h);
    return HttpClient(std::move(st));
}

namespace {

// Where the answer's body goes, and how much of it may come.
struct Sink {
    CURL* h = nullptr;
    HttpResponse* resp = nullptr;
    const std::function<bool(std::string_view)>* body_to = nullptr;
    int fd = -1;                    // a download's part file: a 2xx body goes here
    std::uint64_t limit = 0;        // of the body where it is meant to go
    bool keep_redirects = false;    // a 3xx body stays in memory: the redirect is followed by hand
    std::uint64_t taken = 0;        // of this response
    std::uint64_t exceeded = 0;     // the limit that ended the transfer, 0 while none did
    int write_errno = 0;            // the part file's write failed
};

constexpr std::uint64_t kSideBodyLimit = 1u << 20;  // an error answer or a redirect kept beside a download

size_t on_body(char* p, size_t size, size_t n, void* ud) {
    auto* sink = static_cast<Sink*>(ud);
    const std::string_view piece(p, size * n);
    long code = 0;
    if (sink->fd >= 0 || sink->keep_redirects) lib().easy_getinfo(sink->h, CURLINFO_RESPONSE_CODE, &code);
    const bool to_file = sink->fd >= 0 && code >= 200 && code <= 299;
    const bool held = (sink->fd >= 0 && !to_file) || (sink->keep_redirects && code >= 300 && code <= 399);
    const std::uint64_t limit = held ? std::min(sink->limit, kSideBodyLimit) : sink->limit;
    // Checked before a byte is kept: whatever the peer sends, no more than the limit ever sits here.
    if (sink->taken + piece.size() > limit) {
        sink->exceeded = limit;
        return 0;
    }
    sink->taken += piece.size();
    if (to_file) {
        if (files::write_all(sink->fd, piece)) return piece.size();
        sink->write_errno = errno ? errno : EIO;
        return 0;
    }
    if (!held && *sink->body_to) return (*sink->body_to)(piece) ? piece.size() : 0;
    sink->resp->body.append(piece);
    return piece.size();
}

size_t on_header(char* p, size_t size, size_t n, void* ud) {
    auto* sink = static_cast<Sink*>(ud);
    auto* resp = sink->resp;
    std::string_view line(p, size * n);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.starts_with("HTTP/")) {
        // A new response (after a redirect or 100 Continue) starts; what an earlier one kept is not its body.
        resp->headers.clear();
        resp->body.clear();
        sink->taken = 0;
    } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
        auto value = line.substr(colon + 1);
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
        resp->headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
    }
    return size * n;
}


// Ends the transfer once the work it serves is stopped; libcurl asks at least once a second.
int on_progress(void* flag, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<StopSignal*>(flag)->load() ? 1 : 0;
}

bool allowed_scheme(std::string_view url) {
    auto colon = url.find("://");
    if (colon == std::string_view::npos) return false;
    auto scheme = text::ascii_lower(url.substr(0, colon));
    return scheme == "http" || scheme == "https";
}

bool carries_secret(const HttpRequest& req, const HttpHeaders& defaults) {
    auto secret = [](const auto& h) { return is_secret_header(h.first); };
    return req.holds_secret || std::any_of(req.headers.begin(), req.headers.end(), secret) ||
           std::any_of(defaults.begin(), defaults.end(), secret);
}

// "host:port" of a proxy URL ("scheme://[user@]host:port", the form normalize_proxy gives), an IPv6 host without
// its brackets as libcurl names it; the credentials never. Empty when it does not read so.
std::pair<std::string, std::string> proxy_host_port(std::string_view url) {
    auto scheme = url.find("://");
    if (scheme == std::string_view::npos) return {};
    std::string_view authority = url.substr(scheme + 3);
    authority = authority.substr(0, authority.find_first_of("/?#"));
    if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    auto colon = authority.rfind(':');
    if (colon == std::string_view::npos || colon == 0) return {};
    std::string_view host = authority.substr(0, colon);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    return {std::string(host), std::string(authority.substr(colon + 1))};
}

// A request through the user's proxy that could not reach the proxy itself says so: an address alone reads like
// the service's own. None when the failure is not the connection to the proxy.
std::optional<std::string> proxy_failure(CURLcode rc, const std::string& english_detail, const std::string& code_text,
                                         const std::optional<std::string>& proxy) {
    if (!proxy || (rc != CURLE_COULDNT_CONNECT && rc != CURLE_OPERATION_TIMEDOUT)) return std::nullopt;
    auto [host, port] = proxy_host_port(*proxy);
    if (host.empty()) return std::nullopt;
    const std::string needle = fmt::format("Failed to connect to {} port {}", host, port);
    const std::size_t at = english_detail.find(needle);
    const std::size_t after = at + needle.size();
    if (at == std::string::npos || (after < english_detail.size() && std::isdigit(static_cast<unsigned char>(english_detail[after]))))
        return std::nullopt;
    const std::string shown = host.find(':') != std::string::npos ? fmt::format("[{}]:{}", host, port)
                                                                 : fmt::format("{}:{}", host, port);
    return fmt::format("прокси {} не отвечает ({}) — он задан на экране «Ключи», в «Прокси для облака»", shown,
                       code_text);
}

// libcurl's texts are English; every caller shows them to a Russian user, so they are translated once here.
// The message with the system's text of the error number, as the locale wrote it, put back into the C library's
// English one.
std::string english_system_text(std::string message, int os_errno) {
    const std::string local = std::strerror(os_errno);
    const std::string english = os_error_message(os_errno);
    if (local == english) return message;
    if (std::size_t at = message.find(local); at != std::string::npos) message.replace(at, local.size(), english);
    return message;
}

HttpError transfer_error(CURLcode rc, const std::string& english_detail, const std::string& english_code_text,
                         const std::optional<std::string>& proxy = std::nullopt) {
    const std::string code_text = russian_library_text(english_code_text);
    const std::string detail =
        proxy_failure(rc, english_detail, code_text, proxy).value_or(russian_library_text(english_detail));
    switch (rc) {
        case CURLE_OPERATION_TIMEDOUT: return HttpError{HttpError::Timeout, detail, code_text};
        case CURLE_ABORTED_BY_CALLBACK: return HttpError{HttpError::Transfer, std::string(kStoppedByQuit), code_text};
        case CURLE_UNSUPPORTED_PROTOCOL: return HttpError{HttpError::Scheme, detail, code_text};
        case CURLE_COULDNT_CONNECT:
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY:
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION: return HttpError{HttpError::Connect, detail, code_text};
        default: return HttpError{HttpError::Transfer, detail, code_text};
    }
}

}  // namespace

std::string byte_size_text(std::uint64_t bytes) {
    if (bytes > 0 && bytes % (1ull << 30) == 0) return fmt::format("{} ГБ", bytes >> 30);
    if (bytes > 0 && bytes % (1ull << 20) == 0) return fmt::format("{} МБ", bytes >> 20);
    if (bytes > 0 && bytes % (1ull << 10) == 0) return fmt::format("{} КБ", bytes >> 10);
    return fmt::format("{} байт", bytes);
}

bool is_secret_header(std::string_view name) {
    const std::string n = text::ascii_lower(name);
    if (n == "cookie") return true;
    for (std::string_view part : {"auth", "key", "token", "secret"})
        if (n.find(part) != std::string::npos) return true;
    return false;
}

std::optional<std::string> url_origin(std::string_view url) {
    if (!curl_library()) return std::nullopt;
    CURLU* u = lib().url();
    if (!u) return std::nullopt;
    std::optional<std::string> out;
    char *scheme = nullptr, *host = nullptr, *port = nullptr;
    if (lib().url_set(u, CURLUPART_URL, std::string(url).c_str(), 0) == CURLUE_OK &&
        lib().url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
        lib().url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
        lib().url_get(u, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK) {
        std::string s = text::ascii_lower(scheme);
        if (s == "http" || s == "https") out = fmt::format("{}://{}:{}", s, text::ascii_lower(host), port);
    }
    lib().free(scheme);
    lib().free(host);
    lib().free(port);
    lib().url_cleanup(u);
    return out;
}

std::expected<HttpResponse, HttpError> HttpClient::send(const HttpRequest& request) const {
    return perform(request, -1);
}

std::expected<HttpResponse, HttpError> HttpClient::download(const HttpRequest& request,
                                                            const std::filesystem::path& dest,
                                                            const DownloadOptions& options) const {
    std::filesystem::path part = options.part;
    if (part.empty()) {
        part = dest;
        part += ".часть";
    }
    int fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return std::unexpected(HttpError{HttpError::File, russian_library_text(IoError::last().message())});
    HttpRequest req = request;
    req.body_to = nullptr;
    auto resp = perform(req, fd);
    bool closed = ::close(fd) == 0;
    if (resp && resp->status >= 200 && resp->status <= 299) {
        if (!closed) resp = std::unexpected(HttpError{HttpError::File, russian_library_text(IoError::last().message())});
        else if (!options.place) return resp;
        else if (auto moved = files::rename_durably(part, dest); !moved)
            resp = std::unexpected(HttpError{HttpError::File, russian_library_text(moved.error().message())});
        else return resp;
    }
    std::error_code ignored;
    std::filesystem::remove(part, ignored);
    return resp;
}

std::expected<HttpResponse, HttpError> HttpClient::perform(const HttpRequest& req, int fd) const {
    if (!allowed_scheme(req.url)) return std::unexpected(HttpError{HttpError::Scheme, {}});
    if (auto bad = unsafe_header(req.headers)) return std::unexpected(*bad);
    const StopFlag& stop = current_stop();
    if (stop && stop->load()) return std::unexpected(HttpError{HttpError::Transfer, std::string(kStoppedByQuit)});
    const auto& s = state_->settings;
    CURL* h = state_->take();
    if (!h) return std::unexpected(HttpError{HttpError::Build, "libcurl не инициализирован"});

    // A key must never reach another origin: its redirects are followed here, one by one, and only within it.
    const bool by_hand = s.max_redirects > 0 && carries_secret(req, s.default_headers);
    HttpResponse resp;
    Sink sink;
    sink.h = h;
    sink.resp = &resp;
    sink.body_to = &req.body_to;
    sink.fd = fd;
    sink.limit = req.body_limit.value_or(fd >= 0 || req.body_to ? s.download_limit : s.body_limit);
    sink.keep_redirects = by_hand;
    char errbuf[CURL_ERROR_SIZE] = {};
    curl_slist* headers = nullptr;
    curl_mime* mime = nullptr;

    lib().easy_setopt(h, CURLOPT_URL, req.url.c_str());
    lib().easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    lib().easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    lib().easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    lib().easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
    lib().easy_setopt(h, CURLOPT_FOLLOWLOCATION, s.max_redirects > 0 && !by_hand ? 1L : 0L);
    lib().easy_setopt(h, CURLOPT_MAXREDIRS, s.max_redirects);
    // A declared length over the limit is refused before a byte of the body comes.
    lib().easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(std::min<std::uint64_t>(
                                                        sink.limit, std::numeric_limits<curl_off_t>::max())));
    if (s.timeout.count() > 0) lib().easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(s.timeout.count()));
    if (s.connect_timeout.count() > 0)
        lib().easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(s.connect_timeout.count()));
    if (s.stall_limit.count() > 0) {
        // Less than one byte a second over the whole window is no progress at all.
        lib().easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
        lib().easy_setopt(h, CURLOPT_LOW_SPEED_TIME, static_cast<long>(s.stall_limit.count()));
    }
    if (s.ca_file) {
        lib().easy_setopt(h, CURLOPT_CAINFO, s.ca_file->c_str());
        lib().easy_setopt(h, CURLOPT_CAPATH, nullptr);
    }
    // An explicit proxy for every host, or explicitly none: libcurl must not take one from the
    // environment (http_proxy, ALL_PROXY, NO_PROXY).
    lib().easy_setopt(h, CURLOPT_PROXY, s.proxy ? s.proxy->c_str() : "");
    lib().easy_setopt(h, CURLOPT_NOPROXY, "");
    lib().easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
    lib().easy_setopt(h, CURLOPT_WRITEDATA, &sink);
    lib().easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
    lib().easy_setopt(h, CURLOPT_HEADERDATA, &sink);
    lib().easy_setopt(h, CURLOPT_NOPROGRESS, stop ? 0L : 1L);
    lib().easy_setopt(h, CURLOPT_XFERINFOFUNCTION, stop ? on_progress : nullptr);
    lib().easy_setopt(h, CURLOPT_XFERINFODATA, stop.get());

    for (const auto& [k, v] : s.default_headers) {
        bool overridden = std::any_of(req.headers.begin(), req.headers.end(),
                                      [&](const auto& r) { return text::ascii_iequals(r.first, k); });
        if (!overridden) headers = lib().slist_append(headers, fmt::format("{}: {}", k, v).c_str());
    }
    for (const auto& [k, v] : req.headers)
        headers = lib().slist_append(headers, (v.empty() ? k + ";" : fmt::format("{}: {}", k, v)).c_str());
    headers = lib().slist_append(headers, "Expect:");
    lib().easy_setopt(h, CURLOPT_HTTPHEADER, headers);

    auto method = req.method;
    for (auto& c : method) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (!req.multipart.empty()) {
        mime = lib().mime_init(h);
        for (const auto& f : req.multipart) {
            auto* part = lib().mime_addpart(mime);
            lib().mime_name(part, f.name.c_str());
            if (f.file) lib().mime_filedata(part, f.file->c_str());
            else lib().mime_data(part, f.value.data(), f.value.size());
            if (f.filename) lib().mime_filename(part, f.filename->c_str());
            if (f.content_type) lib().mime_type(part, f.content_type->c_str());
        }
        lib().easy_setopt(h, CURLOPT_MIMEPOST, mime);
        if (method != "POST") lib().easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
    } else if (method == "GET") {
        lib().easy_setopt(h, CURLOPT_HTTPGET, 1L);
    } else if (method == "HEAD") {
        lib().easy_setopt(h, CURLOPT_NOBODY, 1L);
    } else {
        if (method == "POST" || !req.body.empty()) {
            lib().easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
            lib().easy_setopt(h, CURLOPT_POSTFIELDS, req.body.data());
        }
        if (method != "POST") lib().easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
    }

    CURLcode rc = CURLE_OK;
    long status = 0;
    std::optional<HttpError> refused;
    std::string at = req.url;
    for (long hop = 0;; ++hop) {
        errbuf[0] = '\0';
        sink.taken = 0;
        resp.body.clear();
        rc = lib().easy_perform(h);
        status = 0;
        lib().easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
        if (rc != CURLE_OK || !by_hand || status < 300 || status > 399) break;
        char* location = nullptr;
        if (lib().easy_getinfo(h, CURLINFO_REDIRECT_URL, &location) != CURLE_OK || !location) break;
        std::string next = location;
        auto origin = url_origin(next);
        if (!origin || origin != url_origin(at)) {
            refused = HttpError{HttpError::Redirect, {}};
            break;
        }
        if (hop + 1 > s.max_redirects) {
            refused = HttpError{HttpError::Transfer, fmt::format("больше {} перенаправлений подряд", s.max_redirects)};
            break;
        }
        if (stop && stop->load()) {
            refused = HttpError{HttpError::Transfer, std::string(kStoppedByQuit)};
            break;
        }
        at = std::move(next);
        lib().easy_setopt(h, CURLOPT_URL, at.c_str());
        // As libcurl does by itself: a 303, and a 301 or 302 of a POST, go on as a GET without the body.
        if (status == 303 || ((status == 301 || status == 302) && method == "POST")) {
            lib().easy_setopt(h, CURLOPT_HTTPGET, 1L);
            lib().easy_setopt(h, CURLOPT_CUSTOMREQUEST, nullptr);
            method = "GET";
        }
    }
    lib().slist_free_all(headers);
    if (mime) lib().mime_free(mime);
    std::string code_text = lib().easy_strerror(rc);
    std::string detail = errbuf[0] ? errbuf : code_text;
    // libcurl writes the system's text of a failed socket call into its message in the process's locale (a window
    // sets it from LANG); the number it keeps puts the C library's English text there, which reads the same
    // Russian in every locale.
    if (long os_errno = 0; rc != CURLE_OK && lib().easy_getinfo(h, CURLINFO_OS_ERRNO, &os_errno) == CURLE_OK && os_errno > 0)
        detail = english_system_text(std::move(detail), static_cast<int>(os_errno));
    state_->give(h);

    if (refused) return std::unexpected(std::move(*refused));
    if (sink.write_errno) return std::unexpected(HttpError{HttpError::File, russian_library_text(IoError::from_errno(sink.write_errno).message())});
    if (sink.exceeded || rc == CURLE_FILESIZE_EXCEEDED)
        return std::unexpected(HttpError{HttpError::TooLarge, std::to_string(sink.exceeded ? sink.exceeded : sink.limit),
                                         code_text});
    if (rc == CURLE_OK) {
        resp.status = status;
        return resp;
    }
    return std::unexpected(transfer_error(rc, detail, code_text, s.proxy));
}

std::expected<HttpResponse, HttpError> HttpClient::get(std::string url) const {
    HttpRequest r;
    r.url = std::move(url);
    return send(r);
}

std::expected<HttpResponse, HttpError> HttpClient::post(std::string url, std::string body, std::string content_type) const {
    HttpRequest r;
    r.method = "POST";
    r.url = std::move(url);
    r.body = std::move(body);
    r.headers.emplace_back("Content-Type", std::move(content_type));
    return send(r);
}

std::expected<HttpClientAsync, HttpError> HttpClientAsync::build(HttpClientBuilder builder) {
    auto c = HttpClient::build(std::move(builder));
    if (!c) return std::unexpected(c.error());
    return HttpClientAsync(std::move(*c));
}

Task<std::expected<HttpResponse, HttpError>> HttpClientAsync::send(HttpRequest request, StopFlag stop) const {
    auto job = [client = inner_, req = std::move(request), stop = std::move(stop)] {
        StopScope scope(stop ? stop : current_stop());
        return client.send(req);
    };
    auto op = spawn_blocking(std::move(job));
    co_return co_await std::move(op);
}

// ---------------------------------------------------------------------------------------------------
// Proxy setting

namespace {

enum class Parse { Ok, NoScheme, Invalid };

bool host_char(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_' || c == '~' || c == '%';
}

Parse parse_proxy(std::string_view s, std::string& out) {
    // scheme = ALPHA *( ALPHA / DIGIT / "+" / "-" / "." ) ":"
    std::size_t i = 0;
    if (s.empty() || !std::isalpha(static_cast<unsigned char>(s[0]))) return Parse::NoScheme;
    while (i < s.size() && (std::isalnum(static_cast<unsigned char>(s[i])) || s[i] == '+' || s[i] == '-' || s[i] == '.')) ++i;
    if (i == s.size() || s[i] != ':') return Parse::NoScheme;
    auto scheme = text::ascii_lower(s.substr(0, i));
    auto rest = s.substr(i + 1);
    static constexpr std::string_view known[] = {"http", "https", "socks4", "socks4a", "socks5", "socks5h"};
    bool is_known = std::find(std::begin(known), std::end(known), scheme) != std::end(known);
    if (!is_known) {
        // "proxy.lan:3128" reads as a scheme "proxy.lan"; a bare port after it means host and port.
        bool port_only = !rest.empty() && rest.size() <= 5 &&
                         rest.find_first_not_of("0123456789") == std::string_view::npos;
        return port_only ? Parse::NoScheme : Parse::Invalid;
    }
    if (!rest.starts_with("//")) return Parse::Invalid;
    rest.remove_prefix(2);
    auto authority = rest.substr(0, rest.find_first_of("/?#"));
    std::string userinfo;
    if (auto at = authority.rfind('@'); at != std::string_view::npos) {
        userinfo = std::string(authority.substr(0, at + 1));
        authority.remove_prefix(at + 1);
    }
    std::string_view host, port;
    if (authority.starts_with('[')) {
        auto close = authority.find(']');
        if (close == std::string_view::npos || close == 1) return Parse::Invalid;
        host = authority.substr(0, close + 1);
        for (char c : host.substr(1, host.size() - 2))
            if (!std::isxdigit(static_cast<unsigned char>(c)) && c != ':' && c != '.') return Parse::Invalid;
        auto after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after[0] != ':') return Parse::Invalid;
            port = after.substr(1);
        }
    } else {
        auto colon = authority.rfind(':');
        host = authority.substr(0, colon);
        if (colon != std::string_view::npos) port = authority.substr(colon + 1);
        if (host.empty()) return Parse::Invalid;
        for (char c : host)
            if (!host_char(c)) return Parse::Invalid;
    }
    unsigned port_no = 0;
    if (!port.empty()) {
        if (port.size() > 5 || port.find_first_not_of("0123456789") != std::string_view::npos) return Parse::Invalid;
        port_no = static_cast<unsigned>(std::stoul(std::string(port)));
        if (port_no > 65535) return Parse::Invalid;
    } else {
        port_no = scheme == "http" ? 80 : scheme == "https" ? 443 : 1080;
    }
    out = fmt::format("{}://{}{}:{}", scheme, userinfo, host, port_no);
    return Parse::Ok;
}

}  // namespace

std::optional<std::string> normalize_proxy(std::string_view raw) {
    auto t = text::trim(raw);
    if (t.empty()) return std::nullopt;
    for (unsigned char c : t)
        if (c <= 0x20 || c == 0x7f) return std::nullopt;  // a URL never holds spaces or control characters
    std::string out;
    switch (parse_proxy(t, out)) {
        case Parse::Ok: return out;
        case Parse::Invalid: return std::nullopt;
        case Parse::NoScheme: break;
    }
    if (parse_proxy("http://" + t, out) == Parse::Ok) return out;
    return std::nullopt;
}

std::optional<std::string> cloud_proxy_from_config() {
    // The one settings record: it follows the file by its stamp, and a file that does not read leaves the proxy last
    // read (with the program's own changes) rather than sending the next request around it.
    auto cfg = config_store().view().record;
    if (!cfg || !cfg->cloud_proxy) return std::nullopt;
    auto t = text::trim(*cfg->cloud_proxy);
    if (t.empty()) return std::nullopt;
    return t;
}

namespace {
HttpClientBuilder shared_builder(std::chrono::milliseconds timeout) {
    HttpClientBuilder b;
    with_user_agent(b);
    b.timeout = timeout;
    if (auto p = cloud_proxy_from_config()) b.proxy = normalize_proxy(*p);
    return b;
}
}  // namespace

std::expected<HttpClient, HttpError> http_client(std::chrono::milliseconds timeout) {
    return HttpClient::build(shared_builder(timeout));
}

std::expected<HttpClientAsync, HttpError> http_client_async(std::chrono::milliseconds timeout) {
    return HttpClientAsync::build(shared_builder(timeout));
}

}  // namespace kv
