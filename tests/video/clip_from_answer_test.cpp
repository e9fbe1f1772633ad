#include "video/clip_from_answer.h"

#include <atomic>
#include <map>

#include <gtest/gtest.h>

#include "fal/gate.h"
#include "video/job_shoot.h"
#include "video/paid_request.h"

#include "base/text.h"
#include "base/threads.h"
#include "clip_fixture.h"
#include "settings/state_id.h"
#include "worlds/clip_world.h"

using namespace kv;
using namespace kv::testing;
namespace fs = std::filesystem;

TEST(NoScriptText, TheAnswersFirstLineCut) {
    const std::string head = "мозг не вернул сценарий. Ответ: ";
    const std::string long_line(300, 'x');
    std::string cyrillic;  // characters, not bytes, are counted
    for (int i = 0; i < 250; ++i) cyrillic += "ж";
    struct Row {
        std::string answer, tail;
    } rows[] = {
        {"Не могу написать сценарий.\nВторая строка", "Не могу написать сценарий."},
        {"Первая\r\nвторая", "Первая"},
        {"одна строка без конца", "одна строка без конца"},
        {"конец с возвратом\r", "конец с возвратом\r"},
        {"\nвсё во второй", ""},
        {"", ""},
        {long_line + "\n{", std::string(200, 'x')},
        {cyrillic, std::string(text::take_chars(cyrillic, 200))},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.answer.substr(0, 40));
        EXPECT_EQ(no_script_text(r.answer), head + r.tail);
    }
    EXPECT_EQ(text::take_chars(cyrillic, 200).size(), 400u);
}

// Notes alone leave a finished clip a success; a problem makes the same summary the job's failure.
TEST(ClipSummary, NumbersProblemsAndNotes) {
    Script s = clip_script("Кот");
    ClipResult c;
    c.video = "/данные/video/Кот/ролик.mp4";
    c.shots = 3;
    c.seconds = 12;
    c.took_s = 640;
    const std::string head = "ролик «Кот»: 3 кадров, 12 с экранного времени, снято за 640 с — /данные/video/Кот/ролик.mp4";
    EXPECT_EQ(clip_job_result(s, c), head);
    c.notes = {"кадр 2: нет света", "ролик остался немым: сеть: обрыв"};
    EXPECT_EQ(clip_job_result(s, c), head + ". К сценарию: кадр 2: нет света; ролик остался немым: сеть: обрыв");
    c.problems = {"голос: сеть: обрыв"};
    const std::string incomplete = head + ". Собран, но не готов: голос: сеть: обрыв. К сценарию: кадр 2: нет света; "
                                          "ролик остался немым: сеть: обрыв";
    EXPECT_EQ(clip_summary(s, c), incomplete);
    EXPECT_EQ(clip_job_result(s, c), std::unexpected(incomplete));
    c.notes.clear();
    EXPECT_EQ(clip_job_result(s, c), std::unexpected(head + ". Собран, но не готов: голос: сеть: обрыв"));
}

// Every failure that needs no shoot comes before anything is written or paid, in the order the job would meet it.
TEST(ClipFromTheme, FailuresBeforeTheShoot) {
    ClipState st;
    auto worlds = store_clip_worlds(st.worlds);
    const std::string script = "Вот сценарий:\n" + json::to_compact(to_json(clip_script())).value();
    struct Row {
        const char* name;
        std::string answer;
        std::optional<std::string> world;
        bool key;
        std::string failure;
    };
    const Row rows[] = {
        {"world missing", "нет сценария", "Пропавший", true, "мир «Пропавший» не найден: "},
        {"no script", "Не могу.\r\nИзвините", std::nullopt, false, "мозг не вернул сценарий. Ответ: Не могу."},
        {"no key", script, std::nullopt, false, "ключ fal.ai не задан — генерировать нечем"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        if (!r.key) spit(st.state / "secrets.env", "");
        auto result = clip_from_theme(st.videos, r.answer, r.world, *worlds);
        ASSERT_FALSE(result);
        EXPECT_TRUE(result.error().starts_with(r.failure)) << result.error();
        if (r.world) {
            EXPECT_TRUE(result.error().ends_with(". Задача обещала серию — вне мира не снимаю")) << result.error();
        }
        EXPECT_FALSE(fs::exists(st.videos));
    }
    EXPECT_TRUE(st.fal.requests().empty());
}

namespace {

std::string answer_with(const Script& s) { return "Вот сценарий:\n" + json::to_compact(to_json(s)).value(); }

}  // namespace

// A job's shoot cut off with its takes paid: take 1 in place, take 2 fetched but unable to land, take 3 still in
// the queue. The job's next run takes that same shoot up and pays for nothing more; once it is finished there is
// nothing left to take up.
TEST(JobClip, AShootCutOffIsTakenUpWithNoNewPayment) {
    ClipState st;
    st.serve_takes();
    auto worlds = store_clip_worlds(st.worlds);
    const fs::path clip = st.clip_folder("Дверь");
    std::atomic<bool> blocked{false};
    // дубли is made just before the takes are asked for, so the first poll after it is a take's.
    st.fal.on_status([&](const std::string&) {
        if (fs::exists(clip / "дубли") && !blocked.exchange(true)) fs::create_directories(clip / "дубли" / "02.mp4" / "x");
    });
    auto first = job_clip_from_answer(st.videos, answer_with(clip_script()), "ролик", std::nullopt, *worlds);
    ASSERT_FALSE(first);
    EXPECT_EQ(st.take_submits(), 3u);
    EXPECT_EQ(unfinished_job_shoot(st.videos, "ролик"), clip);
    EXPECT_TRUE(fs::exists(clip / "дубли" / "03.запрос"));
    const std::size_t paid = st.fal.submits().size();

    fs::remove_all(clip / "дубли" / "02.mp4");
    EXPECT_FALSE(resume_job_clip(st.videos, "другая задача", std::nullopt, *worlds));
    auto resumed = resume_job_clip(st.videos, "ролик", std::nullopt, *worlds);
    ASSERT_TRUE(resumed);
    ASSERT_TRUE(*resumed) << resumed->error();
    EXPECT_TRUE(resumed->value().starts_with("ролик «Дверь»: 3 кадров, 9 с экранного времени")) << resumed->value();
    EXPECT_EQ(st.fal.submits().size(), paid);
    EXPECT_EQ(load_hod(clip).value().этап, ShootStage::Готово);
    EXPECT_FALSE(fs::exists(clip / "старое"));
    EXPECT_FALSE(fs::exists(job_shoot_mark_path(st.videos, "ролик")));
    EXPECT_FALSE(resume_job_clip(st.videos, "ролик", std::nullopt, *worlds));

    // A finished shoot leaves no mark either: the next answer of the job is a new clip.
    auto next = job_clip_from_answer(st.videos, answer_with(clip_script("Окно")), "ролик", std::nullopt, *worlds);
    ASSERT_TRUE(next) << next.error();
    EXPECT_FALSE(fs::exists(job_shoot_mark_path(st.videos, "ролик")));
}

// What a job's next run does not take up: it drops the mark and asks afresh. Nothing is paid for any of them.
TEST(JobClip, MarksThatTakeNothingUp) {
    ClipState st;
    auto worlds = store_clip_worlds(st.worlds);
    // A shoot that stopped at its first paid picture: the reference model refuses to work.
    FalScript refused;
    refused.submit = FakeResponse{500, {}, "{}"};
    st.fal.script(ShootModels{}.image_model, refused);
    st.fal.script(ShootModels{}.edit_model, refused);
    const fs::path clip = st.clip_folder("Дверь");
    const fs::path mark = job_shoot_mark_path(st.videos, "ролик");
    auto rewrite = [&](const char* key, std::string value) {
        json::Json j = json::to_json(json::parse(slurp(mark)).value());
        j[key] = std::move(value);
        spit(mark, json::to_pretty(j).value());
    };
    struct Row {
        const char* name;
        std::function<void()> spoil;
    };
    const Row rows[] = {
        {"the stored script changed", [&] { spit(clip / "сценарий.json", "{}"); }},
        {"the record is gone", [&] { fs::remove(clip / "ход.json"); }},
        {"cancelled",
         [&] {
             Ход h = load_hod(clip).value();
             h.этап = ShootStage::Отменён;
             ASSERT_TRUE(save_hod(clip, h));
         }},
        {"a mark of another job", [&] { rewrite("задача", "чужая"); }},
        {"a folder that is no name", [&] { rewrite("папка", ".."); }},
        {"a folder elsewhere", [&] { rewrite("папка", (clip / "..").string()); }},
        {"taken up too often",
         [&] {
             for (std::uint32_t i = 0; i < kJobShootResumes; ++i) {
                 auto again = resume_job_clip(st.videos, "ролик", std::nullopt, *worlds);
                 ASSERT_TRUE(again);
                 ASSERT_FALSE(*again);
             }
             EXPECT_EQ(read_job_shoot_mark(st.videos, "ролик").value().resumes, kJobShootResumes);
         }},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        fs::remove_all(st.videos);
        auto failed = job_clip_from_answer(st.videos, answer_with(clip_script()), "ролик", std::nullopt, *worlds);
        ASSERT_FALSE(failed);
        ASSERT_EQ(unfinished_job_shoot(st.videos, "ролик"), clip) << failed.error();
        r.spoil();
        EXPECT_FALSE(resume_job_clip(st.videos, "ролик", std::nullopt, *worlds));
        EXPECT_FALSE(fs::exists(mark));
    }
    EXPECT_EQ(st.take_submits(), 0u);
}

namespace {

std::size_t cut_off_night_video(ClipState& st, const ClipWorlds& worlds) {
    return cut_off_job_shoot(st, worlds, answer_with(clip_script()));
}

// The next run of the job in the original state folder takes the cut-off shoot up and finishes it, paying nothing
// beyond the `paid` submits it had made.
void expect_finished_unpaid(ClipState& st, const ClipWorlds& worlds, std::size_t paid) {
    auto resumed = resume_job_clip(st.videos, "night-video", std::nullopt, worlds);
    ASSERT_TRUE(resumed);
    ASSERT_TRUE(*resumed) << resumed->error();
    EXPECT_EQ(st.fal.submits().size(), paid);
}

// A run of the job under another state folder (set in the environment by the caller): its mark is another one,
// the original's shoot is not taken up and nothing is paid; the cut-off take's request file stays for the original.
void expect_left_to_the_original(ClipState& st, const ClipWorlds& worlds, std::size_t paid, const fs::path& mark) {
    EXPECT_NE(job_shoot_mark_path(st.videos, "night-video"), mark);
    EXPECT_FALSE(resume_job_clip(st.videos, "night-video", std::nullopt, worlds));
    EXPECT_EQ(st.fal.submits().size(), paid);
    EXPECT_TRUE(fs::exists(st.clip_folder("Дверь") / "дубли" / "03.запрос"));
}

// Every file under the folder with its bytes: what a run of another state folder must leave as it was.
std::map<std::string, std::string> files_of(const fs::path& folder) {
    std::map<std::string, std::string> out;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
        if (it->is_regular_file()) out[fs::relative(it->path(), folder).string()] = slurp(it->path());
    return out;
}

}  // namespace

// A copy of the state folder (made by this version) and its original share the videos folder. The original's job
// shoot of "Дверь" is cut off with its three takes paid; the copy then shoots a clip of the same title — the same
// script for the job, other shots for the job, or a clip from a theme. It neither resumes nor sets aside the
// original's shoot: it shoots under a name of its own, paying for its own takes, and the original then finishes
// its shoot from its own takes, paying nothing more.
TEST(JobClip, ACopysShootOfTheOriginalsTitleLeavesTheOriginalsShootAlone) {
    enum class Road { same_script, other_shots, theme };
    struct Row {
        const char* name;
        Road road;
    } rows[] = {{"the job's same script", Road::same_script},
                {"the job's script with other shots", Road::other_shots},
                {"a clip from a theme", Road::theme}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ClipState st;
        auto worlds = store_clip_worlds(st.worlds);
        const std::size_t paid = cut_off_night_video(st, *worlds);
        const fs::path clip = st.clip_folder("Дверь");
        const auto before = files_of(clip);
        const fs::path copy = st.dir / "копия-состояния";
        fs::copy(st.state, copy, fs::copy_options::recursive);
        {
            EnvGuard state_env{"KORVANE_STATE_DIR", copy.string()};
            Script script = clip_script();
            if (row.road == Road::other_shots) script.shots.pop_back();
            auto own = row.road == Road::theme
                           ? clip_from_theme(st.videos, answer_with(script), std::nullopt, *worlds)
                           : job_clip_from_answer(st.videos, answer_with(script), "night-video", std::nullopt, *worlds);
            ASSERT_TRUE(own) << own.error();
            EXPECT_NE(own->find(st.clip_folder("Дверь (2)").string()), std::string::npos) << *own;
            EXPECT_EQ(st.take_submits(), 3u + script.shots.size());  // its own takes, none of the original's
            EXPECT_EQ(files_of(clip), before);
            EXPECT_TRUE(paid_gate_notices().empty());
        }
        const std::size_t with_copys = st.fal.submits().size();
        EXPECT_GT(with_copys, paid);
        expect_finished_unpaid(st, *worlds, with_copys);
        EXPECT_EQ(load_hod(clip).value().этап, ShootStage::Готово);
        EXPECT_FALSE(fs::exists(clip / "старое"));
    }
}

// A copy's own job shoot begun by the version before records named their state folder: its record names none, its
// mark names the copy's id. The copy's next run of the job, and a clip of the same script from a theme (as
// korvane-clip shoots it), take it up from its paid takes: nothing submitted anew, no «Дверь (2)», nothing listed for
// the owner, and the record names the copy from then on.
TEST(JobClip, ACopysOwnShootOfAnEarlierVersionIsFinishedFromItsTakes) {
    for (bool job : {true, false}) {
        SCOPED_TRACE(job ? "the job's next run" : "a clip of the same script from a theme");
        ClipState st;
        auto worlds = store_clip_worlds(st.worlds);
        const std::string original = state_folder_id().value();
        const fs::path copy = st.dir / "копия-состояния";
        fs::copy(st.state, copy, fs::copy_options::recursive);
        EnvGuard in_copy{"KORVANE_STATE_DIR", copy.string()};
        ASSERT_EQ(state_folder_identity().value().foreign, std::vector<std::string>{original});
        const std::size_t paid = cut_off_night_video(st, *worlds);
        const fs::path clip = st.clip_folder("Дверь");
        Ход earlier = load_hod(clip).value();
        ASSERT_EQ(earlier.состояние, state_folder_id().value());
        earlier.состояние.reset();
        ASSERT_TRUE(save_hod(clip, earlier));
        const fs::path mark = job_shoot_mark_path(st.videos, "night-video");
        ASSERT_TRUE(fs::exists(mark));
        if (job) {
            ASSERT_NO_FATAL_FAILURE(expect_finished_unpaid(st, *worlds, paid));
            EXPECT_FALSE(fs::exists(mark));
        } else {
            auto made = clip_from_theme(st.videos, answer_with(clip_script()), std::nullopt, *worlds);
            ASSERT_TRUE(made) << made.error();
            EXPECT_NE(made->find((clip / "ролик.mp4").string()), std::string::npos) << *made;
            EXPECT_EQ(st.fal.submits().size(), paid);
        }
        const Ход done = load_hod(clip).value();
        EXPECT_EQ(done.этап, ShootStage::Готово);
        EXPECT_EQ(done.состояние, state_folder_id().value());
        EXPECT_FALSE(fs::exists(st.clip_folder("Дверь (2)")));
        EXPECT_FALSE(fs::exists(clip / "старое"));
        EXPECT_TRUE(paid_gate_notices().empty());
    }
}

// A record that names no state folder and no mark of this folder naming it: in a copy it stays the original's, taken
// up by neither road of the copy, which shoots under a name of its own.
TEST(JobClip, AnEarlierVersionsShootWithNoMarkOfTheCopyIsLeftToTheOriginal) {
    ClipState st;
    auto worlds = store_clip_worlds(st.worlds);
    const std::size_t paid = cut_off_night_video(st, *worlds);
    const fs::path clip = st.clip_folder("Дверь");
    Ход earlier = load_hod(clip).value();
    earlier.состояние.reset();
    ASSERT_TRUE(save_hod(clip, earlier));
    const fs::path copy = st.dir / "копия-состояния";
    fs::copy(st.state, copy, fs::copy_options::recursive);
    EnvGuard in_copy{"KORVANE_STATE_DIR", copy.string()};
    EXPECT_FALSE(job_shoot_marked_here(st.videos, clip));
    EXPECT_EQ(own_clip_folder(st.videos, "Дверь").value(), st.clip_folder("Дверь (2)"));
    EXPECT_FALSE(resume_job_clip(st.videos, "night-video", std::nullopt, *worlds));
    EXPECT_EQ(st.fal.submits().size(), paid);
    EXPECT_FALSE(load_hod(clip).value().состояние);
}

// A take paid for a shoot and resumed on a thread that names no work is not paid: every paid step names its work.
// The shoot's own steps name theirs, under the state folder its record names.
TEST(ShootRecord, TheShootNamesTheStateFolderItWasBegunUnder) {
    ClipState st;
    auto worlds = store_clip_worlds(st.worlds);
    (void)cut_off_night_video(st, *worlds);
    const Ход record = load_hod(st.clip_folder("Дверь")).value();
    ASSERT_TRUE(record.состояние);
    EXPECT_EQ(*record.состояние, state_folder_id().value());
    const PaidWork work = shoot_paid_work(record);
    EXPECT_EQ(work.begun_under, record.состояние);
    EXPECT_TRUE(work.shared);
    EXPECT_TRUE(paid_gate(work));
    // Under another state folder, one it never knew: another's shoot, left to it without a word.
    const fs::path other = st.dir / "другое-состояние";
    const fs::path clip = st.clip_folder("Дверь");
    EXPECT_EQ(own_clip_folder(st.videos, "Дверь").value(), clip);
    {
        EnvGuard state_env{"KORVANE_STATE_DIR", other.string()};
        EXPECT_EQ(paid_gate(work).kind, PaidVerdict::Kind::foreign);
        EXPECT_TRUE(paid_gate_notices().empty());
        // Its shoot of the title, finished or not, takes the next free name; one that does not read is free.
        EXPECT_EQ(own_clip_folder(st.videos, "Дверь").value(), st.clip_folder("Дверь (2)"));
        Ход over = record;
        over.этап = ShootStage::Готово;
        ASSERT_TRUE(save_hod(clip, over));
        EXPECT_EQ(own_clip_folder(st.videos, "Дверь").value(), st.clip_folder("Дверь (2)"));
        spit(hod_path(st.clip_folder("Дверь (2)")), "{");
        EXPECT_EQ(own_clip_folder(st.videos, "Дверь").value(), st.clip_folder("Дверь (2)"));
    }
    EXPECT_EQ(own_clip_folder(st.videos, "Дверь").value(), clip);
}

// A quit is no failed attempt: runs that a quit ends leave the count of take-ups as it was, so the shoot is still
// taken up, unpaid, after more of them than a shoot may fail.
TEST(JobClip, RunsEndedByAQuitAreNotCounted) {
    ClipState st;
    auto worlds = store_clip_worlds(st.worlds);
    const std::size_t paid = cut_off_night_video(st, *worlds);
    for (std::uint32_t i = 0; i <= kJobShootResumes; ++i) {
        SCOPED_TRACE(i);
        StopFlag quit = make_stop_flag();
        quit->store(true);
        StopScope scope(quit);
        auto stopped = resume_job_clip(st.videos, "night-video", std::nullopt, *worlds);
        ASSERT_TRUE(stopped);
        EXPECT_FALSE(*stopped);
        EXPECT_EQ(read_job_shoot_mark(st.videos, "night-video").value().resumes, 0u);
    }
    ASSERT_NO_FATAL_FAILURE(expect_finished_unpaid(st, *worlds, paid));
    EXPECT_EQ(load_hod(st.clip_folder("Дверь")).value().этап, ShootStage::Готово);
}

// Two state folders of one user share the videos folder and both have "night-video". The second one neither takes
// up nor drops the first one's shoot, and a take whose request file names the first one's request is reported
// rather than paid again; the first one still finishes its shoot unpaid.
TEST(JobClip, AnotherStateFoldersShootIsLeftToIt) {
    ClipState st;
    auto worlds = store_clip_worlds(st.worlds);
    const std::size_t paid = cut_off_night_video(st, *worlds);
    const fs::path mark = job_shoot_mark_path(st.videos, "night-video");
    const std::string marked = slurp(mark);
    const fs::path clip = st.clip_folder("Дверь");
    {
        const fs::path other = st.dir / "другое-состояние";
        spit(other / "secrets.env", "FAL_KEY=" + st.key + "\nELEVENLABS_API_KEY=xi-key\n");
        EnvGuard state_env{"KORVANE_STATE_DIR", other.string()};
        expect_left_to_the_original(st, *worlds, paid, mark);
        // Its own answer is the same script: the folder of the title is the first one's, so it shoots under a name
        // of its own and pays for its own takes, never taking up the first one's.
        const auto before = files_of(clip);
        auto own = job_clip_from_answer(st.videos, answer_with(clip_script()), "night-video", std::nullopt, *worlds);
        ASSERT_TRUE(own) << own.error();
        EXPECT_NE(own->find(st.clip_folder("Дверь (2)").string()), std::string::npos) << *own;
        EXPECT_EQ(files_of(clip), before);
    }
    EXPECT_EQ(slurp(mark), marked);
    expect_finished_unpaid(st, *worlds, st.fal.submits().size());
}

// Copies of the state folder of every age beside the original (a test profile, a backup put back). One made by this
// version draws an id of its own and leaves the original's shoot and mark alone. One made before it (an id, no place
// kept) and one whose original was renamed before it first started cannot tell which they are: the job's run takes
// nothing up and shoots nothing anew, its card saying so, and the owner is asked on the access screen. Either way the
// original then finishes its shoot unpaid, once its owner said it is the original where it could not tell either.
TEST(JobClip, CopiesOfEveryAgeLeaveTheOriginalsShootAndMark) {
    enum class Age { this_version, before_it, renamed_original };
    struct Row {
        const char* name;
        Age age;
    } rows[] = {{"made by this version", Age::this_version},
                {"made before it", Age::before_it},
                {"its original renamed before it started", Age::renamed_original}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ClipState st;
        auto worlds = store_clip_worlds(st.worlds);
        const std::size_t paid = cut_off_night_video(st, *worlds);
        const fs::path mark = job_shoot_mark_path(st.videos, "night-video");
        const std::string marked = slurp(mark);
        if (row.age == Age::before_it) fs::remove(st.state / "идентификатор.место");
        const fs::path copy = st.dir / "копия-состояния";
        fs::copy(st.state, copy, fs::copy_options::recursive);
        fs::path original = st.state;
        if (row.age == Age::renamed_original) {
            original = st.dir / "прежнее-состояние";
            fs::rename(st.state, original);
        }
        {
            EnvGuard state_env{"KORVANE_STATE_DIR", copy.string()};
            if (row.age == Age::this_version) {
                expect_left_to_the_original(st, *worlds, paid, mark);
                EXPECT_TRUE(paid_gate_notices().empty());
            } else {
                auto held = resume_job_clip(st.videos, "night-video", std::nullopt, *worlds);
                ASSERT_TRUE(held);
                ASSERT_FALSE(*held);
                EXPECT_NE(held->error().find("не взята, чтобы не заплатить дважды"), std::string::npos) << held->error();
                // The brain's new script for the job pays nothing anew either.
                auto anew = job_clip_from_answer(st.videos, answer_with(clip_script()), "night-video", std::nullopt,
                                                 *worlds);
                ASSERT_FALSE(anew);
                EXPECT_NE(anew.error().find("основная это папка или копия"), std::string::npos) << anew.error();
                EXPECT_EQ(st.fal.submits().size(), paid);
                auto notices = paid_gate_notices();
                ASSERT_FALSE(notices.empty());
                EXPECT_EQ(notices.back().work, "съёмка задачи night-video");
                ASSERT_TRUE(settle_paid_owner(notices.back().id, false));  // «это копия»
                EXPECT_TRUE(paid_gate_notices().empty());
                expect_left_to_the_original(st, *worlds, paid, mark);
            }
        }
        EXPECT_EQ(slurp(mark), marked);
        EnvGuard state_env{"KORVANE_STATE_DIR", original.string()};
        if (row.age == Age::before_it) {
            // The original cannot tell either, until its owner says so.
            auto held = resume_job_clip(st.videos, "night-video", std::nullopt, *worlds);
            ASSERT_TRUE(held && !*held);
            auto notices = paid_gate_notices();
            ASSERT_FALSE(notices.empty());
            ASSERT_TRUE(settle_paid_owner(notices.back().id, true));  // «это основная папка»
        }
        expect_finished_unpaid(st, *worlds, paid);
    }
}

// An id file that was emptied gets back the id its place proves this folder's: the shoot is taken up and finished
// with nothing paid anew.
TEST(JobClip, AnEmptiedIdFileGetsItsIdBackAndTheShootIsFinishedUnpaid) {
    ClipState st;
    auto worlds = store_clip_worlds(st.worlds);
    const std::size_t paid = cut_off_night_video(st, *worlds);
    const fs::path mark = job_shoot_mark_path(st.videos, "night-video");
    const std::string old_id = json::Json::parse(slurp(mark))["состояние"].get<std::string>();
    spit(state_folder_id_path(), "");
    expect_finished_unpaid(st, *worlds, paid);
    EXPECT_EQ(slurp(state_folder_id_path()), old_id + "\n");
    EXPECT_TRUE(paid_gate_notices().empty());
}

// A mark written before marks named their state folder: the state folder whose requests its shoot holds takes it
// up (and rewrites it as its own); another state folder leaves it where it is.
TEST(JobClip, AnEarlierMarkIsTakenUpOnlyByItsOwnStateFolder) {
    ClipState st;
    auto worlds = store_clip_worlds(st.worlds);
    const std::size_t paid = cut_off_night_video(st, *worlds);
    const fs::path mark = job_shoot_mark_path(st.videos, "night-video");
    json::Json j = json::to_json(json::parse(slurp(mark)).value());
    j.erase("состояние");
    const fs::path legacy = st.videos / ".задачи" / fmt::format("{:016x}.json", fnv1a_64("night-video"));
    spit(legacy, json::to_pretty(j).value());
    fs::remove(mark);
    {
        const fs::path other = st.dir / "другое-состояние";
        spit(other / "secrets.env", "FAL_KEY=" + st.key + "\n");
        EnvGuard state_env{"KORVANE_STATE_DIR", other.string()};
        EXPECT_FALSE(resume_job_clip(st.videos, "night-video", std::nullopt, *worlds));
        EXPECT_TRUE(fs::exists(legacy));
    }
    ASSERT_NO_FATAL_FAILURE(expect_finished_unpaid(st, *worlds, paid));
    EXPECT_FALSE(fs::exists(legacy));
    EXPECT_FALSE(fs::exists(mark));
}

namespace {

// The job's cut-off shoot, its state folder then moved to another disk with a link left at its old path, and the
// job run again: the held takes are awaited and fetched with nothing submitted. `path_named`: the mark is in the
// form that named the state folder by its resolved path, written before the folder had an id of its own.
void moved_state_folder_takes_its_shoot_up(bool path_named) {
    ClipState st;
    auto worlds = store_clip_worlds(st.worlds);
    const std::size_t paid = cut_off_night_video(st, *worlds);
    const fs::path mark = job_shoot_mark_path(st.videos, "night-video");
    ASSERT_TRUE(fs::exists(mark));
    if (path_named) {
        const std::string old = fs::weakly_canonical(st.state).string();
        json::Json j = json::to_json(json::parse(slurp(mark)).value());
        j["состояние"] = old;
        spit(st.videos / ".задачи" / fmt::format("{:016x}.json", fnv1a_64(old + "\n" + "night-video")),
             json::to_pretty(j).value());
        fs::remove(mark);
        fs::remove(state_folder_id_path());
    }
    const fs::path moved = st.dir / "другой-диск" / "korvane";
    fs::create_directories(moved.parent_path());
    fs::rename(st.state, moved);
    fs::create_directory_symlink(moved, st.state);

    ASSERT_NO_FATAL_FAILURE(expect_finished_unpaid(st, *worlds, paid));
    EXPECT_EQ(load_hod(st.clip_folder("Дверь")).value().этап, ShootStage::Готово);
    EXPECT_TRUE(entries(st.videos / ".задачи").empty());
    EXPECT_TRUE(queue_tickets().empty());
}

}  // namespace

// A state folder is known by the id kept inside it, which moves with it; its path does not.
TEST(JobClip, AMovedStateFolderTakesItsShootUpUnpaid) { moved_state_folder_takes_its_shoot_up(false); }

// A mark that named the state folder by path is taken up when that path leads to this folder now.
TEST(JobClip, AMarkNamingTheMovedFoldersOldPathIsTakenUpUnpaid) { moved_state_folder_takes_its_shoot_up(true); }

// Marks that name their state folder by path and are not this one's: another state folder's is left as it is; one
// whose state folder is gone, with nothing of its shoot paid from here, is reported and dropped.
TEST(JobClip, PathNamedMarksOfOtherStateFolders) {
    ClipState st;
    auto worlds = store_clip_worlds(st.worlds);
    const fs::path other = st.dir / "другое-состояние";
    fs::create_directories(other);
    const fs::path marks = st.videos / ".задачи";
    auto mark_of = [&](const std::string& state, const std::string& file) {
        spit(marks / file, json::to_pretty(json::Json{{"задача", "night-video"},
                                                      {"состояние", state},
                                                      {"папка", "Пропавший"},
                                                      {"сценарий", 1},
                                                      {"подхвачено", 0}})
                               .value());
    };
    mark_of(other.string(), "1111111111111111.json");
    mark_of((st.dir / "удалённое-состояние").string(), "2222222222222222.json");
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(read_job_shoot_mark(st.videos, "night-video"));
    EXPECT_FALSE(read_job_shoot_mark(st.videos, "night-video"));
    const std::string said = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(entries(marks), (std::vector<std::string>{"1111111111111111.json"}));
    EXPECT_EQ(said, "съёмка задачи night-video в папке Пропавший отмечена за папкой состояния " +
                        (st.dir / "удалённое-состояние").string() + ", которой больше нет: отметка снята\n");
}
