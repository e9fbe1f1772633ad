// What a peer can make the client take: how much of an answer, and where a key may follow a redirect.
#include "settings/http_client.h"

#include <gtest/gtest.h>

#include "testing/fake_http.h"
#include "testing/flood_http.h"
#include "testing/testing.h"

namespace kv {
namespace {

using namespace std::chrono_literals;
using kv::testing::EnvGuard;
using kv::testing::FakeHttpServer;
using kv::testing::FakeResponse;
using kv::testing::Flood;
using kv::testing::FloodHttpServer;
using kv::testing::TempDir;

// What the kernel's socket buffers on loopback may have taken beyond what the client read.
constexpr std::uint64_t kBufferSlack = 24ull << 20;

HttpClient client_with(std::uint64_t body_limit, std::uint64_t download_limit = 1ull << 30) {
    HttpClientBuilder b;
    b.timeout = 120s;
    b.body_limit = body_limit;
    b.download_limit = download_limit;
    return HttpClient::build(b).value();
}

TEST(HttpBodyLimit, AHugeAnswerIsCutShortWithTheLimitInItsText) {
    struct Row {
        const char* name;
        bool declare_length;
        std::optional<std::uint64_t> request_limit;
        std::uint64_t limit;  // the one that applies
    };
    const Row rows[] = {
        {"an answer of unstated length, the client's limit", false, std::nullopt, 2ull << 20},
        {"an answer of unstated length, the request's limit", false, 512ull << 10, 512ull << 10},
        {"a declared length over the limit", true, std::nullopt, 2ull << 20},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        FloodHttpServer flood(Flood{.body_bytes = 400ull << 20, .declare_length = row.declare_length});
        HttpRequest req;
        req.url = flood.url("/big");
        req.body_limit = row.request_limit;
        auto r = client_with(2ull << 20).send(req);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().kind, HttpError::TooLarge);
        EXPECT_EQ(r.error().message(), "ответ сервера больше " + byte_size_text(row.limit) + " — приём прерван");
        ASSERT_TRUE(flood.wait_for_answers(1));
        EXPECT_LT(flood.sent(), row.limit + kBufferSlack);
    }
    // An answer of exactly the limit is whole.
    FloodHttpServer exact(Flood{.body_bytes = 1ull << 20});
    auto whole = client_with(1ull << 20).get(exact.url());
    ASSERT_TRUE(whole.has_value()) << whole.error().message();
    EXPECT_EQ(whole->body.size(), 1ull << 20);
}

TEST(HttpBodyLimit, TheSharedClientIsBoundedAndBodyToHasTheDownloadLimit) {
    TempDir state;
    EnvGuard env{"KORVANE_STATE_DIR", state.path().string()};
    FloodHttpServer flood(Flood{.body_bytes = 400ull << 20});
    auto shared = http_client(120s);
    ASSERT_TRUE(shared.has_value());
    auto r = shared->get(flood.url());
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "ответ сервера больше 64 МБ — приём прерван");
    ASSERT_TRUE(flood.wait_for_answers(1));
    EXPECT_LT(flood.sent(), (64ull << 20) + kBufferSlack);

    // Pieces handed on count against the download limit, not the one of answers kept in memory.
    std::uint64_t handed = 0;
    HttpRequest req;
    req.url = flood.url();
    req.body_to = [&](std::string_view piece) {
        handed += piece.size();
        return true;
    };
    auto streamed = client_with(1ull << 20, 4ull << 20).send(req);
    ASSERT_FALSE(streamed.has_value());
    EXPECT_EQ(streamed.error().message(), "ответ сервера больше 4 МБ — приём прерван");
    EXPECT_GT(handed, 1ull << 20);
    EXPECT_LE(handed, 4ull << 20);
}

TEST(ByteSizeText, NamesTheLargestWholeUnit) {
    const std::pair<std::uint64_t, std::string> cases[] = {
        {20ull << 20, "20 МБ"}, {1ull << 30, "1 ГБ"}, {512ull << 10, "512 КБ"}, {1000, "1000 байт"}, {0, "0 байт"},
        {(1ull << 20) + 1, "1048577 байт"},
    };
    for (const auto& [bytes, text] : cases) EXPECT_EQ(byte_size_text(bytes), text) << bytes;
}

class Download : public ::testing::Test {
protected:
    TempDir dir;
    std::filesystem::path dest = dir / "result.mp4";
    std::filesystem::path part = dir / "result.mp4.часть";
};

TEST_F(Download, AWholeFileIsMovedIntoPlaceAndNothingElseTouchesIt) {
    FakeHttpServer server;
    server.enqueue(FakeResponse{.body = std::string("\0clip", 5)});
    HttpRequest req;
    req.url = server.url("/r");
    auto r = client_with(1ull << 20).download(req, dest);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(r->status, 200);
    EXPECT_TRUE(r->body.empty());
    EXPECT_EQ(kv::testing::slurp(dest), std::string("\0clip", 5));
    EXPECT_FALSE(std::filesystem::exists(part));

    // A refusal leaves the earlier file and keeps the answer's text; no part file stays behind.
    server.enqueue(FakeResponse{.status = 404, .body = "{\"detail\":\"gone\"}"});
    auto refused = client_with(1ull << 20).download(req, dest);
    ASSERT_TRUE(refused.has_value()) << refused.error().message();
    EXPECT_EQ(refused->status, 404);
    EXPECT_EQ(refused->body, "{\"detail\":\"gone\"}");
    EXPECT_EQ(kv::testing::slurp(dest), std::string("\0clip", 5));
    EXPECT_FALSE(std::filesystem::exists(part));

    // A folder that cannot be written into: the file system's text.
    auto nowhere = client_with(1ull << 20).download(req, dir / "нет" / "x");
    ASSERT_FALSE(nowhere.has_value());
    EXPECT_EQ(nowhere.error().kind, HttpError::File);
    EXPECT_TRUE(nowhere.error().message().starts_with("загрузка не записана в файл: ")) << nowhere.error().message();
}

// Left unplaced, a whole body waits in the part file it was given for the caller to move; a refusal or a cut
// still leaves no part file.
TEST_F(Download, AnUnplacedBodyStaysInItsPartFile) {
    kv::testing::spit(dest, "old");
    const std::filesystem::path own = dir / "result.tmp.часть";
    const DownloadOptions unplaced{.part = own, .place = false};
    FakeHttpServer server;
    server.enqueue(FakeResponse{.body = "clip"});
    HttpRequest req;
    req.url = server.url("/r");
    auto r = client_with(1ull << 20).download(req, dest, unplaced);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(kv::testing::slurp(own), "clip");
    EXPECT_EQ(kv::testing::slurp(dest), "old");
    EXPECT_FALSE(std::filesystem::exists(part));

    std::filesystem::remove(own);
    server.enqueue(FakeResponse{.status = 410, .body = "gone"});
    auto refused = client_with(1ull << 20).download(req, dest, unplaced);
    ASSERT_TRUE(refused.has_value()) << refused.error().message();
    EXPECT_EQ(refused->status, 410);
    EXPECT_FALSE(std::filesystem::exists(own));

    FloodHttpServer flood(Flood{.body_bytes = 8ull << 20});
    req.url = flood.url();
    auto cut = client_with(1ull << 20, 2ull << 20).download(req, dest, unplaced);
    ASSERT_FALSE(cut.has_value());
    EXPECT_EQ(cut.error().kind, HttpError::TooLarge);
    EXPECT_FALSE(std::filesystem::exists(own));
    EXPECT_EQ(kv::testing::slurp(dest), "old");
}

TEST_F(Download, AFileOverItsLimitIsCutShortAndLeavesNothing) {
    kv::testing::spit(dest, "old");
    for (bool declared : {false, true}) {
        SCOPED_TRACE(declared);
        FloodHttpServer flood(Flood{.body_bytes = 2ull << 30, .declare_length = declared});
        HttpRequest req;
        req.url = flood.url("/video.mp4");
        req.body_limit = 20ull << 20;
        // The client's limit of answers in memory is far lower: a download has its own.
        auto r = client_with(1ull << 20).download(req, dest);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().message(), "ответ сервера больше 20 МБ — приём прерван");
        ASSERT_TRUE(flood.wait_for_answers(1));
        EXPECT_LT(flood.sent(), (20ull << 20) + kBufferSlack);
        EXPECT_EQ(kv::testing::slurp(dest), "old");
        EXPECT_FALSE(std::filesystem::exists(part));
    }
    // Without a limit of the request the client's download limit holds, and an error answer is kept to 1 MiB.
    FloodHttpServer big(Flood{.body_bytes = 8ull << 20});
    HttpRequest req;
    req.url = big.url();
    auto r = client_with(1ull << 30, 4ull << 20).download(req, dest);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "ответ сервера больше 4 МБ — приём прерван");
    FloodHttpServer refusal(Flood{.body_bytes = 8ull << 20, .status = 500});
    req.url = refusal.url();
    auto e = client_with(1ull << 30, 1ull << 30).download(req, dest);
    ASSERT_FALSE(e.has_value());
    EXPECT_EQ(e.error().message(), "ответ сервера больше 1 МБ — приём прерван");
    EXPECT_FALSE(std::filesystem::exists(part));
}

TEST(SecretHeader, IsKnownByItsName) {
    for (const char* name : {"Authorization", "authorization", "Proxy-Authorization", "x-api-key", "xi-api-key",
                             "X-Goog-Api-Key", "Cookie", "X-Auth-Token", "Private-Token", "X-Client-Secret"})
        EXPECT_TRUE(is_secret_header(name)) << name;
    for (const char* name : {"Accept", "Content-Type", "User-Agent", "anthropic-version", "X-Request-Id"})
        EXPECT_FALSE(is_secret_header(name)) << name;
}

TEST(UrlOrigin, SchemeHostAndPortWithTheDefaultPortMadeExplicit) {
    const std::pair<const char*, std::optional<std::string>> cases[] = {
        {"https://api.telegram.test/bot1/getMe", "https://api.telegram.test:443"},
        {"HTTPS://API.Telegram.Test:443/x", "https://api.telegram.test:443"},
        {"http://127.0.0.1:8080/a?b#c", "http://127.0.0.1:8080"},
        {"http://[::1]/", "http://[::1]:80"},
        {"http://user:pw@host:81/", "http://host:81"},
        {"file:///etc/passwd", std::nullopt},
        {"ftp://host/", std::nullopt},
        {"not a url", std::nullopt},
    };
    for (const auto& [url, origin] : cases) EXPECT_EQ(url_origin(url), origin) << url;
}

// The first server answers with a redirect to `to`; the second one records whatever reaches it.
struct Hop {
    FakeHttpServer from;
    FakeHttpServer elsewhere;
    void redirect(int status, std::string to) {
        from.enqueue(FakeResponse{.status = status, .headers = {{"Location", std::move(to)}}, .body = "moved"});
    }
};

TEST(SecretRedirect, AKeyIsNeverFollowedToAnotherOrigin) {
    struct Row {
        const char* name;
        HttpHeaders headers;
        bool holds_secret;
        bool followed;
    };
    const Row rows[] = {
        {"Authorization", {{"Authorization", "Bearer k"}}, false, false},
        {"a model key", {{"x-api-key", "k"}}, false, false},
        {"a voice key", {{"xi-api-key", "k"}}, false, false},
        {"a secret in the address", {}, true, false},
        {"no secret", {{"Accept", "*/*"}}, false, true},
    };
    auto client = client_with(1ull << 20);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Hop hop;
        hop.redirect(302, hop.elsewhere.url("/caught"));
        hop.elsewhere.set_default(FakeResponse{.body = "caught"});
        HttpRequest req;
        req.url = hop.from.url("/bot123:abc/getUpdates");
        req.headers = row.headers;
        req.holds_secret = row.holds_secret;
        auto r = client.send(req);
        if (row.followed) {
            ASSERT_TRUE(r.has_value()) << r.error().message();
            EXPECT_EQ(r->body, "caught");
            EXPECT_EQ(hop.elsewhere.requests().size(), 1u);
        } else {
            ASSERT_FALSE(r.has_value());
            EXPECT_EQ(r.error().kind, HttpError::Redirect);
            EXPECT_EQ(r.error().message(),
                      "сервер перенаправил запрос с ключом на другой адрес — туда запрос не отправлен");
            EXPECT_TRUE(hop.elsewhere.requests().empty());
        }
    }
    // The same host under another scheme is another origin too.
    Hop tls;
    tls.redirect(307, "https://127.0.0.1:" + std::to_string(tls.from.port()) + "/x");
    HttpRequest req;
    req.url = tls.from.url("/x");
    req.headers = {{"Authorization", "Bearer k"}};
    EXPECT_EQ(client.send(req).error().kind, HttpError::Redirect);
    // A key in a default header of the client counts as well.
    HttpClientBuilder keyed;
    keyed.default_headers = {{"Authorization", "Key k"}};
    Hop by_default;
    by_default.redirect(302, by_default.elsewhere.url("/"));
    EXPECT_EQ(HttpClient::build(keyed)->get(by_default.from.url("/")).error().kind, HttpError::Redirect);
    EXPECT_TRUE(by_default.elsewhere.requests().empty());
}

TEST(SecretRedirect, WithinTheOriginRedirectsAreFollowedWithTheKey) {
    FakeHttpServer server;
    server.enqueue(FakeResponse{.status = 301, .headers = {{"Location", "/second"}}});
    server.enqueue(FakeResponse{.status = 303, .headers = {{"Location", server.url("/third?x=1")}}});
    server.enqueue(FakeResponse{.body = "here"});
    HttpRequest req;
    req.method = "POST";
    req.url = server.url("/first");
    req.headers = {{"x-api-key", "k"}, {"Content-Type", "application/json"}};
    req.body = "{}";
    auto r = client_with(1ull << 20).send(req);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, "here");
    auto seen = server.requests();
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[1].path, "/second");
    EXPECT_EQ(seen[1].method, "GET");  // a POST answered 301 goes on as a GET
    EXPECT_EQ(seen[2].target, "/third?x=1");
    for (const auto& s : seen) EXPECT_EQ(s.header("x-api-key"), "k");

    // A 307 keeps the method and the body.
    server.enqueue(FakeResponse{.status = 307, .headers = {{"Location", "/again"}}});
    server.enqueue(FakeResponse{.body = "ok"});
    ASSERT_TRUE(client_with(1ull << 20).send(req).has_value());
    seen = server.requests();
    EXPECT_EQ(seen.back().method, "POST");
    EXPECT_EQ(seen.back().body, "{}");

    // A loop ends after the client's number of redirects; a 3xx without a place to go is the answer.
    server.set_default(FakeResponse{.status = 302, .headers = {{"Location", "/loop"}}});
    HttpClientBuilder three;
    three.max_redirects = 3;
    std::size_t before = server.requests().size();
    auto loop = HttpClient::build(three)->send(req);
    ASSERT_FALSE(loop.has_value());
    EXPECT_EQ(server.requests().size() - before, 4u);
    server.set_default(FakeResponse{.status = 304});
    auto plain = client_with(1ull << 20).send(req);
    ASSERT_TRUE(plain.has_value()) << plain.error().message();
    EXPECT_EQ(plain->status, 304);
}

}  // namespace
}  // namespace kv
