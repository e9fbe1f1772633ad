#include "settings/models.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

#include "override_fixture.h"

using kv::json::Json;
using kv::testing::slurp;
using kv::testing::spit;

namespace {

using kv::testing::kBom;

struct ModelState : kv::testing::OverrideState {
    ModelState() : OverrideState("модели.json") {}
};

}  // namespace

TEST(ModelCatalogue, RowsAreConsistent) {
    auto roles = kv::model_roles();
    ASSERT_EQ(roles.size(), 17u);
    EXPECT_EQ(roles.front().key, "картинка.правка");
    EXPECT_EQ(roles.back().key, "переделка.видео");
    std::set<std::string_view> keys;
    std::size_t candidates = 0;
    for (const kv::ModelRole& role : roles) {
        SCOPED_TRACE(std::string(role.key));
        EXPECT_TRUE(keys.insert(role.key).second);
        EXPECT_GE(role.choices.size(), 2u);
        EXPECT_LE(role.choices.size(), 9u);
        bool has_default = false;
        for (const auto& c : role.choices) has_default |= c.model == role.default_model;
        EXPECT_TRUE(has_default);
        candidates += role.choices.size();
    }
    EXPECT_EQ(candidates, 54u);
    EXPECT_EQ(kv::role_info("футаж.оживление"), "fal-ai/veo3.1/fast/image-to-video");
    EXPECT_EQ(kv::role_info("футаж.оживление "), std::nullopt);
    EXPECT_EQ(kv::role_info(""), std::nullopt);
}

TEST_F(ModelState, FreshStateShowsEveryDefault) {
    Json views = kv::models_view();
    ASSERT_EQ(views.size(), 17u);
    for (std::size_t i = 0; i < views.size(); ++i) {
        const Json& v = views[i];
        EXPECT_EQ(v["key"], kv::model_roles()[i].key);
        EXPECT_EQ(v["model"], v["default"]);
        EXPECT_EQ(v["changed"], false);
    }
    EXPECT_EQ(kv::model_choices(), Json::object());
    EXPECT_EQ(kv::model_for_role("встреча.расшифровка"), "ggml-large-v3.bin");
    EXPECT_EQ(kv::model_for_role("нет.такой"), "");
    EXPECT_FALSE(std::filesystem::exists(file));

    // Member order and number forms as the screen receives them.
    const Json& first = views[0];
    std::vector<std::string> names;
    for (const auto& [k, _] : first.items()) names.push_back(k);
    EXPECT_EQ(names, (std::vector<std::string>{"key", "title", "about", "model", "default", "changed", "choices"}));
    EXPECT_EQ(*kv::json::to_compact(first["choices"][0]),
              R"({"model":"fal-ai/bytedance/seedream/v4/edit","price":0.03,"unit":"за обращение",)"
              R"("note":"правку делает в полную силу и человека держит — выбрана после сравнения на живых фотографиях"})");
    Json spare = view_of(views, "разговор.запасная");
    EXPECT_EQ(*kv::json::to_compact(spare["choices"][0]["price"]), "1.0");
    EXPECT_EQ(spare["choices"][2]["model"], "");
}

TEST_F(ModelState, ChoiceIsStoredTrimmedAndShownAsChanged) {
    ASSERT_TRUE(kv::set_model("встреча.саммари", "  claude-sonnet-5 \t"));
    EXPECT_EQ(slurp(file), "{\n  \"models\": {\n    \"встреча.саммари\": \"claude-sonnet-5\"\n  }\n}");
    EXPECT_EQ(kv::model_for_role("встреча.саммари"), "claude-sonnet-5");
    Json views = kv::models_view();
    EXPECT_EQ(view_of(views, "встреча.саммари")["model"], "claude-sonnet-5");
    EXPECT_EQ(view_of(views, "встреча.саммари")["changed"], true);
    EXPECT_EQ(view_of(views, "текст.правка")["changed"], false);

    // Unicode white space is cut too; any id is taken, candidate or not.
    ASSERT_TRUE(kv::set_model("текст.правка", "\u3000my-own-model\u00a0"));
    EXPECT_EQ(kv::model_for_role("текст.правка"), "my-own-model");
    EXPECT_EQ(kv::model_choices(), Json::parse(R"({"встреча.саммари":"claude-sonnet-5","текст.правка":"my-own-model"})"));
}

TEST_F(ModelState, DefaultStaysChangedAndBlankResets) {
    ASSERT_TRUE(kv::set_model("встреча.облако", "whisper-1"));
    EXPECT_EQ(view_of(kv::models_view(), "встреча.облако")["changed"], true);

    for (std::string_view blank : {"", "   ", "\n\t"}) {
        SCOPED_TRACE(std::string(blank));
        ASSERT_TRUE(kv::set_model("встреча.облако", "gpt-4o-transcribe"));
        ASSERT_TRUE(kv::set_model("встреча.облако", blank));
        Json v = view_of(kv::models_view(), "встреча.облако");
        EXPECT_EQ(v["model"], "whisper-1");
        EXPECT_EQ(v["changed"], false);
        EXPECT_EQ(slurp(file), "{\n  \"models\": {}\n}");
    }

    // The spare role's "no model" candidate is a reset like any blank choice.
    ASSERT_TRUE(kv::set_model("разговор.запасная", "anthropic/claude-sonnet-5"));
    ASSERT_TRUE(kv::set_model("разговор.запасная", ""));
    EXPECT_EQ(kv::model_choices(), Json::object());
}

TEST_F(ModelState, ResetWithoutFileCreatesFolderAndFile) {
    ASSERT_TRUE(kv::set_model("голос.озвучка", " "));
    EXPECT_EQ(slurp(file), "{\n  \"models\": {}\n}");
}

TEST_F(ModelState, UnknownRoleIsRefusedAndTouchesNothing) {
    auto r = kv::set_model("картинка.всё", "x");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "нет такой работы: картинка.всё");
    EXPECT_FALSE(std::filesystem::exists(file.parent_path()));

    spit(file, "{\"models\": {\"a\": \"b\"}} ");
    ASSERT_FALSE(kv::set_model("Картинка.правка", "x"));
    EXPECT_EQ(slurp(file), "{\"models\": {\"a\": \"b\"}} ");
}

TEST_F(ModelState, HandWrittenEntriesAreKept) {
    spit(file, R"({"other": [1, {"x": null}], "models": {"текст.правка": "  ", "старая.работа": "m1", "футаж.кадр": " fal-ai/flux/schnell "}})");
    Json views = kv::models_view();
    EXPECT_EQ(view_of(views, "текст.правка")["model"], "gpt-5.5");
    EXPECT_EQ(view_of(views, "текст.правка")["changed"], false);
    EXPECT_EQ(view_of(views, "футаж.кадр")["model"], "fal-ai/flux/schnell");
    EXPECT_EQ(view_of(views, "футаж.кадр")["changed"], true);
    for (const Json& v : views) EXPECT_NE(v["key"], "старая.работа");
    // model_choices lists what is stored, untrimmed, blank included, in byte order of the keys.
    EXPECT_EQ(kv::model_choices(),
              Json::parse(R"({"старая.работа":"m1","текст.правка":"  ","футаж.кадр":" fal-ai/flux/schnell "})"));

    ASSERT_TRUE(kv::set_model("футаж.кадр", ""));
    EXPECT_EQ(kv::model_choices(), Json::parse(R"({"старая.работа":"m1","текст.правка":"  "})"));
    EXPECT_FALSE(std::filesystem::exists(file.string() + ".unreadable"));
}

TEST_F(ModelState, ReadingRules) {
    struct Case {
        std::string text;
        std::optional<std::string> choice;  // what the file gives for встреча.саммари; nullopt: no choices at all
    };
    const Case cases[] = {
        {R"({"models": {"встреча.саммари": "a"}})", "a"},
        {R"({"models": {"встреча.саммари": "a", "встреча.саммари": "b"}})", "b"},
        {"{\"x\": 1, \"models\": {\"встреча.саммари\": \"a\"}}\n\n", "a"},
        {R"({"x": 1})", std::nullopt},
        {kBom + R"({"models": {"встреча.саммари": "a"}})", std::nullopt},
        {R"({"models": {"встреча.саммари": null}})", std::nullopt},
        {R"({"models": {"встреча.саммари": 3}})", std::nullopt},
        {R"({"models": {"встреча.саммари": "a"}, "models": {}})", std::nullopt},
        {R"({"models": {"встреча.саммари": "a"}} x)", std::nullopt},
        {R"({"models": ["a"]})", std::nullopt},
        {R"(["models"])", std::nullopt},
        {"{\"models\": {\"встреча.саммари\": \"\xC3\"}}", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        spit(file, c.text);
        auto choices = kv::load_model_choices();
        if (c.choice) {
            EXPECT_EQ(choices.at("встреча.саммари"), *c.choice);
            EXPECT_EQ(kv::model_for_role("встреча.саммари"), *c.choice);
        } else {
            EXPECT_TRUE(choices.empty());
            EXPECT_EQ(kv::model_for_role("встреча.саммари"), "gpt-5.5");
            EXPECT_EQ(kv::model_choices(), Json::object());
        }
    }
}

TEST_F(ModelState, UnreadableFileIsCopiedAsideBeforeRewrite) {
    const std::string marked = kBom + R"({"models": {"встреча.саммари": "claude-sonnet-5", "текст.правка": "gpt-5.5-mini"}})";
    spit(file, marked);
    EXPECT_EQ(view_of(kv::models_view(), "встреча.саммари")["changed"], false);

    ASSERT_TRUE(kv::set_model("голос.озвучка", "eleven_turbo_v2_5"));
    EXPECT_EQ(slurp(file.string() + ".unreadable"), marked);
    EXPECT_EQ(kv::model_choices(), Json::parse(R"({"голос.озвучка":"eleven_turbo_v2_5"})"));

    // A readable file is rewritten without leaving a copy behind.
    std::filesystem::remove(file.string() + ".unreadable");
    ASSERT_TRUE(kv::set_model("голос.озвучка", ""));
    EXPECT_FALSE(std::filesystem::exists(file.string() + ".unreadable"));
}

TEST_F(ModelState, ConcurrentSettersKeepEveryChange) {
    std::vector<std::thread> threads;
    for (const kv::ModelRole& role : kv::model_roles())
        threads.emplace_back([key = role.key] {
            for (int i = 0; i < 5; ++i) ASSERT_TRUE(kv::set_model(key, fmt::format("m{}", i)));
        });
    for (auto& t : threads) t.join();
    auto choices = kv::load_model_choices();
    EXPECT_EQ(choices.size(), 17u);
    for (const auto& [key, model] : choices) EXPECT_EQ(model, "m4") << key;
}

TEST(ModelSetter, FailedSaveReportsTheSystemMessage) {
    kv::testing::TempDir dir;
    spit(dir / "plain-file", "x");
    kv::testing::EnvGuard env("KORVANE_STATE_DIR", (dir / "plain-file").string());
    auto r = kv::set_model("текст.правка", "gpt-5.5-mini");
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find("(os error "), std::string::npos) << r.error();
    EXPECT_EQ(slurp(dir / "plain-file"), "x");
}
