#include "settings/prompts.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "base/text.h"
#include "override_fixture.h"

using kv::json::Json;
using kv::testing::slurp;
using kv::testing::spit;

namespace {

using kv::testing::kBom;

struct PromptState : kv::testing::OverrideState {
    PromptState() : OverrideState("промпты.json") {}
};

}  // namespace

TEST(PromptRules, DefaultTextsAreIntact) {
    struct Row {
        std::string_view key;
        std::size_t chars;
        std::size_t lines;
    };
    const Row rows[] = {
        {"картинка.правила", 852, 1},   {"картинка.избегать", 451, 1}, {"картинка.правила-общие", 493, 1},
        {"картинка.перевод", 4334, 46}, {"портрет.промпт", 725, 11},   {"футаж.перевод", 5359, 43},
        {"футаж.оживить", 2078, 17},    {"футаж.правила", 187, 1},     {"футаж.избегать", 218, 1},
        {"переделка.перевод", 781, 10}, {"образец.разбор", 1020, 12},  {"переделка.правила", 212, 1},
        {"футаж.образец", 0, 1},
    };
    auto rules = kv::prompt_rules();
    ASSERT_EQ(rules.size(), std::size(rows));
    for (std::size_t i = 0; i < rules.size(); ++i) {
        SCOPED_TRACE(std::string(rows[i].key));
        EXPECT_EQ(rules[i].key, rows[i].key);
        EXPECT_EQ(kv::text::char_count(rules[i].text), rows[i].chars);
        EXPECT_EQ(std::count(rules[i].text.begin(), rules[i].text.end(), '\n') + 1, rows[i].lines);
        EXPECT_TRUE(kv::text::is_valid_utf8(rules[i].text));
        EXPECT_FALSE(rules[i].text.ends_with('\n'));
        EXPECT_EQ(kv::prompt_default(rows[i].key), std::string(rules[i].text));
    }
    EXPECT_TRUE(rules[3].text.starts_with(
        "Ты разбираешь просьбу человека о присланной картинке. Если картинка приложена — смотри на неё.\n"));
    EXPECT_TRUE(rules[5].text.starts_with("You are the world's most advanced Human Anatomy Documentary Production "
                                          "Studio, working for ONE scene of a short vertical video.\n"));
    EXPECT_TRUE(rules[6].text.starts_with("Тебе показывают кадр — если он приложен — и просьбу человека: что на нём "
                                          "должно происходить за пять секунд. Кадр уже снят, описываешь только движение.\n"));
    // Line 2 of these rules is empty.
    EXPECT_NE(rules[4].text.find("(flux).\n\nНа вход"), std::string_view::npos);
    EXPECT_NE(rules[9].text.find("ролик.\n\nПравила:\n"), std::string_view::npos);
    // The screen texts keep their wide gaps exactly.
    EXPECT_NE(rules[4].about.find("портрета из                 карточки"), std::string_view::npos);
    EXPECT_EQ(kv::prompt_default("нет.такого"), std::nullopt);
}

TEST_F(PromptState, FreshStateShowsOriginals) {
    auto listed = kv::prompts_list();
    ASSERT_TRUE(listed);
    ASSERT_EQ(listed->size(), 13u);
    for (std::size_t i = 0; i < listed->size(); ++i) {
        const Json& v = (*listed)[i];
        EXPECT_EQ(v["key"], kv::prompt_rules()[i].key);
        EXPECT_EQ(v["text"], v["original"]);
        EXPECT_EQ(v["changed"], false);
    }
    std::vector<std::string> names;
    for (const auto& [k, _] : (*listed)[0].items()) names.push_back(k);
    EXPECT_EQ(names, (std::vector<std::string>{"key", "title", "about", "text", "changed", "original"}));
    EXPECT_EQ(view_of(*listed, "футаж.образец")["text"], "");
    EXPECT_EQ(view_of(*listed, "футаж.образец")["original"], "");
    EXPECT_EQ(kv::prompt_text("футаж.правила"), kv::prompt_default("футаж.правила"));
    EXPECT_EQ(kv::prompt_text("нет.такого"), "");
}

TEST_F(PromptState, SetStoresTrimmedTextAndRepliesWithView) {
    auto reply = kv::prompt_set("футаж.правила", "  \n Keep it still.\nNo cuts. \n\n");
    ASSERT_TRUE(reply);
    EXPECT_EQ(view_of(*reply, "футаж.правила")["text"], "Keep it still.\nNo cuts.");
    EXPECT_EQ(view_of(*reply, "футаж.правила")["changed"], true);
    EXPECT_EQ(view_of(*reply, "футаж.избегать")["changed"], false);
    EXPECT_EQ(kv::prompt_text("футаж.правила"), "Keep it still.\nNo cuts.");
    EXPECT_EQ(slurp(file), "{\n  \"rules\": {\n    \"футаж.правила\": \"Keep it still.\\nNo cuts.\"\n  }\n}");
}

TEST_F(PromptState, DefaultStaysChangedAndBlankBringsOriginalBack) {
    const std::string original = *kv::prompt_default("картинка.избегать");
    ASSERT_TRUE(kv::prompt_set("картинка.избегать", original));
    EXPECT_EQ(view_of(kv::prompts_view(), "картинка.избегать")["changed"], true);
    for (std::string_view blank : {"", " \t\n"}) {
        SCOPED_TRACE(std::string(blank));
        ASSERT_TRUE(kv::prompt_set("картинка.избегать", "x"));
        auto reply = kv::prompt_set("картинка.избегать", blank);
        ASSERT_TRUE(reply);
        EXPECT_EQ(view_of(*reply, "картинка.избегать")["text"], original);
        EXPECT_EQ(view_of(*reply, "картинка.избегать")["changed"], false);
        EXPECT_EQ(slurp(file), "{\n  \"rules\": {}\n}");
    }
}

TEST_F(PromptState, ResetWithoutFileCreatesFolderAndFile) {
    ASSERT_TRUE(kv::prompt_set("футаж.образец", ""));
    EXPECT_EQ(slurp(file), "{\n  \"rules\": {}\n}");
}

TEST_F(PromptState, UnknownRuleIsRejected) {
    auto r = kv::prompt_set("футаж.всё", "x");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "нет такого правила: футаж.всё");
    EXPECT_FALSE(std::filesystem::exists(file.parent_path()));
    spit(file, "{ \"rules\": {} }");
    EXPECT_FALSE(kv::set_prompt("", "x"));
    EXPECT_EQ(slurp(file), "{ \"rules\": {} }");
}

TEST_F(PromptState, HandWrittenReplacements) {
    spit(file, R"({"rules": {"футаж.правила": "  spaced  ", "футаж.избегать": " \n ", "старое.правило": "keep"}, "v": 2})");
    Json views = kv::prompts_view();
    EXPECT_EQ(view_of(views, "футаж.правила")["text"], "  spaced  ");
    EXPECT_EQ(view_of(views, "футаж.правила")["changed"], true);
    EXPECT_EQ(kv::prompt_text("футаж.правила"), "  spaced  ");
    EXPECT_EQ(view_of(views, "футаж.избегать")["text"], *kv::prompt_default("футаж.избегать"));
    EXPECT_EQ(view_of(views, "футаж.избегать")["changed"], false);
    for (const Json& v : views) EXPECT_NE(v["key"], "старое.правило");

    ASSERT_TRUE(kv::prompt_set("образец.разбор", "new"));
    auto stored = kv::load_prompt_rules(file);
    EXPECT_EQ(stored.at("старое.правило"), "keep");
    EXPECT_EQ(stored.at("футаж.правила"), "  spaced  ");
    EXPECT_EQ(stored.at("образец.разбор"), "new");
}

TEST_F(PromptState, ByteOrderMarkMeansNoReplacementsAndIsKeptAside) {
    const std::string body = R"({"rules": {"футаж.правила": "mine"}})";
    spit(file, body);
    EXPECT_EQ(kv::prompt_text("футаж.правила"), "mine");
    spit(file, kBom + body);
    EXPECT_EQ(kv::prompt_text("футаж.правила"), *kv::prompt_default("футаж.правила"));
    EXPECT_EQ(view_of(kv::prompts_view(), "футаж.правила")["changed"], false);

    ASSERT_TRUE(kv::prompt_set("футаж.избегать", "flicker"));
    EXPECT_EQ(slurp(file.string() + ".unreadable"), kBom + body);
    auto stored = kv::load_prompt_rules(file);
    EXPECT_EQ(stored, (kv::Overrides{{"футаж.избегать", "flicker"}}));

    // Other unreadable forms: no replacements either.
    for (std::string text : {std::string(R"({"rules": {"футаж.правила": null}})"),
                             std::string(R"({"rules": {}, "rules": {"футаж.правила": "x"}})"),
                             std::string(R"({"rules": {"футаж.правила": "x"}}])")}) {
        SCOPED_TRACE(text);
        spit(file, text);
        EXPECT_TRUE(kv::load_prompt_rules(file).empty());
    }
}

TEST_F(PromptState, LineFeedsAndQuotesRoundTrip) {
    const std::string text = "Say \"hello\"\nthen \\wait\\\n\tand go";
    ASSERT_TRUE(kv::prompt_set("переделка.правила", text));
    EXPECT_NE(slurp(file).find(R"("Say \"hello\"\nthen \\wait\\\n\tand go")"), std::string::npos);
    EXPECT_EQ(kv::prompt_text("переделка.правила"), text);
}
