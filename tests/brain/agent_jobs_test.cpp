#include "brain/agent_jobs.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include "testing/fake_node.h"
#include "testing/testing.h"

using namespace kv;
using kv::testing::FakeNode;
using kv::testing::TempDir;

namespace {

std::optional<AgentJob> job_of(const char* text) {
    auto v = json::parse(text);
    EXPECT_TRUE(v) << text;
    return v ? agent_job_from_json(*v) : std::nullopt;
}

AgentJob job(std::string id, std::string name, bool enabled, std::string kind, std::optional<std::uint64_t> next,
             std::string last) {
    return AgentJob{std::move(id), std::move(name), enabled, std::move(kind), next, std::move(last)};
}

}  // namespace

TEST(AgentJobs, FieldsOfOneElement) {
    const std::pair<const char*, std::optional<AgentJob>> cases[] = {
        {R"({"id":"a1","name":"morning","enabled":false,"scheduleKind":"cron","nextRunAtMs":1999,"lastRunStatus":"ok"})",
         job("a1", "morning", false, "cron", 1, "ok")},
        {R"({"id":"x","schedule":{"kind":"every"},"state":{"nextRunAtMs":5000,"lastRunStatus":"error"}})",
         job("x", "x", true, "every", 5, "error")},
        // A present key with an unusable value gives the default; the nested place is not looked at.
        {R"({"id":"x","scheduleKind":null,"schedule":{"kind":"cron"},"lastRunStatus":7,"state":{"lastRunStatus":"ok"}})",
         job("x", "x", true, "", std::nullopt, "")},
        {R"({"id":"x","nextRunAtMs":1.5})", job("x", "x", true, "", std::nullopt, "")},
        {R"({"id":"x","nextRunAtMs":-1,"state":{"nextRunAtMs":5000}})", job("x", "x", true, "", std::nullopt, "")},
        {R"({"id":"x","nextRunAtMs":1000.0})", job("x", "x", true, "", std::nullopt, "")},
        {R"({"id":"x","name":"   ","enabled":"no"})", job("x", "x", true, "", std::nullopt, "")},
        {R"({"id":"","name":" утро "})", job("", " утро ", true, "", std::nullopt, "")},
        {R"({"id":"x","id":"y"})", job("y", "y", true, "", std::nullopt, "")},  // the last of a repeated key
        {R"({"name":"no id"})", std::nullopt},
        {R"({"id":5})", std::nullopt},
        {R"(["id","x"])", std::nullopt},
        {R"("x")", std::nullopt},
    };
    for (const auto& [text, want] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(job_of(text), want);
    }
}

TEST(AgentJobs, OutputOfTheTool) {
    const std::string two = R"({"jobs":[{"id":"a"},{"id":5},{"name":"b"},{"id":"c"}]})";
    const std::pair<std::string, std::vector<std::string>> cases[] = {
        {two, {"a", "c"}},                                                 // bad elements skipped, order kept
        {"(node) warning: something\n" + two + "\n\t \r\n", {"a", "c"}},  // text before the first "{" skipped
        {two + "\nlog line after\n", {}},                                  // text after the value is not
        {"no json at all", {}},
        {"{ broken", {}},
        {R"(warn {not json} {"jobs":[{"id":"a"}]})", {}},                  // no later "{" is tried
        {R"({"jobs":{"id":"a"}})", {}},
        {R"({"other":[]})", {}},
        {R"({"jobs":[]})", {}},
        {"", {}},
    };
    for (const auto& [text, ids] : cases) {
        SCOPED_TRACE(text);
        std::vector<std::string> got;
        for (const auto& j : parse_cron_list(text)) got.push_back(j.id);
        EXPECT_EQ(got, ids);
    }
}

TEST(AgentJobs, WrittenForTheInterfaceInFieldOrder) {
    auto list = agent_jobs_to_json({job("a1", "morning", false, "cron", 1, "ok"), job("x", "x", true, "", std::nullopt, "")});
    EXPECT_EQ(json::to_compact(list).value(),
              R"([{"id":"a1","name":"morning","enabled":false,"kind":"cron","next":1,"last":"ok"},)"
              R"({"id":"x","name":"x","enabled":true,"kind":"","next":null,"last":""}])");
}

TEST(AgentJobs, ListThroughTheTool) {
    TempDir dir;
    FakeNode node(dir.path());
    // Standard error is dropped and a failing exit status still counts.
    node.stdout_is("Debugger listening\n"
                   R"({"jobs":[{"id":"a1","name":"morning","enabled":false,"scheduleKind":"cron","nextRunAtMs":1999,)"
                   R"("lastRunStatus":"ok"}]})"
                   "\n");
    node.stderr_is(R"({"jobs":[{"id":"from-stderr"}]})");
    node.exit_with(3);
    EXPECT_EQ(list_cron_jobs(node.runtime(), "korvane"), (std::vector{job("a1", "morning", false, "cron", 1, "ok")}));
    std::vector<std::string> base = {node.script().string(), "--profile", "korvane", "cron", "list"};
    auto want = base;
    want.push_back("--json");
    EXPECT_EQ(node.last_argv(), want);

    kv::testing::spit(node.state_dir() / "openquobb.json", R"({"gateway":{"auth":{"token":"tok en"}}})");
    list_cron_jobs(node.runtime(), "korvane");
    want = base;
    want.insert(want.end(), {"--token", "tok en", "--json"});
    EXPECT_EQ(node.last_argv(), want);

    // Output that is not UTF-8 reads as nothing.
    node.stdout_is("{\"jobs\":[{\"id\":\"\xff\"}]}");
    EXPECT_TRUE(list_cron_jobs(node.runtime(), "korvane").empty());
}

TEST(AgentJobs, NothingStartsWithoutNodeOrScript) {
    TempDir dir;
    FakeNode node(dir.path());
    node.stdout_is(R"({"jobs":[{"id":"a"}]})");
    // A node on the PATH is no fallback here.
    TempDir path_dir;
    std::filesystem::create_symlink(node.node(), path_dir / "node");
    auto saved = process::app_path();
    process::set_app_path(path_dir.path().string());
    EXPECT_TRUE(list_cron_jobs(dir / "no-runtime", "korvane").empty());
    process::set_app_path(saved);
    std::filesystem::remove(node.script());
    EXPECT_TRUE(list_cron_jobs(node.runtime(), "korvane").empty());
    EXPECT_FALSE(node.ran());
}

TEST(AgentJobs, AToolPastTheBoundIsKilled) {
    TempDir dir;
    FakeNode node(dir.path());
    node.stdout_is(R"({"jobs":[{"id":"a"}]})");
    node.sleep_ms(120000);
    EXPECT_TRUE(list_cron_jobs(node.runtime(), "korvane", std::chrono::milliseconds(300)).empty());
    EXPECT_TRUE(node.ran());
    for (pid_t pid : process::descendants(::getpid()))
        EXPECT_EQ(kv::testing::slurp(fmt::format("/proc/{}/cmdline", pid)).find("openquobb.mjs"), std::string::npos);
    EXPECT_EQ(kCronListLimit, std::chrono::seconds(20));
}

TEST(AgentJobs, TheBrainsListIsReadStrictly) {
    const std::pair<const char*, std::optional<AgentJob>> cases[] = {
        {R"({"id":"a","name":"n","enabled":true})", job("a", "n", true, "", std::nullopt, "")},
        {R"({"last":"ok","next":7,"kind":"cron","enabled":false,"name":"n","id":"a","extra":[null]})",
         job("a", "n", false, "cron", 7, "ok")},
        {R"({"id":"a","name":"n","enabled":true,"next":null})", job("a", "n", true, "", std::nullopt, "")},
        {R"(["a","n",true])", job("a", "n", true, "", std::nullopt, "")},
        {R"(["a","n",false,"every",18446744073709551615,"error"])",
         job("a", "n", false, "every", 18446744073709551615ull, "error")},
        {R"(["a","n",true,"every",null])", job("a", "n", true, "every", std::nullopt, "")},
        {R"(["a","n"])", std::nullopt},
        {R"(["a","n",true,"k",1,"ok","more"])", std::nullopt},
        {R"(["a","n",true,null])", std::nullopt},
        {R"({"id":"a","name":"n","enabled":true,"next":1.5})", std::nullopt},
        {R"({"id":"a","name":"n","enabled":true,"next":-1})", std::nullopt},
        {R"({"id":"a","name":"n","enabled":true,"next":"5"})", std::nullopt},
        {R"({"id":"a","name":"n","enabled":true,"kind":null})", std::nullopt},
        {R"({"id":"a","name":"n","enabled":true,"last":null})", std::nullopt},
        {R"({"id":"a","name":null,"enabled":true})", std::nullopt},
        {R"({"id":"a","name":"n"})", std::nullopt},
        {R"({"id":"a","name":"n","enabled":1})", std::nullopt},
        {R"({"id":"a","id":"b","name":"n","enabled":true})", std::nullopt},
        {R"("a")", std::nullopt},
    };
    for (const auto& [text, expected] : cases) {
        SCOPED_TRACE(text);
        auto v = json::parse(text);
        ASSERT_TRUE(v);
        auto got = read_agent_job(*v);
        if (expected) {
            ASSERT_TRUE(got) << got.error().message();
            EXPECT_EQ(*got, *expected);
        } else {
            EXPECT_FALSE(got);
        }
    }
    auto list = json::Json::parse(R"([{"id":"a","name":"n","enabled":true},["b","m",false]])");
    auto read = read_agent_jobs(list);
    ASSERT_TRUE(read);
    EXPECT_EQ(agent_jobs_to_json(*read).dump(),
              R"([{"id":"a","name":"n","enabled":true,"kind":"","next":null,"last":""},)"
              R"({"id":"b","name":"m","enabled":false,"kind":"","next":null,"last":""}])");
    list.push_back(json::Json::parse(R"({"id":"c","name":"n","enabled":true,"next":1.5})"));
    EXPECT_FALSE(read_agent_jobs(list));
    EXPECT_FALSE(read_agent_jobs(nullptr));
    EXPECT_EQ(read_agent_jobs(json::Json::array()), std::vector<AgentJob>{});
}
