// A guest work cut off by a quit: it ends at once, keeps what it paid for, and the next start of the bot carries
// it to the guest without paying again.
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <thread>

#include "base/threads.h"
#include "brain/spend_journal.h"
#include "fal/fal_world.h"
#include "guestbot/course.h"
#include "guestbot/guest_job.h"
#include "guestbot/poll.h"
#include "guestbot/resume.h"
#include "guestbot/updates.h"
#include "fal/fake_fal.h"
#include "telegram/fake_bot_api.h"
#include "fal/fal.h"
#include "media.h"

namespace kv {
namespace {

namespace fs = std::filesystem;
using kv::testing::EnvGuard;
using kv::testing::slurp;
using kv::testing::spit;
using Lines = std::vector<std::string>;

const std::string kToken = "123456:AAbbCCddEEffGGhhIIjjKKllMMnnOOppQQ";
const std::string kEdit = "fal-ai/bytedance/seedream/v4/edit";
const std::string kFrame = "fal-ai/nano-banana-pro";
// Far beyond what a loaded machine needs, far below the 900 s a paid wait would otherwise hold out.
constexpr auto kBound = std::chrono::seconds(20);

struct Quit {
    kv::testing::FalWorld world;
    kv::testing::FakeBotApi api;
    EnvGuard url{"KORVANE_TELEGRAM_URL", api.base()};
    EnvGuard runtime{"KORVANE_RUNTIME", (world.dir / "runtime").string()};
    TelegramClient client = telegram_client(kToken);
    std::shared_ptr<GuestBotState> state = std::make_shared<GuestBotState>();
    StopFlag stop = make_stop_flag();
    std::string photo = kv::testing::make_picture(32, 32);

    Quit() {
        // No language model: the request is read by the fallback, and one edit is the whole picture.
        spit(world.state / "модели.json", json::Json({{"models", {{"картинка.правка", kEdit}}}}).dump());
        state->pauses = UploadPauses{std::chrono::milliseconds(0), std::chrono::milliseconds(0)};
        kv::testing::write_people({{"10", "гость", {Skill::images, Skill::video, Skill::text}},
                                   {"20", "второй", {Skill::images, Skill::video, Skill::text}}});
    }

    // "<method> <chat>: <text>" of each message, "<method> <chat>" of each upload.
    Lines sent() const {
        Lines out;
        for (const auto& c : api.calls()) {
            if (c.method == "sendMessage") {
                auto body = json::Json::parse(c.request.body);
                out.push_back(body["chat_id"].get<std::string>() + ": " + body["text"].get<std::string>());
            } else if (!c.parts.empty()) {
                out.push_back(c.method + " " + c.parts[0].bytes);
            }
        }
        return out;
    }
    std::vector<json::Json> records(const std::string& guest = "10") const {
        std::vector<json::Json> out;
        std::error_code ec;
        // Records only: a record being replaced has its temporary file beside it for a moment.
        for (fs::directory_iterator it(guest_work_folder(guest) / "задачи", ec), end; !ec && it != end; it.increment(ec))
            if (it->path().extension() == ".json") out.push_back(json::Json::parse(slurp(it->path())));
        return out;
    }
    std::vector<std::string> tickets() const {
        std::vector<std::string> out;
        for (const Ticket& t : queue_tickets()) out.push_back(t.request_id);
        return out;
    }
    // Runs the work under the bot's stop on a thread of its own.
    std::future<void> start(NewWork request) {
        return std::async(std::launch::async, [this, request = std::move(request)] {
            StopScope scope(stop);
            perform_guest_work(client, *state, "10", "10", request);
        });
    }
};

TEST(GuestQuit, APaidWaitEndsAtTheStopWithItsRequestNamedAndItsTicketKept) {
    Quit q;
    q.world.fal.hold(kEdit, true);
    auto work = q.start(NewWork{GuestKind::Picture, "убери морщины", data_url(q.photo, "image/jpeg")});
    // A check that leaves early stops and lets the work go first, so the test fails rather than waits for it.
    struct LetGo {
        Quit& q;
        ~LetGo() {
            q.stop->store(true);
            q.world.fal.hold(kEdit, false);
        }
    } let_go{q};
    // While the service still works on it, the record already names the request it paid for.
    ASSERT_TRUE(kv::testing::eventually(
        [&] {
            auto r = q.records();
            return r.size() == 1 && r[0]["запросы"].size() == 1;
        },
        kBound));
    json::Json during = q.records()[0];
    EXPECT_EQ(during["состояние"], "running");
    EXPECT_EQ(during["модели"], json::Json::array({kEdit}));
    EXPECT_EQ(q.tickets(), (std::vector<std::string>{during["запросы"][0].get<std::string>()}));

    q.stop->store(true);
    bool ended = work.wait_for(kBound) == std::future_status::ready;
    q.world.fal.hold(kEdit, false);  // a work that did not end finishes now, so the test does not hang
    work.wait();
    ASSERT_TRUE(ended) << "the work did not end at the stop";
    // The record stays "running" with its request, the ticket stays for the next start, the guest hears nothing.
    auto after = q.records();
    ASSERT_EQ(after.size(), 1u);
    EXPECT_EQ(after[0]["состояние"], "running");
    EXPECT_EQ(after[0]["запросы"], during["запросы"]);
    EXPECT_EQ(q.tickets(), (std::vector<std::string>{during["запросы"][0].get<std::string>()}));
    EXPECT_EQ(q.sent(), (Lines{"10: Делаю картинку…"}));
    EXPECT_EQ(q.world.fal.submits().size(), 1u);
}

TEST(GuestQuit, AWorkWaitingForASlotNeverStartsOnceStopped) {
    Quit q;
    std::atomic<int> computed{0};
    q.state->run = [&](GuestKind, const std::optional<std::string>&, const std::string&, const fs::path&) {
        ++computed;
        return GuestResult::text("готово");
    };
    {
        std::lock_guard l(q.state->slots.mutex);
        q.state->slots.running = kWorkSlotLimit;
    }
    auto work = q.start(NewWork{GuestKind::Text, "текст", std::nullopt});
    const Lines told{"10: Приняла. Сейчас считаются другие работы — перед вами 2. Начну, как освободится."};
    // Told before it waits: once the guest has it, the work is in its wait.
    ASSERT_TRUE(kv::testing::eventually([&] { return q.sent() == told; }));
    q.stop->store(true);
    bool ended = work.wait_for(kBound) == std::future_status::ready;
    {
        // A work still waiting is let in now, so the test ends either way.
        std::lock_guard l(q.state->slots.mutex);
        q.state->slots.running = 0;
    }
    q.state->slots.freed.notify_all();
    work.wait();
    ASSERT_TRUE(ended) << "the waiting work did not end at the stop";
    EXPECT_EQ(computed, 0);
    EXPECT_EQ(q.sent(), told);
    auto records = q.records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0]["состояние"], "queued");
    std::lock_guard l(q.state->slots.mutex);
    EXPECT_EQ(q.state->slots.waiting, 0u);
}

// A work of the last run as its record and tickets left it: submitted through the queue client (paid once here),
// the record written by hand in the given state.
struct Leftover {
    std::string id;
    GuestKind kind = GuestKind::Picture;
    const char* state = "running";
    std::vector<std::pair<std::string, std::string>> requests;  // model and note, each submitted
    bool ticket_kept = true;                                    // else the last ticket is gone
};

std::vector<std::string> leave(Quit& q, const Leftover& l) {
    std::vector<FalOutput> outputs;
    for (const auto& [model, note] : l.requests) {
        FalCollector previous = fal_outputs_begin();
        auto ticket = fal_submit(q.world.key, model, json::Json{{"prompt", note}, {"seed", 7}}, SpendSource::images,
                                 note, 0.04);
        EXPECT_TRUE(ticket);
        auto made = fal_outputs();
        fal_outputs_take(std::move(previous));
        outputs.insert(outputs.end(), made.begin(), made.end());
    }
    if (!l.ticket_kept && !outputs.empty()) fs::remove(queue_ticket_path(outputs.back().request_id));
    GuestWork work{l.id, "10", "10", l.kind, "убери морщины", std::nullopt, {}};
    save_guest_job(GuestJobState::Running, work, outputs);
    fs::path file = guest_job_path("10", l.id);
    auto record = json::Json::parse(slurp(file));
    record["состояние"] = l.state;
    spit(file, record.dump(2));
    std::vector<std::string> ids;
    for (const auto& o : outputs) ids.push_back(o.request_id);
    return ids;
}

TEST(GuestResume, TheNextStartCarriesLeftWorksToTheirEndWithoutPaying) {
    const std::string frame_only = "работа прервалась, когда Korvane закрылась, на промежуточном шаге — пришлите "
                                   "просьбу ещё раз";
    struct Row {
        const char* name;
        Leftover left;
        const char* state;  // the record's state after the start
        Lines sent;         // to the guest's chat
        const char* error;  // the record's беда
    };
    const Row rows[] = {
        {"a picture whose request is still ticketed is delivered",
         {"100-000", GuestKind::Picture, "running", {{kEdit, "картинка гостю"}}},
         "delivered",
         {"sendPhoto 10", "10: Как получилось?"},
         nullptr},
        {"a paid request that is gone leaves nothing to deliver",
         {"100-001", GuestKind::Picture, "running", {{kEdit, "картинка гостю"}}, false},
         "failed",
         {"10: Не вышло: работа прервалась, когда Korvane закрылась, и её запрос к модели не сохранился — пришлите "
          "просьбу ещё раз"},
         "работа прервалась, когда Korvane закрылась, и её запрос к модели не сохранился — пришлите просьбу ещё раз"},
        {"a work that never started",
         {"100-002", GuestKind::Text, "queued", {}},
         "failed",
         {"10: Не вышло: работа не успела начаться до того, как Korvane закрылась, — пришлите просьбу ещё раз"},
         "работа не успела начаться до того, как Korvane закрылась, — пришлите просьбу ещё раз"},
        {"a footage cut off after its first frame: the frame is awaited, nothing more is paid",
         {"100-003", GuestKind::Footage, "running", {{kFrame, "кадр футажа"}}},
         "failed",
         {"10: Не вышло: " + frame_only},
         frame_only.c_str()},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Quit q;
        std::vector<std::string> paid = leave(q, row.left);
        std::size_t submits = q.world.fal.submits().size();
        // A finished record and a folder that is no sender's are left as they are.
        spit(guest_work_folder("10") / "задачи" / "1-000.json", R"({"id":"1-000","состояние":"delivered"})");
        spit(q.world.state / "последняя-правка" / "_5" / "задачи" / "1-000.json",
             R"({"id":"1-000","состояние":"running"})");

        auto bot = std::make_shared<GuestBot>(q.client, guest_update_handler(q.state), q.stop);
        EXPECT_EQ(resume_unfinished_works(bot, q.state), 1u);
        bot->finish_workers();
        q.state->held_works.wait_idle();

        EXPECT_EQ(q.world.fal.submits().size(), submits);  // nothing paid again
        EXPECT_TRUE(q.tickets().empty());                 // every ticket awaited to its end
        EXPECT_EQ(q.sent(), row.sent);
        json::Json record = json::Json::parse(slurp(guest_job_path("10", row.left.id)));
        EXPECT_EQ(record["состояние"], row.state);
        EXPECT_EQ(record["id"], row.left.id);
        EXPECT_EQ(record["запросы"], json::Json(paid));
        EXPECT_EQ(record["семена"].size(), paid.size());
        EXPECT_EQ(record["usd"], 0.04 * static_cast<double>(paid.size()));
        EXPECT_EQ(record["беда"], row.error ? json::Json(row.error) : json::Json(nullptr));
        if (std::string(row.state) == "delivered") {
            EXPECT_EQ(slurp(guest_work_folder("10") / "результат.jpg"), q.world.fal.picture());
        }
        EXPECT_EQ(slurp(guest_work_folder("10") / "задачи" / "1-000.json"), R"({"id":"1-000","состояние":"delivered"})");
    }
}

TEST(GuestResume, StoppedAgainItLeavesTheRecordAndTheTicket) {
    Quit q;
    std::vector<std::string> paid = leave(q, {"100-000", GuestKind::Picture, "running", {{kEdit, "картинка гостю"}}});
    q.world.fal.hold(kEdit, true);
    std::atomic<bool> polled{false};
    q.world.fal.on_status([&](const std::string&) { polled = true; });
    auto bot = std::make_shared<GuestBot>(q.client, guest_update_handler(q.state), q.stop);
    ASSERT_EQ(resume_unfinished_works(bot, q.state), 1u);
    ASSERT_TRUE(kv::testing::eventually([&] { return polled.load(); }, kBound));
    q.stop->store(true);
    auto finished = std::async(std::launch::async, [&] {
        bot->finish_workers();
        q.state->held_works.wait_idle();
    });
    bool ended = finished.wait_for(kBound) == std::future_status::ready;
    q.world.fal.hold(kEdit, false);
    finished.wait();
    ASSERT_TRUE(ended);
    EXPECT_EQ(json::Json::parse(slurp(guest_job_path("10", "100-000")))["состояние"], "running");
    EXPECT_EQ(q.tickets(), paid);
    EXPECT_TRUE(q.sent().empty());
}

// A guest picture whose paid result does not come down at the first try: a server fault on the download is tried
// again at once, and a quit during the download leaves the result's link in the work's folder, from which the next
// start delivers it. One request is paid either way, and the resumed record still names the guest's picture.
TEST(GuestResult, APaidPictureReachesTheGuestWhateverItsDownloadMeets) {
    const std::string photo = kv::testing::make_picture(32, 32);
    const NewWork request{GuestKind::Picture, "убери морщины", data_url(photo, "image/jpeg")};
    {
        SCOPED_TRACE("the download answers 503 once");
        Quit q;
        q.world.fal.script(kEdit, kv::testing::FalScript{.file_faults = {{.status = 503}}});
        q.start(request).wait();
        EXPECT_EQ(q.world.fal.submits().size(), 1u);
        EXPECT_EQ(q.world.fal.file_fetches("req-1"), 2);
        EXPECT_EQ(q.sent(), (Lines{"10: Делаю картинку…", "sendPhoto 10", "10: Как получилось?"}));
        auto records = q.records();
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0]["состояние"], "delivered");
        EXPECT_EQ(slurp(guest_work_folder("10") / "результат.jpg"), q.world.fal.picture());
        EXPECT_FALSE(fs::exists(guest_work_steps("10", records[0]["id"].get<std::string>())));
    }
    {
        SCOPED_TRACE("a quit cuts the download");
        Quit q;
        q.world.fal.script(kEdit, kv::testing::FalScript{.file_faults = {{.hang = true}}});
        auto work = q.start(request);
        struct LetGo {
            Quit& q;
            ~LetGo() { q.stop->store(true); }
        } let_go{q};
        ASSERT_TRUE(kv::testing::eventually([&] { return q.world.fal.file_fetches("req-1") == 1; }, kBound));
        q.stop->store(true);
        ASSERT_EQ(work.wait_for(kBound), std::future_status::ready) << "the work did not end at the stop";
        auto cut = q.records();
        ASSERT_EQ(cut.size(), 1u);
        EXPECT_EQ(cut[0]["состояние"], "running");
        const std::string id = cut[0]["id"].get<std::string>();
        EXPECT_EQ(slurp(guest_work_steps("10", id) / "01.ссылка"), q.world.fal.file_url("req-1"));
        EXPECT_TRUE(q.tickets().empty());
        EXPECT_EQ(q.sent(), (Lines{"10: Делаю картинку…"}));

        auto bot = std::make_shared<GuestBot>(q.client, guest_update_handler(q.state), make_stop_flag());
        EXPECT_EQ(resume_unfinished_works(bot, q.state), 1u);
        bot->finish_workers();
        q.state->held_works.wait_idle();
        EXPECT_EQ(q.world.fal.submits().size(), 1u);
        EXPECT_EQ(q.sent(), (Lines{"10: Делаю картинку…", "sendPhoto 10", "10: Как получилось?"}));
        json::Json record = json::Json::parse(slurp(guest_job_path("10", id)));
        EXPECT_EQ(record["состояние"], "delivered");
        EXPECT_EQ(record["исходник"], "картинка");
        EXPECT_EQ(record["запросы"], json::Json::array({"req-1"}));
        EXPECT_EQ(slurp(guest_work_folder("10") / "результат.jpg"), q.world.fal.picture());
        EXPECT_FALSE(fs::exists(guest_work_steps("10", id)));
    }
}


// A picture whose file answers 503 five times, more than one download's tries: the work stays open, the guest hears
// once that it will come, and it comes from the one paid request, within the run or after a restart that found
// the run quit during its wait to try again.
TEST(GuestResult, AHeldPictureIsDeliveredOncePaidBeforeAndAfterARestart) {
    const NewWork request{GuestKind::Picture, "нарисуй кота", std::nullopt};
    const std::string kDraw = "fal-ai/flux/schnell";
    const kv::testing::FalScript five_503{.file_faults = std::vector<kv::testing::FakeResponse>(5, {.status = 503})};
    const Lines delivered{"10: Делаю картинку…", "10: " + std::string(kResultHeld), "sendPhoto 10", "10: Как получилось?"};
    {
        SCOPED_TRACE("within the run");
        Quit q;
        q.state->held = HeldRetry{std::chrono::milliseconds(5), std::chrono::milliseconds(20)};
        q.world.fal.script(kDraw, five_503);
        q.start(request).wait();
        q.state->held_works.wait_idle();
        EXPECT_EQ(q.world.fal.submits().size(), 1u);
        EXPECT_EQ(q.world.fal.file_fetches("req-1"), 6);
        EXPECT_EQ(q.sent(), delivered);
        auto records = q.records();
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0]["состояние"], "delivered");
        EXPECT_EQ(slurp(guest_work_folder("10") / "результат.jpg"), q.world.fal.picture());
        EXPECT_FALSE(fs::exists(guest_work_steps("10", records[0]["id"].get<std::string>())));
    }
    {
        SCOPED_TRACE("after a restart");
        Quit q;
        q.state->held = HeldRetry{std::chrono::minutes(10), std::chrono::minutes(10)};
        q.world.fal.script(kDraw, five_503);
        auto work = q.start(request);
        struct LetGo {
            Quit& q;
            ~LetGo() { q.stop->store(true); }
        } let_go{q};
        ASSERT_TRUE(kv::testing::eventually([&] { return q.sent().size() == 2; }, kBound));
        q.stop->store(true);
        ASSERT_EQ(work.wait_for(kBound), std::future_status::ready) << "the work did not end at the stop";
        auto held = q.records();
        ASSERT_EQ(held.size(), 1u);
        EXPECT_EQ(held[0]["состояние"], "running");
        const std::string id = held[0]["id"].get<std::string>();
        EXPECT_EQ(slurp(guest_work_steps("10", id) / "01.ссылка"), q.world.fal.file_url("req-1"));
        q.state->held_works.wait_idle();  // the held wait ended at the stop too

        q.state->held = HeldRetry{std::chrono::milliseconds(5), std::chrono::milliseconds(20)};
        auto bot = std::make_shared<GuestBot>(q.client, guest_update_handler(q.state), make_stop_flag());
        EXPECT_EQ(resume_unfinished_works(bot, q.state), 1u);
        bot->finish_workers();
        q.state->held_works.wait_idle();
        EXPECT_EQ(q.world.fal.submits().size(), 1u);
        EXPECT_EQ(q.world.fal.file_fetches("req-1"), 6);
        EXPECT_EQ(q.sent(), delivered);  // told once, not again after the restart
        EXPECT_EQ(json::Json::parse(slurp(guest_job_path("10", id)))["состояние"], "delivered");
        EXPECT_EQ(slurp(guest_work_folder("10") / "результат.jpg"), q.world.fal.picture());
        EXPECT_FALSE(fs::exists(guest_work_steps("10", id)));
    }
}

// A held picture that is black once it comes down is judged as one fetched at once: the second run, and a second
// dark frame is the refusal it is.
TEST(GuestResult, AHeldPictureThatComesDownDarkIsDrawnOnceMore) {
    const std::string kDraw = "fal-ai/flux/schnell";
    const std::string twice = "Модель дважды вернула пустой кадр — так у неё выглядит отказ. Попробуйте сказать то же "
                              "самое другими словами.";
    struct Row {
        const char* name;
        std::string second;  // the second run's picture
        Lines sent;
        const char* state;
    } rows[] = {
        {"a real picture the second time",
         guestbot::test::daylight_jpeg(),
         {"10: Делаю картинку…", "10: " + std::string(kResultHeld), "sendPhoto 10", "10: Как получилось?"},
         "delivered"},
        {"dark again",
         guestbot::test::black_jpeg(),
         {"10: Делаю картинку…", "10: " + std::string(kResultHeld), "10: Не вышло: " + twice},
         "failed"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Quit q;
        q.state->held = HeldRetry{std::chrono::milliseconds(5), std::chrono::milliseconds(20)};
        // The first request's file answers 503 past one download's tries, then comes down black.
        q.world.fal.script_next(kDraw, kv::testing::FalScript{.file = guestbot::test::black_jpeg(),
                                                              .file_faults = std::vector<kv::testing::FakeResponse>(
                                                                  5, {.status = 503})});
        q.world.fal.script(kDraw, kv::testing::FalScript{.file = row.second});
        q.start(NewWork{GuestKind::Picture, "нарисуй кота", std::nullopt}).wait();
        q.state->held_works.wait_idle();
        EXPECT_EQ(q.world.fal.submits(kDraw).size(), 2u);
        EXPECT_EQ(q.sent(), row.sent);
        auto records = q.records();
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0]["состояние"], row.state);
        if (std::string(row.state) == "delivered") {
            EXPECT_EQ(slurp(guest_work_folder("10") / "результат.jpg"), row.second);
        }
        EXPECT_FALSE(fs::exists(guest_work_steps("10", records[0]["id"].get<std::string>())));
    }
}

// A computation the stand-in run lets go only once it is opened, counting how many run at once.
struct Gate {
    std::mutex m;
    std::condition_variable cv;
    bool open = false;
    int now = 0;
    int most = 0;
    int calls = 0;

    void pass() {
        std::unique_lock l(m);
        ++calls;
        most = std::max(most, ++now);
        cv.notify_all();
        cv.wait(l, [&] { return open; });
        --now;
    }
    void let_go() {
        {
            std::lock_guard l(m);
            open = true;
        }
        cv.notify_all();
    }
};

// Works taken up at a start that go on computing from a held step compute inside the two slots: of three, two
// compute and the third waits for a slot.
TEST(GuestSlots, WorksTakenUpAtTheStartComputeInsideTheSlots) {
    Quit q;
    Gate gate;
    struct LetGo {
        Gate& g;
        ~LetGo() { g.let_go(); }
    } let_go{gate};
    q.state->run = [&](GuestKind, const std::optional<std::string>&, const std::string&, const fs::path&) {
        gate.pass();
        return GuestResult::video("a clip");
    };
    const std::vector<std::string> guests{"11", "12", "13"};
    std::vector<Person> people;
    for (const std::string& g : guests) people.push_back({g, "гость", {Skill::video}});
    kv::testing::write_people(people);
    for (const std::string& g : guests) {
        // Cut off after a first frame whose address is kept: the work goes on from it, with its own request.
        GuestWork work{"100-000", g, g, GuestKind::Footage, "кот просыпается", std::nullopt, {}};
        save_guest_job(GuestJobState::Running, work, {});
        keep_work_inputs(work);
        spit(guest_work_steps(g, work.id) / "01.шаг.ссылка", "https://frames/1.jpg");
    }
    auto bot = std::make_shared<GuestBot>(q.client, guest_update_handler(q.state), q.stop);
    ASSERT_EQ(resume_unfinished_works(bot, q.state), 3u);
    ASSERT_TRUE(kv::testing::eventually([&] {
        std::scoped_lock l(gate.m, q.state->slots.mutex);
        return gate.now == 2 && q.state->slots.waiting == 1;
    }));
    gate.let_go();
    q.state->held_works.wait_idle();
    bot->finish_workers();
    EXPECT_EQ(gate.calls, 3);
    EXPECT_EQ(gate.most, 2);
    for (const std::string& g : guests)
        EXPECT_EQ(json::Json::parse(slurp(guest_job_path(g, "100-000")))["состояние"], "delivered") << g;
}

// A held retry that computes further waits for a slot like any work, and counts among the works ahead of a new one.
TEST(GuestSlots, AHeldRetryThatComputesWaitsForASlot) {
    Quit q;
    q.state->held = HeldRetry{std::chrono::milliseconds(5), std::chrono::milliseconds(20)};
    std::atomic<int> calls{0};
    q.state->run = [&](GuestKind, const std::optional<std::string>&, const std::string& request, const fs::path&) {
        if (request != "держу") return GuestResult::text("другая");
        if (++calls == 1) {
            // Meanwhile two other works have taken both slots, which stay theirs once this one lets go of its own.
            std::lock_guard l(q.state->slots.mutex);
            q.state->slots.running += kWorkSlotLimit;
            return GuestResult::held_back("сеть: ответ 403");
        }
        return GuestResult::text("готово");
    };
    struct LetGo {
        Quit& q;
        ~LetGo() {
            q.stop->store(true);
            q.state->slots.freed.notify_all();
        }
    } let_go{q};
    q.start(NewWork{GuestKind::Text, "держу", std::nullopt}).wait();
    ASSERT_TRUE(kv::testing::eventually([&] {
        std::lock_guard l(q.state->slots.mutex);
        return q.state->slots.waiting == 1;
    }));
    EXPECT_EQ(calls, 1);
    // A third guest's work queues behind the two running and the retry waiting.
    auto third = std::async(std::launch::async, [&] {
        StopScope scope(q.stop);
        perform_guest_work(q.client, *q.state, "20", "20", NewWork{GuestKind::Text, "ещё", std::nullopt});
    });
    const std::string ahead = "20: Приняла. Сейчас считаются другие работы — перед вами 3. Начну, как освободится.";
    ASSERT_TRUE(kv::testing::eventually([&] {
        auto sent = q.sent();
        return std::find(sent.begin(), sent.end(), ahead) != sent.end();
    }));
    {
        std::lock_guard l(q.state->slots.mutex);
        q.state->slots.running = 0;
    }
    q.state->slots.freed.notify_all();
    ASSERT_EQ(third.wait_for(kBound), std::future_status::ready);
    q.state->held_works.wait_idle();
    EXPECT_EQ(calls, 2);
    Lines sent = q.sent();
    EXPECT_NE(std::find(sent.begin(), sent.end(), "10: " + std::string(kResultPending)), sent.end());
    EXPECT_NE(std::find(sent.begin(), sent.end(), "10: готово"), sent.end());
    EXPECT_NE(std::find(sent.begin(), sent.end(), "20: другая"), sent.end());
}

// A held work that fails with a peer's words made to forge a terminal line leaves one line, its controls escaped.
TEST(HeldWork, AFailureOfForgedWordsIsOneEscapedLine) {
    ::testing::internal::CaptureStderr();
    {
        HeldWorks works;
        ASSERT_TRUE(works.start(make_stop_flag(), [] { throw std::runtime_error(std::string(testing::kForgedLine)); }));
        works.wait_idle();
    }
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_TRUE(testing::shows_forged_line_escaped(err)) << err;
}

}  // namespace
}  // namespace kv
