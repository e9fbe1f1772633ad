#include "jobs/records.h"

#include <gtest/gtest.h>

using namespace kv;
using namespace kv::jobs;

namespace {

template <class T>
std::optional<std::string> round_trip(std::string_view text) {
    auto v = json::parse(text);
    EXPECT_TRUE(v) << text;
    auto r = json::decode<T>(*v);
    if (!r) return std::nullopt;
    return to_json(*r).dump();
}

// A job record with the five optional keys left out, and `extra` spliced in before the closing brace.
std::string job_text(std::string_view extra = "") {
    return fmt::format(R"({{"id":"a","name":"A","prompt":"p","schedule":{{"kind":"every-hours","hours":1}},"enabled":true{}}})",
                       extra);
}

}  // namespace

TEST(JobRecords, TaggedValuesReadAndWriteBack) {
    struct Row {
        const char* in;
        const char* out;  // nullptr: refused
    };
    const Row schedules[] = {
        {R"({"hour":8,"minute":30,"kind":"daily"})", R"({"kind":"daily","hour":8,"minute":30})"},
        {R"({"kind":"Daily","hour":8,"minute":30})", nullptr},
        {R"({"kind":"daily","hour":8})", nullptr},
        {R"({"kind":"every-hours","hours":0})", R"({"kind":"every-hours","hours":0})"},
        {R"({"kind":"daily","hour":25,"minute":99})", R"({"kind":"daily","hour":25,"minute":99})"},
        {R"({"kind":"every-hours","hours":6,"note":{"x":[1,null]}})", R"({"kind":"every-hours","hours":6})"},
        {R"({"kind":"every-hours","hours":4294967295})", R"({"kind":"every-hours","hours":4294967295})"},
        {R"({"kind":"every-hours","hours":6.0})", nullptr},
        {R"({"kind":"every-hours","hours":1e3})", nullptr},
        {R"({"kind":"every-hours","hours":"6"})", nullptr},
        {R"({"kind":"every-hours","hours":-1})", nullptr},
        {R"({"kind":"every-hours","hours":4294967296})", nullptr},
        {R"({"kind":"every-hours","hours":null})", nullptr},
        {R"({"kind":"every-hours","hours":6,"hours":7})", nullptr},
        {R"({"kind":"every-hours","kind":"every-hours","hours":6})", nullptr},
        {R"({"kind":1,"hours":6})", nullptr},
        {R"({"hours":6})", nullptr},
        {R"([6])", nullptr},
    };
    for (const auto& row : schedules) {
        SCOPED_TRACE(row.in);
        auto got = round_trip<Schedule>(row.in);
        if (row.out) {
            ASSERT_TRUE(got);
            EXPECT_EQ(*got, row.out);
        } else {
            EXPECT_FALSE(got) << *got;
        }
    }
    const Row runs[] = {
        {R"({"state":"ok","at":5,"took_s":2})", R"({"state":"ok","at":5,"took_s":2,"said":""})"},
        {R"({"took_s":2,"said":"да","at":18446744073709551615,"state":"ok"})",
         R"({"state":"ok","at":18446744073709551615,"took_s":2,"said":"да"})"},
        {R"({"state":"ok","at":5,"took_s":2,"said":null})", nullptr},
        {R"({"state":"ok","at":5})", nullptr},
        {R"({"state":"failed","at":5})", nullptr},
        {R"({"state":"failed","at":5,"error":"нет сети"})", R"({"state":"failed","at":5,"error":"нет сети"})"},
        {R"({"state":"never","at":5})", R"({"state":"never"})"},
        {R"({"state":"done"})", nullptr},
        {R"({"at":5})", nullptr},
        {R"({"state":"ok","at":-5,"took_s":2})", nullptr},
        {R"({"state":"ok","at":5,"took_s":2,"took_s":3})", nullptr},
    };
    for (const auto& row : runs) {
        SCOPED_TRACE(row.in);
        auto got = round_trip<LastRun>(row.in);
        if (row.out) {
            ASSERT_TRUE(got);
            EXPECT_EQ(*got, row.out);
        } else {
            EXPECT_FALSE(got) << *got;
        }
    }
}

TEST(JobRecords, AJobReadsItsDefaultsAndRefusesWhatIsWrong) {
    auto read = [](const std::string& text) { return json::read_text<Job>(text); };
    auto bare = read(job_text());
    ASSERT_TRUE(bare) << bare.error().message();
    EXPECT_EQ(to_json(*bare).dump(),
              R"({"id":"a","name":"A","prompt":"p","schedule":{"kind":"every-hours","hours":1},"context":[],)"
              R"("action":null,"strong":false,"world":null,"enabled":true,"last":{"state":"never"}})");

    struct Row {
        std::string extra;
        bool accepted;
    };
    const Row rows[] = {
        {R"(,"context":["mail","calendar"],"action":"video","strong":true,"world":"Мир","x":[{}])", true},
        {R"(,"action":null,"world":null)", true},
        {R"(,"action":"calendar")", true},
        {R"(,"context":["Mail"])", false},
        {R"(,"context":["news"])", false},
        {R"(,"context":null)", false},
        {R"(,"action":"clip")", false},
        {R"(,"strong":null)", false},
        {R"(,"last":null)", false},
        {R"(,"world":5)", false},
        {R"(,"enabled":false)", false},  // a repeated key
        {R"(,"ID":"b")", true},          // another key: skipped
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.extra);
        EXPECT_EQ(read(job_text(row.extra)).has_value(), row.accepted);
    }
    for (const char* key : {"id", "name", "prompt", "schedule", "enabled"}) {
        SCOPED_TRACE(key);
        auto v = json::Json::parse(job_text());
        v.erase(key);
        EXPECT_FALSE(read(v.dump()));
        v[key] = nullptr;
        EXPECT_FALSE(read(v.dump()));
    }
}

TEST(JobRecords, EveryWrittenJobReadsBackEqual) {
    std::vector<Job> jobs = default_jobs();
    Job odd;
    odd.id = " a\"b\\c\n ";
    odd.name = "\t\u00e9\u0416\U0001F600 ";
    odd.prompt = "line1\r\nline2\x01";
    odd.schedule = Daily{4294967295u, 0};
    odd.context = {Context::mail, Context::mail};
    odd.action = Action::calendar;
    odd.world = "";
    odd.enabled = true;
    odd.last = RunOk{18446744073709551615ull, 0, "сказал «да»"};
    jobs.push_back(odd);
    odd.last = RunFailed{1, ""};
    jobs.push_back(odd);

    auto compact = json::to_compact(to_json(jobs));
    ASSERT_TRUE(compact);
    EXPECT_EQ(read_job_list(json::Json::parse(*compact)), jobs);

    auto file = json::read_text<Jobs>(jobs_file_text(jobs));
    ASSERT_TRUE(file) << file.error().message();
    EXPECT_EQ(file->jobs, jobs);
    // The same keys in the same order in both forms.
    EXPECT_EQ(json::Json::parse(jobs_file_text(jobs))["jobs"].dump(), json::Json::parse(*compact).dump());
}

TEST(JobRecords, ABrainListIsTakenWholeOrNotAtAll) {
    auto good = json::Json::parse("[" + job_text() + "," + job_text() + "]");
    ASSERT_TRUE(read_job_list(good));
    EXPECT_EQ(read_job_list(good)->size(), 2u);
    EXPECT_EQ(read_job_list(json::Json::array()), std::vector<Job>{});
    auto one_bad = good;
    one_bad[1].erase("prompt");
    EXPECT_FALSE(read_job_list(one_bad));
    EXPECT_FALSE(read_job_list(nullptr));
    EXPECT_FALSE(read_job_list(json::Json::parse(R"({"jobs":[]})")));
}

TEST(JobRecords, TheFourBuiltInJobs) {
    auto jobs = default_jobs();
    ASSERT_EQ(jobs.size(), 4u);
    EXPECT_EQ(to_json(jobs[0]).dump(),
              R"({"id":"morning-brief","name":"Утренняя сводка","prompt":"Собери короткую сводку на день по фактам ниже: )"
              R"(что сегодня в календаре, какие письма требуют ответа, на чём стоит сосредоточиться.",)"
              R"("schedule":{"kind":"daily","hour":8,"minute":30},"context":["calendar","mail"],"action":null,)"
              R"("strong":false,"world":null,"enabled":false,"last":{"state":"never"}})");
    EXPECT_EQ(to_json(jobs[1]).dump(),
              R"({"id":"night-video","name":"Ночная сборка роликов","prompt":"Придумай короткий ролик для соцсетей на )"
              R"(завтра.","schedule":{"kind":"daily","hour":3,"minute":0},"context":[],"action":"video",)"
              R"("strong":true,"world":null,"enabled":false,"last":{"state":"never"}})");
    EXPECT_EQ(to_json(jobs[2]).dump(),
              R"({"id":"calendar-keeper","name":"Секретарь календаря","prompt":"Посмотри письма и календарь ниже. )"
              R"(Если из писем следует, что встречу надо назначить или перенести, верни изменения. Ничего не следует )"
              R"(— верни пустой список.","schedule":{"kind":"every-hours","hours":6},"context":["calendar","mail"],)"
              R"("action":"calendar","strong":false,"world":null,"enabled":false,"last":{"state":"never"}})");
    EXPECT_EQ(to_json(jobs[3]).dump(),
              R"({"id":"inbox-sweep","name":"Разбор входящих","prompt":"Разбери письма ниже: какие требуют ответа, а )"
              R"(какие подождут. К требующим — набросок ответа в две строки.","schedule":{"kind":"every-hours",)"
              R"("hours":4},"context":["mail"],"action":null,"strong":false,"world":null,"enabled":false,)"
              R"("last":{"state":"never"}})");
}
