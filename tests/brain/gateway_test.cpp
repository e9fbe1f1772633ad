#include "brain/gateway.h"

#include <algorithm>
#include <atomic>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/threads.h"
#include "gateway/fake_gateway.h"
#include "testing/runtime_identity.h"
#include "testing/testing.h"

using namespace kv;
using kv::testing::FakeGateway;
using kv::testing::GatewayScript;
using kv::testing::GatewayStep;
using K = kv::testing::GatewayStep::Kind;

namespace {

DeviceIdentity make_identity() {
    kv::testing::TempDir dir;
    kv::testing::write_runtime_identity(dir / "identity");
    auto id = load_device_identity(dir / "identity");
    EXPECT_TRUE(id) << id.error().message();
    return std::move(*id);
}

struct Fixture {
    FakeGateway gateway;
    GatewayBackend backend;
    Tier tier = model_tiers().main;
    explicit Fixture(GatewayScript script = {}, GatewayLimits limits = {})
        : gateway(std::move(script)), backend(gateway.port(), make_identity(), limits) {}
    BrainResult ask(std::vector<std::string>* pieces = nullptr) {
        return backend.ask_streaming("main", "привет", tier, [pieces](const std::string& p) {
            if (pieces) pieces->push_back(p);
        });
    }
};

std::string error_of(const BrainResult& r) { return r ? "ok: " + r->text : r.error().message(); }

}  // namespace

TEST(Gateway, SignedTextEndsWithThePlatformAndAnEmptyField) {
    DeviceIdentity id;
    id.device_id = "d";
    id.scopes = {"a", "b"};
    id.token = "t";
    EXPECT_EQ(GatewayBackend::signed_text(id, 17, "n"), "v3|d|cli|cli|operator|a,b|17|t|n|linux|");
}

TEST(Gateway, AsksStreamOverOneLoggedInConnection) {
    Fixture f;
    std::vector<std::string> pieces;
    auto r = f.ask(&pieces);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->text, "Привет!");
    EXPECT_EQ(r->model, "anthropic/claude-haiku-4-5");
    EXPECT_EQ(r->usage, (Usage{1200, 300, 0}));
    EXPECT_EQ(pieces, (std::vector<std::string>{"При", "вет!"}));

    // Foreign and empty pieces are dropped; an acknowledgement is read past.
    f.gateway.script_ask({{K::ack, ""}, {K::foreign_delta, "чужое"}, {K::delta, ""}, {K::delta, "да"},
                          {K::final, R"({"reply":"да"})"}});
    pieces.clear();
    auto second = f.ask(&pieces);
    ASSERT_TRUE(second) << second.error().message();
    EXPECT_EQ(second->text, "да");
    EXPECT_EQ(pieces, (std::vector<std::string>{"да"}));
    EXPECT_EQ(f.gateway.connections(), 1);
    EXPECT_EQ(f.gateway.logins(), 1);

    auto frames = f.gateway.frames();
    ASSERT_EQ(frames.size(), 3u);
    for (const auto& fr : frames) EXPECT_TRUE(fr.sorted) << fr.raw;
    EXPECT_EQ(frames[0].signature, true);
    auto connect = nlohmann::json::parse(frames[0].raw);
    EXPECT_EQ(connect["params"]["client"]["platform"], "linux");
    EXPECT_EQ(connect["params"]["auth"], (nlohmann::json{{"deviceToken", "tok"}}));
    auto agent = nlohmann::json::parse(frames[1].raw);
    EXPECT_EQ(agent["params"]["sessionKey"], "agent:main:main");
    EXPECT_EQ(agent["params"]["idempotencyKey"], agent["id"]);
    EXPECT_NE(agent["id"], nlohmann::json::parse(frames[2].raw)["id"]);
}

TEST(Gateway, TwoThreadsTakeTurnsOnOneConnection) {
    GatewayScript s;
    s.delta_gap = std::chrono::milliseconds(20);
    Fixture f(s);
    BrainResult a, b;
    std::thread t1([&] { a = f.ask(); });
    std::thread t2([&] { b = f.ask(); });
    t1.join();
    t2.join();
    EXPECT_TRUE(a && b) << error_of(a) << " / " << error_of(b);
    EXPECT_EQ(f.gateway.connections(), 1);
    EXPECT_EQ(f.gateway.logins(), 1);
}

TEST(Gateway, FailuresOfTheExchange) {
    struct Case {
        std::vector<GatewayStep> steps;
        std::string error;
        int connections_after_next;  // connections once the next ask has run
    };
    const Case cases[] = {
        {{{K::refuse, "нет квоты"}}, "мозг вернул ошибку: нет квоты", 2},
        {{{K::refuse, ""}}, "мозг вернул ошибку: рантайм отказал", 2},
        {{{K::close, ""}}, "мозг не отвечает: gateway закрыл соединение", 2},
        // the runtime killed mid-answer: its end of the connection said in our words, not the library's
        {{{K::drop, ""}}, "мозг не отвечает: соединение с gateway оборвалось: другая сторона закрыла соединение", 2},
        {{{K::raw, "not json"}}, "", 2},
        // An answer without text keeps the connection.
        {{{K::final, R"({"status":"ok"})"}}, "мозг вернул ошибку: в ответе нет текста — рантайм сменил формат", 1},
    };
    for (const Case& c : cases) {
        Fixture f;
        f.gateway.script_ask(c.steps);
        auto r = f.ask();
        ASSERT_FALSE(r);
        if (c.error.empty()) EXPECT_TRUE(r.error().message().starts_with("мозг вернул ошибку: непонятный кадр: "));
        else EXPECT_EQ(r.error().message(), c.error);
        EXPECT_TRUE(f.ask()) << c.error;
        EXPECT_EQ(f.gateway.connections(), c.connections_after_next) << c.error;
    }
}

TEST(Gateway, LoginFailuresAndBounds) {
    struct Case {
        GatewayScript script;
        std::string error;
    };
    GatewayScript noise;
    noise.before_challenge = {R"({"event":"tick","payload":{}})", "{}"};
    GatewayScript numeric;
    numeric.numeric_nonce = true;
    GatewayScript without_ok;
    without_ok.login = GatewayScript::Login::without_ok;
    GatewayScript wrong_token;
    wrong_token.token = "другой";
    GatewayScript no_challenge;
    no_challenge.send_challenge = false;
    GatewayScript silent_login;
    silent_login.login = GatewayScript::Login::silence;
    const Case cases[] = {
        {noise, ""},
        {numeric, "мозг вернул ошибку: в вызове gateway нет nonce"},
        {without_ok, "мозг вернул ошибку: gateway не принял подключение: причина не указана"},
        {wrong_token, "мозг вернул ошибку: gateway не принял подключение: токен не тот"},
        {no_challenge, "мозг не отвечает: gateway не отвечает: вызов connect.challenge не пришёл за 1 с"},
        {silent_login, "мозг не отвечает: gateway не отвечает: ответ на подключение не пришёл за 1 с"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error);
        // A short login bound: two rows wait it out.
        Fixture f(c.script, {std::chrono::seconds(1), std::chrono::seconds(600), std::chrono::seconds(3)});
        auto r = f.ask();
        if (c.error.empty()) {
            EXPECT_TRUE(r) << error_of(r);
            continue;
        }
        EXPECT_EQ(error_of(r), c.error);
        // Nothing stays: the next ask connects afresh.
        f.ask();
        EXPECT_EQ(f.gateway.connections(), 2);
        EXPECT_EQ(f.gateway.logins(), 0);
    }
}

TEST(Gateway, ReconnectsAfterTheRuntimeClosedAndTimesOutOnSilence) {
    GatewayScript s;
    s.close_after_asks = 1;
    Fixture f(s);
    ASSERT_TRUE(f.ask());
    EXPECT_EQ(error_of(f.ask()), "мозг не отвечает: gateway закрыл соединение");
    ASSERT_TRUE(f.ask());
    EXPECT_EQ(f.gateway.logins(), 2);

    Fixture quiet({}, {std::chrono::seconds(15), std::chrono::seconds(2), std::chrono::seconds(3)});
    quiet.gateway.script_ask({{K::silence, ""}});
    auto r = quiet.ask();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), BrainError::timeout(2));
    EXPECT_TRUE(quiet.ask());
    EXPECT_EQ(quiet.gateway.connections(), 2);
}

TEST(Gateway, HealthIsAny2xxWithinItsLimit) {
    Fixture f;
    EXPECT_TRUE(f.backend.health());
    f.gateway.set_health(503);
    EXPECT_FALSE(f.backend.health());
    f.gateway.set_health(201);
    EXPECT_TRUE(f.backend.health());
    EXPECT_EQ(f.backend.name(), "OpenQuobb");
    GatewayBackend nobody(1, make_identity());
    EXPECT_FALSE(nobody.health());
    auto r = nobody.ask("main", "x", model_tiers().main);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message().starts_with("мозг не отвечает: gateway не отвечает: ")) << r.error().message();
}

TEST(Gateway, TheFakesLogHasOneLinePerFrame) {
    kv::testing::TempDir dir;
    Fixture f;
    f.gateway.log_to((dir / "log").string());
    ASSERT_TRUE(f.ask());
    std::string text = kv::testing::slurp(dir / "log");
    std::vector<nlohmann::ordered_json> lines;
    for (std::size_t at = 0, nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1)
        lines.push_back(nlohmann::ordered_json::parse(text.substr(at, nl - at)));
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].dump().substr(0, 15), R"({"conn":1,"raw")");
    EXPECT_EQ(lines[0]["sorted"], true);
    EXPECT_EQ(lines[0]["signature"], true);
    EXPECT_EQ(lines[0]["key"], nullptr);  // no device key given
    EXPECT_EQ(lines[1]["signature"], nullptr);
    EXPECT_EQ(nlohmann::json::parse(lines[1]["raw"].get<std::string>())["method"], "agent");
}

// The stop of the asking thread's work ends every wait of an ask at once, far inside its own bounds: at a gateway
// that takes the connection and never upgrades it, one that never answers the login, one that never answers the
// ask, and one that sends a piece and thinks on. The ask says it was stopped.
TEST(Gateway, TheStopEndsEveryWaitOfAnAsk) {
    using Silent = GatewayScript::Silent;
    struct Row {
        const char* name;
        Silent silent;
        std::vector<GatewayStep> steps;
    };
    const Row rows[] = {
        {"at the upgrade", Silent::upgrade, {}},
        {"at the login", Silent::login, {}},
        {"at the ask", Silent::asks, {}},
        {"thinking", Silent::none, {{K::delta, "При"}, {K::silence, ""}}},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        GatewayScript script;
        script.silent = r.silent;
        GatewayLimits limits;
        limits.step = std::chrono::minutes(10);
        Fixture f(script, limits);
        if (!r.steps.empty()) f.gateway.script_ask(r.steps);
        StopFlag stop = make_stop_flag();
        std::optional<BrainResult> got;
        std::atomic<int> pieces{0};
        std::atomic<bool> ended{false};
        std::thread asking([&] {
            StopScope scope(stop);
            got = f.backend.ask_streaming("main", "привет", f.tier, [&](const std::string&) { ++pieces; });
            ended = true;
        });
        // The ask is where the row holds it.
        auto held = [&] {
            auto frames = f.gateway.frames();
            auto has = [&](const char* method) {
                return std::any_of(frames.begin(), frames.end(), [&](const kv::testing::GatewayFrame& fr) {
                    return fr.raw.find(std::string("\"method\":\"") + method + "\"") != std::string::npos;
                });
            };
            switch (r.silent) {
                case Silent::upgrade: return f.gateway.connections() == 1;
                case Silent::login: return has("connect");
                case Silent::asks: return has("agent");
                case Silent::none: return pieces.load() == 1;
            }
            return false;
        };
        ASSERT_TRUE(kv::testing::eventually(held));
        EXPECT_FALSE(ended.load());
        const auto stopped_at = std::chrono::steady_clock::now();
        stop->store(true);
        ASSERT_TRUE(kv::testing::eventually([&] { return ended.load(); }, std::chrono::seconds(3)))
            << "the ask outlived the stop";
        asking.join();
        EXPECT_LT(std::chrono::steady_clock::now() - stopped_at, std::chrono::seconds(3));
        ASSERT_TRUE(got);
        EXPECT_EQ(error_of(*got), "прервано: Korvane завершает работу");
        EXPECT_EQ(got->error(), BrainError::stopped());
    }
    // A stop already raised asks nothing at all.
    FakeGateway gateway;
    GatewayBackend backend(gateway.port(), make_identity());
    StopFlag raised = make_stop_flag();
    raised->store(true);
    StopScope scope(raised);
    auto refused = backend.ask("main", "привет", model_tiers().main);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), BrainError::stopped());
    EXPECT_EQ(gateway.connections(), 0);
}
