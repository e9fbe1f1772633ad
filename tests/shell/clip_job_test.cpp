// A scheduled video job end to end: the runner asks the brain, whose answer holds a script, and the shell's host
// shoots it through the fake fal queue and the real ffmpeg.
#include <atomic>
#include <future>

#include <gtest/gtest.h>

#include "fakes.h"
#include "jobs/runner.h"
#include "shell/app_state.h"
#include "shell/job_commands.h"
#include "video/clip_fixture.h"
#include "fal/fal.h"

using namespace kv;
using namespace kv::testing;

namespace {

// The shell's job host over a local brain (no paired one) that answers with scripts, and one enabled video job.
class VideoJob : public ::testing::Test {
protected:
    VideoJob() {
        st.serve_takes();
        app.config.lock()->data_dir = st.videos.parent_path();
        app.brain = std::make_shared<Router>(backend);
    }

    // The brain's next answer: a script for the job's shoot.
    void answer_with(const Script& script) {
        backend->script_reply("Сценарий:\n" + json::to_pretty(to_json(script)).value(), {});
    }
    void run() { block_on(jobs::run_job(host, list, "clip")); }
    jobs::LastRun last() { return jobs::find_job(list.copy(), "clip")->last; }

    static jobs::Job clip_job() {
        jobs::Job job;
        job.id = "clip";
        job.name = "Ролик";
        job.prompt = "Ролик про кота";
        job.schedule = jobs::EveryHours{24};
        job.action = jobs::Action::video;
        job.strong = true;  // a background question goes to the strong model only when the job asks for it
        job.enabled = true;
        return job;
    }

    ClipState st;
    fakes::FakeLink link;
    AppState app{Config::defaults()};
    std::shared_ptr<fakes::FakeBackend> backend = std::make_shared<fakes::FakeBackend>();
    LinkJobHost host{link, &app};
    jobs::JobList list{std::vector<jobs::Job>{clip_job()}};
};

}  // namespace

TEST_F(VideoJob, TheBrainsScriptBecomesTheJobsSummary) {
    answer_with(clip_script("Кот"));
    run();

    auto done = last();
    ASSERT_TRUE(std::holds_alternative<jobs::RunOk>(done))
        << (std::holds_alternative<jobs::RunFailed>(done) ? std::get<jobs::RunFailed>(done).error : "");
    ASSERT_EQ(backend->calls().size(), 1u);
    EXPECT_TRUE(backend->calls()[0].message.starts_with("Ролик про кота")) << backend->calls()[0].message;
    const std::string said = std::get<jobs::RunOk>(done).said;
    EXPECT_TRUE(said.starts_with("ролик «Кот»: 3 кадров, 9 с экранного времени, снято за ")) << said;
    EXPECT_NE(said.find((st.clip_folder("Кот") / "ролик.mp4").string()), std::string::npos) << said;
    EXPECT_EQ(load_hod(st.clip_folder("Кот")).value().этап, ShootStage::Готово);
}

// A video job whose shoot failed with its takes paid (one fetched but unable to land, one still in the queue): its
// next run takes that shoot up and finishes it with no new payment and no new question, although the brain would
// now answer with another script; the run after it asks the brain again.
TEST_F(VideoJob, AShootCutOffIsFinishedByTheNextRunWithoutPayingOrAsking) {
    Script first = clip_script("Кот"), second = clip_script("Кот");
    second.logline = "о коте, который ушёл";
    answer_with(first);
    answer_with(second);
    const std::filesystem::path clip = st.clip_folder("Кот");
    std::atomic<bool> blocked{false};
    // дубли is made just before the takes are asked for: the first poll after it is a take's.
    st.fal.on_status([&](const std::string&) {
        if (std::filesystem::exists(clip / "дубли") && !blocked.exchange(true))
            std::filesystem::create_directories(clip / "дубли" / "02.mp4" / "x");
    });

    run();
    ASSERT_TRUE(std::holds_alternative<jobs::RunFailed>(last()));
    EXPECT_EQ(st.take_submits(), 3u);
    const std::size_t paid = st.fal.submits().size();

    std::filesystem::remove_all(clip / "дубли" / "02.mp4");
    run();
    auto done = last();
    ASSERT_TRUE(std::holds_alternative<jobs::RunOk>(done)) << std::get<jobs::RunFailed>(done).error;
    EXPECT_TRUE(std::get<jobs::RunOk>(done).said.starts_with("ролик «Кот»: 3 кадров")) << std::get<jobs::RunOk>(done).said;
    EXPECT_EQ(st.fal.submits().size(), paid);
    EXPECT_EQ(backend->calls().size(), 1u);
    EXPECT_FALSE(std::filesystem::exists(clip / "старое"));

    // Finished: the next run asks for a new script.
    run();
    EXPECT_EQ(backend->calls().size(), 2u);
}

// A quit while the shoot's takes wait on the service: the job ends at once and the takes it paid for stay queued.
TEST_F(VideoJob, AQuitEndsTheShootsPaidWaitsAndKeepsTheirTickets) {
    st.fal.hold(ShootModels{}.video_model, true);
    answer_with(clip_script("Кот"));

    auto take_tickets = [] {
        std::size_t n = 0;
        for (const Ticket& t : queue_tickets()) n += t.model == ShootModels{}.video_model;
        return n;
    };
    auto running = std::async(std::launch::async, [&] { run(); });
    // A take accepted and held in progress: the shoot waits on it.
    ASSERT_TRUE(eventually([&] { return take_tickets() >= 1; }));
    const std::size_t accepted = take_tickets();
    app.quitting->store(true);
    // Generous for a loaded machine, far below the 900 s the wait would otherwise hold out.
    bool ended = running.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    std::size_t takes = st.take_submits();
    st.fal.hold(ShootModels{}.video_model, false);
    running.wait();
    ASSERT_TRUE(ended) << "the shoot did not end at the quit";
    EXPECT_FALSE(std::holds_alternative<jobs::RunOk>(last()));
    // Every accepted take stays queued for the resume; a submit the quit cut off in flight has no ticket, only its
    // journal line, so there may be fewer tickets than submits.
    EXPECT_GE(take_tickets(), accepted);
    EXPECT_LE(take_tickets(), takes);
}
