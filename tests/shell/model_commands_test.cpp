#include "shell/model_commands.h"

#include <gtest/gtest.h>

#include "fakes.h"
#include "settings/models.h"
#include "testing/testing.h"

using namespace kv;
using kv::testing::EnvGuard;
using kv::testing::TempDir;

namespace {

struct Fixture : fakes::CommandFixture {
    fakes::FakeLink link;
    Fixture() : CommandFixture(model_commands()) { ctx.runtime = &link; }
};

}  // namespace

TEST(ModelCommands, CloudProxyIsStoredOutsideNodeMode) {
    Fixture f;
    f.link.has_link = f.link.is_online = true;  // a paired brain is never told outside node mode
    ASSERT_EQ(f.call("set_cloud_proxy", {{"url", "  socks5h://u:secret@127.0.0.1:1080 \n"}}).value(), nullptr);
    EXPECT_EQ(Config::load(config_path())->cloud_proxy, "socks5h://u:secret@127.0.0.1:1080");
    EXPECT_TRUE(f.link.pushes.empty());
    ASSERT_TRUE(f.call("set_cloud_proxy", {{"url", "   "}}));
    EXPECT_EQ(Config::load(config_path())->cloud_proxy, std::nullopt);
}

TEST(ModelCommands, CloudProxyInNodeModeGoesToTheMac) {
    Fixture f;
    f.app.config.lock()->mode = Mode::node;
    auto offline = f.call("set_cloud_proxy", {{"url", "http://p:3128"}});
    ASSERT_FALSE(offline);
    EXPECT_EQ(offline.error(), "Мак не на связи — прокси ему не доехал.");
    f.link.has_link = f.link.is_online = true;
    f.link.reply = "ok";
    ::testing::internal::CaptureStdout();
    auto r = f.call("set_cloud_proxy", {{"url", " http://p:3128 "}});
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "прокси на мак: ok\n");
    ASSERT_TRUE(r);
    ASSERT_EQ(f.link.pushes.size(), 1u);
    EXPECT_EQ(f.link.pushes[0].kind, "proxy.set");
    EXPECT_EQ(f.link.pushes[0].payload, (json::Json{{"url", "http://p:3128"}}));
    EXPECT_EQ(f.link.pushes[0].wait, std::chrono::seconds(30));
    EXPECT_FALSE(fs::exists(config_path()));  // nothing stored here in node mode
}

TEST(ModelCommands, ModelChoiceIsStoredAndPushed) {
    Fixture f;
    std::string key(model_roles()[0].key);
    f.link.has_link = f.link.is_online = true;
    f.link.reply = "принято";
    auto r = f.call("model_set", {{"key", key}, {"model", " my/model "}});
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(model_for_role(key), "my/model");
    ASSERT_EQ(f.link.pushes.size(), 1u);
    EXPECT_EQ(f.link.pushes[0].payload, (json::Json{{"models", {{key, "my/model"}}}}));
    EXPECT_EQ(f.call("model_set", {{"key", "нет"}, {"model", "x"}}).error(), "нет такой работы: нет");
    EXPECT_EQ(f.link.pushes.size(), 1u);
    EXPECT_TRUE(f.call("models_list", json::Json::object())->is_array());
}

TEST(ModelCommands, PromptCommands) {
    Fixture f;
    auto list = f.call("prompts_list", json::Json::object());
    ASSERT_TRUE(list && list->is_array() && !list->empty());
    std::string key = (*list)[0]["key"];
    auto changed = f.call("prompt_set", {{"key", key}, {"text", " новое "}});
    ASSERT_TRUE(changed);
    EXPECT_EQ((*changed)[0]["text"], "новое");
    EXPECT_EQ((*changed)[0]["changed"], true);
    EXPECT_EQ(f.call("prompt_set", {{"key", "x"}, {"text", "y"}}).error(), "нет такого правила: x");
}
