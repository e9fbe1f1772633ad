#include "jobs/job_list.h"

#include <gtest/gtest.h>

#include "testing/testing.h"

using namespace kv;
using namespace kv::jobs;
using kv::testing::EnvGuard;
using kv::testing::slurp;
using kv::testing::spit;
using kv::testing::TempDir;

namespace {

const std::string kBom = "\xEF\xBB\xBF";

std::string one_job(std::string_view extra = "") {
    return fmt::format(R"({{"id":"mine","name":"Моя","prompt":"p","schedule":{{"kind":"daily","hour":1,"minute":2}},"enabled":true{}}})",
                       extra);
}

}  // namespace

TEST(JobsFile, LoadingGivesTheStoredListOrTheBuiltIns) {
    struct Row {
        const char* name;
        std::optional<std::string> content;  // none: no file
        std::optional<std::size_t> stored;   // jobs read from the file; none: the built-ins
    };
    const std::string job = one_job();
    const Row rows[] = {
        {"no file", std::nullopt, std::nullopt},
        {"one list", R"({"jobs":[)" + job + "]}", 1},
        {"marks before it", kBom + kBom + "\n {\"jobs\":[" + job + "," + job + "]} \n", 2},
        {"empty object", "{}", 0},
        {"empty list", R"({"jobs": []})", 0},
        {"other keys", R"({"v":[1,{"a":null}],"jobs":[)" + one_job(R"(,"later":{"x":1})") + "]}", 1},
        {"empty file", "", std::nullopt},
        {"only marks", kBom + kBom, std::nullopt},
        {"text after it", R"({"jobs":[]} x)", std::nullopt},
        {"two values", R"({"jobs":[]}{})", std::nullopt},
        {"jobs twice", R"({"jobs":[],"jobs":[]})", std::nullopt},
        {"a list", "[]", std::nullopt},
        {"not UTF-8", "{\"jobs\":[" + one_job(",\"x\":\"\xff\"") + "]}", std::nullopt},
        {"one job without enabled", R"({"jobs":[)" + job + R"(,{"id":"b","name":"B","prompt":"p","schedule":{"kind":"every-hours","hours":1}}]})",
         std::nullopt},
        {"a strange context", R"({"jobs":[)" + one_job(R"(,"context":["calendar","web"])") + "]}", std::nullopt},
        {"a strange action", R"({"jobs":[)" + one_job(R"(,"action":"mail")") + "]}", std::nullopt},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        TempDir dir;
        fs::path path = dir / "jobs.json";
        if (row.content) spit(path, *row.content);
        auto loaded = load_jobs(path);
        if (row.stored) {
            ASSERT_TRUE(loaded) << loaded.error();
            EXPECT_EQ(loaded->size(), *row.stored);
            if (*row.stored) { EXPECT_EQ((*loaded)[0].name, "Моя"); }
        } else if (row.content) {
            EXPECT_FALSE(loaded);
        } else {
            ASSERT_TRUE(loaded);
            EXPECT_EQ(*loaded, default_jobs());
        }
        // The application's list is the built-ins whenever the file did not load, and start writes nothing.
        EnvGuard state("KORVANE_STATE_DIR", dir.path().string());
        auto list = JobList::open();
        EXPECT_EQ(list->copy(), loaded ? *loaded : default_jobs());
        EXPECT_EQ(fs::exists(path), row.content.has_value());
        if (row.content) { EXPECT_EQ(slurp(path), *row.content); }
        EXPECT_FALSE(fs::exists(dir / "jobs.json.unreadable"));
    }
}

TEST(JobsFile, SavingWritesThePrettyFileThroughItsTemporarySibling) {
    TempDir dir;
    fs::path path = dir / "new" / "state" / "jobs.json";
    std::vector<Job> jobs = default_jobs();
    ASSERT_TRUE(set_job_enabled(jobs, "inbox-sweep", true));
    ASSERT_TRUE(save_jobs(jobs, path));

    std::string text = slurp(path);
    EXPECT_EQ(text.size(), 2367u);
    EXPECT_TRUE(text.starts_with("{\n  \"jobs\": [\n    {\n      \"id\": \"morning-brief\",\n      \"name\": \"Утренняя сводка\",\n"));
    EXPECT_NE(text.find("      \"context\": [],\n"), std::string::npos);
    EXPECT_NE(text.find("      \"schedule\": {\n        \"kind\": \"every-hours\",\n        \"hours\": 4\n      },\n"),
              std::string::npos);
    EXPECT_NE(text.find("      \"enabled\": true,\n      \"last\": {\n        \"state\": \"never\"\n      }\n    }\n  ]\n}"),
              std::string::npos);
    EXPECT_EQ(text.back(), '}');
    EXPECT_FALSE(fs::exists(dir / "new" / "state" / "jobs.json.tmp"));
    EXPECT_EQ(load_jobs(path), jobs);

    // The skipped keys are gone after a save.
    spit(path, R"({"extra":1,"jobs":[)" + one_job(R"(,"note":"x")") + "]}");
    auto reread = load_jobs(path);
    ASSERT_TRUE(reread);
    ASSERT_TRUE(save_jobs(*reread, path));
    EXPECT_EQ(slurp(path).find("note"), std::string::npos);
    EXPECT_EQ(slurp(path).find("extra"), std::string::npos);
}

TEST(JobsFile, AFailedSaveSaysWhyAndLeavesTheFileAsItWas) {
    TempDir dir;
    spit(dir / "plain", "x");
    auto saved = save_jobs(default_jobs(), dir / "plain" / "jobs.json");
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().message(), "Not a directory (os error 20)");

    // A temporary sibling that cannot be made (a folder in its place): the old file stays.
    spit(dir / "jobs.json", "{}");
    fs::create_directory(dir / "jobs.json.tmp");
    saved = save_jobs(default_jobs(), dir / "jobs.json");
    ASSERT_FALSE(saved);
    EXPECT_TRUE(saved.error().message().ends_with(")")) << saved.error().message();
    EXPECT_NE(saved.error().message().find("(os error "), std::string::npos);
    EXPECT_EQ(slurp(dir / "jobs.json"), "{}");
}

TEST(JobList, AStoredListThatDidNotLoadIsKeptAsideAtTheFirstSave) {
    TempDir dir;
    EnvGuard state("KORVANE_STATE_DIR", dir.path().string());
    const std::string typo = R"({"jobs":[)" + one_job() + ",]}";
    spit(dir / "jobs.json", typo);
    auto list = JobList::open();
    EXPECT_EQ(list->copy(), default_jobs());
    {
        auto held = list->lock();
        ASSERT_TRUE(set_job_enabled(*held, "night-video", true));
        ASSERT_TRUE(held.save());
    }
    EXPECT_EQ(slurp(dir / "jobs.json.unreadable"), typo);
    auto saved = load_jobs(dir / "jobs.json");
    ASSERT_TRUE(saved);
    EXPECT_TRUE((*saved)[1].enabled);

    // Only once: the next save leaves the kept copy alone.
    spit(dir / "jobs.json.unreadable", "kept");
    ASSERT_TRUE(list->lock().save());
    EXPECT_EQ(slurp(dir / "jobs.json.unreadable"), "kept");
}

TEST(JobList, LookupsTakeTheFirstJobOfExactlyThatId) {
    std::vector<Job> jobs = default_jobs();
    jobs.push_back(jobs[0]);
    EXPECT_EQ(find_job(jobs, "Morning-brief"), nullptr);
    EXPECT_EQ(find_job(jobs, "morning-brief"), &jobs[0]);

    EXPECT_TRUE(set_job_enabled(jobs, "morning-brief", true));
    EXPECT_TRUE(jobs[0].enabled);
    EXPECT_FALSE(jobs[4].enabled);
    EXPECT_FALSE(set_job_enabled(jobs, "morning-brief ", true));

    set_last_run(jobs, "morning-brief", RunOk{10, 2, "ok"});
    EXPECT_EQ(jobs[0].last, LastRun(RunOk{10, 2, "ok"}));
    EXPECT_EQ(jobs[4].last, LastRun(NeverRun{}));
    auto before = jobs;
    set_last_run(jobs, "nobody", RunFailed{1, "x"});
    EXPECT_EQ(jobs, before);
}
