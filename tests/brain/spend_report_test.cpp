#include "brain/spend_report.h"

#include <gtest/gtest.h>

#include <date/date.h>

#include "platform/fake/credentials_fake.h"
#include "testing/fake_http.h"
#include "testing/testing.h"

using namespace kv;
using kv::testing::EnvGuard;

namespace {

Entry entry(SpendSource s, std::string provider, double usd) {
    return Entry{1, s, std::move(provider), "m", usd, "", SpendState::confirmed, std::nullopt};
}

std::chrono::system_clock::time_point utc(int y, unsigned m, unsigned d, int h = 12) {
    return date::sys_days{date::year{y} / m / d} + std::chrono::hours(h);
}

struct Report {
    kv::testing::TempDir dir;
    EnvGuard state{"KORVANE_STATE_DIR", (dir / "state").string()};
    platform::fake::ScopedFakeCredentials store;
    SpendReportOptions options{std::chrono::seconds(30), "UTC"};

    json::Json run(std::optional<json::Json> brain = std::nullopt) {
        return block_on(spend_report(std::move(brain), options)).value();
    }
};

}  // namespace

TEST(SpendReport, GroupsByLabelAndProviderLargestFirst) {
    std::vector<Entry> entries = {entry(SpendSource::chat, "anthropic", 0.25), entry(SpendSource::meetings, "openai", 1.0),
                                  entry(SpendSource::chat, "Anthropic", 0.25)};
    EXPECT_EQ(sum_usd(entries), 1.5);
    EXPECT_EQ(spend_by_source(entries), (std::vector<Total>{{"встречи", 1.0, 1}, {"разговор", 0.5, 2}}));
    // Provider texts are compared exactly.
    EXPECT_EQ(spend_by_provider(entries),
              (std::vector<Total>{{"openai", 1.0, 1}, {"anthropic", 0.25, 1}, {"Anthropic", 0.25, 1}}));
    const std::pair<SpendSource, const char*> labels[] = {
        {SpendSource::chat, "разговор"}, {SpendSource::jobs, "задачи"},   {SpendSource::meetings, "встречи"},
        {SpendSource::video, "ролики"},  {SpendSource::images, "картинки"}, {SpendSource::footage, "футажи"},
        {SpendSource::text, "правка текста"}, {SpendSource::panels, "панели"}, {SpendSource::portraits, "портреты"},
        {SpendSource::transcription, "расшифровка в облаке"}};
    for (auto [s, label] : labels) EXPECT_EQ(spend_source_label(s), label);
}

// What was paid is counted: a queued request is charged once («unknown», its id) and ended by a line of its own
// («результат получен», a refusal), which is no request; direct calls count each.
TEST(SpendReport, CountsPaidRequestsNotTheLinesThatEndThem) {
    auto charged = [](SpendSource s, const char* request, double usd) {
        return Entry{1, s, "fal", "m", usd, "", SpendState::unknown, std::string(request)};
    };
    auto ended = [](SpendSource s, const char* request, const char* note) {
        return Entry{1, s, "fal", "m", 0.0, note, SpendState::confirmed, std::string(request)};
    };
    // One portrait of a hero: its variant and its sheet, each charged and then received; two cloud transcriptions.
    const std::vector<Entry> journal = {
        charged(SpendSource::portraits, "p1", 0.15), charged(SpendSource::portraits, "p2", 0.15),
        ended(SpendSource::portraits, "p1", "результат получен"), ended(SpendSource::portraits, "p2", "результат получен"),
        charged(SpendSource::video, "v1", 0.5), ended(SpendSource::video, "v1", "модель отвергла запрос"),
        Entry{1, SpendSource::transcription, "openai", "whisper-1", 0.05, "", SpendState::confirmed, std::nullopt},
        Entry{1, SpendSource::transcription, "openai", "whisper-1", 0.05, "", SpendState::confirmed, std::nullopt},
    };
    EXPECT_DOUBLE_EQ(sum_usd(journal), 0.9);
    auto by_source = spend_by_source(journal);
    ASSERT_EQ(by_source.size(), 3u);
    EXPECT_EQ(by_source[0].name, "ролики");
    EXPECT_EQ(by_source[0].times, 1u);
    EXPECT_EQ(by_source[1].name, "портреты");
    EXPECT_EQ(by_source[1].times, 2u);
    EXPECT_DOUBLE_EQ(by_source[1].usd, 0.3);
    EXPECT_EQ(by_source[2].name, "расшифровка в облаке");
    EXPECT_EQ(by_source[2].times, 2u);
    auto by_provider = spend_by_provider(journal);
    ASSERT_EQ(by_provider.size(), 2u);
    EXPECT_EQ(by_provider[0].name, "fal");
    EXPECT_EQ(by_provider[0].times, 3u);
    EXPECT_EQ(by_provider[1].times, 2u);
    // A request ended this month and charged before it gives no row of its own.
    EXPECT_TRUE(spend_by_source({ended(SpendSource::images, "old", "результат получен")}).empty());
}

TEST(SpendReport, MergesBrainRowsIntoTheFirstOfTheirName) {
    // Equal names inside the brain's list stay two rows; a local row joins the first of them.
    std::vector<Total> brain = {{"разговор", 1.0, 3}, {"ролики", 0.2, 1}, {"разговор", 0.1, 1}};
    std::vector<Total> local = {{"встречи", 0.7, 1}, {"разговор", 0.5, 1}, {"задачи", 0.05, 2}, {"задачи", 0.05, 1}};
    EXPECT_EQ(merge_spend_rows(brain, local),
              (std::vector<Total>{{"разговор", 1.5, 4}, {"встречи", 0.7, 1}, {"ролики", 0.2, 1}, {"разговор", 0.1, 1},
                                  {"задачи", 0.1, 3}}));
    // Equal usd keep their order.
    EXPECT_EQ(merge_spend_rows({{"a", 1, 1}}, {{"b", 1, 1}, {"c", 2, 1}}),
              (std::vector<Total>{{"c", 2, 1}, {"a", 1, 1}, {"b", 1, 1}}));
}

TEST(SpendReport, MonthStartInNamedZones) {
    struct Case {
        const char* zone;
        std::chrono::system_clock::time_point now;
        std::uint64_t expected;
    };
    const Case cases[] = {
        {"UTC", utc(2024, 3, 15), 1709251200},                   // 2024-03-01T00:00Z
        {"Europe/Moscow", utc(2025, 6, 30, 22), 1751317200},     // already July there: 2025-06-30T21:00Z
        {"Europe/Moscow", utc(2025, 6, 30, 20), 1748725200},     // still June: 2025-05-31T21:00Z
        {"America/New_York", utc(2024, 3, 1, 3), 1706763600},    // still February: 2024-02-01T05:00Z
        {"America/Asuncion", utc(2017, 10, 15), 0},              // 2017-10-01 00:00 never happened there
        {"America/Asuncion", utc(2017, 11, 15), 1509505200},     // 2017-11-01T03:00Z
        {"America/Havana", utc(2020, 11, 15), 0},                // 2020-11-01 00:00 happened twice
        {"Nowhere/Atlantis", utc(2024, 3, 15), 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.zone);
        EXPECT_EQ(month_start(c.now, c.zone), c.expected);
    }
    // The machine's zone by default: some midnight of this month, not the whole journal.
    auto now = std::chrono::system_clock::now();
    auto start = month_start(now);
    EXPECT_GT(start, 0u);
    EXPECT_LE(start, static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count()));
}

TEST(SpendReport, LocalReportWithoutBrainJournalOrKeys) {
    Report r;
    EXPECT_EQ(r.run().dump(),
              R"({"ours":0.0,"by_source":[],"by_provider":[],"reported":[)"
              R"({"provider":"anthropic","usd":null,"trouble":"нужен админский ключ: обычный отчёт не отдаёт"},)"
              R"({"provider":"openai","usd":null,"trouble":"нужен ключ с правом api.usage.read"}],)"
              R"("balance_note":"Остаток провайдеры по API не отдают — он виден только в их кабинете."})");
}

TEST(SpendReport, CountsThisMonthAndMergesAWellFormedBrain) {
    Report r;
    auto start = month_start(std::chrono::system_clock::now(), "UTC");
    kv::testing::spit(spend_journal_path(),
                      fmt::format(R"({{"at":{},"source":"chat","provider":"anthropic","model":"m","usd":0.25}})"
                                  "\n"
                                  R"({{"at":{},"source":"chat","provider":"anthropic","model":"m","usd":0.25}})"
                                  "\n"
                                  R"({{"at":{},"source":"meetings","provider":"openai","model":"m","usd":9}})"
                                  "\n",
                                  start, start + 100, start - 1));

    json::Json local = r.run();
    EXPECT_EQ(local["ours"], 0.5);
    EXPECT_EQ(local["by_source"].dump(), R"([{"name":"разговор","usd":0.5,"times":2}])");
    EXPECT_EQ(local["by_provider"].dump(), R"([{"name":"anthropic","usd":0.5,"times":2}])");

    json::Json brain = json::Json::parse(
        R"({"ours":2,"by_source":[{"name":"разговор","usd":1.0,"times":3,"extra":1},{"name":"ролики","usd":0.75,"times":1}],"by_provider":[]})");
    json::Json merged = r.run(brain);
    EXPECT_EQ(merged["ours"], 2.5);
    EXPECT_EQ(merged["by_source"].dump(),
              R"([{"name":"разговор","usd":1.5,"times":5},{"name":"ролики","usd":0.75,"times":1}])");
    EXPECT_EQ(merged["by_provider"], local["by_provider"]);

    // Any key missing or malformed drops the brain's whole answer.
    const char* shapes[] = {
        R"({"ours":2,"by_source":[]})",
        R"({"ours":"2","by_source":[],"by_provider":[]})",
        R"({"ours":true,"by_source":[],"by_provider":[]})",
        R"({"ours":2,"by_source":[{"name":"x","usd":1}],"by_provider":[]})",
        R"({"ours":2,"by_source":[{"name":"x","usd":1,"times":-1}],"by_provider":[]})",
        R"({"ours":2,"by_source":{},"by_provider":[]})",
        R"([1])",
        R"(null)",
    };
    for (const char* s : shapes) {
        SCOPED_TRACE(s);
        json::Json answer = r.run(json::Json::parse(s));
        EXPECT_EQ(answer["ours"], 0.5);
        EXPECT_EQ(answer["by_source"], local["by_source"]);
    }
}
