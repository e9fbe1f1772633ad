#include "shell/brain_commands.h"

#include <gtest/gtest.h>

#include "brain/spend_journal.h"
#include "fakes.h"
#include "platform/fake/credentials_fake.h"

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

    f.link.paired = f.link.is_online = true;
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
    f.link.paired = true;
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

    f.link.paired = f.link.is_online = true;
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
