#include "settings/http_client.h"

#include <thread>

#include <gtest/gtest.h>

#include "base/files.h"
#include "base/threads.h"

#include "testing/fake_http.h"
#include "testing/testing.h"

namespace kv {
namespace {

using namespace std::chrono_literals;
using kv::testing::EnvGuard;
using kv::testing::FakeHttpServer;
using kv::testing::FakeResponse;
using kv::testing::TempDir;

TEST(NormalizeProxy, TurnsTheSettingIntoAProxyUrlOrNothing) {
    struct Case {
        const char* in;
        std::optional<std::string> out;
    } cases[] = {
        {"http://proxy.lan:3128", "http://proxy.lan:3128"},
        {"  http://proxy.lan:3128 \t", "http://proxy.lan:3128"},
        {"10.0.0.5:8080", "http://10.0.0.5:8080"},
        {"proxy.lan:3128", "http://proxy.lan:3128"},  // host:port without scheme
        {"socks5://127.0.0.1", "socks5://127.0.0.1:1080"},
        {"socks5h://gw", "socks5h://gw:1080"},
        {"socks4a://gw", "socks4a://gw:1080"},
        {"SOCKS4://gw:9050", "socks4://gw:9050"},
        {"http://proxy.lan", "http://proxy.lan:80"},
        {"https://proxy.lan", "https://proxy.lan:443"},
        {"http://user:pass@proxy.lan:3128/", "http://user:pass@proxy.lan:3128"},
        {"http://[::1]:3128", "http://[::1]:3128"},
        {"", std::nullopt},
        {"   ", std::nullopt},
        {"proxy lan:3128", std::nullopt},
        {"http://pro xy:3128", std::nullopt},
        {"ftp://proxy.lan:21", std::nullopt},
        {"http://proxy.lan:99999", std::nullopt},
        {"http://:3128", std::nullopt},
        {"http://proxy.lan:12ab", std::nullopt},
        {"mailto:someone", std::nullopt},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(normalize_proxy(c.in), c.out);
    }
}

class SharedClient : public ::testing::Test {
protected:
    void write_proxy(const std::string& json_value) {
        kv::testing::spit(state_ / "korvane.json",
                          "{\"mode\": \"recorder\", \"workspace\": \"/tmp/w\", \"data_dir\": \"/tmp/d\", \"cloud_proxy\": " +
                              json_value + "}");
    }
    TempDir state_;
    EnvGuard state_env_{"KORVANE_STATE_DIR", state_.path().string()};
    // A proxy in the environment must never be used by these clients.
    EnvGuard http_proxy_{"http_proxy", "http://127.0.0.1:9"};
    EnvGuard all_proxy_{"ALL_PROXY", "http://127.0.0.1:9"};
    FakeHttpServer origin_;
};

TEST_F(SharedClient, GoesDirectWithUserAgentWhenNoProxyIsSet) {
    origin_.set_default(FakeResponse{.status = 201, .headers = {{"X-Reply", "yes"}}, .body = "done"});
    for (auto setting : {std::string(), std::string("null"), std::string("\"   \""), std::string("\"pro xy:1\"")}) {
        SCOPED_TRACE(setting);
        std::filesystem::remove(state_ / "korvane.json");
        if (!setting.empty()) write_proxy(setting);
        auto client = http_client(10s);
        ASSERT_TRUE(client.has_value());
        EXPECT_FALSE(client->settings().proxy.has_value());
        HttpRequest req;
        req.method = "POST";
        req.url = origin_.url("/v1/things?x=1&y=%20");
        req.headers = {{"Content-Type", "application/json"}, {"X-Api", "k"}};
        req.body = "{\"a\":1}";
        auto resp = client->send(req);
        ASSERT_TRUE(resp.has_value()) << resp.error().message();
        EXPECT_EQ(resp->status, 201);
        EXPECT_EQ(resp->body, "done");
        EXPECT_EQ(resp->header("x-reply"), "yes");
    }
    auto seen = origin_.requests();
    ASSERT_EQ(seen.size(), 4u);
    for (auto& r : seen) {
        EXPECT_EQ(r.method, "POST");
        EXPECT_EQ(r.path, "/v1/things");
        EXPECT_EQ(r.query, "x=1&y=%20");
        EXPECT_EQ(r.header("User-Agent"), "Korvane/0.0.1");
        EXPECT_EQ(r.header("X-Api"), "k");
        EXPECT_EQ(r.body, "{\"a\":1}");
        EXPECT_EQ(r.peer, "127.0.0.1");
        EXPECT_FALSE(r.header("Via").has_value());
    }
}

TEST_F(SharedClient, CallerUserAgentWins) {
    auto client = http_client(10s);
    ASSERT_TRUE(client.has_value());
    HttpRequest req;
    req.url = origin_.url("/");
    req.headers = {{"user-agent", "Caller/1"}};
    ASSERT_TRUE(client->send(req).has_value());
    EXPECT_EQ(origin_.requests().at(0).header("User-Agent"), "Caller/1");
}

TEST_F(SharedClient, TimeOutTurnsAHangIntoAnError) {
    origin_.set_default(FakeResponse{.hang = true});
    auto client = http_client(300ms);
    ASSERT_TRUE(client.has_value());
    auto t0 = std::chrono::steady_clock::now();
    auto resp = client->get(origin_.url("/slow"));
    ASSERT_FALSE(resp.has_value());
    EXPECT_EQ(resp.error().kind, HttpError::Timeout);
    EXPECT_EQ(resp.error().detail, "нет ответа вовремя");
    EXPECT_EQ(resp.error().message(), "сервер не ответил вовремя");  // said once, not twice
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);

    origin_.set_default(FakeResponse{.reset = true});
    auto reset = client->get(origin_.url("/reset"));
    ASSERT_FALSE(reset.has_value());
    EXPECT_NE(reset.error().kind, HttpError::Timeout);
}

// A request of work that is being stopped (the application quits) ends then, whatever its own limit; once the
// flag is up, none is sent at all.
TEST_F(SharedClient, TheStopOfTheWorkEndsARequestThatHangs) {
    origin_.set_default(FakeResponse{.hang = true});
    auto client = http_client(std::chrono::minutes(2));
    ASSERT_TRUE(client.has_value());
    StopFlag stop = make_stop_flag();
    std::thread raiser([&] {
        if (origin_.wait_for_requests(1, std::chrono::minutes(1))) stop->store(true);
    });
    StopScope scope(stop);
    auto resp = client->get(origin_.url("/slow"));
    raiser.join();
    ASSERT_FALSE(resp.has_value());
    EXPECT_EQ(resp.error().kind, HttpError::Transfer);
    EXPECT_EQ(resp.error().detail, "прервано: Korvane завершает работу");

    auto refused = client->get(origin_.url("/next"));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().detail, "прервано: Korvane завершает работу");
    EXPECT_EQ(origin_.requests().size(), 1u);
}

TEST_F(SharedClient, OnlyHttpAndHttpsAreAllowed) {
    auto client = http_client(5s);
    ASSERT_TRUE(client.has_value());
    for (auto url : {"file:///etc/passwd", "ftp://127.0.0.1/", "gopher://127.0.0.1/"}) {
        auto r = client->get(url);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().kind, HttpError::Scheme);
    }
    // Redirects to other schemes are refused too.
    origin_.set_default(FakeResponse{.status = 302, .headers = {{"Location", "file:///etc/passwd"}}});
    auto r = client->get(origin_.url("/jump"));
    ASSERT_FALSE(r.has_value());
}

TEST_F(SharedClient, UsesAForwardProxyFromTheSettings) {
    auto proxy = kv::testing::ProxyPeer::tinyproxy();
    if (!proxy) GTEST_SKIP() << "tinyproxy is not installed";
    write_proxy("\"  127.0.0.1:" + std::to_string(proxy->port()) + "  \"");
    auto client = http_client(10s);
    ASSERT_TRUE(client.has_value());
    EXPECT_EQ(client->settings().proxy, "http://127.0.0.1:" + std::to_string(proxy->port()));
    auto resp = client->get(origin_.url("/through"));
    ASSERT_TRUE(resp.has_value()) << resp.error().message();
    auto r = origin_.requests().at(0);
    EXPECT_EQ(r.path, "/through");
    EXPECT_NE(r.header("Via").value_or("").find("korvane-test-proxy"), std::string::npos);
    EXPECT_EQ(r.header("User-Agent"), "Korvane/0.0.1");

    // A changed setting reaches the next client; the one made before keeps its proxy.
    write_proxy("null");
    auto direct = http_client(10s);
    ASSERT_TRUE(direct.has_value());
    ASSERT_TRUE(direct->get(origin_.url("/direct")).has_value());
    ASSERT_TRUE(client->get(origin_.url("/still")).has_value());
    auto seen = origin_.requests();
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_FALSE(seen[1].header("Via").has_value());
    EXPECT_TRUE(seen[2].header("Via").has_value());
}

TEST_F(SharedClient, UsesASocksProxyAndItsDefaultPort) {
    auto proxy = kv::testing::ProxyPeer::microsocks("127.0.0.2");
    if (!proxy) GTEST_SKIP() << "microsocks is not installed";
    write_proxy("\"socks5h://127.0.0.1:" + std::to_string(proxy->port()) + "\"");
    auto client = http_client_async(10s);
    ASSERT_TRUE(client.has_value());
    Runtime rt;
    HttpRequest req;
    req.url = origin_.url("/socks");
    auto resp = block_on(client->send(req));
    ASSERT_TRUE(resp.has_value()) << resp.error().message();
    auto r = origin_.requests().at(0);
    EXPECT_EQ(r.path, "/socks");
    EXPECT_EQ(r.peer, "127.0.0.2");  // the connection came out of the proxy
    EXPECT_EQ(r.header("User-Agent"), "Korvane/0.0.1");

    write_proxy("\"socks5://127.0.0.1\"");
    auto dflt = http_client(2s);
    ASSERT_TRUE(dflt.has_value());
    EXPECT_EQ(dflt->settings().proxy, "socks5://127.0.0.1:1080");
}

TEST_F(SharedClient, ReadsTheSettingAfresh) {
    EXPECT_EQ(cloud_proxy_from_config(), std::nullopt);
    write_proxy("\" http://p:1 \"");
    EXPECT_EQ(cloud_proxy_from_config(), "http://p:1");
    // A file cut by an edit leaves the record last read: the proxy is still used, not silently dropped.
    kv::testing::spit(state_ / "korvane.json", "{not json");
    EXPECT_EQ(cloud_proxy_from_config(), "http://p:1");
    write_proxy("\"\"");
    EXPECT_EQ(cloud_proxy_from_config(), std::nullopt);
}

TEST_F(SharedClient, AKeptSettingFollowsTheFile) {
    // A file replaced by a rename (same length, another inode), one rewritten in place to another length, a removed
    // one and a new one.
    auto file = state_ / "korvane.json";
    auto settings = [](const std::string& proxy) {
        return "{\"mode\": \"recorder\", \"workspace\": \"/tmp/w\", \"data_dir\": \"/tmp/d\", \"cloud_proxy\": \"" +
               proxy + "\"}";
    };
    ASSERT_TRUE(files::write_atomic(file, settings("http://a:1")).has_value());
    EXPECT_EQ(cloud_proxy_from_config(), "http://a:1");
    EXPECT_EQ(cloud_proxy_from_config(), "http://a:1");
    ASSERT_TRUE(files::write_atomic(file, settings("http://b:1")).has_value());
    EXPECT_EQ(cloud_proxy_from_config(), "http://b:1");
    ASSERT_TRUE(files::write_in_place(file, settings("http://c:22")).has_value());
    EXPECT_EQ(cloud_proxy_from_config(), "http://c:22");
    std::filesystem::remove(file);
    EXPECT_EQ(cloud_proxy_from_config(), std::nullopt);
    ASSERT_TRUE(files::write_atomic(file, settings("http://d:1")).has_value());
    EXPECT_EQ(cloud_proxy_from_config(), "http://d:1");
}

TEST_F(SharedClient, SendsMultipartForms) {
    auto client = http_client(10s);
    ASSERT_TRUE(client.has_value());
    HttpRequest req;
    req.method = "POST";
    req.url = origin_.url("/upload");
    req.multipart = {{.name = "model", .value = "whisper-1"},
                     {.name = "file", .value = "RIFFdata", .filename = "a.wav", .content_type = "audio/wav"}};
    ASSERT_TRUE(client->send(req).has_value());
    auto r = origin_.requests().at(0);
    EXPECT_NE(r.header("Content-Type").value_or("").find("multipart/form-data; boundary="), std::string::npos);
    EXPECT_NE(r.body.find("name=\"model\"\r\n\r\nwhisper-1"), std::string::npos);
    EXPECT_NE(r.body.find("filename=\"a.wav\"\r\nContent-Type: audio/wav\r\n\r\nRIFFdata"), std::string::npos);
}

}  // namespace
}  // namespace kv

namespace kv {
namespace {

TEST_F(SharedClient, HeadersWithLineBreaksOrNulAreRefusedBeforeSending) {
    auto client = http_client(10s);
    ASSERT_TRUE(client.has_value());
    const std::pair<std::string, std::string> bad[] = {
        {"X-Token", "abc\r\nX-Evil: 1"},
        {"X-Token", "abc\nX-Evil: 1"},
        {"X-Token", "abc\r"},
        {"X-Evil\r\nX-Token", "abc"},
        {"X-Token\n", "abc"},
        {"X-Token", std::string("abc\0def", 7)},
    };
    for (const auto& header : bad) {
        SCOPED_TRACE(header.first + ": " + header.second);
        HttpRequest req;
        req.url = origin_.url("/");
        req.headers = {{"Accept", "*/*"}, header};
        auto r = client->send(req);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().kind, HttpError::Header);
        // The value may be a key: only the name is shown.
        EXPECT_EQ(r.error().message().find("abc"), std::string::npos);
    }
    HttpRequest req;
    req.url = origin_.url("/");
    req.headers = {{"X-Evil\r\nX-Token", "v"}};
    EXPECT_EQ(client->send(req).error().message(),
              "заголовок «X-Evil\\r\\nX-Token» не отправлен: в имени или значении перевод строки или нулевой символ");
    // A name that is no token would turn the line into another header or none: refused by its own text.
    for (std::string name : {"", " ", "X Token", "X-Token:", ":", "Имя"}) {
        SCOPED_TRACE(name);
        req.headers = {{name, "v"}};
        auto r = client->send(req);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().kind, HttpError::HeaderName);
        EXPECT_EQ(r.error().message(), "заголовок «" + name + "» не отправлен: такого имени заголовка в HTTP не бывает");
    }
    EXPECT_TRUE(origin_.requests().empty());

    HttpClientBuilder b;
    b.default_headers = {{"Authorization", "Bearer k\r\nX-Evil: 1"}};
    auto refused = HttpClient::build(b);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind, HttpError::Header);
    EXPECT_TRUE(origin_.requests().empty());
}

// libcurl's texts of the common failures reach the user as short Russian sentences behind the client's prefix.
TEST(HttpErrorText, CommonFailuresReadRussian) {
    auto c = HttpClient::build(HttpClientBuilder{});
    ASSERT_TRUE(c.has_value());
    std::uint16_t closed = kv::testing::free_port();
    auto refused = c->get("http://127.0.0.1:" + std::to_string(closed) + "/");
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message(), "не удалось соединиться: соединение отклонено — 127.0.0.1:" + std::to_string(closed));
    // Callers that show the cause alone, or the text without the address, read Russian too.
    EXPECT_EQ(refused.error().detail, "соединение отклонено — 127.0.0.1:" + std::to_string(closed));
    EXPECT_EQ(refused.error().code_text, "соединение отклонено");
}

// A proxy that refuses is named as the proxy, with where it is set: the address alone reads like the service's.
// A refusal of the service itself through no proxy keeps its plain text.
TEST(HttpErrorText, AProxyThatRefusesIsNamedAsTheProxy) {
    const std::string closed = std::to_string(kv::testing::free_port());
    for (const std::string& proxy : {"http://127.0.0.1:" + closed, "http://user:secret@127.0.0.1:" + closed,
                                     "socks5h://127.0.0.1:" + closed}) {
        SCOPED_TRACE(proxy);
        HttpClientBuilder b;
        b.proxy = proxy;
        auto c = HttpClient::build(b);
        ASSERT_TRUE(c.has_value());
        auto refused = c->get("http://127.0.0.1:9/queue");
        ASSERT_FALSE(refused.has_value());
        EXPECT_EQ(refused.error().message(), "не удалось соединиться: прокси 127.0.0.1:" + closed +
                                                 " не отвечает (соединение отклонено) — он задан на экране «Ключи», в "
                                                 "«Прокси для облака»");
    }
}

TEST_F(SharedClient, ConnectAndStallLimitsEndWhatTheWholeLimitWouldNot) {
    origin_.set_default(FakeResponse{.hang = true});
    // The plain server never answers a TLS greeting: the connection is never made.
    HttpClientBuilder connect;
    connect.timeout = 600s;
    connect.connect_timeout = 300ms;
    auto c = HttpClient::build(connect);
    ASSERT_TRUE(c.has_value());
    auto r = c->get("https://127.0.0.1:" + std::to_string(origin_.port()) + "/");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, HttpError::Timeout) << r.error().message();

    // Connected, request sent, and then nothing at all comes back.
    HttpClientBuilder stall;
    stall.timeout = 600s;
    stall.stall_limit = 1s;
    auto s = HttpClient::build(stall);
    ASSERT_TRUE(s.has_value());
    auto slow = s->get(origin_.url("/stalls"));
    ASSERT_FALSE(slow.has_value());
    EXPECT_EQ(slow.error().kind, HttpError::Timeout) << slow.error().message();
    EXPECT_TRUE(origin_.wait_for_requests(1));

    // Answers that do come are not cut by either limit.
    origin_.set_default(FakeResponse{.body = "fine"});
    auto ok = s->get(origin_.url("/"));
    ASSERT_TRUE(ok.has_value()) << ok.error().message();
    EXPECT_EQ(ok->body, "fine");
}

TEST(HttpsPeer, ACaFileTrustsTheLoopbackPeerAndNothingElse) {
    TempDir site;
    kv::testing::spit(site / "release.json", "{\"version\":\"1.2.3\"}");
    auto peer = kv::testing::HttpsFilePeer::start(site.path());
    if (!peer) GTEST_SKIP() << "openssl is not installed";

    HttpClientBuilder trusting;
    trusting.timeout = 30s;
    trusting.ca_file = peer->ca_file();
    auto c = HttpClient::build(trusting);
    ASSERT_TRUE(c.has_value());
    auto r = c->get(peer->url("/release.json"));
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, "{\"version\":\"1.2.3\"}");

    // Without it the self-made certificate is refused.
    HttpClientBuilder plain;
    plain.timeout = 30s;
    auto p = HttpClient::build(plain);
    ASSERT_TRUE(p.has_value());
    auto refused = p->get(peer->url("/release.json"));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind, HttpError::Connect) << refused.error().message();
    EXPECT_EQ(refused.error().message(), "не удалось соединиться: сертификат сервера не прошёл проверку — сертификат самоподписанный");

    // A CA file of another certificate does not trust it either.
    TempDir other_site;
    auto other = kv::testing::HttpsFilePeer::start(other_site.path());
    ASSERT_TRUE(other);
    HttpClientBuilder wrong = trusting;
    wrong.ca_file = other->ca_file();
    auto w = HttpClient::build(wrong);
    ASSERT_TRUE(w.has_value());
    EXPECT_FALSE(w->get(peer->url("/release.json")).has_value());
}

}  // namespace
}  // namespace kv
