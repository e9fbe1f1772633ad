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
    Fixture() : CommandFixture(brain_commands()) { ctx.runtime = &link; }
};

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

    f.link.channel = f.link.is_online = true;
    auto merged = f.call("spend_report", json::Json::object());
    ASSERT_TRUE(merged) << merged.error();
    EXPECT_EQ((*merged)["ours"], 2.5);
    EXPECT_EQ((*merged)["by_source"].dump(), R"([{"name":"разговор","usd":1.5,"times":4}])");
    EXPECT_EQ((*merged)["by_provider"].dump(), R"([{"name":"anthropic","usd":0.5,"times":1}])");
}
