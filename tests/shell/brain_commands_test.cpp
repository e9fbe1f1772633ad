#include "shell/brain_commands.h"

#include <gtest/gtest.h>

#include "brain/gateway.h"
#include "brain/identity.h"
#include "brain/spend_journal.h"
#include "fakes.h"
#include "gateway/fake_gateway.h"
#include "platform/fake/credentials_fake.h"
#include "testing/runtime_identity.h"

using namespace kv;

namespace {

struct Fixture : fakes::CommandFixture {
    platform::fake::ScopedFakeCredentials store;
    fakes::FakeLink link;
    std::shared_ptr<fakes::FakeBackend> backend = std::make_shared<fakes::FakeBackend>();
    Fixture() : CommandFixture(brain_commands()) {
        ctx.runtime = &link;
        app.brain = std::make_shared<Router>(backend);
    }
    void set_mode(Mode m) { app.config.lock()->mode = m; }
    std::string answer(const std::string& name) {
        auto r = call(name);
        return r ? r->dump() : "error:" + r.error();
    }
};

constexpr const char* kZeroView =
    R"({"spent":0.0,"limit":0.0,"share":0.0,"by_source":{},"cloud_allowed":true,"warning":null})";

}  // namespace

TEST(BrainCommands, SpendReportMergesTheBrainOnlyWhileItIsOnline) {
    Fixture f;
    SpendJournal::record(SpendSource::chat, "anthropic", "anthropic/claude", 0.5, "");
    f.link.spend_answer = json::Json::parse(R"({"ours":2,"by_source":[{"name":"разговор","usd":1.0,"times":3}],)"
                                            R"("by_provider":[],"spending":{"spent":2}})");

    auto alone = f.call("spend_report", json::Json::object());
    ASSERT_TRUE(alone) << alone.error();
    EXPECT_EQ((*alone)["ours"], 0.5);
    EXPECT_EQ((*alone)["reported"].size(), 2u);
    EXPECT_EQ((*alone)["balance_note"], "Остаток провайдеры по API не отдают — он виден только в их кабинете.");

    f.link.has_link = f.link.is_online = true;
    auto merged = f.call("spend_report", json::Json::object());
    ASSERT_TRUE(merged) << merged.error();
    EXPECT_EQ((*merged)["ours"], 2.5);
    EXPECT_EQ((*merged)["by_source"].dump(), R"([{"name":"разговор","usd":1.5,"times":4}])");
    EXPECT_EQ((*merged)["by_provider"].dump(), R"([{"name":"anthropic","usd":0.5,"times":1}])");
}

TEST(BrainCommands, ReadyFollowsTheMode) {
    Fixture f;
    // Node mode reads only the link: the local runtime is never asked.
    f.set_mode(Mode::node);
    f.backend->healthy = true;
    EXPECT_EQ(f.answer("brain_ready"), "false");  // no channel
    f.link.has_link = true;
    EXPECT_EQ(f.answer("brain_ready"), "false");  // reconnecting
    f.link.is_online = true;
    f.backend->healthy = false;
    EXPECT_EQ(f.answer("brain_ready"), "true");
    EXPECT_EQ(f.backend->health_checks(), 0);

    // The other modes ask the router, whatever the link says.
    for (Mode m : {Mode::standalone, Mode::recorder}) {
        f.set_mode(m);
        f.backend->healthy = false;
        EXPECT_EQ(f.answer("brain_ready"), "false");
        f.backend->healthy = true;
        EXPECT_EQ(f.answer("brain_ready"), "true");
    }
    EXPECT_EQ(f.backend->health_checks(), 4);
}

TEST(BrainCommands, SpendingTakesTheBrainsFiguresWhenTheyRead) {
    Fixture f;
    f.set_mode(Mode::standalone);
    EXPECT_EQ(f.answer("brain_spending"), kZeroView);

    f.link.has_link = f.link.is_online = true;
    f.link.spend_answer = json::Json::parse(R"({"spending":{"spent":1.5,"by_source":{"chat":1.5}},"ours":9})");
    EXPECT_EQ(f.answer("brain_spending"),
              R"({"spent":1.5,"limit":0.0,"share":0.0,"by_source":{"chat":1.5},"cloud_allowed":true,"warning":null})");
    for (const char* unreadable : {R"({"spending":{"spent":1.5}})", R"({"spending":{"spent":"1","by_source":{}}})",
                                   R"({"ours":1})", R"([1,2])"}) {
        SCOPED_TRACE(unreadable);
        f.link.spend_answer = json::Json::parse(unreadable);
        EXPECT_EQ(f.answer("brain_spending"), kZeroView);
    }
}

TEST(BrainCommands, SpendingOfTwoMainAnswersIsTheirSumUnderChat) {
    Fixture f;
    f.backend->script_reply("a", Usage{1200, 300, 0});
    f.backend->script_reply("b", Usage{100, 10, 0});
    double sum = 0;
    for (const char* q : {"привет", "как дела"}) {
        auto a = f.app.brain->brain_ask_no_stream(kDefaultSession, BrainTask{q}, SpendSource::chat);
        ASSERT_TRUE(a) << a.error().message();
        sum += a->cost;
    }
    auto view = f.call("brain_spending");
    ASSERT_TRUE(view) << view.error();
    EXPECT_EQ((*view)["spent"].get<double>(), sum);
    EXPECT_EQ((*view)["by_source"].dump(), json::Json({{"chat", sum}}).dump());
    EXPECT_EQ(read_spend_journal(0).size(), 2u);
}

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The ask as the bridge runs it: the fakes of a whole application, the handle injected, waits the test chooses.
struct AskFixture {
    kv::testing::TempDir dir;
    kv::testing::EnvGuard state_dir{"KORVANE_STATE_DIR", (dir / "state").string()};
    fakes::FakeApp app;
    AppHandle handle = app.handle();
    cmd::Context ctx{app.state.get(), app.link.get(), app.jobs.get(), &handle};
    cmd::Table table;

    explicit AskFixture(AskWaits waits = {}) : table(brain_commands(waits)) {}
    void set_mode(Mode m) { app.state->config.lock()->mode = m; }
    // The answer with its measured time kept apart in `took_ms` (the line shows the wait the user had), 0 in its place.
    std::string ask(const std::string& text) {
        auto r = fakes::call(table, ctx, "brain_ask", {{"text", text}});
        if (!r) return "error:" + r.error();
        if (r->contains("took_ms")) {
            took_ms = (*r)["took_ms"].get<std::uint64_t>();
            (*r)["took_ms"] = 0;
        }
        return r->dump();
    }
    std::uint64_t took_ms = 0;
    // The pieces sent to the page, in order.
    std::vector<std::string> deltas() {
        std::vector<std::string> out;
        for (const auto& e : app.desktop->emitted())
            if (e.event == "korvane://brain-delta") out.push_back(e.payload.get<std::string>());
        return out;
    }
};

std::string result(const std::string& text, const std::string& model, const std::string& billed,
                   const std::string& reason, std::uint64_t took_ms = 0, double cost = 0) {
    return json::Json{{"text", text}, {"model", model},      {"billed_as", billed},
                      {"reason", reason}, {"took_ms", took_ms}, {"cost", cost}}
        .dump();
}

const std::string kMacSilent = "\n\nОтвет может приехать позже — вопрос остался в очереди.";
const std::string kLocalNote = "\n\n_Мозг на маке сейчас недоступен — отвечала локальная модель._";

}  // namespace

TEST(BrainAsk, APanelRequestBuildsThePanelInEveryModeAndAsksNoBrain) {
    const std::string sources = "источников ещё нет: добавьте первую панель с адресом и ключом, дальше хватит фразы";
    struct Case {
        std::expected<json::Json, std::string> built;
        std::string text;
    };
    const Case cases[] = {
        {json::Json::parse(R"([{"panel":{"name":"Погода"}},{"panel":{"name":"Продажи"}}])"),
         "Построил панель «Продажи» — она на вкладке «Дашборды»."},
        {std::unexpected(sources), "Панель не построилась: " + sources},
        {json::Json::array(), "Построил панель «» — она на вкладке «Дашборды»."},
    };
    for (Mode mode : {Mode::recorder, Mode::node, Mode::standalone})
        for (const Case& c : cases) {
            SCOPED_TRACE(fmt::format("{} {}", mode_name(mode), c.text));
            AskFixture f;
            f.set_mode(mode);
            f.app.link->has_link = f.app.link->is_online = true;
            f.app.link->agent_answer = "мак";
            f.app.panels->phrases["построй дашборд продаж"] = "продаж";
            f.app.panels->built = c.built;
            EXPECT_EQ(f.ask("построй дашборд продаж"),
                      result(c.text, "панель", "panel", "прямая просьба построить панель"));
            EXPECT_EQ(f.app.panels->prompts, std::vector<std::string>{"продаж"});
            EXPECT_TRUE(f.app.link->asks.empty());
            EXPECT_TRUE(f.app.backend->calls().empty());
        }
}

TEST(BrainAsk, NodeModeWithoutAnOnlineChannelAnswersAtOnceWithTheLinkStatus) {
    struct Case {
        bool channel;
        std::optional<std::string> status;
        std::string line;
    };
    const Case cases[] = {
        {false, std::nullopt, "канал не поднят"},
        {true, "подключаюсь", "подключаюсь"},
        {true, "переподключаюсь через 4 с: сброс соединения", "переподключаюсь через 4 с: сброс соединения"},
        {true, "офлайн: нет сети", "офлайн: нет сети"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        AskFixture f;  // the real 120 s wait: a command that waited would show here
        f.set_mode(Mode::node);
        f.app.link->paired = true;
        f.app.link->has_link = c.channel;
        f.app.link->set_status(c.status);
        EXPECT_EQ(f.ask("привет"), result("Мак не ответил. Связь: " + c.line + "." + kMacSilent, "мозг на маке", "link",
                                          "мак молчит"));
        ASSERT_EQ(f.app.link->asks.size(), 1u);
        EXPECT_EQ(f.app.link->asks[0].question, "привет");
        EXPECT_EQ(f.app.link->asks[0].limit, 120s);
        EXPECT_TRUE(f.app.backend->calls().empty());
    }
}

// A node with no mac paired has nobody to ask: it says so and where to pair, queues nothing and asks no local model.
TEST(BrainAsk, AnUnpairedNodeSaysWhereToPairAndQueuesNothing) {
    AskFixture f;
    f.set_mode(Mode::node);
    f.app.backend->script_reply("локально", Usage{1, 1, 0}, "anthropic/claude-haiku-4-5");
    EXPECT_EQ(f.ask("привет"),
              "error:Эта машина — узел: думает за неё мак, а он с ней ещё не сопряжён, так что спросить некого. Сопрягите "
              "мак на вкладке «Связь с маком» — тогда вопросы пойдут к нему.");
    EXPECT_TRUE(f.app.link->asks.empty());
    EXPECT_TRUE(f.app.backend->calls().empty());
}

TEST(BrainAsk, NodeModeWaitsForTheMacAndNeverAsksTheLocalRouter) {
    AskFixture f({.node = 60ms, .other = 10ms});
    f.set_mode(Mode::node);
    f.app.link->paired = true;
    f.app.link->has_link = f.app.link->is_online = true;
    f.app.link->set_status("онлайн, локальная сеть");
    auto t0 = Clock::now();
    EXPECT_EQ(f.ask("привет"), result("Мак не ответил. Связь: онлайн, локальная сеть." + kMacSilent, "мозг на маке",
                                      "link", "мак молчит"));
    EXPECT_GE(Clock::now() - t0, 60ms);
    EXPECT_GE(f.took_ms, 60u) << "the silence's line says how long it was waited for";
    EXPECT_EQ(f.app.link->asks.back().limit, 60ms);

    // The Mac answers: its pieces went to the page through the handle, the answer is free.
    f.app.link->agent_pieces = {"От", "вет"};
    f.app.link->agent_answer = "Ответ мака";
    f.app.link->agent_thinks = 30ms;
    EXPECT_EQ(f.ask("привет"), result("Ответ мака", "мозг на маке", "link", "ответил мак"));
    EXPECT_GE(f.took_ms, 30u) << "a streamed answer's line says the time it took";
    EXPECT_TRUE(f.app.link->asks.back().with_app);
    EXPECT_EQ(f.deltas(), (std::vector<std::string>{"От", "вет"}));
    EXPECT_TRUE(f.app.backend->calls().empty());
}

TEST(BrainAsk, OtherModesFallBackToTheLocalRouterWithANoteWhenPaired) {
    for (Mode mode : {Mode::recorder, Mode::standalone}) {
        SCOPED_TRACE(mode_name(mode));
        AskFixture f({.node = 10s, .other = 40ms});
        f.set_mode(mode);
        f.app.backend->pieces = {"Го", "тово"};
        f.app.backend->script_reply("Готово", Usage{1200, 300, 0}, "anthropic/claude-haiku-4-5");
        // Nothing paired: the link step gives nothing at once, the answer carries no note.
        EXPECT_EQ(f.ask("привет"), result("Готово", "anthropic/claude-haiku-4-5", "anthropic/claude-haiku-4-5",
                                          "короткий вопрос", 0, 0.0027));
        EXPECT_GE(f.took_ms, 12u) << "the backend's own time, at least";
        EXPECT_EQ(f.app.link->asks.back().limit, 40ms);
        EXPECT_EQ(f.deltas(), (std::vector<std::string>{"Го", "тово"}));
        auto calls = f.app.backend->calls();
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0].session, "main");
        EXPECT_EQ(calls[0].tier.name, "main");
        EXPECT_TRUE(calls[0].streaming);

        // Paired but offline: the note.
        f.app.link->paired = true;
        f.app.link->has_link = true;
        EXPECT_EQ(f.ask("привет"), result("готово" + kLocalNote, "anthropic/claude-haiku-4-5",
                                          "anthropic/claude-haiku-4-5", "короткий вопрос", 0, 0.0));

        // Online but slower than the wait: its pieces were shown, then the local answer with the note.
        f.app.link->is_online = true;
        f.app.link->agent_pieces = {"мак:"};
        auto t0 = Clock::now();
        EXPECT_EQ(f.ask("привет"), result("готово" + kLocalNote, "anthropic/claude-haiku-4-5",
                                          "anthropic/claude-haiku-4-5", "короткий вопрос", 0, 0.0));
        EXPECT_GE(Clock::now() - t0, 40ms);
        EXPECT_GE(f.took_ms, 40u) << "the line counts the wait for the mac too";
        EXPECT_EQ(f.deltas(), (std::vector<std::string>{"Го", "тово", "Го", "тово", "мак:", "Го", "тово"}));

        // The Mac in time: its answer, not the router's.
        f.app.link->agent_answer = "с мака";
        EXPECT_EQ(f.ask("привет"), result("с мака", "мозг на маке", "link", "ответил мак"));
        EXPECT_EQ(f.app.backend->calls().size(), 3u);
    }
}

TEST(BrainAsk, TheLocalRoutersFailureIsTheCommandsAndALostPieceIsNot) {
    AskFixture f;
    f.set_mode(Mode::standalone);
    f.app.backend->script(std::unexpected(BrainError::unreachable("connection refused")));
    EXPECT_EQ(f.ask("привет"), "error:мозг не отвечает: connection refused");
    f.app.backend->script(std::unexpected(BrainError::timeout(600)));
    EXPECT_EQ(f.ask("привет"), "error:мозг не ответил за 600 с");

    // The page cannot be reached: the pieces are dropped, the answer still comes.
    f.app.desktop->fail("emit");
    f.app.backend->pieces = {"a", "b"};
    EXPECT_EQ(f.ask("привет"), result("готово", "anthropic/claude-haiku-4-5", "anthropic/claude-haiku-4-5",
                                      "короткий вопрос", 0, 0.0));
}

// The real gateway road: the router over the gateway client against the stand-in runtime.
TEST(BrainAsk, TheLocalAnswerStreamsFromTheGatewayAndFailsWhenItIsDown) {
    AskFixture f;
    f.set_mode(Mode::standalone);
    kv::testing::TempDir home;
    kv::testing::write_runtime_identity(home / "identity");
    auto identity = load_device_identity(home / "identity");
    ASSERT_TRUE(identity) << identity.error().message();
    auto gateway = std::make_unique<kv::testing::FakeGateway>();
    f.app.state->brain = std::make_shared<Router>(std::make_shared<GatewayBackend>(gateway->port(), std::move(*identity)));

    auto r = fakes::call(f.table, f.ctx, "brain_ask", {{"text", "привет"}});
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(f.deltas(), (std::vector<std::string>{"При", "вет!"}));
    json::Json expected = json::Json::parse(result("Привет!", "anthropic/claude-haiku-4-5",
                                                   "anthropic/claude-haiku-4-5", "короткий вопрос", 0, 0.0027));
    expected["took_ms"] = (*r)["took_ms"];  // measured
    EXPECT_EQ(r->dump(), expected.dump());
    EXPECT_EQ(f.app.state->brain->spending_snapshot().spent, 0.0027);

    gateway.reset();
    std::string down = f.ask("привет");
    // The connection it kept ends, then the port is closed: both said in our words, as a soak with the gateway
    // killed met them ("End of file", then "Connection refused").
    EXPECT_TRUE(down == "error:мозг не отвечает: соединение с gateway оборвалось: другая сторона закрыла соединение" ||
                down.starts_with("error:мозг не отвечает: не отправить запрос: соединени") ||
                down == "error:мозг не отвечает: gateway не отвечает: соединение отклонено")
        << down;
    EXPECT_EQ(f.ask("привет"), "error:мозг не отвечает: gateway не отвечает: соединение отклонено");
}

TEST(BrainMachine, AsksThePairedBrainOnlyAndPassesItsAnswerOn) {
    AskFixture f;
    auto machine = [&] {
        auto r = fakes::call(f.table, f.ctx, "brain_machine", json::Json::object());
        return r ? r->dump() : "error:" + r.error();
    };
    const std::string said =
        R"({"load":1.25,"ram_used_mb":9000,"ram_total_mb":16384,"top":[["ollama",4200.5]],"extra":{"b":1,"a":null}})";
    f.app.link->states["машина"] = json::Json::parse(said);

    EXPECT_EQ(machine(), "null");  // nothing paired: the link is not asked
    EXPECT_TRUE(f.app.link->state_asks.empty());
    f.app.link->has_link = true;
    EXPECT_EQ(machine(), "null");  // offline
    f.app.link->is_online = true;
    EXPECT_EQ(machine(), said);
    EXPECT_EQ(f.app.link->state_asks, (std::vector<std::string>{"машина", "машина"}));
}
