#include "shell/key_commands.h"

#include <gtest/gtest.h>

#include "fakes.h"
#include "platform/fake/credentials_fake.h"
#include "settings/secrets.h"
#include "testing/fake_http.h"
#include "testing/testing.h"

using namespace kv;
using kv::testing::EnvGuard;
using kv::testing::TempDir;

namespace {

struct Fixture : fakes::CommandFixture {
    platform::fake::ScopedFakeCredentials store;
    fakes::FakeLink link;
    int guest_restarts = 0;
    Fixture() : CommandFixture(key_commands()) {
        ctx.runtime = &link;
        app.start_guest_bot = [this] { ++guest_restarts; };
    }
};

const std::string kNotUpdated =
    "Ключ сохранён здесь, но мак не на связи — на маке он не обновился. Повторите, когда связь поднимется.";

}  // namespace

TEST(KeyCommands, SetSecretStoresTrimmedAndRemovesBlank) {
    Fixture f;
    ASSERT_EQ(f.call("set_secret", {{"name", "OPENAI_API_KEY"}, {"value", "  sk-test \t"}}).value(), "Ключ сохранён.");
    EXPECT_EQ(f.store->entries().at("OPENAI_API_KEY"), "sk-test");
    ASSERT_EQ(f.call("set_secret", {{"name", "OPENAI_API_KEY"}, {"value", "  "}}).value(), "Ключ сохранён.");
    EXPECT_FALSE(secret_get("OPENAI_API_KEY"));
    EXPECT_EQ(f.guest_restarts, 0);
    // Any name may be stored; the guest bot restarts on a removal of its token too.
    ASSERT_TRUE(f.call("set_secret", {{"name", "MY_OWN"}, {"value", "x"}}));
    ASSERT_TRUE(f.call("set_secret", {{"name", "GUEST_BOT_TOKEN"}, {"value", ""}}));
    EXPECT_EQ(f.guest_restarts, 1);
    EXPECT_EQ(f.call("set_secret", {{"name", "X"}}).error(),
              "invalid args `value` for command `set_secret`: command set_secret missing required key value");
}

TEST(KeyCommands, NodeModeRepliesInEveryLinkState) {
    Fixture f;
    // A paired, online Mac is not told outside node mode.
    f.link.has_link = f.link.is_online = true;
    f.link.reply = "принято";
    EXPECT_EQ(f.call("set_secret", {{"name", "HF_TOKEN"}, {"value", "v"}}).value(), "Ключ сохранён.");
    EXPECT_TRUE(f.link.pushes.empty());

    f.app.config.lock()->mode = Mode::node;
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(f.call("set_secret", {{"name", "HF_TOKEN"}, {"value", " v2 "}}).value(),
              "Ключ сохранён здесь и на маке: принято.");
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "ключ на мак: принято\n");
    ASSERT_EQ(f.link.pushes.size(), 1u);
    EXPECT_EQ(f.link.pushes[0].kind, "secret.set");
    EXPECT_EQ(f.link.pushes[0].payload.dump(), R"({"name":"HF_TOKEN","value":"v2"})");
    EXPECT_EQ(f.link.pushes[0].wait, std::chrono::seconds(90));

    // Online, but no answer in time: the mac was there and only silent, which is not "not on the link".
    f.link.reply.reset();
    EXPECT_EQ(f.call("set_secret", {{"name", "HF_TOKEN"}, {"value", ""}}).value(),
              "Ключ сохранён здесь. Мак на связи, но не ответил за 90 с — на маке он не подтверждён; запрос к маку остался "
              "в очереди.");
    EXPECT_EQ(f.link.pushes.back().payload.dump(), R"({"name":"HF_TOKEN","value":""})");
    f.link.is_online = false;  // offline: nothing is queued
    EXPECT_EQ(f.call("set_secret", {{"name", "HF_TOKEN"}, {"value", "z"}}).value(), kNotUpdated);
    EXPECT_EQ(f.link.pushes.size(), 2u);
}

// The pages hear when a node's save starts waiting for the mac, and for how long at most; a save that cannot reach
// the mac has no such wait. The calendar's link is named as what it is.
TEST(KeyCommands, ANodesSaveTellsThePagesItsWaitAndNamesTheCalendarLink) {
    platform::fake::ScopedFakeCredentials store;
    kv::testing::TempDir dir;
    EnvGuard state{"KORVANE_STATE_DIR", (dir / "state").string()};
    fakes::FakeApp app;
    app.state->config.lock()->mode = Mode::node;
    AppHandle handle = app.handle();
    cmd::Context ctx{app.state.get(), app.link.get(), app.jobs.get(), &handle};
    cmd::Table table = key_commands();
    auto save = [&] {
        auto r = fakes::call(table, ctx, "set_secret", {{"name", "CALENDAR_ICS_URL"}, {"value", "https://c/x.ics"}});
        return r ? r->get<std::string>() : "error:" + r.error();
    };
    auto waits = [&] {
        std::vector<std::string> out;
        for (const auto& e : app.desktop->emitted())
            if (e.event == "korvane://mac-wait") out.push_back(e.payload.dump());
        return out;
    };

    EXPECT_EQ(save(), "Ссылка на календарь сохранена здесь, но мак не на связи — на маке она не обновилась. Повторите, "
                      "когда связь поднимется.");
    EXPECT_TRUE(waits().empty());
    app.link->has_link = app.link->is_online = true;
    EXPECT_EQ(save(), "Ссылка на календарь сохранена здесь. Мак на связи, но не ответил за 90 с — на маке она не "
                      "подтверждена; запрос к маку остался в очереди.");
    EXPECT_EQ(waits(), std::vector<std::string>{R"({"about":"CALENDAR_ICS_URL","bound_s":90})"});
    EXPECT_EQ(secret_get("CALENDAR_ICS_URL"), "https://c/x.ics");
}

// The Mac's answer is a peer's text: on the terminal its control characters show as escapes, never act.
TEST(KeyCommands, TheMacsAnswerIsPrintedWithItsControlCharactersEscaped) {
    Fixture f;
    f.app.config.lock()->mode = Mode::node;
    f.link.has_link = f.link.is_online = true;
    struct Row {
        std::string reply, printed;
    };
    const std::vector<Row> rows = {
        {"принято", "принято"},
        {"\x1b]0;чужой заголовок\x07\x1b[2J", "\\x1b]0;чужой заголовок\\x07\\x1b[2J"},
        {"строка\rподмена\nвторая\t\x7f", "строка\\x0dподмена\\x0aвторая\\x09\\x7f"},
        {"c1 \xc2\x9b" "31m и \xc2\xa0пробел", "c1 \\u{9b}31m и \xc2\xa0пробел"},
        {"битый \xff\xc2 и \\x1b", "битый \\xff\\xc2 и \\\\x1b"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.reply);
        f.link.reply = row.reply;
        ::testing::internal::CaptureStdout();
        ASSERT_TRUE(f.call("set_secret", {{"name", "HF_TOKEN"}, {"value", "v"}}));
        EXPECT_EQ(::testing::internal::GetCapturedStdout(), "ключ на мак: " + row.printed + "\n");
    }
}

TEST(KeyCommands, StoreFailureIsTheError) {
    Fixture f;
    f.store->set_default({platform::fake::Behaviour::fail});
    kv::testing::spit(f.dir / "state" / "secrets.env", "A=\xFF\n");  // the fallback file cannot be read either
    auto r = f.call("set_secret", {{"name", "A"}, {"value", "b"}});
    ASSERT_FALSE(r);
    EXPECT_EQ(f.guest_restarts, 0);
}

TEST(KeyCommands, VerifyRefusals) {
    Fixture f;
    EXPECT_EQ(f.call("verify_secret", {{"name", "NOPE"}}).error(), "неизвестный ключ NOPE");
    EXPECT_EQ(f.call("verify_secret", {{"name", "TELEGRAM_BOT_TOKEN"}}).error(), "TELEGRAM_BOT_TOKEN нечем проверить");
    EXPECT_EQ(f.call("verify_secret", {{"name", "OPENAI_API_KEY"}}).error(), "OPENAI_API_KEY не задан");
}

TEST(KeyCommands, VerifySendsTheExactRequests) {
    Fixture f;
    kv::testing::FakeHttpServer server;
    EnvGuard a("KORVANE_ANTHROPIC_URL", server.url(""));
    EnvGuard o("KORVANE_OPENAI_URL", server.url("/"));
    f.store->put("ANTHROPIC_API_KEY", "ak");
    f.store->put("OPENAI_API_KEY", "ok");
    server.enqueue({200, {}, R"({"error":"whatever"})"});
    server.enqueue({401, {}, "nope"});
    EXPECT_EQ(f.call("verify_secret", {{"name", "ANTHROPIC_API_KEY"}}).value().dump(), R"({"result":"ok"})");
    EXPECT_EQ(f.call("verify_secret", {{"name", "OPENAI_API_KEY"}}).value().dump(),
              R"({"result":"bad-key","detail":"ключ неверный или отозван"})");
    auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0].method, "POST");
    EXPECT_EQ(reqs[0].path, "/v1/messages");
    EXPECT_EQ(reqs[0].header("x-api-key"), "ak");
    EXPECT_EQ(reqs[0].header("anthropic-version"), "2023-06-01");
    EXPECT_EQ(reqs[0].header("content-type"), "application/json");
    EXPECT_FALSE(reqs[0].header("user-agent").has_value() && reqs[0].header("user-agent")->starts_with("Korvane"));
    EXPECT_EQ(reqs[0].body, R"({"max_tokens":1,"messages":[{"content":".","role":"user"}],"model":"claude-haiku-4-5"})");
    EXPECT_EQ(reqs[1].path, "/v1/chat/completions");
    EXPECT_EQ(reqs[1].header("authorization"), "Bearer ok");
    EXPECT_EQ(reqs[1].body,
              R"({"max_completion_tokens":16,"messages":[{"content":".","role":"user"}],"model":"gpt-5.5"})");
}

TEST(KeyCommands, VerifyTransportFailuresAreVerdicts) {
    Fixture f;
    kv::testing::FakeHttpServer server;
    EnvGuard a("KORVANE_ANTHROPIC_URL", server.url(""));
    f.store->put("ANTHROPIC_API_KEY", "ak");
    kv::testing::FakeResponse hang;
    hang.hang = true;
    server.enqueue(hang);
    auto old = key_verify_timeout;
    key_verify_timeout = std::chrono::milliseconds(300);
    auto r = f.call("verify_secret", {{"name", "ANTHROPIC_API_KEY"}});
    key_verify_timeout = old;
    ASSERT_TRUE(r);
    // A provider that never answers is said as the wait that ran out, not as a request that could not go.
    EXPECT_EQ(r->dump(), R"({"result":"unknown","detail":"провайдер не ответил за 0.3 с"})");

    // A closed port: the request did not go.
    EnvGuard closed("KORVANE_ANTHROPIC_URL", "http://127.0.0.1:9");
    r = f.call("verify_secret", {{"name", "ANTHROPIC_API_KEY"}});
    ASSERT_TRUE(r);
    EXPECT_EQ((*r)["result"], "unknown");
    EXPECT_TRUE((*r)["detail"].get<std::string>().starts_with("запрос не прошёл: не удалось соединиться")) << r->dump();
}

TEST(KeyCommands, ProviderAnswerTable) {
    std::string long_body;
    for (int i = 0; i < 250; ++i) long_body += "ab  \n";
    std::string collapsed;
    for (int i = 0; i < 250; ++i) collapsed += (i ? " ab" : "ab");
    struct Case {
        std::uint16_t status;
        std::string body;
        std::string want;
    };
    const Case cases[] = {
        {200, "error: invalid_api_key", R"({"result":"ok"})"},
        {400, "the MAX_Tokens limit", R"({"result":"ok"})"},
        {400, "Output limit was reached", R"({"result":"ok"})"},
        {401, "Your credit balance is too low", R"({"result":"no-credit","detail":"на счету провайдера нет средств"})"},
        {429, "You exceeded your current quota", R"({"result":"no-credit","detail":"на счету провайдера нет средств"})"},
        {500, "code: invalid_api_key", R"({"result":"bad-key","detail":"ключ неверный или отозван"})"},
        {403, "", R"({"result":"bad-key","detail":"ключ неверный или отозван"})"},
        {429, "", R"({"result":"unknown","detail":"ответ 429: "})"},
        {404, long_body, R"({"result":"unknown","detail":"ответ 404: )" + collapsed.substr(0, 200) + "\"}"},
        {502, "  Ошибка\u00A0шлюза\n", R"({"result":"unknown","detail":"ответ 502: Ошибка шлюза"})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        EXPECT_EQ(classify_provider_error(c.status, c.body).dump(), c.want);
    }
}
