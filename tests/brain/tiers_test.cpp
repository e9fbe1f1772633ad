#include "brain/tiers.h"

#include <gtest/gtest.h>

#include "brain/runtime.h"
#include "testing/testing.h"

using namespace kv;
using kv::testing::EnvGuard;
using kv::testing::TempDir;

namespace {

struct Home {
    TempDir dir;
    EnvGuard home{"HOME", dir.path().string()};
    EnvGuard profile{"USERPROFILE", std::nullopt};
    fs::path config = dir / ".openquobb-korvane" / "openquobb.json";
};

}  // namespace

TEST(ModelTiers, TheFixedTableHasNoLocalTier) {
    Tiers t = model_tiers();
    EXPECT_EQ(t.main, (Tier{"anthropic/claude-haiku-4-5", "main", 1.0, 5.0, 0.1}));
    EXPECT_EQ(t.strong, (Tier{"anthropic/claude-sonnet-5", "strong", 3.0, 15.0, 0.3}));
    EXPECT_FALSE(t.local);
    Tiers with = t.set_local("local", "ollama/x");
    EXPECT_EQ(with.local, (Tier{"ollama/x", "local", 0, 0, 0}));
    EXPECT_EQ(with.main, t.main);
}

TEST(ModelTiers, LocalModelFromTheRuntimeConfiguration) {
    Home h;
    EXPECT_EQ(runtime_state_dir("korvane"), h.dir / ".openquobb-korvane");
    const std::pair<std::optional<std::string>, std::optional<std::string>> cases[] = {
        {std::nullopt, std::nullopt},  // no file
        {R"({"agents":{"list":[{"id":"main"},{"id":"local","model":{"primary":"ollama/qwen2.5:7b"}}]}})",
         "ollama/qwen2.5:7b"},
        {R"({"agents":{"list":[{"id":"local","model":{"primary":"openai/gpt-4o-mini"}},)"
         R"({"id":"local","model":{"primary":"mlx/llama"}}]}})",
         std::nullopt},
        {R"({"agents":{"list":[{"id":"local","model":{"primary":"mlx/"}}]}})", "mlx/"},
        {R"({"agents":{"list":[{"id":"local","model":{"primary":"ollama/"}}]}})", "ollama/"},
        {R"({"agents":{"list":[{"id":"Local","model":{"primary":"mlx/a"}},{"id":" local","model":{"primary":"mlx/b"}},)"
         R"("x",{"id":"local","model":{"primary":"mlx/c"}}]}})",
         "mlx/c"},
        {R"({"agents":{"list":[{"id":"local","model":{"primary":"Ollama/a"}}]}})", std::nullopt},
        {R"({"agents":{"list":[{"id":"local","model":"ollama/a"}]}})", std::nullopt},
        {"\xEF\xBB\xBF" R"({"agents":{"list":[{"id":"local","model":{"primary":"mlx/q"}}]}})", std::nullopt},
        {R"({"agents":{"list":[{"id":"local","model":{"primary":"mlx/q"}}]}} trailing)", std::nullopt},
        {R"({"agents":{"list":[{"id":"local","model":{"primary":"mlx/q"}}]}}  )" "\n", "mlx/q"},
        {R"({"agents":"list"})", std::nullopt},
        {R"({"agents":{"list":{"id":"local"}}})", std::nullopt},
    };
    for (const auto& [file, want] : cases) {
        SCOPED_TRACE(file.value_or("(no file)"));
        std::error_code ec;
        fs::remove(h.config, ec);
        if (file) kv::testing::spit(h.config, *file);
        EXPECT_EQ(local_model_from_config("korvane"), want);
    }
}

TEST(ModelTiers, StartUpTableTakesTheSettingAsWritten) {
    Home h;
    kv::testing::spit(h.config, R"({"agents":{"list":[{"id":"local","model":{"primary":"ollama/from-file"}}]}})");
    EXPECT_EQ(start_tiers("qwen2.5:7b", "korvane").local->model, "qwen2.5:7b");
    Tiers from_file = start_tiers(std::nullopt, "korvane");
    ASSERT_TRUE(from_file.local);
    EXPECT_EQ(*from_file.local, (Tier{"ollama/from-file", "local", 0, 0, 0}));
    kv::testing::spit(h.config, "{}");
    Tiers none = start_tiers(std::nullopt, "korvane");
    EXPECT_FALSE(none.local);
    EXPECT_EQ(none.main.input_price, 1.0);
    EXPECT_EQ(none.strong.output_price, 15.0);
}
