#include "processing/summary.h"

#include <openssl/sha.h>

#include <gtest/gtest.h>

#include "base/json.h"
#include "base/text.h"
#include "platform/fake/credentials_fake.h"
#include "stand_ins.h"
#include "testing/fake_http.h"
#include "testing/testing.h"

namespace kv::processing {
namespace {

using testing::FakeResponse;
using testing::times;

std::string sha256(std::string_view bytes) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
    std::string hex;
    for (unsigned char c : digest) hex += fmt::format("{:02x}", c);
    return hex;
}

TEST(SummaryPrompt, FixedText) {
    EXPECT_EQ(SUMMARY_SYSTEM_PROMPT.size(), 2833u);
    EXPECT_EQ(sha256(SUMMARY_SYSTEM_PROMPT), "33bd738a271ec3b5d5e5e571d828b6396126afd6764f1c701377d5dcd1cf2276");
    EXPECT_FALSE(SUMMARY_SYSTEM_PROMPT.ends_with('\n'));
}

TEST(SummaryTitle, FirstNonBlankLineWhenAHeading) {
    struct Case { std::string summary; std::optional<std::string> title; };
    std::string long_title(130, 'a');
    for (const Case& c : std::vector<Case>{
             {"# Смета на ремонт цеха\n\nОбсудили смету.", "Смета на ремонт цеха"},
             {"\n \r\n   ### Итоги квартала  \r\nтекст", "Итоги квартала"},
             {"##Без пробела", "Без пробела"},
             {"Вступление\n# Заголовок позже", std::nullopt},
             {"###\nтекст", std::nullopt},
             {"# " + long_title, std::string(120, 'a')},
             {std::string(kSilentSummary), std::nullopt},
             {"", std::nullopt},
         }) {
        SCOPED_TRACE(c.summary);
        EXPECT_EQ(extract_title(c.summary), c.title);
    }
    EXPECT_EQ(*extract_title("# " + times("ж", 200)), times("ж", 120));
}

TEST(SummaryCost, FourCharactersAToken) {
    EXPECT_DOUBLE_EQ(summary_cost(120000, 400), 120000 * 0.25 / 1e6 * 3.0 + 400 * 0.25 / 1e6 * 15.0);
    EXPECT_EQ(summary_cost(0, 0), 0.0);
}

// Both fakes, the state folder, the secrets and the spend journal of one test.
class Summary : public ::testing::Test {
protected:
    Summary()
        : anthropic_url_("KORVANE_ANTHROPIC_URL", anthropic.url("")),
          openai_url_("KORVANE_OPENAI_URL", openai.url("")) {}

    void choose_model(const std::string& model) {
        testing::spit(env.state() / "модели.json", json::Json({{"models", {{"встреча.саммари", model}}}}).dump());
    }
    std::vector<json::Json> spend() const {
        std::vector<json::Json> lines;
        std::string all = testing::slurp(env.state() / "расходы.jsonl");
        for (std::size_t from = 0, nl; (nl = all.find('\n', from)) != std::string::npos; from = nl + 1)
            lines.push_back(json::Json::parse(all.substr(from, nl - from)));
        return lines;
    }
    static Transcript transcript(std::string text) { return Transcript{{Segment{0, 1, "собеседники", text}}}; }

    test::StandIns env;
    platform::fake::ScopedFakeCredentials store;
    testing::FakeHttpServer anthropic, openai;
    testing::EnvGuard anthropic_url_, openai_url_;
};

const std::string kAnthropicAnswer =
    R"({"content": [{"type": "thinking", "text": "x"}, {"type": "text", "text": "  # Смета\nИтог.  "}]})";
const std::string kOpenAiAnswer = R"({"choices": [{"message": {"role": "assistant", "content": "# Смета\nОт OpenAI"}}]})";

TEST_F(Summary, ChosenClaudeGoesToAnthropicWithTheExactBody) {
    store->put("ANTHROPIC_API_KEY", "sk-ant");
    choose_model("claude-opus-5");
    anthropic.enqueue({200, {}, kAnthropicAnswer});
    ProviderList providers = summary_providers();
    ASSERT_EQ(providers.size(), 1u);
    EXPECT_EQ(providers[0]->model, "claude-opus-5");
    EXPECT_EQ(providers[0]->timeout, std::chrono::seconds(300));

    auto summary = summarize_transcript(transcript(" Привет "), providers, summarize_with_providers);
    ASSERT_TRUE(summary.has_value()) << summary.error().message();
    EXPECT_EQ(**summary, "# Смета\nИтог.");

    auto requests = anthropic.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].path, "/v1/messages");
    EXPECT_EQ(requests[0].header("x-api-key"), "sk-ant");
    EXPECT_EQ(requests[0].header("anthropic-version"), "2023-06-01");
    EXPECT_EQ(requests[0].header("User-Agent"), "Korvane/0.0.1");
    json::Json body = json::Json::parse(requests[0].body);
    EXPECT_EQ(body, json::Json({{"model", "claude-opus-5"},
                                {"max_tokens", 4000},
                                {"system", std::string(SUMMARY_SYSTEM_PROMPT)},
                                {"messages", json::Json::array({{{"role", "user"}, {"content", "[собеседники] Привет"}}})}}));
    auto lines = spend();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0]["source"], "meetings");
    EXPECT_EQ(lines[0]["provider"], "anthropic");
    EXPECT_EQ(lines[0]["model"], "claude-opus-5");
    EXPECT_EQ(lines[0]["note"], "саммари встречи");
    EXPECT_DOUBLE_EQ(lines[0]["usd"].get<double>(), summary_cost(20, 13));
}

TEST_F(Summary, DefaultModelWithOnlyAnAnthropicKeyUsesItsOwnCandidate) {
    store->put("ANTHROPIC_API_KEY", "sk-ant");
    anthropic.enqueue({200, {}, kAnthropicAnswer});
    ProviderList providers = summary_providers();
    ASSERT_EQ(providers.size(), 1u);
    EXPECT_EQ(providers[0]->model, "claude-sonnet-5");
    ASSERT_TRUE(summarize_with_providers(providers, "[микрофон] да").has_value());
    EXPECT_EQ(spend().at(0)["model"], "claude-sonnet-5");
}

TEST_F(Summary, FirstProviderFailingAndTheSecondAnswering) {
    store->put("ANTHROPIC_API_KEY", "sk-ant");
    store->put("OPENAI_API_KEY", "sk-oa");
    openai.enqueue({500, {}, "{\n  \"error\":   \"down\"\n}\n"});
    anthropic.enqueue({200, {}, kAnthropicAnswer});
    ProviderList providers = summary_providers();
    ASSERT_EQ(providers.size(), 2u);
    EXPECT_EQ(providers[0]->model, "gpt-5.5");
    EXPECT_EQ(providers[1]->model, "claude-sonnet-5");
    auto summary = summarize_with_providers(providers, "[собеседники] привет");
    ASSERT_TRUE(summary.has_value());
    EXPECT_EQ(*summary, "# Смета\nИтог.");
    auto lines = spend();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0]["provider"], "anthropic");

    json::Json body = json::Json::parse(openai.requests().at(0).body);
    EXPECT_EQ(body, json::Json({{"model", "gpt-5.5"},
                                {"messages", json::Json::array({{{"role", "system"}, {"content", std::string(SUMMARY_SYSTEM_PROMPT)}},
                                                                {{"role", "user"}, {"content", "[собеседники] привет"}}})}}));
    EXPECT_EQ(openai.requests().at(0).header("Authorization"), "Bearer sk-oa");
}

TEST_F(Summary, FailuresJoinedAndBodiesShownAsTheirProviderReports) {
    store->put("ANTHROPIC_API_KEY", "sk-ant");
    store->put("OPENAI_API_KEY", "sk-oa");
    openai.enqueue({401, {}, "{\n  \"error\": \"bad key\"\n}"});
    anthropic.enqueue({529, {}, "{\n  \"type\": \"overloaded\"\n}"});
    auto failed = summarize_with_providers(summary_providers(), "[собеседники] привет");
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().message(),
              "модель: модель: ответ 401 (не авторизован): { \"error\": \"bad key\" }; "
              "модель: ответ 529 (нестандартный код): {\n  \"type\": \"overloaded\"\n}");
    EXPECT_TRUE(spend().empty());

    openai.enqueue({200, {}, R"({"choices": [{"message": {"content": "   "}}]})"});
    anthropic.enqueue({200, {}, "not json"});
    failed = summarize_with_providers(summary_providers(), "x");
    EXPECT_TRUE(failed.error().text.starts_with("модель: модель вернула пустой ответ; модель: непонятный ответ: "))
        << failed.error().text;
}

TEST_F(Summary, NoKeyOrNoSpeech) {
    store->put("OPENAI_API_KEY", "   ");
    EXPECT_TRUE(summary_providers().empty());
    auto none = summarize_transcript(transcript("привет"), summary_providers(), summarize_with_providers);
    EXPECT_EQ(none.error().message(), "модель: некому написать саммари: не задан ни один ключ");

    bool called = false;
    Summarizer spy = [&](const ProviderList&, const std::string&) -> SummaryResult {
        called = true;
        return "x";
    };
    EXPECT_EQ(summarize_transcript(Transcript{}, {}, spy).value(), std::nullopt);
    EXPECT_EQ(summarize_transcript(transcript("   "), {}, spy).value(), std::nullopt);
    EXPECT_FALSE(called);
}

TEST_F(Summary, LongTranscriptsAreCutTo120000Characters) {
    std::string sent;
    Summarizer spy = [&](const ProviderList&, const std::string& text) -> SummaryResult {
        sent = text;
        return "ok";
    };
    std::string words;
    while (text::char_count(words) < 130000) words += "слово ";
    ASSERT_TRUE(summarize_transcript(transcript(words), {}, spy).has_value());
    EXPECT_EQ(text::char_count(sent), 120000u);
    EXPECT_TRUE(sent.starts_with("[собеседники] слово"));
}

}  // namespace
}  // namespace kv::processing
