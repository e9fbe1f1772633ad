#include "guestbot/model_calls.h"

#include <gtest/gtest.h>

#include <vector>

#include "state.h"
#include "testing/model_peers.h"

namespace kv::guestbot {
namespace {

using testing::FakeResponse;
using testing::ModelPeers;

const std::string kPng = std::string("\x89PNG\r\n\x1a\n", 8) + "rest";

class ModelCalls : public ::testing::Test {
protected:
    test::GuestState state;
    ModelPeers peers;
};

TEST_F(ModelCalls, AnthropicAnswersAndOpenAiIsNeverAsked) {
    state.keys({{"ANTHROPIC_API_KEY", "sk-ant"}, {"OPENAI_API_KEY", "sk-oa"}});
    peers.anthropic.enqueue(ModelPeers::anthropic_text("  A polished text.\n"));
    auto answer = text_call("Be brief.", "Привет, мир");
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(*answer, "A polished text.");
    EXPECT_TRUE(peers.openai.requests().empty());

    auto requests = peers.anthropic.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].path, "/v1/messages");
    EXPECT_EQ(requests[0].header("x-api-key"), "sk-ant");
    EXPECT_EQ(requests[0].header("anthropic-version"), "2023-06-01");
    EXPECT_EQ(requests[0].header("Authorization"), std::nullopt);
    EXPECT_EQ(json::Json::parse(requests[0].body),
              json::Json({{"model", "claude-sonnet-5"},
                          {"max_tokens", 4000},
                          {"system", "Be brief."},
                          {"messages", json::Json::array({{{"role", "user"}, {"content", "Привет, мир"}}})}}));

    auto spend = state.spend();
    ASSERT_EQ(spend.size(), 1u);
    EXPECT_EQ(spend[0].source, SpendSource::text);
    EXPECT_EQ(spend[0].provider, "anthropic");
    EXPECT_EQ(spend[0].model, "claude-sonnet-5");
    EXPECT_EQ(spend[0].note, "работа с текстом");
    EXPECT_EQ(spend[0].state, SpendState::confirmed);
    // Code points, not bytes: 11 characters sent, 16 answered; the system text is not counted.
    EXPECT_DOUBLE_EQ(spend[0].usd, call_price(0, 11, 16));
}

TEST_F(ModelCalls, OverloadedAnthropicFallsBackToOpenAiWithTheRolesModel) {
    state.keys({{"ANTHROPIC_API_KEY", "sk-ant"}, {"OPENAI_API_KEY", "sk-oa"}});
    state.model("текст.правка", "gpt-test-1");
    peers.anthropic.enqueue(ModelPeers::overloaded());
    peers.openai.enqueue(ModelPeers::openai_text(" From OpenAI "));
    auto answer = text_call("sys", "text");
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(*answer, "From OpenAI");

    auto requests = peers.openai.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].path, "/v1/chat/completions");
    EXPECT_EQ(requests[0].header("Authorization"), "Bearer sk-oa");
    EXPECT_EQ(requests[0].header("x-api-key"), std::nullopt);
    EXPECT_EQ(json::Json::parse(requests[0].body),
              json::Json({{"model", "gpt-test-1"},
                          {"messages", json::Json::array({{{"role", "system"}, {"content", "sys"}},
                                                          {{"role", "user"}, {"content", "text"}}})}}));
    auto spend = state.spend();
    ASSERT_EQ(spend.size(), 1u);
    EXPECT_EQ(spend[0].provider, "openai");
    EXPECT_EQ(spend[0].model, "gpt-test-1");
}

TEST_F(ModelCalls, BothFailingGiveBothReasonsAnthropicsFirst) {
    state.keys({{"ANTHROPIC_API_KEY", "sk-ant"}, {"OPENAI_API_KEY", "sk-oa"}});
    peers.anthropic.enqueue(ModelPeers::overloaded());
    // Not JSON: the reading error is the reason even under an error status.
    peers.openai.enqueue({502, {}, "<html>Bad gateway</html>"});
    auto answer = text_call("sys", "text");
    ASSERT_FALSE(answer);
    const std::string anthropic =
        R"(anthropic 529 (нестандартный код): {"type":"error","error":{"type":"overloaded_error","message":"Overloaded"}})";
    ASSERT_TRUE(answer.error().starts_with(anthropic + "; ")) << answer.error();
    EXPECT_GT(answer.error().size(), anthropic.size() + 2);
    EXPECT_EQ(answer.error().find("sk-"), std::string::npos);
    EXPECT_TRUE(state.spend().empty());
}

TEST_F(ModelCalls, ErrorStatusShowsTheCompactBody) {
    state.keys({{"OPENAI_API_KEY", "sk-oa"}});
    peers.openai.enqueue({401, {}, "{\n  \"error\": {\"message\": \"bad key\"}\n}"});
    auto answer = text_call("sys", "text");
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), R"(openai 401 (не авторизован): {"error":{"message":"bad key"}})");
    EXPECT_TRUE(peers.anthropic.requests().empty());
}

TEST_F(ModelCalls, OnlyOpenAiKeyGoesToOpenAiAloneWithTheDefaultModel) {
    state.keys({{"OPENAI_API_KEY", "sk-oa"}});
    peers.openai.enqueue(ModelPeers::openai_text("ok"));
    ASSERT_TRUE(text_call("sys", "text"));
    EXPECT_TRUE(peers.anthropic.requests().empty());
    ASSERT_EQ(peers.openai.requests().size(), 1u);
    EXPECT_EQ(json::Json::parse(peers.openai.requests()[0].body)["model"], "gpt-5.5");
}

TEST_F(ModelCalls, NothingIsSentForAnEmptyTextNoPicturesOrNoKeys) {
    state.keys({{"ANTHROPIC_API_KEY", "sk-ant"}, {"OPENAI_API_KEY", "sk-oa"}});
    EXPECT_EQ(text_call("sys", " \n\t \n"), std::unexpected(std::string("текст пустой")));
    EXPECT_EQ(vision_call("sys", "look", {}), std::unexpected(std::string("картинок нет — смотреть нечего")));
    state.keys({});
    EXPECT_EQ(text_call("sys", "text"), std::unexpected(std::string("не задан ни один ключ для правки текста")));
    std::vector<std::string> pictures{kPng};
    EXPECT_EQ(vision_call("sys", "look", pictures),
              std::unexpected(std::string("не задан ни один ключ для модели со зрением")));
    EXPECT_TRUE(peers.anthropic.requests().empty());
    EXPECT_TRUE(peers.openai.requests().empty());
    EXPECT_TRUE(state.spend().empty());
}

TEST_F(ModelCalls, AnEmptyKeyStillCounts) {
    state.keys({{"ANTHROPIC_API_KEY", ""}});
    peers.anthropic.enqueue(ModelPeers::anthropic_text("ok"));
    EXPECT_EQ(text_call("sys", "text"), std::string("ok"));
    EXPECT_EQ(peers.anthropic.requests().at(0).header("x-api-key"), "");
}

TEST_F(ModelCalls, AnthropicReadsOnlyTheFirstTextBlock) {
    state.keys({{"ANTHROPIC_API_KEY", "sk-ant"}});
    struct Case { std::string blocks; std::optional<std::string> answer; };
    const std::vector<Case> cases{
        {R"([{"type": "thinking", "thinking": "hm"}, {"type": "text", "text": " second "}])", "second"},
        {R"([{"type": "text", "text": "  "}, {"type": "text", "text": "later"}])", std::nullopt},
        {R"([{"type": "text", "text": 5}, {"type": "text", "text": "later"}])", std::nullopt},
        {R"([{"type": "tool_use"}])", std::nullopt},
        {R"("text")", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.blocks);
        peers.anthropic.enqueue(ModelPeers::anthropic_blocks(c.blocks));
        auto answer = text_call("sys", "text");
        if (c.answer) EXPECT_EQ(answer, *c.answer);
        else EXPECT_EQ(answer, std::unexpected(std::string("anthropic вернул пустой ответ")));
    }
    EXPECT_EQ(state.spend().size(), 1u);
}

TEST_F(ModelCalls, OpenAiEmptyAnswers) {
    state.keys({{"OPENAI_API_KEY", "sk-oa"}});
    for (std::string body : {R"({"choices": []})", R"({"choices": [{"message": {"content": null}}]})",
                             R"({"choices": [{"message": {"content": " \n"}}]})", R"([1, 2])"}) {
        SCOPED_TRACE(body);
        peers.openai.enqueue({200, {}, body});
        EXPECT_EQ(text_call("sys", "text"), std::unexpected(std::string("openai вернул пустой ответ")));
    }
}

TEST_F(ModelCalls, SendingFailureIsTheLibrarysText) {
    state.keys({{"ANTHROPIC_API_KEY", "sk-ant"}});
    peers.anthropic.enqueue({.reset = true});
    auto answer = text_call("sys", "text");
    ASSERT_FALSE(answer);
    EXPECT_FALSE(answer.error().empty());
    EXPECT_FALSE(answer.error().starts_with("anthropic"));
}

TEST(SniffImageMime, FirstBytesChooseTheType) {
    struct Case { std::string bytes; std::string mime; };
    const std::vector<Case> cases{
        {kPng, "image/png"},
        {"\x89PNG", "image/png"},
        {"GIF89a...", "image/gif"},
        {std::string("RIFF\x10\0\0\0WEBPVP8 ", 16), "image/webp"},
        {std::string("RIFF\x10\0\0\0WEBP", 12), "image/webp"},
        {std::string("RIFF\x10\0\0\0WEB", 11), "image/jpeg"},
        {std::string("RIFF\x10\0\0\0WAVE", 12), "image/jpeg"},
        {"\xff\xd8\xff", "image/jpeg"},         // three bytes
        {"", "image/jpeg"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mime);
        EXPECT_EQ(sniff_image_mime(c.bytes).second, c.mime);
    }
    EXPECT_EQ(sniff_image_mime("any carnal pleas").first, "YW55IGNhcm5hbCBwbGVhcw==");
    EXPECT_EQ(sniff_image_mime("ab").first, "YWI=");
}

TEST(CallPrice, TheWorkedExample) {
    EXPECT_NEAR(call_price(2, 400, 800), 0.0129, 1e-12);
    EXPECT_NEAR(call_price(0, 4000, 0), 0.003, 1e-12);
}

TEST_F(ModelCalls, VisionBlocksInOrderForEachProvider) {
    state.keys({{"ANTHROPIC_API_KEY", "sk-ant"}, {"OPENAI_API_KEY", "sk-oa"}});
    peers.anthropic.enqueue(ModelPeers::overloaded());
    std::string answer(800, 'x');
    peers.openai.enqueue(ModelPeers::openai_text(answer));
    std::vector<std::string> pictures{kPng, "\xff\xd8\xff"};
    std::string text(400, 'y');
    auto result = vision_call("Look closely.", text, pictures);
    ASSERT_TRUE(result) << result.error();

    json::Json anthropic = json::Json::parse(peers.anthropic.requests().at(0).body);
    EXPECT_EQ(anthropic["system"], "Look closely.");
    EXPECT_EQ(anthropic["messages"][0]["content"],
              json::Json::array({{{"type", "image"},
                                  {"source", {{"type", "base64"}, {"media_type", "image/png"},
                                              {"data", sniff_image_mime(kPng).first}}}},
                                 {{"type", "image"},
                                  {"source", {{"type", "base64"}, {"media_type", "image/jpeg"}, {"data", "/9j/"}}}},
                                 {{"type", "text"}, {"text", text}}}));
    json::Json openai = json::Json::parse(peers.openai.requests().at(0).body);
    EXPECT_EQ(openai["messages"][0], json::Json({{"role", "system"}, {"content", "Look closely."}}));
    EXPECT_EQ(openai["messages"][1]["content"],
              json::Json::array({{{"type", "text"}, {"text", text}},
                                 {{"type", "image_url"},
                                  {"image_url", {{"url", "data:image/png;base64," + sniff_image_mime(kPng).first}}}},
                                 {{"type", "image_url"}, {"image_url", {{"url", "data:image/jpeg;base64,/9j/"}}}}}));

    auto spend = state.spend();
    ASSERT_EQ(spend.size(), 1u);
    EXPECT_EQ(spend[0].source, SpendSource::footage);
    EXPECT_EQ(spend[0].provider, "openai");
    EXPECT_EQ(spend[0].model, "gpt-5.5");
    EXPECT_EQ(spend[0].note, "разбор образца");
    EXPECT_NEAR(spend[0].usd, 0.0129, 1e-9);
}

}  // namespace
}  // namespace kv::guestbot
