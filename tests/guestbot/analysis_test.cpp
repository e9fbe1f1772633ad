#include "guestbot/analysis.h"

#include <gtest/gtest.h>

#include <vector>

#include "settings/prompts.h"
#include "state.h"
#include "testing/model_peers.h"
#include "testing/testing.h"

namespace kv::guestbot {
namespace {

using testing::ModelPeers;

const std::string kReminder = "\n\nОтветь строго по форме из правил: только JSON, без пояснений.";
const std::string kPicture = std::string("\x89PNG\r\n\x1a\n", 8) + "pixels";

class Analysis : public ::testing::Test {
protected:
    // The user text of each request an Anthropic fake received, and whether it carried a picture.
    std::vector<std::pair<std::string, bool>> anthropic_asks() const {
        std::vector<std::pair<std::string, bool>> asks;
        for (const auto& r : peers.anthropic.requests()) {
            json::Json content = json::Json::parse(r.body)["messages"][0]["content"];
            if (content.is_string()) asks.emplace_back(content.get<std::string>(), false);
            else asks.emplace_back(content.back()["text"].get<std::string>(), true);
        }
        return asks;
    }
    std::string system_of(std::size_t i) const {
        return json::Json::parse(peers.anthropic.requests().at(i).body)["system"].get<std::string>();
    }

    test::GuestState state;
    ModelPeers peers;
};

TEST_F(Analysis, FencedJsonIsReadOnTheFirstAttempt) {
    state.keys({{"ANTHROPIC_API_KEY", "sk-ant"}});
    state.rule("картинка.перевод", "Rule of the owner.");
    peers.anthropic.enqueue(ModelPeers::anthropic_text(
        "Here you go:\n```json\n{\"kind\": \"person\", \"instruction\": \"  Fuller cheeks. \", \"body\": \" fuller \", "
        "\"strength\": \"strong\", \"preserve\": [\" hairstyle \", \"\", 3, \"glasses\"]}\n```"));
    PictureBrief brief = picture_brief("хочу щёки пополнее", std::nullopt);
    EXPECT_EQ(brief, (PictureBrief{"Fuller cheeks.", {"hairstyle", "glasses"}, false, true, Strength::strong,
                                   BodyChange::fuller}));
    ASSERT_EQ(anthropic_asks().size(), 1u);
    EXPECT_EQ(anthropic_asks()[0], std::pair(std::string("хочу щёки пополнее"), false));
    EXPECT_EQ(system_of(0), "Rule of the owner.");
}

TEST_F(Analysis, TwoProseAnswersGiveTheSecondAsSceneAndMotion) {
    state.keys({{"ANTHROPIC_API_KEY", "sk-ant"}});
    peers.anthropic.enqueue(ModelPeers::anthropic_text("I think a heart."));
    peers.anthropic.enqueue(ModelPeers::anthropic_text("  A beating heart in a glass body.  "));
    FootagePlan plan = footage_plan_from_text("сердце бьётся");
    EXPECT_EQ(plan, (FootagePlan{"A beating heart in a glass body.", "A beating heart in a glass body.", {}, FrameStyle::photo}));
    auto asks = anthropic_asks();
    ASSERT_EQ(asks.size(), 2u);
    EXPECT_EQ(asks[0].first, "сердце бьётся");
    EXPECT_EQ(asks[1].first, "сердце бьётся" + kReminder);
    EXPECT_EQ(system_of(1), prompt_text("футаж.перевод"));
    EXPECT_EQ(state.spend().size(), 2u);
}

TEST_F(Analysis, AFootagePlanIsReadAndHalvesFillEachOther) {
    state.keys({{"ANTHROPIC_API_KEY", "sk-ant"}});
    peers.anthropic.enqueue(ModelPeers::anthropic_text(
        R"({"style": "illustration", "scene": "", "motion": " Blood flows up. ", "avoid": [" reverse flow ", ""]})"));
    EXPECT_EQ(footage_plan_from_text("кровь"),
              (FootagePlan{"Blood flows up.", "Blood flows up.", {"reverse flow"}, FrameStyle::illustration}));
    peers.anthropic.enqueue(ModelPeers::anthropic_text(R"({"style": "Visualization", "scene": "A liver", "avoid": "x"})"));
    EXPECT_EQ(footage_plan_from_text("печень"), (FootagePlan{"A liver", "A liver", {}, FrameStyle::photo}));
    // Neither half: the second attempt is asked, and its plan is used.
    peers.anthropic.enqueue(ModelPeers::anthropic_text(R"({"scene": " ", "motion": 5})"));
    peers.anthropic.enqueue(ModelPeers::anthropic_text(R"({"style": "visualization", "scene": "S", "motion": "M"})"));
    EXPECT_EQ(footage_plan_from_text("что-то"), (FootagePlan{"S", "M", {}, FrameStyle::visualization}));
    EXPECT_EQ(peers.anthropic.requests().size(), 4u);
}

// The peer's words in its failure reach the terminal as one line, their controls escaped.
TEST_F(Analysis, AVisionFailureOfForgedWordsIsOneEscapedLine) {
    state.keys({{"ANTHROPIC_API_KEY", "sk-ant"}});
    peers.anthropic.enqueue(kv::testing::FakeResponse{
        529, {{"Content-Type", "application/json"}},
        fmt::format(R"({{"type":"error","error":{{"message":"{}"}}}})", kv::testing::kForgedLineJson)});
    peers.anthropic.enqueue(ModelPeers::anthropic_text(R"({"kind": "other", "instruction": "Tubes become glass."})"));
    ::testing::internal::CaptureStdout();
    PictureBrief brief = picture_brief("трубки стеклянные", kPicture);
    std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_TRUE(brief.from_model);
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
    // JSON's own escapes show the C0 controls; the C1 CSI it lets stand is the writer's to escape.
    EXPECT_TRUE(kv::testing::holds_forged_line_safely(out)) << out;
}

TEST_F(Analysis, AVisionFailurePrintsOneLineAndTheTextCallAnswers) {
    state.keys({{"ANTHROPIC_API_KEY", "sk-ant"}});
    peers.anthropic.enqueue(ModelPeers::overloaded());
    peers.anthropic.enqueue(ModelPeers::anthropic_text(R"({"kind": "other", "instruction": "Tubes become glass."})"));
    ::testing::internal::CaptureStdout();
    PictureBrief brief = picture_brief("трубки стеклянные", kPicture);
    std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_TRUE(brief.from_model);
    EXPECT_TRUE(brief.other);
    EXPECT_EQ(brief.instruction, "Tubes become glass.");
    EXPECT_EQ(out,
              "разбор со зрением не вышел (anthropic 529 (нестандартный код): "
              R"({"type":"error","error":{"type":"overloaded_error","message":"Overloaded"}}))"
              " — разбираю словами\n");
    auto asks = anthropic_asks();
    ASSERT_EQ(asks.size(), 2u);
    EXPECT_EQ(asks[0], std::pair(std::string("трубки стеклянные"), true));
    EXPECT_EQ(asks[1], std::pair(std::string("трубки стеклянные"), false));
}

TEST_F(Analysis, AVisionCallThatAnsweredIsAskedAgainOnTheSecondAttempt) {
    state.keys({{"ANTHROPIC_API_KEY", "sk-ant"}});
    peers.anthropic.enqueue(ModelPeers::anthropic_text("prose"));
    peers.anthropic.enqueue(ModelPeers::anthropic_text(R"({"motion": "", "scene": "The knee bends slowly."})"));
    FootagePlan plan = footage_plan_from_frame("согнуть колено", kPicture);
    EXPECT_EQ(plan, (FootagePlan{"", "The knee bends slowly.", {}, FrameStyle::photo}));
    auto asks = anthropic_asks();
    ASSERT_EQ(asks.size(), 2u);
    EXPECT_TRUE(asks[0].second);
    EXPECT_EQ(asks[1], std::pair("согнуть колено" + kReminder, true));
    EXPECT_EQ(system_of(0), prompt_text("футаж.оживить"));
}

TEST_F(Analysis, FrameFallbacks) {
    state.keys({{"ANTHROPIC_API_KEY", "sk-ant"}});
    peers.anthropic.enqueue(ModelPeers::anthropic_text("just prose"));
    peers.anthropic.enqueue(ModelPeers::anthropic_text(" still prose "));
    EXPECT_EQ(footage_plan_from_frame("пусть дышит", kPicture), (FootagePlan{"", "still prose", {}, FrameStyle::photo}));
    state.keys({});
    EXPECT_EQ(footage_plan_from_frame("пусть дышит", kPicture), (FootagePlan{"", "пусть дышит", {}, FrameStyle::photo}));
    EXPECT_EQ(footage_plan_from_text(" пусть дышит"), (FootagePlan{" пусть дышит", " пусть дышит", {}, FrameStyle::photo}));
}

TEST_F(Analysis, BriefValuesAreComparedExactly) {
    state.keys({{"ANTHROPIC_API_KEY", "sk-ant"}});
    peers.anthropic.enqueue(ModelPeers::anthropic_text(
        R"({"kind": "Other", "instruction": "Fuller face.", "body": "Fuller", "preserve": "hair"})"));
    EXPECT_EQ(picture_brief("полнее", std::nullopt),
              (PictureBrief{"Fuller face.", {}, false, true, Strength::clear, std::nullopt}));
    peers.anthropic.enqueue(ModelPeers::anthropic_text(
        R"({"kind": " other ", "instruction": "Thinner.", "body": "slimmer", "strength": "slight"})"));
    EXPECT_EQ(picture_brief("худее", std::nullopt),
              (PictureBrief{"Thinner.", {}, true, true, Strength::slight, BodyChange::slimmer}));
}

TEST_F(Analysis, AnEmptyInstructionFailsThatAttempt) {
    state.keys({{"ANTHROPIC_API_KEY", "sk-ant"}});
    peers.anthropic.enqueue(ModelPeers::anthropic_text(
        R"({"kind": "person", "instruction": " ", "body": "swollen", "strength": "strong", "preserve": []})"));
    peers.anthropic.enqueue(ModelPeers::anthropic_text(R"({"kind": "person", "instruction": "Puffy eyes.", "body": "swollen"})"));
    PictureBrief brief = picture_brief("отёки под глазами", std::nullopt);
    EXPECT_EQ(brief.instruction, "Puffy eyes.");
    EXPECT_EQ(brief.body, BodyChange::swollen);
    EXPECT_EQ(peers.anthropic.requests().size(), 2u);
}

TEST_F(Analysis, ATextCallErrorStopsAskingAndTheWordTestDecides) {
    state.keys({{"ANTHROPIC_API_KEY", "sk-ant"}});
    peers.anthropic.enqueue(ModelPeers::overloaded());
    PictureBrief brief = picture_brief("Стать толстым ", std::nullopt);
    EXPECT_EQ(brief, (PictureBrief{"Стать толстым ", {}, false, false, Strength::clear, BodyChange::fuller}));
    EXPECT_EQ(peers.anthropic.requests().size(), 1u);

    // A raw answer is not used for a brief.
    peers.anthropic.enqueue(ModelPeers::anthropic_text("no json"));
    peers.anthropic.enqueue(ModelPeers::anthropic_text("still none"));
    EXPECT_EQ(picture_brief("вес", std::nullopt).instruction, "вес");
}

TEST_F(Analysis, WithoutKeysTheFallbackFollowsTheFirstFailure) {
    EXPECT_EQ(picture_brief("похудеть бы", kPicture),
              (PictureBrief{"похудеть бы", {}, false, false, Strength::clear, BodyChange::slimmer}));
    EXPECT_TRUE(peers.anthropic.requests().empty());
    EXPECT_TRUE(peers.openai.requests().empty());
}

TEST_F(Analysis, RemakeInstruction) {
    state.keys({{"ANTHROPIC_API_KEY", "sk-ant"}});
    peers.anthropic.enqueue(ModelPeers::anthropic_text(" The sky turns purple. "));
    EXPECT_EQ(remake_instruction("небо фиолетовое"), "The sky turns purple.");
    EXPECT_EQ(system_of(0), prompt_text("переделка.перевод"));
    // The text call fails, so the brief's own attempts follow and end in the request itself.
    peers.anthropic.enqueue(ModelPeers::overloaded());
    peers.anthropic.enqueue(ModelPeers::overloaded());
    EXPECT_EQ(remake_instruction("небо фиолетовое"), "небо фиолетовое");
    EXPECT_EQ(system_of(2), prompt_text("картинка.перевод"));
    EXPECT_EQ(peers.anthropic.requests().size(), 3u);
}

TEST(AnswerJson, SpansTheFirstOpenToTheLastClose) {
    struct Case { std::string answer; std::optional<std::string> json; };
    const std::vector<Case> cases{
        {R"(Sure: {"a": 1} hope it helps)", R"({"a":1})"},
        {"```json\n{\"a\": {\"b\": [1]}}\n```", R"({"a":{"b":[1]}})"},
        {R"({"a": 1} and {"b": 2})", std::nullopt},
        {"no braces", std::nullopt},
        {"} before {", std::nullopt},
        {"{ not json }", std::nullopt},
        {"{}", "{}"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.answer);
        auto v = answer_json(c.answer);
        ASSERT_EQ(v.has_value(), c.json.has_value());
        if (v) { EXPECT_EQ(json::to_json(*v).dump(), *c.json); }
    }
}

TEST(ClassifyFigureRequest, StemsClausesAndNegations) {
    using B = BodyChange;
    struct Case { std::string text; std::optional<B> body; };
    const std::vector<Case> cases{
        {"хочу стать толстым", B::fuller},
        {"не толстеть", std::nullopt},
        {"Хочу ТОЛСТЕТЬ", B::fuller},
        {"поменьше вес", B::figure},
        {"весь день", B::figure},  // a stem matches inside a longer word
        {"похудеть, а потом отёк", B::swollen},
        {"хочу потолстеть. худее нельзя", B::fuller},
        {"стать толстым; но вес", B::fuller},  // a figure-only clause never overrides
        {"вес. толстым", B::fuller},
        {"стройнее\nно отёчное лицо", B::swollen},
        {"полнее и стройнее", B::slimmer},  // one clause: the priority order decides
        {"ОТЁК", B::swollen},
        {"нетолстый", B::fuller},           // negation words are compared whole
        {"без отёков, но толстым", B::fuller},
        {"сохрани фигуру", std::nullopt},
        {"покрасить волосы", std::nullopt},
        {"", std::nullopt},
        {"?!.,;", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(classify_figure_request(c.text), c.body);
    }
}

}  // namespace
}  // namespace kv::guestbot
