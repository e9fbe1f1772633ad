#include "jobs/google_login.h"

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "settings/secrets.h"
#include "testing/google_peer.h"
#include "testing/testing.h"

using namespace kv;
using namespace kv::jobs;
using kv::testing::EnvGuard;
using kv::testing::FakeGoogle;

namespace {

const std::string kPageEmpty = redirect_page("");
const std::string kPageDone = redirect_page(
    "Доступ выдан. Korvane заканчивает вход, и чем он кончился, видно в окне Korvane на вкладке «Источники». Эту вкладку можно закрыть.");
const std::string kPageRefused = redirect_page("Доступ не выдан. Вернитесь в Korvane и попробуйте снова.");

// A browser on a plain socket: sends the bytes (none: closes its side at once) and reads the whole answer up to
// the server's close. A refused connection answers nullopt.
std::optional<std::string> browse(std::uint16_t port, const std::string& bytes) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::nullopt;
    timeval limit{30, 0};  // a bound on a broken listener, never reached when it works
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(port);
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) {
        ::close(fd);
        return std::nullopt;
    }
    if (!bytes.empty()) (void)::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    else ::shutdown(fd, SHUT_WR);
    std::string answer;
    char buf[4096];
    ssize_t n;
    while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) answer.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
    return answer;
}

std::string get(const std::string& target) { return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"; }

// The jobs' host as the sign-in sees it: only its notices.
class NoticeHost final : public JobHost {
public:
    std::optional<json::Json> brain_state(const std::string&) override { return std::nullopt; }
    std::expected<void, std::string> brain_command(const std::string&, const std::string&) override {
        return std::unexpected("нет мозга");
    }
    // A sign-in runs nothing: what a job's run needs is never asked of it.
    std::expected<Config, std::string> config() override { return Config{}; }
    std::optional<std::string> ask_brain(const std::string&, std::chrono::seconds) override { return std::nullopt; }
    std::expected<std::string, std::string> ask_local(const std::string&, bool) override {
        return std::unexpected("нет мозга");
    }
    std::string director_text(const Job&) override { return {}; }
    std::expected<std::string, std::string> clip_from_theme(const std::filesystem::path&, const std::string&,
                                                            const Job&) override {
        return std::unexpected("нет видео");
    }
    std::optional<std::expected<std::string, std::string>> resume_clip(const std::filesystem::path&,
                                                                       const Job&) override {
        return std::nullopt;
    }
    void notify(const std::string& text) override {
        std::lock_guard lock(m_);
        notices_.push_back(text);
        cv_.notify_all();
    }
    void sign_in_ended(bool ok, const std::string& text, const std::optional<std::string>& fresh) override {
        {
            std::lock_guard lock(m_);
            fresh_ = fresh;
        }
        JobHost::sign_in_ended(ok, text, fresh);
    }
    std::optional<std::string> fresh_consent() {
        std::lock_guard lock(m_);
        return fresh_;
    }
    std::vector<std::string> wait_for_notice() {
        std::unique_lock lock(m_);
        cv_.wait_for(lock, std::chrono::seconds(60), [&] { return !notices_.empty(); });
        return notices_;
    }
    std::vector<std::string> notices() {
        std::lock_guard lock(m_);
        return notices_;
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    std::vector<std::string> notices_;
    std::optional<std::string> fresh_;
};

TEST(GoogleLoginAddress, EncodingTable) {
    struct Row {
        std::string in, out;
    };
    const std::vector<Row> rows = {
        {"", ""},
        {"AZaz09-._~", "AZaz09-._~"},
        {"http://127.0.0.1:19180", "http%3A%2F%2F127.0.0.1%3A19180"},
        {"a b+c/", "a%20b%2Bc%2F"},
        {std::string("\x00\x0f", 2), "%00%0F"},
        {"я", "%D1%8F"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.in);
        EXPECT_EQ(oauth_url_encode(r.in), r.out);
    }
}

TEST(GoogleLoginAddress, ParametersInOrderClientIdUnencodedThenStateAndChallenge) {
    EnvGuard auth("KORVANE_GOOGLE_AUTH_URL", "http://127.0.0.1:1");
    LoginProof proof{"st_-1", "verifier", "ch-2"};
    EXPECT_EQ(google_redirect_uri(), "http://127.0.0.1:19180");
    EXPECT_EQ(google_consent_url("id/ä x", proof),
              "http://127.0.0.1:1/o/oauth2/v2/auth?client_id=id/ä x&redirect_uri=http%3A%2F%2F127.0.0.1%3A19180"
              "&response_type=code&scope=https%3A%2F%2Fwww.googleapis.com%2Fauth%2Fcalendar.events"
              "&access_type=offline&prompt=consent&state=st_-1&code_challenge=ch-2&code_challenge_method=S256");
    EXPECT_NE(google_consent_url("", proof).find("?client_id=&redirect_uri="), std::string::npos);
}

TEST(GoogleLoginAddress, FreshProofsAreRandomAndTheChallengeIsS256) {
    // The example pair of the PKCE standard.
    EXPECT_EQ(pkce_challenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"), "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
    LoginProof a = LoginProof::fresh(), b = LoginProof::fresh();
    EXPECT_EQ(a.state.size(), 22u);     // 128 bits
    EXPECT_EQ(a.verifier.size(), 43u);  // 256 bits
    EXPECT_EQ(a.challenge, pkce_challenge(a.verifier));
    EXPECT_NE(a.state, b.state);
    EXPECT_NE(a.verifier, b.verifier);
    EXPECT_EQ(a.state.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
              std::string::npos);
}

TEST(GoogleLoginRedirect, QueryLookupTable) {
    struct Row {
        const char* name;
        std::string target, key;
        std::optional<std::string> value;
    };
    const std::vector<Row> rows = {
        {"plain", "/?code=abc&scope=x", "code", "abc"},
        {"slash restored", "/?code=4%2F0Ab", "code", "4/0Ab"},
        {"lower-case hex", "/?code=4%2f0%c3%a9", "code", "4/0é"},
        {"plus is a space", "/?code=a+b", "code", "a b"},
        {"lone percent kept", "/?code=50%&x", "code", "50%"},
        {"percent with one digit", "/?code=a%4", "code", "a%4"},
        {"percent without hex", "/?code=%zz1", "code", "%zz1"},
        {"further = kept", "/?code=a=b=c", "code", "a=b=c"},
        {"first of two wins", "/?code=one&code=two", "code", "one"},
        {"longer key ending in code", "/?xcode=1", "code", std::nullopt},
        {"piece without =", "/?code&state=1", "code", std::nullopt},
        {"case matters", "/?Code=1", "code", std::nullopt},
        {"no query", "/code=1", "code", std::nullopt},
        {"empty value", "/?code=", "code", ""},
        {"invalid utf-8 replaced", "/?code=%FF", "code", "\xEF\xBF\xBD"},
        {"error only", "/?error=access_denied", "code", std::nullopt},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(parse_redirect_query(r.target, r.key), r.value);
    }
}

TEST(GoogleLoginRedirect, ThePageBytesExactly) {
    EXPECT_EQ(redirect_page("Готово."),
              "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\n\r\n"
              "<html><body style=\"font:16px system-ui;padding:40px\">Готово.</body></html>");
}

// The wait on a listener of a free port, run beside the test's browser.
struct Waiting {
    RedirectListener listener;
    std::uint16_t port;
    std::future<GcalResult<std::string>> result;

    explicit Waiting(std::string state) : listener(RedirectListener::bind(0).value()), port(listener.port()) {
        result = std::async(std::launch::async, [this, state] { return block_on(listener.wait_for_code(state)); });
    }
};

TEST(GoogleLoginListener, OnlyTheRedirectWithThisStateEndsTheWait) {
    Waiting w("S1");
    EXPECT_EQ(browse(w.port, get("/favicon.ico")), kPageEmpty);
    EXPECT_EQ(browse(w.port, ""), kPageRefused);  // nothing sent
    EXPECT_EQ(browse(w.port, get("/?code=4%2Fforeign&state=S2")), kPageRefused);
    EXPECT_EQ(browse(w.port, get("/?code=4%2Fforeign")), kPageRefused);
    EXPECT_EQ(browse(w.port, "GET"), kPageRefused);  // no target at all
    EXPECT_EQ(browse(w.port, get("/?state=S1&code=4%2Fab+c&scope=x")), kPageDone);
    auto code = w.result.get();
    ASSERT_TRUE(code) << code.error().message();
    EXPECT_EQ(*code, "4/ab c");
}

TEST(GoogleLoginListener, ARefusalWithThisStateEndsTheWait) {
    Waiting w("S1");
    EXPECT_EQ(browse(w.port, get("/?error=access_denied&state=S1")), kPageRefused);
    auto code = w.result.get();
    ASSERT_FALSE(code);
    EXPECT_EQ(code.error().message(), "вход не завершён: Google вернул отказ");
}

TEST(GoogleLoginListener, OneReadOfAtMost2048BytesCutsTheTarget) {
    Waiting w("S1");
    const std::string head = "GET /?state=S1&code=";
    EXPECT_EQ(browse(w.port, head + std::string(3000, 'a') + " HTTP/1.1\r\n\r\n"), kPageDone);
    auto code = w.result.get();
    ASSERT_TRUE(code);
    EXPECT_EQ(*code, std::string(2048 - head.size(), 'a'));
}

TEST(GoogleLoginListener, ABusyPortIsRefusedAndAClosedOneIsFree) {
    auto first = RedirectListener::bind(0);
    ASSERT_TRUE(first);
    const std::uint16_t port = first->port();
    auto second = RedirectListener::bind(port);
    ASSERT_FALSE(second);
    EXPECT_TRUE(second.error().message().starts_with("вход не завершён: локальный адрес занят: ")) << second.error().message();
    first->close();
    EXPECT_EQ(browse(port, get("/?code=x")), std::nullopt);
    EXPECT_TRUE(RedirectListener::bind(port));
}

// ---------------------------------------------------------------------------------------------------------
// The whole sign-in against the Google stand-in.

class GoogleSignIn : public ::testing::Test {
protected:
    GoogleSignIn()
        : listener_(RedirectListener::bind(0)),
          port_(listener_ ? listener_->port() : 0),
          google_(FakeGoogle::Account{.redirect_uri = google_redirect_uri(port_)}),
          state_("KORVANE_STATE_DIR", (dir_.path() / "state").string()),
          bus_("DBUS_SESSION_BUS_ADDRESS", std::nullopt),
          token_("KORVANE_GOOGLE_TOKEN_URL", google_.base_url()) {
        proof_ = LoginProof::fresh();
        google_.expect_code_challenge(proof_.challenge);
    }

    LoginRequest request() const {
        return {google_.account().client_id, google_.account().client_secret, proof_, google_redirect_uri(port_)};
    }

    // The flow on the bound listener, its browser calling back with this target; answers the notice.
    std::string sign_in(const std::string& target, LoginOptions options = {}) {
        auto done = std::async(std::launch::async, [&] {
            return block_on(google_login_flow(std::move(listener_), request(), host_, std::move(options)));
        });
        if (!target.empty()) { EXPECT_EQ(browse(port_, get(target)), kPageDone); }
        std::string notice = done.get();
        EXPECT_EQ(host_->wait_for_notice(), std::vector<std::string>{notice});
        EXPECT_EQ(browse(port_, get(target)), std::nullopt) << "the port stays open";
        return notice;
    }
    std::string redirect() const { return "/?state=" + proof_.state + "&code=4%2Fcode-7"; }

    kv::testing::TempDir dir_;
    GcalResult<RedirectListener> listener_;
    std::uint16_t port_;
    FakeGoogle google_;
    EnvGuard state_, bus_, token_;
    LoginProof proof_;
    std::shared_ptr<NoticeHost> host_ = std::make_shared<NoticeHost>();
};

TEST_F(GoogleSignIn, ACodeWithThisStateStoresTheThreeSecrets) {
    ASSERT_FALSE(google_connected());
    EXPECT_EQ(sign_in(redirect()), "Google подключён: календарь можно менять");
    auto grants = google_.token_requests();
    ASSERT_EQ(grants.size(), 1u);
    auto form = url::read_form(grants[0].body);
    ASSERT_EQ(form.size(), 6u);
    EXPECT_EQ(form[4], (std::pair<std::string, std::string>{"grant_type", "authorization_code"}));
    EXPECT_EQ(form[5].first, "code_verifier");
    EXPECT_EQ(pkce_challenge(form[5].second), proof_.challenge);
    EXPECT_EQ(secret_get(std::string(kGoogleClientId)), google_.account().client_id);
    EXPECT_EQ(secret_get(std::string(kGoogleClientSecret)), google_.account().client_secret);
    EXPECT_EQ(secret_get(std::string(kGoogleRefreshToken)), google_.account().refresh_token);
    EXPECT_TRUE(google_connected());
}

TEST_F(GoogleSignIn, TokenAnswersThatStoreNothing) {
    struct Row {
        FakeGoogle::TokenAnswer answer;
        std::string notice;
    };
    const std::string long_token =
        "вход в Google не завершён: Google не выдал долгий токен. Так бывает, когда доступ уже "
        "выдавался: отзовите его в настройках аккаунта и войдите заново.";
    const std::vector<Row> rows = {
        {FakeGoogle::TokenAnswer::invalid_grant,
         "вход в Google не завершён: Google не принял код входа: он устарел или уже использован (ответ 400, invalid_grant)"},
        {FakeGoogle::TokenAnswer::no_access_token, long_token},
        {FakeGoogle::TokenAnswer::not_json, long_token},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.notice);
        google_.set_token_answer(r.answer);
        host_ = std::make_shared<NoticeHost>();
        EXPECT_EQ(sign_in(redirect()), r.notice);
        EXPECT_FALSE(secret_get(std::string(kGoogleClientId)));
        listener_ = RedirectListener::bind(port_);  // the next sign-in's
        ASSERT_TRUE(listener_);
    }
}

TEST_F(GoogleSignIn, AStoreFailingAtTheSecondLeavesTheFirst) {
    std::vector<std::string> written;
    LoginOptions options;
    options.store = [&](const std::string& name, const std::string& value) -> IoResult<void> {
        if (name == kGoogleClientSecret) return std::unexpected(IoError::custom("хранилище заперто"));
        written.push_back(name);
        return secret_set(name, value);
    };
    EXPECT_EQ(sign_in(redirect(), std::move(options)),
              "вход в Google не завершён: хранилище ключей: хранилище заперто");
    EXPECT_EQ(written, std::vector<std::string>{std::string(kGoogleClientId)});
    EXPECT_EQ(secret_get(std::string(kGoogleClientId)), google_.account().client_id);
    EXPECT_FALSE(secret_get(std::string(kGoogleRefreshToken)));
}

TEST_F(GoogleSignIn, NobodyWithinTheLimitFreesThePort) {
    LoginOptions options;
    options.wait = std::chrono::milliseconds(50);
    EXPECT_EQ(sign_in("", std::move(options)),
              "вход в Google не завершён: никто не разрешил доступ за пять минут");
    EXPECT_TRUE(google_.token_requests().empty());
}

TEST_F(GoogleSignIn, TheCommandTrimsAndAnswersAtOnceWhileABusyPortIsReported) {
    EnvGuard auth("KORVANE_GOOGLE_AUTH_URL", google_.base_url());
    LoginOptions options;
    options.port = port_;  // still held by the fixture's listener
    auto answer = google_login("  client-7.apps \t", " s ", host_, std::move(options));
    ASSERT_TRUE(answer) << answer.error();
    const std::string& address = *answer;
    EXPECT_TRUE(address.starts_with(google_.base_url() + "/o/oauth2/v2/auth?client_id=client-7.apps&redirect_uri=http%3A%2F%2F127.0.0.1%3A" +
                                    std::to_string(port_) + "&"))
        << address;
    EXPECT_NE(address.find("&code_challenge_method=S256"), std::string::npos);
    auto notices = host_->wait_for_notice();
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_TRUE(notices[0].starts_with("вход в Google не завершён: локальный адрес занят: ")) << notices[0];
}

TEST_F(GoogleSignIn, ABlankClientIdOrSecretIsRefusedBeforeAnythingStarts) {
    const std::pair<std::string, std::string> rows[] = {{"", "s"}, {" \t\n", "s"}, {"id", ""}, {"id", "\u00a0 "}, {"", ""}};
    for (const auto& [id, secret] : rows) {
        SCOPED_TRACE(id + "|" + secret);
        LoginOptions options;
        options.port = port_;
        options.bound = [](std::uint16_t) { ADD_FAILURE() << "a sign-in was started"; };
        auto answer = google_login(id, secret, host_, std::move(options));
        ASSERT_FALSE(answer) << *answer;
        EXPECT_EQ(answer.error(), "вход в Google не начат: впишите client id и client secret вашего клиента OAuth");
    }
}

TEST_F(GoogleSignIn, AStopEndsTheWaitEvenInsideASilentConnectionTellsNothingAndFreesThePort) {
    auto stopper = listener_->stopper();
    auto done = std::async(std::launch::async, [&] {
        return block_on(google_login_flow(std::move(listener_), request(), host_, LoginOptions{}));
    });
    // A browser that connects and never sends holds the listener inside its one read.
    int silent = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(port_);
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(silent, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
    EXPECT_FALSE(stopper.ended_a_wait());
    stopper.stop();
    EXPECT_EQ(done.get(), "вход в Google не завершён: заменён новым входом");
    ::close(silent);
    EXPECT_TRUE(stopper.ended_a_wait());
    block_on(stopper.closed());
    EXPECT_EQ(browse(port_, get(redirect())), std::nullopt);
    EXPECT_TRUE(host_->notices().empty()) << host_->notices().front();
    EXPECT_TRUE(google_.token_requests().empty());
}

TEST_F(GoogleSignIn, ASecondSignInReplacesTheWaitingOneOnTheSamePort) {
    EnvGuard auth("KORVANE_GOOGLE_AUTH_URL", google_.base_url());
    listener_->close();  // the port is the sign-ins' own here
    std::mutex m;
    std::condition_variable cv;
    int bound = 0;
    auto start = [&] {
        const int before = [&] {
            std::lock_guard lock(m);
            return bound;
        }();
        LoginOptions options;
        options.port = port_;
        options.bound = [&](std::uint16_t port) {
            EXPECT_EQ(port, port_);
            std::lock_guard lock(m);
            ++bound;
            cv.notify_all();
        };
        auto address = google_login(google_.account().client_id, google_.account().client_secret, host_, std::move(options));
        EXPECT_TRUE(address) << address.error();
        std::unique_lock lock(m);
        EXPECT_TRUE(cv.wait_for(lock, std::chrono::seconds(60), [&] { return bound > before; })) << "not bound";
        return address.value_or("");
    };
    const std::string first = start(), second = start();
    const std::string first_state = parse_redirect_query(first, "state").value_or("");
    const std::string second_state = parse_redirect_query(second, "state").value_or("");
    ASSERT_FALSE(first_state.empty());
    ASSERT_NE(first_state, second_state);
    google_.expect_code_challenge(parse_redirect_query(second, "code_challenge").value_or(""));

    // The first sign-in's redirect meets the new listener, which refuses it and goes on waiting.
    EXPECT_EQ(browse(port_, get("/?state=" + first_state + "&code=4%2Fcode-7")), kPageRefused);
    EXPECT_EQ(browse(port_, get("/?state=" + second_state + "&code=4%2Fcode-7")), kPageDone);
    EXPECT_EQ(host_->wait_for_notice(), std::vector<std::string>{"Google подключён: календарь можно менять"});
    EXPECT_EQ(google_.token_requests().size(), 1u);
    EXPECT_TRUE(google_connected());
}

// A refused consent ends with a notice that names it once and a fresh sign-in already waiting: its own state on
// the open port, which then signs in.
TEST_F(GoogleSignIn, ARefusedConsentOffersAFreshSignInWithItsOwnStateOnAnOpenPort) {
    EnvGuard auth("KORVANE_GOOGLE_AUTH_URL", google_.base_url());
    listener_->close();
    std::atomic<int> bound{0};
    LoginOptions options;
    options.port = port_;
    options.bound = [&](std::uint16_t) { ++bound; };
    auto first = google_login(google_.account().client_id, google_.account().client_secret, host_, options);
    ASSERT_TRUE(first) << first.error();
    ASSERT_TRUE(kv::testing::eventually([&] { return bound == 1; }));
    const std::string first_state = parse_redirect_query(*first, "state").value_or("");
    EXPECT_EQ(browse(port_, get("/?state=" + first_state + "&error=access_denied")), kPageRefused);
    auto notices = host_->wait_for_notice();
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0],
              "вход в Google не завершён: Google вернул отказ. Новая страница согласия готова — откройте её на вкладке "
              "«Источники» и попробуйте снова.");
    auto fresh = host_->fresh_consent();
    ASSERT_TRUE(fresh);
    const std::string second_state = parse_redirect_query(*fresh, "state").value_or("");
    EXPECT_FALSE(second_state.empty());
    EXPECT_NE(second_state, first_state);
    ASSERT_TRUE(kv::testing::eventually([&] { return bound == 2; }));
    google_.expect_code_challenge(parse_redirect_query(*fresh, "code_challenge").value_or(""));
    EXPECT_EQ(browse(port_, get("/?state=" + second_state + "&code=4%2Fcode-7")), kPageDone);
    ASSERT_TRUE(kv::testing::eventually([&] { return host_->notices().size() == 2; }));
    EXPECT_EQ(host_->notices()[1], kLoginDone);
    EXPECT_TRUE(google_connected());
}

TEST(GoogleLoginNotice, SaysWhatFailedOnceAndInRussian) {
    struct Row {
        GcalError error;
        std::string notice;
        bool fresh;
    };
    const Row rows[] = {
        {GcalError::login("Google вернул отказ"), "вход в Google не завершён: Google вернул отказ", true},
        {GcalError::login("никто не разрешил доступ за пять минут"),
         "вход в Google не завершён: никто не разрешил доступ за пять минут", false},
        {GcalError::api(401, R"({"error":"invalid_client","error_description":"The OAuth client was not found."})"),
         "вход в Google не завершён: Google не узнал клиента OAuth — проверьте client id и client secret (ответ 401, invalid_client)",
         true},
        {GcalError::api(400, R"({"error":"redirect_uri_mismatch"})"),
         "вход в Google не завершён: клиент OAuth не принимает возврат на этот компьютер — нужен клиент типа «Desktop app» "
         "(ответ 400, redirect_uri_mismatch)",
         true},
        // Not Google's form: nothing of the body is shown.
        {GcalError::api(502, "<html>Bad Gateway</html>"), "вход в Google не завершён: у Google сбой, попробуйте позже (ответ 502)",
         true},
        {GcalError::api(400, R"({"error":"Some <b>thing</b>"})"),
         "вход в Google не завершён: Google отказал в выдаче доступа (ответ 400)", true},
        {GcalError::network("не удалось соединиться: соединение отклонено — 127.0.0.1:9"),
         "вход в Google не завершён: нет связи с Google — не удалось соединиться: соединение отклонено — 127.0.0.1:9", true},
        {GcalError::key_store("хранилище заперто"), "вход в Google не завершён: хранилище ключей: хранилище заперто", false},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.notice);
        EXPECT_EQ(login_failure_text(r.error), r.notice);
        EXPECT_EQ(fresh_sign_in_helps(r.error), r.fresh);
    }
}

}  // namespace
