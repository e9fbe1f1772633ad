#include "brain/cli_backend.h"

#include <unistd.h>

#include <regex>

#include <gtest/gtest.h>

#include "base/json.h"
#include "base/process.h"
#include "brain/runtime.h"
#include "settings/paths.h"
#include "testing/fake_http.h"
#include "testing/fake_node.h"
#include "testing/testing.h"

using namespace kv;
using kv::testing::FakeNode;
using kv::testing::TempDir;

namespace {

const Tier kMain = model_tiers().main;

struct Fixture {
    TempDir dir;
    FakeNode node{dir.path()};
    CliBackend backend = make();

    CliBackend make() {
        CliBackend b(kGatewayPort);
        b.with_tools(node.runtime());
        return b;
    }
    void token_config(const std::string& text) { kv::testing::spit(node.state_dir() / "openquobb.json", text); }
};

// No stand-in may outlive its ask.
bool stand_in_alive() {
    for (pid_t pid : process::descendants(::getpid()))
        if (kv::testing::slurp(fmt::format("/proc/{}/cmdline", pid)).find("openquobb.mjs") != std::string::npos)
            return true;
    return false;
}

}  // namespace

TEST(CliBackend, FieldsOfNewAndWithTools) {
    CliBackend b(19100);
    EXPECT_EQ(b.base_url(), "http://127.0.0.1:19100");
    EXPECT_EQ(b.node_program(), "node");
    EXPECT_EQ(b.runtime_script(), "");
    EXPECT_EQ(b.name(), "OpenQuobb");
    TempDir empty;
    b.with_tools(empty.path());
    EXPECT_EQ(b.node_program(), "node");  // nothing found: the bare name stays
    EXPECT_EQ(b.runtime_script(), empty.path() / "brain/node_modules/openquobb/openquobb.mjs");
}

// The arguments the tool gets, byte for byte, with and without a token.
TEST(CliBackend, ArgumentsOfTheAskWithAndWithoutAToken) {
    Fixture f;
    f.node.stdout_is(R"({"ok":true,"result":{"payloads":[{"text":" Привет "}]}})");
    const std::pair<std::optional<std::string>, std::optional<std::string>> cases[] = {
        {std::nullopt, std::nullopt},                                          // no openquobb.json
        {R"({"gateway":{"auth":{"token":"   "}}})", std::nullopt},            // blank
        {R"({"gateway":{"auth":{"token":" s3cret "}}})", " s3cret "},          // as written
    };
    for (const auto& [config, token] : cases) {
        SCOPED_TRACE(config.value_or("no file"));
        if (config) f.token_config(*config);
        auto r = f.backend.ask("main", "Скажи \"да\"", kMain);
        ASSERT_TRUE(r) << r.error().message();
        EXPECT_EQ(r->text, "Привет");

        std::vector<std::string> argv = f.node.last_argv();
        ASSERT_GE(argv.size(), 12u);
        std::size_t params_at = token ? 9 : 7;
        auto params = json::Json::parse(argv[params_at], nullptr, false);
        ASSERT_TRUE(params.is_object()) << argv[params_at];
        std::string id = params.value("idempotencyKey", "");
        EXPECT_TRUE(std::regex_match(id, std::regex(fmt::format("korvane-[0-9]{{13}}-{}", ::getpid())))) << id;
        std::vector<std::string> want = {f.node.script().string(), "--profile", "korvane", "gateway", "call", "agent"};
        if (token) want.insert(want.end(), {"--token", *token});
        want.insert(want.end(),
                    {"--params",
                     R"({"agentId":"main","idempotencyKey":")" + id +
                         R"(","message":"Скажи \"да\"","sessionKey":"agent:main:main"})",
                     "--expect-final", "--timeout", "600000", "--json"});
        EXPECT_EQ(argv, want);
    }
}

TEST(CliBackend, PicksTheErrorLineOfStandardError) {
    const std::pair<const char*, const char*> cases[] = {
        {"boom: error in gateway\nNode.js v22.1.0\n", "boom: error in gateway"},
        {"(node) warning: deprecated\r\n   Cannot connect to 127.0.0.1  \r\n", "Cannot connect to 127.0.0.1"},
        {"first line\nsecond line\n", "first line"},
        {"Node.js v22.1.0\n", "рантайм ничего не ответил"},
        {"", "рантайм ничего не ответил"},
        {"\n  \n", "рантайм ничего не ответил"},
        {"note\nUNAUTHORIZED: token\n", "UNAUTHORIZED: token"},
        {"ОШИБКА\nОшибка: Error 5", "Ошибка: Error 5"},
    };
    for (const auto& [err, want] : cases) {
        SCOPED_TRACE(err);
        EXPECT_EQ(pick_error_line(err), want);
    }
}

TEST(CliBackend, FailuresOfTheTool) {
    Fixture f;
    // Nothing but a line break on standard output: the line of standard error, whatever the exit status.
    f.node.stdout_is("\n");
    f.node.stderr_is("Error: gateway closed (1006)\nNode.js v22.1.0\n");
    f.node.exit_with(1);
    EXPECT_EQ(f.backend.ask("main", "hi", kMain), std::unexpected(BrainError::failed("Error: gateway closed (1006)")));

    // The tool's own refusal on standard output wins over standard error.
    f.node.stdout_is(R"({"ok":false,"error":{"message":"агент не найден"}})");
    EXPECT_EQ(f.backend.ask("main", "hi", kMain), std::unexpected(BrainError::failed("агент не найден")));

    // Output that is not an answer.
    f.node.stdout_is("not json");
    auto r = f.backend.ask("main", "hi", kMain);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, BrainError::Kind::Failed);
    EXPECT_TRUE(r.error().text.starts_with("непонятный ответ: ")) << r.error().text;
}

TEST(CliBackend, StreamingAskPassesNoPieceAndGivesTheSameReply) {
    Fixture f;
    f.node.stdout_is(R"({"result":{"payloads":[{"text":"ответ"}],"meta":{"agentMeta":{"provider":"anthropic",)"
                     R"("model":"claude-haiku-4-5","usage":{"input":12,"output":3,"cacheRead":0}}}}})");
    auto plain = f.backend.ask("main", "q", kMain);
    int pieces = 0;
    auto streamed = f.backend.ask_streaming("main", "q", kMain, [&](const std::string&) { ++pieces; });
    ASSERT_TRUE(plain && streamed);
    EXPECT_EQ(pieces, 0);
    EXPECT_EQ(streamed->text, "ответ");
    EXPECT_EQ(streamed->text, plain->text);
    EXPECT_EQ(streamed->usage, plain->usage);
    EXPECT_EQ(streamed->model, plain->model);
    EXPECT_EQ(streamed->usage, (Usage{12, 3, 0}));
    EXPECT_EQ(streamed->model, "anthropic/claude-haiku-4-5");
}

// Both streams are drained while the tool runs: output far beyond a pipe's buffer never holds it up.
TEST(CliBackend, LargeOutputDoesNotStallTheAsk) {
    Fixture f;
    f.backend.with_ask_limit(std::chrono::seconds(120));
    std::string noise;
    while (noise.size() < (1u << 20)) noise += "progress line without the words\n";
    f.node.stderr_is(noise);
    EXPECT_EQ(f.backend.ask("main", "q", kMain),
              std::unexpected(BrainError::failed("progress line without the words")));

    std::string big(1u << 20, 'a');
    f.node.stdout_is(R"({"reply":")" + big + R"("})");
    auto r = f.backend.ask("main", "q", kMain);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->text, big);
}

// The tool is told 600000 ms; past the application's own bound the tree is killed and the ask times out.
TEST(CliBackend, AnAskPastItsBoundIsKilledAndTimesOut) {
    EXPECT_EQ(BrainError::timeout(kCliAskLimit.count() / 1000).message(), "мозг не ответил за 630 с");
    Fixture f;
    f.node.sleep_ms(120000);
    f.backend.with_ask_limit(std::chrono::milliseconds(300));
    EXPECT_EQ(f.backend.ask("main", "q", kMain), std::unexpected(BrainError::timeout(1)));
    EXPECT_FALSE(stand_in_alive());
}

// Without a node in the runtime folder the bare "node" is run from the application's PATH.
TEST(CliBackend, BareNodeFromThePath) {
    Fixture f;
    f.node.stdout_is(R"({"reply":"с пути"})");
    TempDir path_dir;
    std::filesystem::create_symlink(f.node.node(), path_dir / "node");
    auto saved = process::app_path();
    // A runtime folder with the script and no node of its own.
    std::filesystem::path runtime = f.dir / "bare-runtime";
    kv::testing::spit(runtime / kRuntimeScript, "");
    CliBackend bare(kGatewayPort);
    bare.with_tools(runtime);

    process::set_app_path(path_dir.path().string());
    auto found = bare.ask("main", "q", kMain);
    TempDir nothing;
    process::set_app_path(nothing.path().string());
    auto missing = bare.ask("main", "q", kMain);
    process::set_app_path(saved);

    ASSERT_TRUE(found) << found.error().message();
    EXPECT_EQ(found->text, "с пути");
    EXPECT_EQ(missing, std::unexpected(BrainError::unreachable("не запустить рантайм: файла нет")));
}

// No runtime script: the ask says what to install in one Russian line and starts nothing.
TEST(CliBackend, WithoutTheRuntimeScriptTheAskSaysWhatToInstall) {
    Fixture f;
    f.node.stdout_is(R"({"reply":"не должен"})");
    std::filesystem::remove(f.node.script());  // node is there, the runtime is not
    auto r = f.backend.ask("main", "привет", kMain);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), fmt::format("мозг не отвечает: {}", cli_not_installed(manifests_dir())));
    EXPECT_NE(r.error().message().find(fmt::format("в папку манифестов {} и перезапустите", manifests_dir().string())),
              std::string::npos);
    EXPECT_EQ(r.error().message().find('\n'), std::string::npos);
    EXPECT_FALSE(f.node.ran());
}

TEST(CliBackend, HealthIsAPlainGetOfHealth) {
    TempDir state;
    kv::testing::EnvGuard state_dir("KORVANE_STATE_DIR", state.path().string());
    // A cloud proxy that goes nowhere: the health check never takes it.
    kv::testing::spit(state / "korvane.json", R"({"cloud_proxy":"http://127.0.0.1:9"})");
    kv::testing::FakeHttpServer server;
    CliBackend b(server.port());
    server.enqueue({200, {}, "ok"});
    server.enqueue({204, {}, ""});
    server.enqueue({503, {}, "down"});
    server.enqueue({.hang = true});
    EXPECT_TRUE(b.health());
    EXPECT_TRUE(b.health());
    EXPECT_FALSE(b.health());
    EXPECT_FALSE(b.health());  // no answer: the per-request 3 s end it
    auto reqs = server.requests();
    ASSERT_GE(reqs.size(), 3u);
    EXPECT_EQ(reqs[0].method, "GET");
    EXPECT_EQ(reqs[0].target, "/health");

    CliBackend nobody(kv::testing::free_port());
    EXPECT_FALSE(nobody.health());
}

// The tool takes the question inside one argument, which the kernel bounds: a question past it is refused in our
// words before anything runs, one just within it still goes.
TEST(CliBackend, AQuestionTooLongForTheCommandLineIsRefusedBeforeTheToolRuns) {
    Fixture f;
    f.node.stdout_is(R"({"ok":true,"result":{"payloads":[{"text":"да"}]}})");
    auto asked = f.backend.ask("main", std::string(120 << 10, 'a'), kMain);
    ASSERT_TRUE(asked) << asked.error().message();
    const std::vector<std::string> ran = f.node.last_argv();

    auto r = f.backend.ask("main", std::string(200 << 10, 'a'), kMain);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message().starts_with("мозг не отвечает: вопрос слишком длинный для рантайма агента: его "
                                                "командная строка берёт до 128 КБ, а вопрос занимает 2"))
        << r.error().message();
    EXPECT_EQ(f.node.last_argv(), ran);  // the tool did not run again
}
