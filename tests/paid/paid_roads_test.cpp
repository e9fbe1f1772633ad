// Every paid road of the program meets every fault of the queue service at the step it pays for: the status poll and
// the result's download answering 503 once or past every retry, a time-out, a connection cut mid-body, a quit while
// it waits or downloads, and a kill of its process there with a start of the program after. Whatever it meets, each
// step is submitted once and booked once, its result arrives (in the same run, or in the next one, from the link or
// the ticket it kept), and once the work is over nothing of it is left behind.
#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <stdexcept>
#include <map>
#include <mutex>
#include <set>

#include "base/process.h"
#include "base/threads.h"
#include "brain/spend_journal.h"
#include "fal/fal_world.h"
#include "fal/gate.h"
#include "fal/paid_result.h"
#include "roads.h"
#include "settings/config_store.h"
#include "settings/state_id.h"
#include "guestbot/kept_steps.h"
#include "telegram/fake_bot_api.h"

namespace kv {
namespace {

using namespace std::chrono_literals;
using paid_roads::Kind;
using testing::FalScript;
using testing::FakeFalQueue;
using testing::FakeResponse;
namespace fs = std::filesystem;

// Waits of the paid road, scaled down where a fault has to outlast them: a poll that meets no status gives up after
// kDeadline, a request that meets no answer after kRequest; otherwise both far longer than a loaded machine needs.
constexpr auto kDeadline = 2000ms;
constexpr auto kRequest = 1000ms;
constexpr auto kPatient = 60s;
// An answer that comes long after its request gave up.
constexpr auto kLate = 3000ms;
constexpr auto kBound = 30s;

const std::string kClipBytes = "a clip, as the video model sends it";

struct Road {
    const char* name;
    Kind kind;
    std::string model;                // the step the faults are met at
    bool fetched;                     // its file is downloaded (a footage frame's address is handed on instead)
    std::vector<std::string> steps;   // the models of every paid step of the road, one submit each
};

const ShootModels kShoot;
const std::vector<std::string> kVideoModels = {paid_roads::kAnimate, paid_roads::kRemake, kShoot.video_model};

const Road kRoads[] = {
    {"GuestPicture", Kind::GuestPicture, paid_roads::kDraw, true, {paid_roads::kDraw}},
    {"GuestFootageFrame", Kind::GuestFootage, paid_roads::kFrame, false, {paid_roads::kFrame, paid_roads::kAnimate}},
    {"GuestFootageClip", Kind::GuestFootage, paid_roads::kAnimate, true, {paid_roads::kFrame, paid_roads::kAnimate}},
    {"GuestRemake", Kind::GuestRemake, paid_roads::kRemake, true, {paid_roads::kRemake}},
    {"CastingPortrait", Kind::Casting, paid_roads::kPortrait, true, {paid_roads::kPortrait, paid_roads::kSheet}},
    {"CastingSheet", Kind::Casting, paid_roads::kSheet, true, {paid_roads::kPortrait, paid_roads::kSheet}},
    {"ClipTake", Kind::Take, kShoot.video_model, true, {kShoot.video_model}},
    {"ClipFrame", Kind::Frame, kShoot.image_model, true, {kShoot.image_model}},
};

enum class At { Poll, Download };
enum class What { Once503, Outage503, Timeout, Cut, Quit, Kill };

struct Fault {
    const char* name;
    At at;
    What what;
};

const Fault kFaults[] = {
    {"Poll503Once", At::Poll, What::Once503},         {"Poll503PastEveryRetry", At::Poll, What::Outage503},
    {"PollTimeout", At::Poll, What::Timeout},         {"PollCutMidBody", At::Poll, What::Cut},
    {"QuitWhileWaiting", At::Poll, What::Quit},       {"KillWhileWaiting", At::Poll, What::Kill},
    {"Download503Once", At::Download, What::Once503}, {"Download503PastEveryRetry", At::Download, What::Outage503},
    {"DownloadTimeout", At::Download, What::Timeout}, {"DownloadCutMidBody", At::Download, What::Cut},
    {"QuitWhileDownloading", At::Download, What::Quit}, {"KillWhileDownloading", At::Download, What::Kill},
};

struct Case {
    const Road* road;
    const Fault* fault;
};

std::vector<Case> cases() {
    std::vector<Case> out;
    for (const Road& r : kRoads)
        for (const Fault& f : kFaults)
            if (r.fetched || f.at == At::Poll) out.push_back({&r, &f});
    return out;
}

bool is_video(const std::string& model) {
    return std::find(kVideoModels.begin(), kVideoModels.end(), model) != kVideoModels.end();
}

// The fal stand-in and the Telegram stand-in beside one private state folder, with the road laid out.
struct Bench {
    testing::FalWorld world;
    testing::FakeBotApi api;
    testing::EnvGuard telegram{"KORVANE_TELEGRAM_URL", api.base()};
    testing::EnvGuard runtime{"KORVANE_RUNTIME", (world.dir / "runtime").string()};
    PaidTiming timing_before;
    std::mutex m;
    std::set<std::string> polled;  // request ids whose status was asked

    Bench(const Road& road, std::chrono::milliseconds deadline, std::chrono::milliseconds request) {
        PaidTiming t;
        t.poll.deadline = deadline;
        t.poll.request_timeout = request;
        t.download_timeout = request;
        timing_before = set_paid_timing(t);
        world.fal.on_status([this](const std::string& id) {
            std::lock_guard l(m);
            polled.insert(id);
        });
        for (const std::string& model : road.steps) world.fal.script(model, script_of(model));
        paid_roads::prepare(road.kind, world.dir.path());
    }
    ~Bench() { set_paid_timing(timing_before); }

    static FalScript script_of(const std::string& model) {
        FalScript s;
        if (is_video(model)) {
            s.shape = FalScript::Shape::Video;
            s.file = kClipBytes;
        }
        return s;
    }
    std::string file_bytes(const std::string& model) const { return is_video(model) ? kClipBytes : world.fal.picture(); }

    // The id the stand-in gave the model's request, once it has one.
    std::optional<std::string> request_of(const std::string& model) const {
        auto all = world.fal.submits();
        for (std::size_t i = 0; i < all.size(); ++i)
            if (all[i].path == "/" + model) return "req-" + std::to_string(i + 1);
        return std::nullopt;
    }
    bool polling(const std::string& model) {
        auto id = request_of(model);
        std::lock_guard l(m);
        return id && polled.count(*id);
    }
    bool downloading(const std::string& model) const {
        auto id = request_of(model);
        return id && world.fal.file_fetches(*id) > 0;
    }
    // The texts sent to the guest.
    std::vector<std::string> told() const {
        std::vector<std::string> out;
        for (const auto& c : api.calls())
            if (c.method == "sendMessage") out.push_back(json::Json::parse(c.request.body)["text"].get<std::string>());
        return out;
    }
    // Told that the result will come: "ready" only when the service said so.
    std::size_t told_held(bool ready) const {
        auto t = told();
        return static_cast<std::size_t>(std::count(t.begin(), t.end(), std::string(ready ? kResultHeld : kResultPending)));
    }
    bool guest_told_held() const { return told_held(true) + told_held(false) > 0; }
};

// The files of the paid road's bookkeeping (request files, links, part files) under the folder.
std::vector<std::string> paid_leftovers(const fs::path& folder) {
    std::vector<std::string> out;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        for (const char* tail : {".запрос", ".ссылка", ".часть"})
            if (name.ends_with(tail)) out.push_back(it->path().string());
    }
    return out;
}

class PaidRoads : public ::testing::TestWithParam<Case> {};

TEST_P(PaidRoads, EveryStepIsPaidOnceAndItsResultArrives) {
    const Road& road = *GetParam().road;
    const Fault& fault = *GetParam().fault;
    Bench b(road, fault.what == What::Outage503 && fault.at == At::Poll ? kDeadline : kPatient,
            fault.what == What::Timeout ? kRequest : kPatient);
    FakeFalQueue& fal = b.world.fal;
    const fs::path root = b.world.dir.path();
    const bool guest = road.kind == Kind::GuestPicture || road.kind == Kind::GuestFootage ||
                       road.kind == Kind::GuestRemake;

    FalScript s = Bench::script_of(road.model);
    auto& faults = fault.at == At::Poll ? s.status_faults : s.file_faults;
    switch (fault.what) {
        case What::Once503: faults = {FakeResponse{.status = 503, .body = "upstream unavailable"}}; break;
        case What::Timeout: faults = {FakeResponse{.delay = kLate}}; break;
        case What::Cut:
            faults = {fault.at == At::Poll
                          ? FakeResponse{.headers = {{"Content-Type", "application/json"}},
                                         .body = R"({"status":"COMPLETED","queue_position":0,"logs":[]})",
                                         .cut = true}
                          : FakeResponse{.body = b.file_bytes(road.model), .cut = true}};
            break;
        case What::Outage503:
            fal.outage(road.model, fault.at == At::Poll ? FakeFalQueue::Outage::Status : FakeFalQueue::Outage::Files);
            break;
        case What::Quit:
        case What::Kill:
            // Held until let go: the poll goes on answering "in progress", every download hangs.
            if (fault.at == At::Poll) fal.hold(road.model, true);
            else s.file_faults = std::vector<FakeResponse>(20, FakeResponse{.hang = true});
            break;
    }
    fal.script(road.model, s);
    // What the cut run left for the next one: the step's ticket while it waited, its link once it downloaded.
    auto kept = [&] {
        if (fault.at == At::Download) return !paid_leftovers(root).empty();
        for (const Ticket& t : queue_tickets())
            if (t.model == road.model) return true;
        return false;
    };
    auto let_go_of_it = [&] {
        fal.hold(road.model, false);
        fal.script(road.model, Bench::script_of(road.model));
    };
    auto reached = [&] { return fault.at == At::Poll ? b.polling(road.model) : b.downloading(road.model); };
    // A check that leaves early lets every wait go, so the test fails rather than hangs.
    StopFlag stop = make_stop_flag();
    struct LetGo {
        FakeFalQueue& fal;
        StopFlag stop;
        std::string model;
        ~LetGo() {
            stop->store(true);
            fal.hold(model, false);
            fal.outage(model, FakeFalQueue::Outage::None);
        }
    } let_go{fal, stop, road.model};

    bool done = false;
    switch (fault.what) {
        case What::Once503:
        case What::Timeout:
        case What::Cut: done = paid_roads::first_run(road.kind, root); break;
        case What::Outage503: {
            auto run = std::async(std::launch::async, [&] { return paid_roads::first_run(road.kind, root); });
            // A guest's work stays open and tries again while the program runs; the other roads end, keeping
            // what they paid for.
            ASSERT_TRUE(testing::eventually(
                [&] { return guest ? b.guest_told_held() : run.wait_for(0s) == std::future_status::ready; }, kBound));
            fal.outage(road.model, FakeFalQueue::Outage::None);
            ASSERT_EQ(run.wait_for(kBound), std::future_status::ready);
            done = run.get();
            EXPECT_EQ(done, guest);
            if (!done) done = paid_roads::later_run(road.kind, root);
            break;
        }
        case What::Quit: {
            auto run = std::async(std::launch::async, [&] {
                StopScope scope(stop);
                return paid_roads::first_run(road.kind, root);
            });
            ASSERT_TRUE(testing::eventually(reached, kBound));
            stop->store(true);
            ASSERT_EQ(run.wait_for(kBound), std::future_status::ready) << "the run did not end at the quit";
            EXPECT_FALSE(run.get());
            EXPECT_TRUE(kept());
            let_go_of_it();
            done = paid_roads::later_run(road.kind, root);
            break;
        }
        case What::Kill: {
            process::Command cmd((testing::bin_dir() / "korvane-paid-road").string());
            cmd.arg(std::to_string(static_cast<int>(road.kind))).arg(root.string());
            cmd.capture = false;
            auto child = process::Child::spawn(cmd);
            ASSERT_TRUE(child) << child.error().message();
            ASSERT_TRUE(testing::eventually(reached, kBound));
            child->kill();
            (void)child->wait_blocking();
            EXPECT_TRUE(kept());
            let_go_of_it();
            done = paid_roads::later_run(road.kind, root);
            break;
        }
    }
    EXPECT_TRUE(done);

    // One submit and one charge per step, whatever happened between.
    for (const std::string& model : road.steps) EXPECT_EQ(fal.submits(model).size(), 1u) << model;
    std::map<std::string, int> charged;
    for (const Entry& e : read_spend_journal(0))
        if (e.provider == "fal" && e.usd > 0) ++charged[e.request.value_or("без номера")];
    std::map<std::string, int> once;
    for (std::size_t i = 1; i <= road.steps.size(); ++i) once["req-" + std::to_string(i)] = 1;
    EXPECT_EQ(charged, once);

    // The result where the road puts it, and nothing of the paid road's bookkeeping left.
    EXPECT_TRUE(queue_tickets().empty());
    switch (road.kind) {
        case Kind::GuestPicture:
        case Kind::GuestFootage:
        case Kind::GuestRemake: {
            const bool picture = road.kind == Kind::GuestPicture;
            auto result = testing::slurp(guest_work_folder(paid_roads::kGuest) / (picture ? "результат.jpg" : "результат.mp4"));
            EXPECT_EQ(result, picture ? fal.picture() : kClipBytes);
            EXPECT_TRUE(paid_leftovers(guest_work_folder(paid_roads::kGuest)).empty());
            auto told = b.told();
            // Told once that the result will come only when it could not come at once.
            const bool held = fault.what == What::Outage503;
            EXPECT_EQ(b.told_held(true), held && fault.at == At::Download ? 1u : 0u);
            EXPECT_EQ(b.told_held(false), held && fault.at == At::Poll ? 1u : 0u);
            for (const std::string& t : told) EXPECT_FALSE(t.starts_with("Не вышло")) << t;
            break;
        }
        case Kind::Casting: {
            auto world = open_world(worlds_dir(), paid_roads::kWorld).value();
            EXPECT_EQ(testing::slurp(portrait_paths(world, paid_roads::kHero).image), fal.picture());
            EXPECT_EQ(testing::slurp(sheet_paths(world, paid_roads::kHero).image), fal.picture());
            EXPECT_TRUE(paid_leftovers(castings_dir(world)).empty());
            break;
        }
        case Kind::Take: {
            const fs::path folder = paid_roads::clip_folder(root);
            EXPECT_EQ(testing::slurp(folder / "дубли" / "01.mp4"), kClipBytes);
            EXPECT_EQ(load_hod(folder).value().этап, ShootStage::Монтаж);
            EXPECT_TRUE(paid_leftovers(folder).empty());
            break;
        }
        case Kind::Frame: {
            const fs::path folder = paid_roads::clip_folder(root);
            EXPECT_EQ(testing::slurp(folder / "опоры" / "01-в1.jpg"), fal.picture());
            EXPECT_TRUE(paid_leftovers(folder).empty());
            break;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(EveryRoadAndFault, PaidRoads, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<Case>& info) {
                             return std::string(info.param.road->name) + "_" + info.param.fault->name;
                         });

// The state folder copied (or its id emptied) after a road was cut off by a quit while it waited for its paid step.
enum class Age { ThisVersion, BeforeIt, RenamedOriginal, EmptiedId };

struct CopyAge {
    const char* name;
    Age age;
    bool copy;           // a copy is started first
    bool copy_unsure;    // the copy cannot tell whether it is the original: the owner is told there
    bool original_unsure;  // nor can the original, till its owner says
};

const CopyAge kAges[] = {
    {"CopyOfThisVersion", Age::ThisVersion, true, false, false},
    {"CopyMadeBeforeIt", Age::BeforeIt, true, true, true},
    {"CopyOfARenamedOriginal", Age::RenamedOriginal, true, true, false},
    {"EmptiedIdFile", Age::EmptiedId, false, false, false},
};

struct CopyCase {
    const Road* road;
    const CopyAge* age;
};

std::vector<CopyCase> copy_cases() {
    std::vector<CopyCase> out;
    for (const Road& r : kRoads)
        for (const CopyAge& a : kAges) {
            // A take and a frame of an interactive shoot are taken up by the owner's own button, never at a start.
            if (r.kind == Kind::Take || r.kind == Kind::Frame) continue;
            // A copy that can tell asks for a casting of its own when its owner asks it: nothing of the original's.
            if (r.kind == Kind::Casting && a.age == Age::ThisVersion) continue;
            out.push_back({&r, &a});
        }
    return out;
}

// Photos and clips the guest was sent.
std::size_t deliveries(const testing::FakeBotApi& api) {
    std::size_t n = 0;
    for (const auto& c : api.calls()) n += c.method == "sendPhoto" || c.method == "sendVideo" || c.method == "sendDocument";
    return n;
}

// Every file under the folder with its bytes, to see that nothing of it changed.
std::map<std::string, std::string> snapshot(const fs::path& folder) {
    std::map<std::string, std::string> out;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
        if (it->is_regular_file()) out[fs::relative(it->path(), folder).string()] = testing::slurp(it->path());
    return out;
}

// The road's first run, quit while it waits for its paid step: its work is kept for a later start.
void quit_while_waiting(Bench& b, const Road& road) {
    FakeFalQueue& fal = b.world.fal;
    fal.hold(road.model, true);
    StopFlag stop = make_stop_flag();
    std::future<bool> run;  // waited for last, after its waits were let go
    struct LetGo {
        FakeFalQueue& fal;
        StopFlag stop;
        std::string model;
        ~LetGo() {
            stop->store(true);
            fal.hold(model, false);
        }
    } let_go{fal, stop, road.model};
    run = std::async(std::launch::async, [&] {
        StopScope scope(stop);
        return paid_roads::first_run(road.kind, b.world.dir.path());
    });
    ASSERT_TRUE(testing::eventually([&] { return b.polling(road.model); }, kBound));
    stop->store(true);
    ASSERT_EQ(run.wait_for(kBound), std::future_status::ready) << "the run did not end at the quit";
    EXPECT_FALSE(run.get());
}

class PaidRoadCopies : public ::testing::TestWithParam<CopyCase> {};

// A road cut off by a quit, then its state folder copied (by this version, before it, with the original renamed before
// the copy first started) or its id file emptied. The copy takes nothing up, pays nothing and delivers nothing: where
// it can tell it is a copy it leaves the work to the original silently, where it cannot it tells the owner (the
// access screen's notice) and waits for his word. The original is left untouched by the copy, then takes its work up
// (after its owner's word where it could not tell either): each step paid once, the result delivered once.
TEST_P(PaidRoadCopies, ACopyOfEveryAgePaysAndDeliversNothingOfTheOriginals) {
    const Road& road = *GetParam().road;
    const CopyAge& age = *GetParam().age;
    Bench b(road, kPatient, kPatient);
    FakeFalQueue& fal = b.world.fal;
    const fs::path root = b.world.dir.path();
    ASSERT_NO_FATAL_FAILURE(quit_while_waiting(b, road));
    const std::size_t submitted = fal.submits().size();

    fs::path original = b.world.state;
    const fs::path copy = root / "копия";
    if (age.age == Age::BeforeIt) fs::remove(original / "идентификатор.место");
    if (age.copy) fs::copy(original, copy, fs::copy_options::recursive);
    if (age.age == Age::RenamedOriginal) {
        original = root / "прежнее-состояние";
        fs::rename(b.world.state, original);
    }
    if (age.age == Age::EmptiedId) testing::spit(original / "идентификатор", "");

    const auto untouched = snapshot(original);
    if (age.copy) {
        testing::EnvGuard in_copy("KORVANE_STATE_DIR", copy.string());
        EXPECT_FALSE(paid_roads::later_run(road.kind, root));
        EXPECT_EQ(fal.submits().size(), submitted);
        EXPECT_EQ(deliveries(b.api), 0u);
        auto notices = paid_gate_notices();
        if (age.copy_unsure) {
            ASSERT_EQ(notices.size(), 1u);
            EXPECT_NE(notices[0].work.find(road.kind == Kind::Casting ? "кастинг" : "работа"), std::string::npos)
                << notices[0].work;
            ASSERT_TRUE(settle_paid_owner(notices[0].id, false));  // «это копия»
            // Its guest works are the original's now; a casting asked for again would be the copy's own.
            if (road.kind != Kind::Casting) {
                EXPECT_FALSE(paid_roads::later_run(road.kind, root));
                EXPECT_EQ(fal.submits().size(), submitted);
            }
        }
        EXPECT_TRUE(paid_gate_notices().empty());
        EXPECT_EQ(deliveries(b.api), 0u);
        EXPECT_EQ(snapshot(original), untouched);
    }
    testing::EnvGuard in_original("KORVANE_STATE_DIR", original.string());
    if (age.original_unsure) {
        EXPECT_FALSE(paid_roads::later_run(road.kind, root));
        EXPECT_EQ(fal.submits().size(), submitted);
        auto notices = paid_gate_notices();
        ASSERT_EQ(notices.size(), 1u);
        ASSERT_TRUE(settle_paid_owner(notices[0].id, true));  // «это основная папка»
    }
    EXPECT_TRUE(paid_roads::later_run(road.kind, root));
    for (const std::string& model : road.steps) EXPECT_EQ(fal.submits(model).size(), 1u) << model;
    if (road.kind != Kind::Casting) {
        EXPECT_EQ(deliveries(b.api), 1u);
    }
    EXPECT_TRUE(queue_tickets().empty());
}

INSTANTIATE_TEST_SUITE_P(EveryRoadThatResumesAndEveryCopy, PaidRoadCopies, ::testing::ValuesIn(copy_cases()),
                         [](const ::testing::TestParamInfo<CopyCase>& info) {
                             return std::string(info.param.road->name) + "_" + info.param.age->name;
                         });

const Road& road_named(std::string_view name) {
    for (const Road& r : kRoads)
        if (name == r.name) return r;
    throw std::logic_error("no such road");
}

// A guest's footage whose frame is held at the service while `meanwhile` changes something, then let go: whether
// the footage arrived (none when the run never reached its frame or did not end).
std::optional<bool> footage_changed_while_its_frame_is_drawn(Bench& b, const std::function<void()>& meanwhile) {
    FakeFalQueue& fal = b.world.fal;
    fal.hold(paid_roads::kFrame, true);
    std::future<bool> run;  // waited for last, after its wait was let go
    struct LetGo {
        FakeFalQueue& fal;
        ~LetGo() { fal.hold(paid_roads::kFrame, false); }
    } let_go{fal};
    run = std::async(std::launch::async, [&] { return paid_roads::first_run(Kind::GuestFootage, b.world.dir.path()); });
    EXPECT_TRUE(testing::eventually([&] { return b.polling(paid_roads::kFrame); }, kBound));
    meanwhile();
    fal.hold(paid_roads::kFrame, false);
    if (run.wait_for(kBound) != std::future_status::ready) return std::nullopt;
    return run.get();
}

// A footage's frame paid, and the guest's right to footage taken while it is drawn: the clip, the next paid step,
// is not paid for, and the guest hears in his own words that it is no longer open to him, never the owner's label.
TEST(PaidRoadRights, ARightTakenMidWorkStopsTheNextPaidStep) {
    const Road& road = road_named("GuestFootageFrame");
    Bench b(road, kPatient, kPatient);
    FakeFalQueue& fal = b.world.fal;
    const std::optional<bool> done = footage_changed_while_its_frame_is_drawn(
        b, [] { testing::write_people({{paid_roads::kGuest, "гость", {Skill::images}}}); });
    EXPECT_EQ(done, false);
    EXPECT_EQ(fal.submits(paid_roads::kFrame).size(), 1u);
    EXPECT_EQ(fal.submits(paid_roads::kAnimate).size(), 0u);
    EXPECT_EQ(deliveries(b.api), 0u);
    auto told = b.told();
    ASSERT_FALSE(told.empty());
    EXPECT_EQ(told.back(), "Эту работу я не доделаю: это (ролики) вам больше не открыто. Доступно: картинки.");
}

// A settings file that does not read for a moment (a hand edit cut short) while a footage's frame is drawn is no
// revocation: the clip, the next paid step, is paid as the rights last read allow, the footage is delivered, nothing
// of it is deleted meanwhile, the guest never hears his access was closed, and the owner is told the file does not
// read until it reads again.
TEST(PaidRoadRights, AnUnreadableSettingsFileRevokesNothing) {
    const Road& road = road_named("GuestFootageFrame");
    Bench b(road, kPatient, kPatient);
    FakeFalQueue& fal = b.world.fal;
    const std::string whole = testing::slurp(config_path());
    const std::optional<bool> done = footage_changed_while_its_frame_is_drawn(
        b, [&] { testing::spit(config_path(), whole.substr(0, whole.size() / 2)); });
    EXPECT_EQ(done, true);
    for (const std::string& model : road.steps) EXPECT_EQ(fal.submits(model).size(), 1u) << model;
    EXPECT_EQ(deliveries(b.api), 1u);
    for (const std::string& text : b.told()) EXPECT_EQ(text.find("больше не открыт"), std::string::npos) << text;
    EXPECT_TRUE(paid_settings_unreadable());
    EXPECT_EQ(testing::slurp(config_path()), whole.substr(0, whole.size() / 2));  // left for the owner to mend
    testing::spit(config_path(), whole);
    EXPECT_TRUE(paid_gate({"работа гостя", std::nullopt, paid_roads::kGuest, Skill::video}));
    EXPECT_FALSE(paid_settings_unreadable());
}

// A right taken by the program (the access screen's save) while a footage's frame is drawn, and then a settings file
// that does not read: the gate goes by the record holding that revocation, never by the list it read before, so
// the clip is not paid for and nothing is delivered.
TEST(PaidRoadRights, ARightTakenByTheProgramHoldsWhenTheFileThenDoesNotRead) {
    const Road& road = road_named("GuestFootageFrame");
    Bench b(road, kPatient, kPatient);
    FakeFalQueue& fal = b.world.fal;
    ConfigStore app(load_config_at_start(config_path()));
    struct Installed {
        std::optional<ConfigStore> before;
        ~Installed() { install_config_store(before); }
    } installed{install_config_store(app)};
    const std::optional<bool> done = footage_changed_while_its_frame_is_drawn(b, [&] {
        {
            auto g = app.change();
            ASSERT_TRUE(g) << g.error();
            store_people(**g, {Person{paid_roads::kGuest, "гость", {Skill::images}}});
            ASSERT_TRUE(g->save());
        }
        const std::string whole = testing::slurp(config_path());
        testing::spit(config_path(), whole.substr(0, whole.size() / 2));
    });
    EXPECT_EQ(done, false);
    EXPECT_EQ(fal.submits(paid_roads::kFrame).size(), 1u);
    EXPECT_EQ(fal.submits(paid_roads::kAnimate).size(), 0u);
    EXPECT_EQ(deliveries(b.api), 0u);
    EXPECT_TRUE(paid_settings_unreadable());
    auto told = b.told();
    ASSERT_FALSE(told.empty());
    EXPECT_EQ(told.back(), "Эту работу я не доделаю: это (ролики) вам больше не открыто. Доступно: картинки.");
}

// A held result taken up again in the same run asks the gate first: a guest removed while his clip could not be
// fetched does not get it.
TEST(PaidRoadRights, AHeldResultIsNotDeliveredToAGuestRemovedMeanwhile) {
    const Road& road = road_named("GuestPicture");
    Bench b(road, kPatient, kPatient);
    FakeFalQueue& fal = b.world.fal;
    fal.outage(road.model, FakeFalQueue::Outage::Files);
    struct LetGo {
        FakeFalQueue& fal;
        std::string model;
        ~LetGo() { fal.outage(model, FakeFalQueue::Outage::None); }
    } let_go{fal, road.model};
    auto run = std::async(std::launch::async, [&] { return paid_roads::first_run(road.kind, b.world.dir.path()); });
    ASSERT_TRUE(testing::eventually([&] { return b.guest_told_held(); }, kBound));
    testing::write_people({});
    fal.outage(road.model, FakeFalQueue::Outage::None);
    ASSERT_EQ(run.wait_for(kBound), std::future_status::ready);
    EXPECT_FALSE(run.get());
    EXPECT_EQ(fal.submits(road.model).size(), 1u);
    EXPECT_EQ(deliveries(b.api), 0u);
}

// The ordinary move to another disk: the state folder copied while a guest's work waited for its paid step, the copy started
// (it leaves the work to the original, silently), then the original deleted — or its place taken by another id: a
// link left there to the copy, the copy moved into it, a fresh state folder made there. The copy no longer leaves
// the work to an original that is gone for good: it lists it for the owner, and once he says this is the main folder
// the copy takes it up, each step paid once, the result delivered once.
enum class PlaceTaken { Removed, LinkToTheCopy, CopyMovedThere, FreshFolder };

struct GonePlace {
    const char* name;
    PlaceTaken how;
};

const GonePlace kGonePlaces[] = {
    {"OriginalDeleted", PlaceTaken::Removed},
    {"LinkToTheCopyAtItsPlace", PlaceTaken::LinkToTheCopy},
    {"CopyMovedIntoItsPlace", PlaceTaken::CopyMovedThere},
    {"FreshFolderAtItsPlace", PlaceTaken::FreshFolder},
};

struct MoveCase {
    const Road* road;
    const GonePlace* place;
};

class PaidRoadMoves : public ::testing::TestWithParam<MoveCase> {};

TEST_P(PaidRoadMoves, ACopyWhoseOriginalIsGoneListsItsWorksForTheOwner) {
    const Road& road = *GetParam().road;
    const PlaceTaken how = GetParam().place->how;
    Bench b(road, kPatient, kPatient);
    FakeFalQueue& fal = b.world.fal;
    const fs::path root = b.world.dir.path();
    ASSERT_NO_FATAL_FAILURE(quit_while_waiting(b, road));
    const std::size_t submitted = fal.submits().size();
    const fs::path original = b.world.state;
    fs::path copy = root / "копия";
    fs::copy(original, copy, fs::copy_options::recursive);
    {
        testing::EnvGuard in_copy("KORVANE_STATE_DIR", copy.string());
        EXPECT_FALSE(paid_roads::later_run(road.kind, root));
        EXPECT_TRUE(paid_gate_notices().empty());
    }
    fs::remove_all(original);
    switch (how) {
        case PlaceTaken::Removed: break;
        case PlaceTaken::LinkToTheCopy: fs::create_directory_symlink(copy, original); break;
        case PlaceTaken::CopyMovedThere:
            fs::rename(copy, original);
            copy = original;
            break;
        case PlaceTaken::FreshFolder: {
            testing::EnvGuard fresh("KORVANE_STATE_DIR", original.string());
            ASSERT_TRUE(state_folder_id());
            break;
        }
    }

    testing::EnvGuard in_copy("KORVANE_STATE_DIR", copy.string());
    EXPECT_FALSE(paid_roads::later_run(road.kind, root));
    EXPECT_EQ(fal.submits().size(), submitted);
    EXPECT_EQ(deliveries(b.api), 0u);
    auto notices = paid_gate_notices();
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0].why, id_doubt_text(IdDoubt::origin_gone));
    ASSERT_TRUE(settle_paid_owner(notices[0].id, true));  // «это основная папка»
    EXPECT_TRUE(paid_roads::later_run(road.kind, root));
    for (const std::string& model : road.steps) EXPECT_EQ(fal.submits(model).size(), 1u) << model;
    EXPECT_EQ(deliveries(b.api), 1u);
    EXPECT_TRUE(queue_tickets().empty());
}

// A guest's work is taken up at a start; a casting the copy is asked for while its original stands is its own.
std::vector<MoveCase> move_cases() {
    std::vector<MoveCase> out;
    for (const Road& r : kRoads)
        if (r.kind == Kind::GuestPicture || r.kind == Kind::GuestFootage || r.kind == Kind::GuestRemake)
            for (const GonePlace& p : kGonePlaces) out.push_back({&r, &p});
    return out;
}

INSTANTIATE_TEST_SUITE_P(EveryGuestRoadAndPlace, PaidRoadMoves, ::testing::ValuesIn(move_cases()),
                         [](const ::testing::TestParamInfo<MoveCase>& info) {
                             return std::string(info.param.road->name) + "_" + info.param.place->name;
                         });

// A footage cut off by a quit while its frame is drawn; the same guest's next work, a picture with another request,
// runs to its end meanwhile (a held work no longer holds his worker). At the next start the footage goes on from its
// own request, paying its own clip once, and the picture is not delivered again.
TEST(PaidRoadInputs, AHeldWorkTakenUpAfterTheGuestsNextWorkUsesItsOwnRequest) {
    const Road& road = road_named("GuestFootageFrame");
    Bench b(road, kPatient, kPatient);
    FakeFalQueue& fal = b.world.fal;
    fal.script(paid_roads::kDraw, FalScript{});
    const fs::path root = b.world.dir.path();
    fal.hold(paid_roads::kFrame, true);
    StopFlag stop = make_stop_flag();
    struct LetGo {
        FakeFalQueue& fal;
        StopFlag stop;
        ~LetGo() {
            stop->store(true);
            fal.hold(paid_roads::kFrame, false);
        }
    } let_go{fal, stop};
    {
        auto run = std::async(std::launch::async, [&] {
            StopScope scope(stop);
            return paid_roads::first_run(Kind::GuestFootage, root);
        });
        ASSERT_TRUE(testing::eventually([&] { return b.polling(paid_roads::kFrame); }, kBound));
        stop->store(true);
        ASSERT_EQ(run.wait_for(kBound), std::future_status::ready);
        EXPECT_FALSE(run.get());
    }
    fal.hold(paid_roads::kFrame, false);
    const std::string next = "нарисуй синего кита в море";
    {
        auto state = paid_roads::guest_state();
        perform_guest_work(telegram_client(paid_roads::kToken), *state, paid_roads::kGuest, paid_roads::kGuest,
                           NewWork{GuestKind::Picture, next, std::nullopt});
        state->held_works.wait_idle();
    }
    ASSERT_EQ(deliveries(b.api), 1u);
    EXPECT_EQ(testing::slurp(guest_work_folder(paid_roads::kGuest) / "просьба.txt"), next);

    EXPECT_TRUE(paid_roads::later_run(Kind::GuestFootage, root));
    EXPECT_EQ(fal.submits(paid_roads::kDraw).size(), 1u);
    EXPECT_EQ(fal.submits(paid_roads::kFrame).size(), 1u);
    auto clips = fal.submits(paid_roads::kAnimate);
    ASSERT_EQ(clips.size(), 1u);
    EXPECT_NE(clips[0].body.find("подоконнике"), std::string::npos) << clips[0].body;
    EXPECT_EQ(clips[0].body.find("кита"), std::string::npos) << clips[0].body;
    EXPECT_EQ(deliveries(b.api), 2u);
    EXPECT_EQ(testing::slurp(guest_work_folder(paid_roads::kGuest) / "результат.mp4"), kClipBytes);
}

// Faults that never pass: the file host refuses every download (a result address past its expiry), the host the
// result names is gone, the ticket names a queue other than the service's (its address changed since the request
// was paid), the service keeps the request IN_PROGRESS past every poll's deadline.
enum class Never { Refused403, HostGone, ForeignTicket, InProgress };

struct NeverFault {
    const char* name;
    At at;
    Never what;
};

const NeverFault kNever[] = {
    {"Download403OnEveryTry", At::Download, Never::Refused403},
    {"DownloadHostGone", At::Download, Never::HostGone},
    {"ForeignTicket", At::Poll, Never::ForeignTicket},
    {"InProgressPastTheDeadline", At::Poll, Never::InProgress},
};

struct NeverCase {
    const Road* road;
    const NeverFault* fault;
};

bool guest_road(const Road& r) {
    return r.kind == Kind::GuestPicture || r.kind == Kind::GuestFootage || r.kind == Kind::GuestRemake;
}

std::vector<NeverCase> never_cases(bool guest) {
    std::vector<NeverCase> out;
    for (const Road& r : kRoads)
        for (const NeverFault& f : kNever)
            if (guest_road(r) == guest && (r.fetched || f.at == At::Poll)) out.push_back({&r, &f});
    return out;
}

// The fault set on the road's step.
void never_pass(FakeFalQueue& fal, const Road& road, Never what);

// A loopback address nothing listens on: a host that is gone.
const std::string kGoneHost = "http://127.0.0.1:1";

std::optional<json::Json> only_record() {
    std::vector<json::Json> out;
    std::error_code ec;
    for (fs::directory_iterator it(guest_work_folder(paid_roads::kGuest) / "задачи", ec), end; !ec && it != end;
         it.increment(ec))
        if (it->path().extension() == ".json") out.push_back(json::Json::parse(testing::slurp(it->path())));
    if (out.size() != 1) return std::nullopt;
    return out[0];
}

class PaidRoadsNeverPass : public ::testing::TestWithParam<NeverCase> {};

// A guest work whose paid result never comes is held for a bounded time, on a thread of its own: the guest's
// worker answers his other messages meanwhile; once the bound has passed (counted from the first hold, kept in the
// work's folder) the work ends, the guest told once that it will come and once that it did not, the owner told
// where what was paid for is kept, and that link or ticket left in place; each step reached is submitted once.
TEST_P(PaidRoadsNeverPass, TheWorkEndsAfterTheBoundWithTheGuestAndTheOwnerTold) {
    const Road& road = *GetParam().road;
    const NeverFault& fault = *GetParam().fault;
    Bench b(road, fault.what == Never::InProgress ? 300ms : kPatient, kPatient);
    FakeFalQueue& fal = b.world.fal;
    never_pass(fal, road, fault.what);

    auto state = paid_roads::guest_state();
    // A day in the program; here the test moves the first hold back past it once the guest's /start is answered.
    state->held = HeldRetry{5ms, 20ms, std::chrono::hours(1)};
    StopFlag stop = make_stop_flag();
    auto bot = std::make_shared<GuestBot>(telegram_client(paid_roads::kToken), guest_update_handler(state), stop);
    struct Ends {
        StopFlag stop;
        std::shared_ptr<GuestBot> bot;
        FakeFalQueue& fal;
        std::string model;
        ~Ends() {
            stop->store(true);
            fal.hold(model, false);
            bot->finish_workers();
        }
    } ends{stop, bot, fal, road.model};
    const NewWork request = paid_roads::guest_request(road.kind);
    ASSERT_TRUE(dispatch_task(bot, paid_roads::kGuest, [&](const TelegramClient& client) {
        perform_guest_work(client, *state, paid_roads::kGuest, paid_roads::kGuest, request);
    }));
    const bool ready = fault.at == At::Download;
    ASSERT_TRUE(testing::eventually([&] { return b.told_held(ready) == 1; }, kBound));

    // The guest's worker is his again while the work is held.
    const std::vector<Person> people{{paid_roads::kGuest, "гость", {Skill::images, Skill::video}}};
    ASSERT_TRUE(dispatch_update(
        bot, people,
        json::from_json({{"update_id", 7},
                         {"message", {{"from", {{"id", 10}}}, {"chat", {{"id", 10}}}, {"text", "/start"}}}})));
    ASSERT_TRUE(testing::eventually(
        [&] {
            auto t = b.told();
            return std::count(t.begin(), t.end(), std::string("Что делаем?")) == 1;
        },
        kBound));
    EXPECT_EQ(state->held_works.running(), 1u);

    // A day later: the first hold, kept in the work's folder, is moved back past the bound.
    auto record = only_record();
    ASSERT_TRUE(record);
    const std::string id = (*record)["id"].get<std::string>();
    const fs::path steps = guest_work_steps(paid_roads::kGuest, id);
    ASSERT_TRUE(fs::exists(steps / "удержано"));
    const auto day_ago = std::chrono::system_clock::now() - std::chrono::hours(2);
    ASSERT_TRUE(files::write_atomic(
        steps / "удержано",
        std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(day_ago.time_since_epoch()).count())));
    ASSERT_TRUE(testing::eventually([&] { return state->held_works.running() == 0; }, kBound));

    auto told = b.told();
    EXPECT_EQ(b.told_held(ready), 1u);
    EXPECT_EQ(b.told_held(!ready), 0u);
    EXPECT_EQ(std::count(told.begin(), told.end(), std::string(kResultLost)), 1);
    EXPECT_EQ(told.back(), std::string(kResultLost));
    for (const std::string& t : told) EXPECT_FALSE(t.starts_with("Не вышло")) << t;
    record = only_record();
    ASSERT_TRUE(record);
    EXPECT_EQ((*record)["состояние"], "failed");
    EXPECT_EQ((*record)["беда"], std::string(kResultLost));

    // Each step up to the one that never came submitted once, none after it.
    bool reached = true;
    for (const std::string& model : road.steps) {
        EXPECT_EQ(fal.submits(model).size(), reached ? 1u : 0u) << model;
        if (model == road.model) reached = false;
    }
    // The owner hears of the request and where it is kept, which is left in place.
    auto notice = owner_held_notice();
    ASSERT_TRUE(notice);
    EXPECT_EQ(notice->work, id);
    EXPECT_EQ(notice->request, b.request_of(road.model).value_or("?"));
    EXPECT_TRUE(fs::exists(notice->kept)) << notice->kept;
    if (ready) {
        EXPECT_EQ(fs::path(notice->kept).extension(), ".ссылка");
        EXPECT_TRUE(read_result_link(notice->kept));
    } else {
        EXPECT_EQ(fs::path(notice->kept), queue_ticket_path(notice->request));
        EXPECT_EQ(queue_tickets().size(), 1u);
    }
}

void never_pass(FakeFalQueue& fal, const Road& road, Never what) {
    FalScript s = Bench::script_of(road.model);
    switch (what) {
        case Never::Refused403: s.file_status = 403; break;
        case Never::HostGone: s.file_host = kGoneHost; break;
        case Never::ForeignTicket: s.queue_host = kGoneHost; break;
        case Never::InProgress: fal.hold(road.model, true); break;
    }
    fal.script(road.model, s);
}

std::string never_name(const ::testing::TestParamInfo<NeverCase>& info) {
    return std::string(info.param.road->name) + "_" + info.param.fault->name;
}

INSTANTIATE_TEST_SUITE_P(GuestRoadsAndFaultsThatNeverPass, PaidRoadsNeverPass, ::testing::ValuesIn(never_cases(true)),
                         never_name);

class OtherRoadsNeverPass : public ::testing::TestWithParam<NeverCase> {};

// The other roads end their run at such a fault with what they paid for kept (the step's link, or its ticket) and
// nothing paid again; their next run takes it up.
TEST_P(OtherRoadsNeverPass, TheRunEndsKeepingWhatItPaid) {
    const Road& road = *GetParam().road;
    const NeverFault& fault = *GetParam().fault;
    Bench b(road, fault.what == Never::InProgress ? 300ms : kPatient, kPatient);
    FakeFalQueue& fal = b.world.fal;
    never_pass(fal, road, fault.what);
    struct LetGo {
        FakeFalQueue& fal;
        std::string model;
        ~LetGo() { fal.hold(model, false); }
    } let_go{fal, road.model};
    auto run = std::async(std::launch::async, [&] { return paid_roads::first_run(road.kind, b.world.dir.path()); });
    ASSERT_EQ(run.wait_for(kBound), std::future_status::ready) << "the run did not end";
    EXPECT_FALSE(run.get());
    bool reached = true;
    for (const std::string& model : road.steps) {
        EXPECT_EQ(fal.submits(model).size(), reached ? 1u : 0u) << model;
        if (model == road.model) reached = false;
    }
    const auto id = b.request_of(road.model);
    ASSERT_TRUE(id);
    if (fault.at == At::Download) {
        bool link = false;
        for (const std::string& f : paid_leftovers(b.world.dir.path())) link = link || f.ends_with(".ссылка");
        EXPECT_TRUE(link);
    } else {
        EXPECT_TRUE(fs::exists(queue_ticket_path(*id)));
    }
}

INSTANTIATE_TEST_SUITE_P(OtherRoadsAndFaultsThatNeverPass, OtherRoadsNeverPass, ::testing::ValuesIn(never_cases(false)),
                         never_name);

}  // namespace
}  // namespace kv
