#include "jobs/google_login.h"

#include <algorithm>
#include <array>
#include <atomic>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>
#include <openssl/sha.h>
#include <sodium.h>

#include "base/library_text.h"
#include "base/text.h"
#include "base/url.h"
#include "settings/secrets.h"
#include "settings/service_url.h"

namespace kv::jobs {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

constexpr std::size_t kReadLimit = 2048;
// Said before the token exchange, whose outcome only the window learns.
constexpr std::string_view kPageDone =
    "Доступ выдан. Korvane заканчивает вход, и чем он кончился, видно в окне Korvane на вкладке «Источники». Эту вкладку можно закрыть.";
constexpr std::string_view kPageRefused = "Доступ не выдан. Вернитесь в Korvane и попробуйте снова.";
constexpr std::string_view kRefused = "Google вернул отказ";
constexpr std::string_view kReplaced = "заменён новым входом";
constexpr std::string_view kNoLongToken =
    "Google не выдал долгий токен. Так бывает, когда доступ уже выдавался: отзовите его в настройках аккаунта и "
    "войдите заново.";

std::string base64url(const unsigned char* bytes, std::size_t size) {
    std::size_t room = sodium_base64_ENCODED_LEN(size, sodium_base64_VARIANT_URLSAFE_NO_PADDING);
    std::string out(room, '\0');
    sodium_bin2base64(out.data(), room, bytes, size, sodium_base64_VARIANT_URLSAFE_NO_PADDING);
    out.resize(room - 1);
    return out;
}

template <std::size_t N>
std::string random_token() {
    if (sodium_init() < 0) throw std::runtime_error("libsodium не запустился");
    std::array<unsigned char, N> bytes{};
    randombytes_buf(bytes.data(), bytes.size());
    return base64url(bytes.data(), bytes.size());
}

// The second white-space-separated word of the request text; empty when there is none.
std::string_view request_target(std::string_view text) {
    auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; };
    std::size_t i = 0;
    while (i < text.size() && space(text[i])) ++i;
    while (i < text.size() && !space(text[i])) ++i;
    while (i < text.size() && space(text[i])) ++i;
    std::size_t start = i;
    while (i < text.size() && !space(text[i])) ++i;
    return text.substr(start, i - start);
}

}  // namespace

std::string oauth_url_encode(std::string_view text) { return url::percent_encode(text, url::kUnreserved); }

std::string google_redirect_uri(std::uint16_t port) { return fmt::format("http://127.0.0.1:{}", port); }

std::string pkce_challenge(std::string_view verifier) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), digest);
    return base64url(digest, sizeof digest);
}

LoginProof LoginProof::fresh() {
    LoginProof p;
    p.state = random_token<16>();
    p.verifier = random_token<32>();
    p.challenge = pkce_challenge(p.verifier);
    return p;
}

std::string google_consent_url(std::string_view client_id, const LoginProof& proof, std::uint16_t port) {
    return fmt::format(
        "{}/o/oauth2/v2/auth?client_id={}&redirect_uri={}&response_type=code&scope={}&access_type=offline"
        "&prompt=consent&state={}&code_challenge={}&code_challenge_method=S256",
        google_auth_base_url(), client_id, oauth_url_encode(google_redirect_uri(port)), oauth_url_encode(kCalendarScope),
        oauth_url_encode(proof.state), oauth_url_encode(proof.challenge));
}

std::optional<std::string> parse_redirect_query(std::string_view target, std::string_view name) {
    std::size_t q = target.find('?');
    if (q == std::string_view::npos) return std::nullopt;
    std::string_view rest = target.substr(q + 1);
    while (true) {
        std::size_t amp = rest.find('&');
        std::string_view piece = rest.substr(0, amp);
        std::size_t eq = piece.find('=');
        if (eq != std::string_view::npos && piece.substr(0, eq) == name)
            return text::from_utf8_lossy(url::percent_decode(piece.substr(eq + 1), true));
        if (amp == std::string_view::npos) return std::nullopt;
        rest.remove_prefix(amp + 1);
    }
}

std::string redirect_page(std::string_view message) {
    return fmt::format(
        "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\n\r\n"
        "<html><body style=\"font:16px system-ui;padding:40px\">{}</body></html>",
        message);
}

// ---------------------------------------------------------------------------------------------------------
// Listener

struct RedirectListener::Impl {
    explicit Impl(asio::any_io_executor ex) : acceptor(std::move(ex)) {}
    tcp::acceptor acceptor;  // used by the waiting task only
    Signal stop;             // closed by a Stopper
    Signal closed;           // closed once the acceptor is
    std::atomic<bool> stopped_a_wait{false};

    void close() {
        boost::system::error_code ec;
        acceptor.close(ec);
        closed.close();
    }
};

RedirectListener::RedirectListener(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
RedirectListener::RedirectListener(RedirectListener&&) noexcept = default;
RedirectListener& RedirectListener::operator=(RedirectListener&&) noexcept = default;
RedirectListener::~RedirectListener() { close(); }

GcalResult<RedirectListener> RedirectListener::bind(std::uint16_t port) {
    auto impl = std::make_shared<Impl>(runtime().executor());
    boost::system::error_code ec;
    tcp::endpoint at(asio::ip::make_address_v4("127.0.0.1"), port);
    impl->acceptor.open(at.protocol(), ec);
    if (!ec) impl->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) impl->acceptor.bind(at, ec);
    if (!ec) impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec)
        return std::unexpected(GcalError::login(fmt::format("локальный адрес занят: {}", russian_error_text(ec))));
    return RedirectListener(std::move(impl));
}

std::uint16_t RedirectListener::port() const {
    boost::system::error_code ec;
    auto at = impl_->acceptor.local_endpoint(ec);
    return ec ? 0 : at.port();
}

void RedirectListener::close() {
    if (impl_) impl_->close();
}

RedirectListener::Stopper RedirectListener::stopper() const { return Stopper(impl_); }

void RedirectListener::Stopper::stop() const { impl_->stop.close(); }

bool RedirectListener::Stopper::ended_a_wait() const { return impl_->stopped_a_wait; }

Task<void> RedirectListener::Stopper::closed() const {
    auto impl = impl_;
    auto wait = impl->closed.wait_past(0);
    (void)co_await std::move(wait);
}

namespace {

Task<void> answer(tcp::socket& socket, std::string_view message) {
    std::string page = redirect_page(message);
    (void)co_await asio::async_write(socket, asio::buffer(page), asio::as_tuple(asio::use_awaitable));
    boost::system::error_code ec;
    socket.shutdown(tcp::socket::shutdown_both, ec);
    socket.close(ec);
}

Task<GcalResult<std::string>> serve(std::shared_ptr<RedirectListener::Impl> impl, std::string state) {
    while (true) {
        auto [accept_error, socket] = co_await impl->acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
        if (accept_error) co_return std::unexpected(GcalError::login(russian_error_text(accept_error)));
        std::array<char, kReadLimit> buffer{};
        auto [read_error, n] = co_await socket.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
        if (read_error) n = 0;
        const std::string text = text::from_utf8_lossy(std::string_view(buffer.data(), n));
        if (text.size() >= 16 && text.starts_with("GET /favicon.ico")) {
            co_await answer(socket, "");
            continue;
        }
        const std::string_view target = request_target(text);
        // Only the redirect of this sign-in ends the wait; anything else is refused and the wait goes on.
        if (parse_redirect_query(target, "state") != state) {
            co_await answer(socket, kPageRefused);
            continue;
        }
        if (auto code = parse_redirect_query(target, "code")) {
            co_await answer(socket, kPageDone);
            co_return std::move(*code);
        }
        co_await answer(socket, kPageRefused);
        co_return std::unexpected(GcalError::login(std::string(kRefused)));
    }
}

Task<GcalResult<void>> sign_in(GcalResult<RedirectListener> listener, const LoginRequest& request,
                               const LoginOptions& options) {
    if (!listener) co_return std::unexpected(listener.error());
    auto wait = timeout(options.wait, listener->wait_for_code(request.proof.state));
    auto code = co_await std::move(wait);
    listener->close();
    if (!code) co_return std::unexpected(GcalError::login("никто не разрешил доступ за пять минут"));
    if (!*code) co_return std::unexpected(code->error());

    url::FormFields form{{"code", std::move(**code)},
                         {"client_id", request.client_id},
                         {"client_secret", request.client_secret},
                         {"redirect_uri", request.redirect_uri},
                         {"grant_type", "authorization_code"},
                         {"code_verifier", request.proof.verifier}};
    auto body = co_await google_token_request(std::move(form), options.google);
    if (!body) co_return std::unexpected(body.error());
    const json::Value* refresh = body->is_object() ? body->find("refresh_token") : nullptr;
    if (!refresh || !refresh->is_string()) co_return std::unexpected(GcalError::login(std::string(kNoLongToken)));

    const SecretSetter& store = options.store ? options.store : SecretSetter(secret_set);
    for (auto [name, value] : {std::pair{kGoogleClientId, &request.client_id},
                               std::pair{kGoogleClientSecret, &request.client_secret},
                               std::pair{kGoogleRefreshToken, &refresh->string}}) {
        auto stored = store(std::string(name), *value);
        if (!stored) co_return std::unexpected(GcalError::key_store(stored.error().message()));
    }
    co_return GcalResult<void>{};
}

}  // namespace

namespace {

// The wait races the stop: a stop cancels the serving (also inside a connection that never sends) and the
// acceptor closes here, on the waiting task, which alone uses it.
Task<GcalResult<std::string>> serve_until_stopped(std::shared_ptr<RedirectListener::Impl> impl, std::string state) {
    using namespace asio::experimental::awaitable_operators;
    auto serving = serve(impl, std::move(state));
    auto stopped = impl->stop.wait_past(0);
    auto race = std::move(serving) || std::move(stopped);
    auto won = co_await std::move(race);
    if (won.index() == 0) co_return std::move(std::get<0>(won));
    impl->stopped_a_wait = true;
    impl->close();
    co_return std::unexpected(GcalError::login(std::string(kReplaced)));
}

// The sign-in waiting for its redirect, if any; held while a new one takes over, so two never race for the port.
AsyncLocked<std::optional<RedirectListener::Stopper>>& waiting_sign_in() {
    static auto* slot = new AsyncLocked<std::optional<RedirectListener::Stopper>>();
    return *slot;
}

}  // namespace

Task<GcalResult<std::string>> RedirectListener::wait_for_code(std::string state) {
    return serve_until_stopped(impl_, std::move(state));
}

namespace {

// Google's token endpoint names its refusal in "error" (RFC 6749 §5.2); the user is told what it means.
std::string token_refusal_text(std::uint16_t status, std::string_view body) {
    std::string code;
    if (auto v = json::parse(body); v && v->is_object())
        if (const json::Value* e = v->find("error"); e && e->is_string()) code = e->string;
    // Only a code of the protocol's form is named: the body may be anybody's page.
    const bool named = !code.empty() && code.size() <= 40 &&
                       std::all_of(code.begin(), code.end(), [](char c) { return (c >= 'a' && c <= 'z') || c == '_'; });
    std::string_view what;
    if (code == "invalid_grant") what = "Google не принял код входа: он устарел или уже использован";
    else if (code == "invalid_client" || code == "unauthorized_client")
        what = "Google не узнал клиента OAuth — проверьте client id и client secret";
    else if (code == "redirect_uri_mismatch")
        what = "клиент OAuth не принимает возврат на этот компьютер — нужен клиент типа «Desktop app»";
    else if (code == "invalid_scope") what = "этому клиенту OAuth не выдаётся доступ к календарю";
    else if (code == "access_denied") what = "доступ не выдан";
    else if (status >= 500) what = "у Google сбой, попробуйте позже";
    else what = "Google отказал в выдаче доступа";
    return named ? fmt::format("{} (ответ {}, {})", what, status, code) : fmt::format("{} (ответ {})", what, status);
}

}  // namespace

std::string login_failure_text(const GcalError& error) {
    std::string what;
    switch (error.kind) {
        case GcalError::Login: what = error.text; break;
        case GcalError::Api: what = token_refusal_text(error.status, error.text); break;
        case GcalError::Network: what = fmt::format("нет связи с Google — {}", error.text); break;
        default: what = error.message(); break;
    }
    return fmt::format("вход в Google не завершён: {}", what);
}

bool fresh_sign_in_helps(const GcalError& error) {
    switch (error.kind) {
        case GcalError::Api:
        case GcalError::Network: return true;
        case GcalError::Login: return error.text == kRefused || error.text == kNoLongToken;
        default: return false;
    }
}

Task<std::string> google_login_flow(GcalResult<RedirectListener> listener, LoginRequest request,
                                    std::shared_ptr<JobHost> host, LoginOptions options, FreshSignIn fresh) {
    std::optional<RedirectListener::Stopper> stopper;
    if (listener) stopper = listener->stopper();
    auto op = sign_in(std::move(listener), request, options);
    auto outcome = co_await std::move(op);
    if (!outcome && stopper && stopper->ended_a_wait()) co_return login_failure_text(outcome.error());
    if (outcome) {
        if (host) host->sign_in_ended(true, std::string(kLoginDone), std::nullopt);
        co_return std::string(kLoginDone);
    }
    std::string notice = login_failure_text(outcome.error());
    std::optional<std::string> again;
    if (fresh && fresh_sign_in_helps(outcome.error())) again = fresh();
    if (again) notice += ". Новая страница согласия готова — откройте её на вкладке «Источники» и попробуйте снова.";
    if (host) host->sign_in_ended(false, notice, again);
    co_return notice;
}

std::expected<std::string, std::string> google_login(std::string_view client_id, std::string_view client_secret,
                                                     std::shared_ptr<JobHost> host, LoginOptions options) {
    LoginRequest request{text::trim(client_id), text::trim(client_secret), LoginProof::fresh(),
                         google_redirect_uri(options.port)};
    if (request.client_id.empty() || request.client_secret.empty()) return std::unexpected(std::string(kLoginNeedsClient));
    std::string address = google_consent_url(request.client_id, request.proof, options.port);
    spawn(
        [request = std::move(request), host = std::move(host), options = std::move(options)]() mutable -> Task<void> {
            std::optional<GcalResult<RedirectListener>> listener;
            {
                auto lock = waiting_sign_in().lock();
                auto slot = co_await std::move(lock);
                if (*slot) {
                    (*slot)->stop();
                    auto closed = (*slot)->closed();
                    co_await std::move(closed);
                }
                listener.emplace(RedirectListener::bind(options.port));
                if (*listener) *slot = (*listener)->stopper();
                else slot->reset();
            }
            if (*listener && options.bound) options.bound((*listener)->port());
            // A failure another try can mend starts the next sign-in with a new state and verifier, its listener
            // bound afresh: the old consent address leads to a closed port.
            FreshSignIn fresh = [client_id = request.client_id, client_secret = request.client_secret, host,
                                 options]() -> std::optional<std::string> {
                auto address = google_login(client_id, client_secret, host, options);
                if (!address) return std::nullopt;
                return std::move(*address);
            };
            auto flow = google_login_flow(std::move(*listener), std::move(request), std::move(host), std::move(options),
                                          std::move(fresh));
            (void)co_await std::move(flow);
        },
        "google_login");
    return address;
}

}  // namespace kv::jobs
