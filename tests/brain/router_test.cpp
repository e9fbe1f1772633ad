#include "brain/router.h"

#include <memory>

#include <gtest/gtest.h>

#include "testing/scripted_backend.h"
#include "testing/testing.h"

using namespace kv;
using kv::testing::EnvGuard;
using kv::testing::ScriptedBackend;
using kv::testing::TempDir;

namespace {

std::string repeat(std::string_view s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
}

// A router over a scripted backend, a private journal and a clock the test turns.
struct Fixture {
    TempDir dir;
    EnvGuard state{"KORVANE_STATE_DIR", (dir / "state").string()};
    std::shared_ptr<ScriptedBackend> backend = std::make_shared<ScriptedBackend>();
    std::shared_ptr<std::int64_t> now = std::make_shared<std::int64_t>(1740787200);  // 2025-03-01 00:00 UTC
    std::unique_ptr<Router> router;

    explicit Fixture(Tiers tiers = model_tiers()) {
        router = std::make_unique<Router>(backend, std::move(tiers), [now = now] { return *now; });
    }
    std::expected<BrainAnswer, BrainError> ask(const std::string& text, SpendSource source = SpendSource::chat) {
        return router->brain_ask_no_stream(kDefaultSession, BrainTask{text}, source);
    }
};

}  // namespace

TEST(Router, RouteTable) {
    struct Case {
        BrainTask task;
        TierKind tier;
        const char* reason;
    };
    const std::string cyr280 = repeat("ж", 280);
    const Case cases[] = {
        {{"привет", true, false, true}, TierKind::strong, "задача просит сильную модель"},
        {{"привет", true, false, false}, TierKind::local, "фоновая задача — только локально"},
        {{"привет", true, true, false}, TierKind::local, "фоновая задача — только локально"},
        {{"привет", false, true, false}, TierKind::strong, "нужны инструменты"},
        {{"привет", false, false, true}, TierKind::main, "короткий вопрос"},
        {{"run SELECT * from t", false, false, false}, TierKind::strong, "код или разбор ошибки"},
        {{"run select * from t", false, false, false}, TierKind::strong, "код или разбор ошибки"},
        {{"Select x", false, false, false}, TierKind::strong, "код или разбор ошибки"},
        {{"selected", false, false, false}, TierKind::main, "короткий вопрос"},
        {{"see HTTP docs", false, false, false}, TierKind::strong, "код или разбор ошибки"},
        {{"Ошибка в отчёте", false, false, false}, TierKind::strong, "код или разбор ошибки"},
        {{"ОШИБКА", false, false, false}, TierKind::strong, "код или разбор ошибки"},
        {{"```x```", false, false, false}, TierKind::strong, "код или разбор ошибки"},
        {{"a stack trace", false, false, false}, TierKind::strong, "код или разбор ошибки"},
        {{"definitely important", false, false, false}, TierKind::main, "короткий вопрос"},
        // The marker's space is part of it; trimming takes the trailing one away.
        {{"please def ", false, false, false}, TierKind::main, "короткий вопрос"},
        {{"  " + cyr280 + " \n", false, false, false}, TierKind::main, "короткий вопрос"},
        {{cyr280 + "ж", false, false, false}, TierKind::strong, "длинный запрос"},
        {{" \t\u2003\n", false, false, false}, TierKind::main, "короткий вопрос"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.task.text.substr(0, 40));
        EXPECT_EQ(route_task(c.task), (Route{c.tier, c.reason}));
    }
}

TEST(Router, PricesInTheStatedOrder) {
    Tiers t = model_tiers();
    MonthSpend m;
    double main = record_spend(m, SpendCategory::chat, t.main, Usage{1200, 300, 0}, "2025-03");
    EXPECT_EQ(main, (1200 * 1.0 + 300 * 5.0) / 1000000.0);
    EXPECT_DOUBLE_EQ(main, 0.0027);
    double strong = record_spend(m, SpendCategory::chat, t.strong, Usage{10000, 2000, 50000}, "2025-03");
    EXPECT_EQ(strong, ((10000 * 3.0 + 2000 * 15.0) + 50000 * 0.3) / 1000000.0);
    EXPECT_DOUBLE_EQ(strong, 0.075);
    EXPECT_EQ(m.totals.at(SpendCategory::chat), main + strong);
    EXPECT_EQ(month_key(1740787199), "2025-02");
    EXPECT_EQ(month_key(1740787200), "2025-03");
    EXPECT_EQ(month_key(-5), "1970-01");
    EXPECT_EQ(month_key(253402300800), "10000-01");
}

TEST(Router, BackgroundWithoutALocalTierNeverReachesTheBackend) {
    Fixture f;
    BrainTask task{"собери сводку", true, true, false};
    auto r = f.router->brain_ask_no_stream(kDefaultSession, task, SpendSource::jobs);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "фоновая задача — только локально, а локальной модели на этой машине нет");
    EXPECT_TRUE(f.backend->calls().empty());
}

TEST(Router, PricedAnswersAreCountedAndJournalledLocalOnesNot) {
    Fixture f(model_tiers().set_local("local", "ollama/q"));
    f.backend->script_reply("да", Usage{1200, 300, 0});
    f.backend->script_reply("код", Usage{10000, 2000, 50000}, "anthropic/claude-sonnet-5-20260101");
    f.backend->script_reply("локально", Usage{5000, 5000, 0}, "ollama/q");

    std::vector<std::string> pieces;
    f.backend->pieces = {"д", "а"};
    auto main = f.router->brain_ask_blocking(kDefaultSession, BrainTask{"привет"}, SpendSource::chat,
                                             [&](const std::string& p) { pieces.push_back(p); });
    ASSERT_TRUE(main) << main.error().message();
    EXPECT_EQ(pieces, (std::vector<std::string>{"д", "а"}));
    EXPECT_EQ(main->text, "да");
    EXPECT_EQ(main->model, "anthropic/claude-haiku-4-5");
    EXPECT_EQ(main->billed_as, "anthropic/claude-haiku-4-5");
    EXPECT_EQ(main->reason, "короткий вопрос");
    EXPECT_EQ(main->took_ms, 12u);
    EXPECT_EQ(main->tier, TierKind::main);
    EXPECT_DOUBLE_EQ(main->cost, 0.0027);

    auto strong = f.router->brain_ask_no_stream(kDefaultSession, BrainTask{"разбор", true, false, true}, SpendSource::jobs);
    ASSERT_TRUE(strong);
    EXPECT_EQ(strong->model, "anthropic/claude-sonnet-5-20260101");
    EXPECT_EQ(strong->billed_as, "anthropic/claude-sonnet-5");
    EXPECT_DOUBLE_EQ(strong->cost, 0.075);

    auto local = f.router->brain_ask_no_stream(kDefaultSession, BrainTask{"фон", true}, SpendSource::jobs);
    ASSERT_TRUE(local);
    EXPECT_EQ(local->tier, TierKind::local);
    EXPECT_EQ(local->cost, 0.0);
    EXPECT_EQ(local->billed_as, "ollama/q");

    // The backend was told the tier, the session and the text unchanged.
    auto calls = f.backend->calls();
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0].session, "main");
    EXPECT_EQ(calls[0].tier.name, "main");
    EXPECT_TRUE(calls[0].streaming);
    EXPECT_EQ(calls[1].tier.name, "strong");
    EXPECT_EQ(calls[2].tier.name, "local");

    // Jobs count under chat; the journal keeps the true source; the local answer left no line.
    MonthSpend m = f.router->month_spend();
    EXPECT_EQ(m.month, "2025-03");
    ASSERT_EQ(m.totals.size(), 1u);
    EXPECT_EQ(m.totals.at(SpendCategory::chat), main->cost + strong->cost);
    auto lines = read_spend_journal(0);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].source, SpendSource::chat);
    EXPECT_EQ(lines[0].provider, "anthropic");
    EXPECT_EQ(lines[0].model, "anthropic/claude-haiku-4-5");
    EXPECT_EQ(lines[0].usd, main->cost);
    EXPECT_EQ(lines[0].note, "");
    EXPECT_EQ(lines[1].source, SpendSource::jobs);
    EXPECT_EQ(lines[1].model, "anthropic/claude-sonnet-5");

    Spending view = f.router->spending_snapshot();
    EXPECT_EQ(view.spent, main->cost + strong->cost);
    EXPECT_EQ(view.by_source, (std::map<std::string, double>{{"chat", main->cost + strong->cost}}));
}

TEST(Router, FailuresPassThroughUncounted) {
    Fixture f;
    f.backend->script(std::unexpected(BrainError::timeout(600)));
    auto r = f.ask("привет");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "мозг не ответил за 600 с");
    EXPECT_TRUE(f.router->month_spend().totals.empty());
    EXPECT_TRUE(read_spend_journal(0).empty());
    const std::pair<BrainError, const char*> texts[] = {
        {BrainError::unreachable("x"), "мозг не отвечает: x"},
        {BrainError::failed("y"), "мозг вернул ошибку: y"},
    };
    for (const auto& [e, text] : texts) EXPECT_EQ(e.message(), text);
}

TEST(Router, TheFirstPricedAnswerOfANewMonthClearsTheTotals) {
    Fixture f;
    f.backend->script_reply("a", Usage{1000000, 0, 0});
    f.backend->script_reply("b", Usage{0, 1000000, 0});
    ASSERT_TRUE(f.ask("a"));
    ASSERT_TRUE(f.ask("b", SpendSource::meetings));
    EXPECT_EQ(f.router->spending_snapshot().spent, 6.0);

    // The month turns; nothing priced yet: the view still shows the old month.
    *f.now = 1743465600;  // 2025-04-01 00:00 UTC
    Spending old = f.router->spending_snapshot();
    EXPECT_EQ(old.by_source, (std::map<std::string, double>{{"chat", 1.0}, {"meetings", 5.0}}));

    f.backend->script_reply("c", Usage{2000000, 0, 0});
    ASSERT_TRUE(f.ask("c"));
    MonthSpend m = f.router->month_spend();
    EXPECT_EQ(m.month, "2025-04");
    EXPECT_EQ(m.totals, (std::map<SpendCategory, double>{{SpendCategory::chat, 2.0}}));
}

TEST(Router, HealthIsTheBackendsAndAFreshRouterHasTheCurrentMonth) {
    Fixture f;
    EXPECT_FALSE(f.router->health());
    f.backend->healthy = true;
    EXPECT_TRUE(f.router->health());
    EXPECT_EQ(f.backend->health_checks(), 2);
    EXPECT_EQ(f.router->month_spend().month, "2025-03");
    EXPECT_EQ(f.router->spending_snapshot(), Spending{});
    Router plain(f.backend);
    EXPECT_EQ(plain.month_spend().month, month_key());
    EXPECT_FALSE(plain.tiers().local);
}
