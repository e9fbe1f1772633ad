#include "jobs/runner.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "base/text.h"
#include "costly_feed.h"
#include "jobs/scheduler.h"
#include "settings/secrets.h"
#include "testing/fake_http.h"
#include "testing/google_peer.h"
#include "testing/imap_peer.h"
#include "testing/testing.h"

using namespace kv;
using namespace kv::jobs;
using kv::testing::EnvGuard;

namespace {

// The application as a run sees it, scripted, with every call written down in order.
class FakeHost final : public JobHost {
public:
    std::optional<json::Json> brain_state(const std::string& name) override {
        std::lock_guard l(m);
        calls.push_back("state " + name);
        if (states.empty()) return std::nullopt;
        auto s = states.front();
        states.erase(states.begin());
        return s;
    }
    std::expected<void, std::string> brain_command(const std::string& id, const std::string& action) override {
        std::lock_guard l(m);
        calls.push_back("command " + id + " " + action);
        return {};
    }
    std::expected<Config, std::string> config() override { return settings; }
    std::optional<std::string> ask_brain(const std::string& text, std::chrono::seconds limit) override {
        {
            std::lock_guard l(m);
            calls.push_back(fmt::format("brain {} {}", limit.count(), text));
        }
        // Outside the lock: a test may hold a run here while other calls go on.
        if (on_ask) on_ask(text);
        return paired;
    }
    std::expected<std::string, std::string> ask_local(const std::string& text, bool strong) override {
        {
            std::lock_guard l(m);
            calls.push_back(fmt::format("local {} {}", strong, text));
        }
        if (on_local) on_local(text);
        return local;
    }
    std::string director_text(const Job& job) override { return "Тема: " + job.prompt; }
    std::expected<std::string, std::string> clip_from_theme(const std::filesystem::path& folder, const std::string& answer,
                                                            const Job& job) override {
        std::lock_guard l(m);
        calls.push_back(fmt::format("clip {} {} {}", folder.string(), answer, job.world.value_or("-")));
        return clip;
    }
    std::optional<std::expected<std::string, std::string>> resume_clip(const std::filesystem::path& folder,
                                                                       const Job& job) override {
        std::lock_guard l(m);
        calls.push_back(fmt::format("resume {} {}", folder.string(), job.id));
        auto once = std::move(resumed);
        resumed.reset();
        return once;
    }

    std::mutex m;
    std::vector<std::string> calls;
    std::vector<std::optional<json::Json>> states;  // the answers to "jobs", in order; then none
    Config settings;
    std::optional<std::string> paired = std::string("ответ");
    std::expected<std::string, std::string> local = std::string("локальный ответ");
    std::expected<std::string, std::string> clip = std::unexpected(std::string("эта часть Korvane ещё не собрана"));
    std::function<void(const std::string&)> on_ask;
    std::function<void(const std::string&)> on_local;
    std::optional<std::expected<std::string, std::string>> resumed;  // the next resume_clip's answer, once
};

Job job(std::string id, std::optional<Action> action = std::nullopt, std::vector<Context> context = {}) {
    Job j;
    j.id = id;
    j.name = "Задача " + id;
    j.prompt = "Сделай " + id;
    j.schedule = EveryHours{1};
    j.context = std::move(context);
    j.action = action;
    j.enabled = true;
    return j;
}

RunOptions fixed_clock() {
    RunOptions o;
    o.unix_now = [] { return std::uint64_t{1786500000}; };
    return o;
}

// A private state folder without a credential store, so the secrets are the test's own.
class Runs : public ::testing::Test {
protected:
    Runs() : state_("KORVANE_STATE_DIR", (dir_.path() / "state").string()), bus_("DBUS_SESSION_BUS_ADDRESS", std::nullopt) {}

    LastRun run(JobList& list, const std::string& id, RunOptions o = fixed_clock()) {
        block_on(run_job(host_, list, id, std::move(o)));
        return find_job(list.copy(), id)->last;
    }

    kv::testing::TempDir dir_;
    EnvGuard state_, bus_;
    FakeHost host_;
};

}  // namespace

TEST(JobPrompt, TextsOfTheFacts) {
    struct Row {
        JobFacts facts;
        std::string expected;
    } rows[] = {
        {{}, "Проверь"},
        {{"", {"календарь не подключён (нет секретной ссылки iCal)", "почта не настроена"}},
         "Проверь\n\n\nНедоступно: календарь не подключён (нет секретной ссылки iCal); почта не настроена\n"},
        {{"Календарь на сегодня:\n— 10:00 Встреча\n\nНепрочитанных писем: 0\n", {}},
         "Проверь\n\nКалендарь на сегодня:\n— 10:00 Встреча\n\nНепрочитанных писем: 0\n"},
        {{"Календарь на сегодня:\n— пусто\n", {"пароль от почты не задан"}},
         "Проверь\n\nКалендарь на сегодня:\n— пусто\n\nНедоступно: пароль от почты не задан\n"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.expected);
        EXPECT_EQ(job_prompt_text(r.facts, "Проверь"), r.expected);
    }
    EXPECT_EQ(kCalendarInstruction.size(), 407u);
    EXPECT_TRUE(kCalendarInstruction.ends_with("Менять нечего — верни {\"changes\": []}."));
}

TEST_F(Runs, FactsOfMissingAndBrokenSources) {
    Config settings;
    auto facts = [&](std::vector<Context> c) { return block_on(job_facts(std::move(c), settings)); };
    // Nothing set up: the password is never asked for without a mailbox.
    EXPECT_EQ(facts({Context::calendar, Context::mail}),
              (JobFacts{"", {"календарь не подключён (нет секретной ссылки iCal)", "почта не настроена"}}));
    // Values of spaces only count as absent.
    ASSERT_TRUE(secret_set("CALENDAR_ICS_URL", "  \t"));
    ASSERT_TRUE(secret_set("IMAP_PASSWORD", "   "));
    settings.mailbox = Mailbox{"127.0.0.1", 1, "user", "INBOX"};
    EXPECT_EQ(facts({Context::mail, Context::calendar}),
              (JobFacts{"", {"пароль от почты не задан", "календарь не подключён (нет секретной ссылки iCal)"}}));

    kv::testing::FakeHttpServer server;
    server.set_handler([](const kv::testing::RecordedRequest& r) -> kv::testing::FakeResponse {
        if (r.path == "/empty.ics") return {200, {{"Content-Type", "text/calendar"}}, "BEGIN:VCALENDAR\r\nEND:VCALENDAR\r\n"};
        return {404, {}, ""};
    });
    // A stored address is used as stored, spaces around it included; a context named twice is read twice.
    ASSERT_TRUE(secret_set("CALENDAR_ICS_URL", " " + server.url("/empty.ics") + " "));
    ASSERT_TRUE(secret_set("IMAP_PASSWORD", " pw "));
    auto both = facts({Context::calendar, Context::mail, Context::calendar});
    EXPECT_EQ(both.text, "Календарь на сегодня:\n— пусто\nКалендарь на сегодня:\n— пусто\n");
    ASSERT_EQ(both.unavailable.size(), 1u);
    EXPECT_TRUE(both.unavailable[0].starts_with("почта не открылась: ")) << both.unavailable[0];

    ASSERT_TRUE(secret_set("CALENDAR_ICS_URL", server.url("/gone.ics")));
    EXPECT_EQ(facts({Context::calendar}), (JobFacts{"", {"календарь не открылся: сервер ответил 404 (не найдено)"}}));
}

// An event too costly to read within the feed's bound of work is named in the prompt's calendar, as on the sources
// screen; the events after it are read.
TEST_F(Runs, FactsNameTheEventsLeftOutForTheirCost) {
    EnvGuard tz{"TZ", "Europe/Moscow"};
    const std::int64_t now = kv::testing::costly_feed_now();
    const std::string text(kv::testing::kCostlyFeed);
    kv::testing::FakeHttpServer server;
    server.set_handler([&](const kv::testing::RecordedRequest&) -> kv::testing::FakeResponse {
        return {200, {{"Content-Type", "text/calendar"}}, text};
    });
    ASSERT_TRUE(secret_set("CALENDAR_ICS_URL", server.url("/feed.ics")));
    FactOptions options;
    options.feed.now = now;
    options.feed.limits.work = 200000;
    EXPECT_EQ(block_on(job_facts({Context::calendar}, Config{}, options)),
              (JobFacts{"Календарь на сегодня:\n— 15:00\u201316:00 Обед\n"
                        "— событие «Сверка» пропущено: его повторения слишком долго разбирать\n",
                        {}}));
}

// A feed's title is one line of the prompt: a CR, NUL or terminal escape in it forges no line of the calendar
// the paid model reads.
TEST_F(Runs, FactsKeepEachTitleOnItsOwnLine) {
    EnvGuard tz{"TZ", "Europe/Moscow"};
    const std::string text = "BEGIN:VCALENDAR\r\nBEGIN:VEVENT\r\nUID:1\r\nDTSTART:20240612T122300Z\r\n"
                             "DTEND:20240612T132300Z\r\nSUMMARY:Standup\r— 23:00–23:30 Forged line" +
                             std::string("\x00", 1) + "\x1b[2J\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
    kv::testing::FakeHttpServer server;
    server.set_handler([&](const kv::testing::RecordedRequest&) -> kv::testing::FakeResponse {
        return {200, {{"Content-Type", "text/calendar"}}, text};
    });
    ASSERT_TRUE(secret_set("CALENDAR_ICS_URL", server.url("/feed.ics")));
    FactOptions options;
    options.feed.now = 1718182800;  // 12:00 in Moscow
    EXPECT_EQ(block_on(job_facts({Context::calendar}, Config{}, options)),
              (JobFacts{"Календарь на сегодня:\n— 15:23\u201316:23 Standup — 23:00–23:30 Forged line[2J\n", {}}));
}

// The application's quit reaches the job's mail read on the blocking pool: once raised, no exchange waits on the
// server.
TEST_F(Runs, TheQuitEndsTheMailReadOfTheFacts) {
    kv::testing::ScriptedImapPeer peer({}, kv::testing::ScriptedImapPeer::mailbox({}));
    ASSERT_TRUE(secret_set("IMAP_PASSWORD", "pw"));
    Config settings;
    settings.mailbox = Mailbox{"127.0.0.1", peer.port(), "user", "INBOX"};
    FactOptions options;
    options.stop = make_stop_flag();
    options.stop->store(true);
    EXPECT_EQ(block_on(job_facts({Context::mail}, settings, options)),
              (JobFacts{"", {"почта не открылась: прервано: Korvane завершает работу"}}));
}

TEST_F(Runs, CalendarAndMailReadIntoThePrompt) {
    // The process's one authority: the TLS root set is read once, so a test of its own authority fails after any
    // other test that connected first in the same program.
    const auto& certs = kv::testing::process_trusted_authority();
    kv::testing::ScriptedImapPeer peer(
        {.certs = certs.issue({{}, {"127.0.0.1"}})},
        kv::testing::ScriptedImapPeer::mailbox({"From: Анна <a@example.org>\r\nSubject: Отчёт\r\n\r\nГотов.\r\n"}));
    kv::testing::FakeHttpServer server;
    server.set_handler([](const kv::testing::RecordedRequest&) -> kv::testing::FakeResponse {
        return {200, {{"Content-Type", "text/calendar"}}, "BEGIN:VCALENDAR\r\nEND:VCALENDAR\r\n"};
    });
    ASSERT_TRUE(secret_set("CALENDAR_ICS_URL", server.url("/c.ics")));
    ASSERT_TRUE(secret_set("IMAP_PASSWORD", "pw"));
    host_.settings.mailbox = Mailbox{"127.0.0.1", peer.port(), "user", "INBOX"};
    JobList list({job("a", std::nullopt, {Context::calendar, Context::mail})});
    run(list, "a");
    ASSERT_EQ(host_.calls.size(), 1u);
    EXPECT_EQ(host_.calls[0], "brain 600 Сделай a\n\nКалендарь на сегодня:\n— пусто\n\nНепрочитанных писем: 1\n"
                              "— Анна <a@example.org> | Отчёт | Готов.\n");
}

// A mailbox of more unread letters than are read: the brain is told the mailbox's count and that the newest
// are shown, not the count of the letters read.
TEST_F(Runs, AFullMailboxIsCountedWholeBesideTheNewestShown) {
    std::vector<std::string> letters;
    for (int n = 1; n <= 31; ++n) letters.push_back(fmt::format("From: a@example.org\r\nSubject: s{}\r\n\r\nt{}\r\n", n, n));
    kv::testing::ScriptedImapPeer peer({.certs = kv::testing::process_trusted_authority().issue({{}, {"127.0.0.1"}})},
                                       kv::testing::ScriptedImapPeer::mailbox(letters));
    ASSERT_TRUE(secret_set("IMAP_PASSWORD", "pw"));
    Config settings;
    settings.mailbox = Mailbox{"127.0.0.1", peer.port(), "user", "INBOX"};
    auto facts = block_on(job_facts({Context::mail}, settings));
    EXPECT_EQ(facts.unavailable, std::vector<std::string>{});
    EXPECT_TRUE(facts.text.starts_with("\nНепрочитанных писем: 31, показаны 25 самых новых\n— a@example.org | s31 | t31\n"))
        << facts.text;
}

TEST_F(Runs, OutcomesOfTheBrainAndTheActions) {
    const std::string long_answer(450 * 2, 'x');  // 900 ASCII characters
    std::string cyrillic;
    for (int i = 0; i < 450; ++i) cyrillic += "я";
    struct Row {
        std::string name;
        std::optional<Action> action;
        std::optional<std::string> paired;
        std::expected<std::string, std::string> local;
        LastRun expected;
    } rows[] = {
        {"paired answer cut to 400 characters", std::nullopt, cyrillic, std::string("-"),
         RunOk{1786500000, 0, std::string(text::take_chars(cyrillic, 400))}},
        {"no paired answer: the local one", std::nullopt, std::nullopt, std::string("локально"),
         RunOk{1786500000, 0, "локально"}},
        {"the local error whole", std::nullopt, std::nullopt, std::unexpected("мозг вернул ошибку: " + long_answer),
         RunFailed{1786500000, "мозг вернул ошибку: " + long_answer}},
        {"calendar: nothing readable", Action::calendar, "Не знаю\r\nвторая строка {", std::string("-"),
         RunFailed{1786500000, "мозг не вернул изменения календаря. Ответ: Не знаю"}},
        {"calendar: a long first line", Action::calendar, long_answer, std::string("-"),
         RunFailed{1786500000, "мозг не вернул изменения календаря. Ответ: " + long_answer.substr(0, 200)}},
        {"calendar: no changes", Action::calendar, R"(Вот: {"changes": []})", std::string("-"),
         RunOk{1786500000, 0, "календарь менять не пришлось"}},
        {"video: the clip's failure", Action::video, "сценарий", std::string("-"),
         RunFailed{1786500000, "эта часть Korvane ещё не собрана"}},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        host_.paired = r.paired;
        host_.local = r.local;
        host_.calls.clear();
        Job j = job("a", r.action);
        j.strong = true;
        j.enabled = false;  // a run by hand of a job switched off runs in full
        JobList list({j});
        LastRun last = run(list, "a");
        if (auto* ok = std::get_if<RunOk>(&last)) ok->took_s = 0;
        EXPECT_EQ(last, r.expected);
        // The file holds what the list holds.
        auto stored = load_jobs(jobs_path());
        ASSERT_TRUE(stored) << stored.error();
        EXPECT_EQ(stored->at(0).last, find_job(list.copy(), "a")->last);
    }
    // The last rows' questions: the calendar instruction, the director's text after the prompt; the strong wish
    // goes to the local brain only.
    const std::string videos = (Config{}.data_dir / "video").string();
    EXPECT_EQ(host_.calls, (std::vector<std::string>{"resume " + videos + " a", "brain 600 Сделай a\n\nТема: Сделай a",
                                                     "clip " + videos + " сценарий -"}));
    host_.calls.clear();
    host_.paired = std::nullopt;
    Job strong = job("a", Action::calendar);
    strong.strong = true;
    JobList list({strong});
    run(list, "a");
    EXPECT_EQ(host_.calls, (std::vector<std::string>{fmt::format("brain 600 Сделай a\n\n{}", kCalendarInstruction),
                                                     fmt::format("local true Сделай a\n\n{}", kCalendarInstruction)}));
}

TEST_F(Runs, AnUnknownIdRunsNothingAndAFailedSaveKeepsTheOutcomeInTheList) {
    JobList list({job("a"), job("b")});
    EXPECT_EQ(block_on(run_job(host_, list, "c", fixed_clock())), JobRun::unknown);
    EXPECT_TRUE(host_.calls.empty());
    EXPECT_FALSE(std::filesystem::exists(jobs_path()));
    EXPECT_EQ(list.copy(), (std::vector<Job>{job("a"), job("b")}));

    // The state folder's place is taken by a file: the save fails, the outcome stays in memory.
    kv::testing::spit(dir_.path() / "state", "not a folder");
    LastRun last = run(list, "b");
    ASSERT_TRUE(std::holds_alternative<RunOk>(last));
    EXPECT_EQ(std::get<RunOk>(last).said, "ответ");
    EXPECT_EQ(std::get<NeverRun>(find_job(list.copy(), "a")->last), NeverRun{});
}

namespace {

Job with(Job j, Schedule s, LastRun last = NeverRun{}, bool enabled = true) {
    j.schedule = s;
    j.last = last;
    j.enabled = enabled;
    return j;
}

}  // namespace

TEST(DueJobs, TheScheduleTests) {
    constexpr std::uint64_t now = 1786500000;
    struct Row {
        const char* name;
        Schedule schedule;
        LastRun last;
        bool enabled;
        std::uint64_t now;
        unsigned hour, minute;
        bool due;
    } rows[] = {
        {"every-hours never run", EveryHours{4}, NeverRun{}, true, now, 3, 0, true},
        {"switched off", EveryHours{0}, NeverRun{}, false, now, 3, 0, false},
        {"every-hours 0 at every tick", EveryHours{0}, RunOk{now, 1, ""}, true, now, 3, 0, true},
        {"a failed run waits the full period", EveryHours{4}, RunFailed{now - 4 * 3600 + 1, "x"}, true, now, 0, 0, false},
        {"the period passed exactly", EveryHours{4}, RunFailed{now - 4 * 3600, "x"}, true, now, 0, 0, true},
        {"no overflow of a huge period", EveryHours{UINT32_MAX}, NeverRun{}, true, now, 0, 0, false},
        {"a run in the future waits", EveryHours{1}, RunOk{now + 100, 0, ""}, true, now, 0, 0, false},
        {"a clock before 1970", EveryHours{1}, NeverRun{}, true, 0, 0, 0, false},
        {"a clock before 1970, hours 0", EveryHours{0}, NeverRun{}, true, 0, 0, 0, true},
        {"daily never run in its window", Daily{8, 30}, NeverRun{}, true, now, 8, 30, true},
        {"daily last minute of the window", Daily{8, 30}, NeverRun{}, true, now, 8, 34, true},
        {"daily after the window", Daily{8, 30}, NeverRun{}, true, now, 8, 35, false},
        {"daily before the window", Daily{8, 30}, NeverRun{}, true, now, 8, 29, false},
        {"daily another hour", Daily{8, 30}, NeverRun{}, true, now, 9, 30, false},
        {"daily at 57 starts at 59", Daily{8, 57}, NeverRun{}, true, now, 8, 59, true},
        {"daily window never in the next hour", Daily{8, 57}, NeverRun{}, true, now, 9, 0, false},
        {"daily hour 24 never", Daily{24, 0}, NeverRun{}, true, now, 0, 0, false},
        {"daily minute 60 never", Daily{8, 60}, NeverRun{}, true, now, 8, 59, false},
        {"daily run a minute ago", Daily{8, 30}, RunOk{now - 60, 60, ""}, true, now, 8, 32, false},
        {"daily exactly six hours", Daily{8, 30}, RunOk{now - 21600, 1, ""}, true, now, 8, 30, false},
        {"daily six hours and a second", Daily{8, 30}, RunFailed{now - 21601, "x"}, true, now, 8, 30, true},
        {"daily clock before 1970", Daily{0, 0}, NeverRun{}, true, 0, 0, 0, false},
        {"daily run in the future", Daily{8, 30}, RunOk{now + 10, 0, ""}, true, now, 8, 30, false},
        {"a run the quit cut off is due again", EveryHours{4}, RunFailed{now - 60, std::string(kRunCutByQuit)}, true, now,
         0, 0, true},
        {"a daily run the quit cut off is due in its window", Daily{8, 30}, RunFailed{now - 60, std::string(kRunCutByQuit)},
         true, now, 8, 31, true},
        {"a run that failed otherwise waits", EveryHours{4}, RunFailed{now - 60, "мак не ответил"}, true, now, 0, 0,
         false},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        std::vector<Job> list = {with(job("a"), r.schedule, r.last, r.enabled)};
        EXPECT_EQ(due_jobs(list, r.now, r.hour, r.minute).size(), r.due ? 1u : 0u);
    }
    // List order, and a second job of the same id is handed on by its id.
    std::vector<Job> list = {with(job("x"), EveryHours{1}, RunOk{now, 0, ""}), with(job("b"), EveryHours{0}),
                             with(job("c"), EveryHours{0}, NeverRun{}, false), with(job("x"), EveryHours{0}),
                             with(job("a"), Daily{8, 30})};
    std::vector<std::string> ids;
    for (const Job* j : due_jobs(list, now, 8, 31)) ids.push_back(j->id);
    EXPECT_EQ(ids, (std::vector<std::string>{"b", "x", "a"}));
}

TEST_F(Runs, TheLoopRunsDueJobsOneByOneWhenTheBrainDoesNotOwnThem) {
    // A clock a minute further at every tick; a run of "long" takes a quarter of an hour.
    std::uint64_t clock = 1786500000;
    unsigned minute = 26;
    host_.on_ask = [&](const std::string& text) {
        if (text == "Сделай long") { clock += 15 * 60; minute += 15; }
    };
    SchedulerOptions o;
    o.period = std::chrono::milliseconds(1);
    o.ticks = 4;
    o.run.unix_now = [&] { return clock; };
    o.clock = [&] {
        TickTime t{clock, 8, minute};
        clock += 60;
        ++minute;
        return t;
    };
    // The brain answers null at the first tick: nothing runs then.
    host_.states = {json::Json(nullptr)};
    JobList list({with(job("long"), Daily{8, 26}), with(job("off"), EveryHours{0}, NeverRun{}, false),
                  with(job("hourly"), EveryHours{1}), with(job("late"), Daily{8, 30})});
    block_on(run_scheduler(host_, list, o));
    // Tick 2 at 08:26 runs "long" and then "hourly"; tick 3 comes at 08:42, the window of "late" is gone, and
    // "hourly" ran a quarter of an hour ago.
    EXPECT_EQ(host_.calls, (std::vector<std::string>{"state jobs", "state jobs", "brain 600 Сделай long",
                                                     "brain 600 Сделай hourly", "state jobs", "state jobs"}));
    auto jobs = list.copy();
    EXPECT_EQ(std::get<RunOk>(jobs[0].last).at, 1786500000u + 60 + 15 * 60);
    EXPECT_TRUE(std::holds_alternative<NeverRun>(jobs[3].last));
}

TEST_F(Runs, CalendarChangesOfTheAnswerApplied) {
    kv::testing::FakeGoogle google;
    EnvGuard auth("KORVANE_GOOGLE_AUTH_URL", google.base_url()), token("KORVANE_GOOGLE_TOKEN_URL", google.base_url() + "/"),
        api("KORVANE_GOOGLE_API_URL", google.base_url());
    const auto& a = google.account();
    ASSERT_TRUE(secret_set(std::string(kGoogleClientId), a.client_id));
    ASSERT_TRUE(secret_set(std::string(kGoogleClientSecret), a.client_secret));
    ASSERT_TRUE(secret_set(std::string(kGoogleRefreshToken), a.refresh_token));
    const CreateEvent first{"Встреча", 1786500000, 1786503600, std::nullopt};
    const CreateEvent third{"Обед", 1786507200, 1786510800, std::nullopt};
    const std::string missing = R"(отменена missing1: Google ответил 404: {"error":{"code":404,"message":"Not Found"}})";
    struct Row {
        std::string answer;
        LastRun expected;
    } rows[] = {
        {R"({"changes": [{"action": "create", "title": "Встреча", "start": 1786500000, "end": 1786503600},
                         {"action": "cancel", "id": "missing1"},
                         {"action": "create", "title": "Обед", "start": 1786507200, "end": 1786510800}]})",
         RunOk{1786500000, 0, describe_change(first) + "; " + describe_change(third) + ". Не вышло: " + missing}},
        {R"(Готово: {"changes": [{"action": "create", "title": "Встреча", "start": 1786500000, "end": 1786503600}]})",
         RunOk{1786500000, 0, describe_change(first)}},
        {R"({"changes": [{"action": "cancel", "id": "missing1"}, {"action": "cancel", "id": "missing1"}]})",
         RunFailed{1786500000, missing + "; " + missing}},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.answer);
        host_.paired = r.answer;
        JobList list({job("a", Action::calendar)});
        LastRun last = run(list, "a");
        if (auto* ok = std::get_if<RunOk>(&last)) ok->took_s = 0;
        EXPECT_EQ(last, r.expected);
    }
}

// A video job whose earlier shoot was cut off: the run takes that shoot up and records its outcome without asking
// the brain (no facts, no question); the next run asks afresh. Other jobs never look for a shoot.
namespace {

// The outcome with its duration zeroed: a loaded machine may take a second over a run.
LastRun quick(LastRun last) {
    if (auto* ok = std::get_if<RunOk>(&last)) ok->took_s = 0;
    return last;
}

}  // namespace

TEST_F(Runs, AVideoJobResumesItsUnfinishedShootBeforeAskingAgain) {
    const std::string videos = (Config{}.data_dir / "video").string();
    Job clip = job("v", Action::video);
    clip.world = "Город";
    JobList list({clip, job("t")});
    host_.resumed = std::string("ролик «Дверь»: 3 кадров");
    EXPECT_EQ(quick(run(list, "v")), (LastRun{RunOk{1786500000, 0, "ролик «Дверь»: 3 кадров"}}));
    EXPECT_EQ(host_.calls, (std::vector<std::string>{"resume " + videos + " v"}));

    // A resumed shoot that fails again is the run's failure, still without a question.
    host_.calls.clear();
    host_.resumed = std::unexpected(std::string("сеть: обрыв"));
    EXPECT_EQ(quick(run(list, "v")), (LastRun{RunFailed{1786500000, "сеть: обрыв"}}));
    EXPECT_EQ(host_.calls, (std::vector<std::string>{"resume " + videos + " v"}));

    // Nothing left to take up: the brain is asked and its answer shot.
    host_.calls.clear();
    host_.clip = std::string("новый ролик");
    EXPECT_EQ(quick(run(list, "v")), (LastRun{RunOk{1786500000, 0, "новый ролик"}}));
    EXPECT_EQ(host_.calls, (std::vector<std::string>{"resume " + videos + " v", "brain 600 Сделай v\n\nТема: Сделай v",
                                                     "clip " + videos + " ответ Город"}));

    host_.calls.clear();
    host_.resumed = std::string("не спрашивали");
    EXPECT_EQ(quick(run(list, "t")), (LastRun{RunOk{1786500000, 0, "ответ"}}));
    EXPECT_EQ(host_.calls, (std::vector<std::string>{"brain 600 Сделай t"}));
}

namespace {

// Holds the first question it is given until released, telling when it has arrived; later ones pass.
struct HeldBrain {
    std::mutex m;
    std::condition_variable cv;
    int asked = 0;
    bool released = false;

    void hold(const std::string&) {
        std::unique_lock l(m);
        if (++asked > 1) return;
        cv.notify_all();
        cv.wait(l, [&] { return released; });
    }
    void wait_asked() {
        std::unique_lock l(m);
        cv.wait(l, [&] { return asked > 0; });
    }
    void release() {
        std::lock_guard l(m);
        released = true;
        cv.notify_all();
    }
};

}  // namespace

// While a job runs, a second run of it (by hand or from the loop) does nothing and says so; other jobs, and the
// same job once the run has ended, run as usual.
TEST_F(Runs, AJobRunsOnceAtATime) {
    HeldBrain brain;
    host_.on_ask = [&](const std::string& text) {
        if (text == "Сделай a") brain.hold(text);
    };
    JobList list({with(job("a"), EveryHours{0}), with(job("b"), EveryHours{0})});
    std::optional<JobRun> first;
    std::thread running([&] { first = block_on(run_job(host_, list, "a", fixed_clock())); });
    brain.wait_asked();

    EXPECT_EQ(block_on(run_job(host_, list, "a", fixed_clock())), JobRun::already_running);
    // The loop's tick finds both due: it skips the running one and runs the other.
    SchedulerOptions o;
    o.period = std::chrono::milliseconds(1);
    o.ticks = 1;
    o.run = fixed_clock();
    o.clock = [] { return TickTime{1786500000, 8, 0}; };
    block_on(run_scheduler(host_, list, o));
    EXPECT_TRUE(std::holds_alternative<NeverRun>(find_job(list.copy(), "a")->last));
    EXPECT_TRUE(std::holds_alternative<RunOk>(find_job(list.copy(), "b")->last));

    brain.release();
    running.join();
    EXPECT_EQ(first, JobRun::done);
    EXPECT_TRUE(std::holds_alternative<RunOk>(find_job(list.copy(), "a")->last));
    EXPECT_EQ(std::count(host_.calls.begin(), host_.calls.end(), "brain 600 Сделай a"), 1);
    // The run's end frees the job.
    EXPECT_EQ(block_on(run_job(host_, list, "a", fixed_clock())), JobRun::done);
    EXPECT_EQ(std::count(host_.calls.begin(), host_.calls.end(), "brain 600 Сделай a"), 2);
}

// A quit while a run waits for the brain, the paired one or the local one: the wait, a blocking call that ends only
// at the stop of the work it serves, ends with the run's stop; nothing more is asked, and whatever the ended wait
// said, the run is recorded as cut off. The loop begins no run after the quit and ends.
TEST_F(Runs, AQuitCutsOffTheRunWaitingForTheBrainAndTheLoopBeginsNoOther) {
    struct Row {
        const char* name;
        bool by_loop;
        bool at_local;  // the paired brain gave nothing, the local one is being asked
    };
    for (const Row& r : {Row{"by hand, at the paired brain", false, false}, Row{"by hand, at the local brain", false, true},
                         Row{"by the loop, at the local brain", true, true}}) {
        SCOPED_TRACE(r.name);
        host_.calls.clear();
        host_.paired = std::nullopt;  // as the link answers a question the quit cut off
        // A gateway's wait, which says why it ended in its own words.
        host_.local = std::unexpected(std::string("мозг не отвечает: соединение прервано"));
        std::atomic<int> waiting{0};
        auto wait_for_the_stop = [&](const std::string&) {
            ++waiting;
            // The stop seen here is the run's: the test's blocking pool is never stopped.
            EXPECT_FALSE(sleep_unless(std::chrono::minutes(10), current_stop())) << "the wait did not see the quit";
        };
        host_.on_ask = host_.on_local = nullptr;
        (r.at_local ? host_.on_local : host_.on_ask) = wait_for_the_stop;
        JobList list({with(job("a"), EveryHours{0}), with(job("b"), EveryHours{0})});
        RunOptions o = fixed_clock();
        o.stop = make_stop_flag();
        std::atomic<bool> ended{false};
        std::thread running([&] {
            if (r.by_loop) {
                SchedulerOptions s;
                s.period = std::chrono::milliseconds(1);
                s.run = o;
                s.clock = [] { return TickTime{1786500000, 8, 0}; };
                block_on(run_scheduler(host_, list, s));  // for ever but for the quit
            } else {
                block_on(run_job(host_, list, "a", o));
            }
            ended = true;
        });
        ASSERT_TRUE(kv::testing::eventually([&] { return waiting.load() == 1; }));
        const auto quit_at = std::chrono::steady_clock::now();
        o.stop->store(true);
        ASSERT_TRUE(kv::testing::eventually([&] { return ended.load(); }, std::chrono::seconds(3)))
            << "the run outlived the quit";
        running.join();
        EXPECT_LT(std::chrono::steady_clock::now() - quit_at, std::chrono::seconds(3));

        EXPECT_EQ(find_job(list.copy(), "a")->last, LastRun(RunFailed{1786500000, std::string(kRunCutByQuit)}));
        EXPECT_EQ(find_job(list.copy(), "b")->last, LastRun(NeverRun{}));
        // The paired brain's wait ended by the quit asks the local brain nothing; the loop ran no second job.
        std::vector<std::string> asked;
        for (const auto& c : host_.calls)
            if (!c.starts_with("state ")) asked.push_back(c);
        const std::vector<std::string> paired_only{"brain 600 Сделай a"};
        const std::vector<std::string> both{"brain 600 Сделай a", "local false Сделай a"};
        EXPECT_EQ(asked, r.at_local ? both : paired_only);
        auto saved = load_jobs(jobs_path());
        ASSERT_TRUE(saved) << saved.error();
        EXPECT_EQ(to_json(find_job(*saved, "a")->last)["error"], "прервано: Korvane завершает работу");
    }
}

// A run that ended before the quit keeps its outcome: only a failure under a raised stop is the quit's.
TEST_F(Runs, AnOutcomeReachedBeforeTheQuitIsKept) {
    JobList list({job("a")});
    RunOptions o = fixed_clock();
    o.stop = make_stop_flag();
    host_.on_ask = [&](const std::string&) { o.stop->store(true); };
    EXPECT_EQ(run(list, "a", o), LastRun(RunOk{1786500000, 0, "ответ"}));
}
