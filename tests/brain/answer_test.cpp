#include "brain/answer.h"

#include <gtest/gtest.h>

using namespace kv;

TEST(AgentAnswer, ReplyTextTakesTheFirstNonBlankPathTrimmed) {
    struct Case {
        const char* answer;
        std::expected<std::string, std::string> want;  // the error: the Failed text
    };
    const Case cases[] = {
        {R"({"result":{"payloads":[{"text":"  Привет \n"}]}})", "Привет"},
        {R"({"result":{"payloads":[{"text":"   "}]},"reply":"слово"})", "слово"},
        // Only the first payload counts.
        {R"({"result":{"payloads":[{"x":1},{"text":"второй"}]},"message":"m"})", "m"},
        {R"({"text":"t","message":"m"})", "t"},
        {R"({"result":{"text":"r"},"data":{"reply":"d"}})", "r"},
        {R"({"data":{"reply":"\u2003d\u2003"}})", "d"},
        // "0" is an array's first element, never a member named 0.
        {R"({"result":{"payloads":{"0":{"text":"нет"}}}})",
         std::unexpected("в ответе нет текста — рантайм сменил формат")},
        {R"({"ok":false,"text":"слово"})", std::unexpected("рантайм отказал")},
        {R"({"ok":false,"error":{"message":""},"text":"слово"})", std::unexpected("")},
        {R"({"ok":false,"error":{"message":"нет квоты"}})", std::unexpected("нет квоты")},
        {R"({"ok":"false","text":"да"})", "да"},
        {R"({"reply":5,"text":["x"]})", std::unexpected("в ответе нет текста — рантайм сменил формат")},
        {R"(["text"])", std::unexpected("в ответе нет текста — рантайм сменил формат")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.answer);
        auto got = parse_reply_text(c.answer);
        if (c.want) {
            ASSERT_TRUE(got) << got.error().message();
            EXPECT_EQ(*got, *c.want);
        } else {
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error(), BrainError::failed(c.want.error()));
        }
    }
    auto plain = parse_reply_text("Привет, это не JSON");
    ASSERT_FALSE(plain);
    EXPECT_EQ(plain.error().kind, BrainError::Kind::Failed);
    EXPECT_TRUE(plain.error().text.starts_with("непонятный ответ: ")) << plain.error().text;
}

TEST(AgentAnswer, UsageSearchGoesDepthFirstInKeyOrder) {
    struct Case {
        const char* answer;
        std::optional<Usage> want;
    };
    const Case cases[] = {
        // The top usage is all zero; a is searched before b although b comes first in the text.
        {R"({"usage":{"input":0,"output":0},"b":{"usage":{"input":5}},"a":{"usage":{"output":7}}})", Usage{0, 7, 0}},
        {R"({"usage":{"input":-3,"output":2.5}})", std::nullopt},
        {R"({"usage":{"input":4.0,"output":"9","cacheRead":2}})", Usage{0, 0, 2}},
        {R"({"usage":"many","z":[{"q":1},{"usage":{"input":1,"output":2,"cacheRead":3}}]})", Usage{1, 2, 3}},
        // A "usage" that is zero is searched inside as well.
        {R"({"usage":{"inner":{"usage":{"input":8}}}})", Usage{8, 0, 0}},
        {R"({"usage":{"input":18446744073709551615}})", Usage{18446744073709551615ull, 0, 0}},
        {R"([1,"usage",null])", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.answer);
        auto v = json::parse(c.answer);
        ASSERT_TRUE(v);
        EXPECT_EQ(parse_usage(*v), c.want);
    }
}

TEST(AgentAnswer, ModelFromAgentMeta) {
    const std::pair<const char*, std::optional<std::string>> cases[] = {
        {R"({"result":{"meta":{"agentMeta":{"model":"m","provider":"p"}}}})", "p/m"},
        {R"({"result":{"meta":{"agentMeta":{"model":"m","provider":3}}}})", "m"},
        {R"({"result":{"meta":{"agentMeta":{"provider":"p"}}}})", std::nullopt},
        {R"({"result":{"meta":{"agentMeta":{"model":1}}}})", std::nullopt},
        {"not json", std::nullopt},
    };
    for (const auto& [answer, want] : cases) {
        SCOPED_TRACE(answer);
        EXPECT_EQ(parse_agent_meta(answer), want);
    }
}

TEST(AgentAnswer, ReplyFromTheWholeAnswer) {
    auto r = reply_from_answer(
        R"({"result":{"meta":{"agentMeta":{"model":"claude-haiku-4-5","provider":"anthropic"}},"payloads":[{"text":"Привет!"}]},)"
        R"("status":"ok","usage":{"cacheRead":0,"input":1200,"output":300}})",
        42);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->text, "Привет!");
    EXPECT_EQ(r->usage, (Usage{1200, 300, 0}));
    EXPECT_EQ(r->model, "anthropic/claude-haiku-4-5");
    EXPECT_EQ(r->took_ms, 42u);

    auto bare = reply_from_answer(R"({"reply":"x"})", 1);
    ASSERT_TRUE(bare);
    EXPECT_EQ(bare->usage, Usage{});
    EXPECT_FALSE(bare->model);
    EXPECT_FALSE(reply_from_answer(R"({"ok":false})", 1));
}
