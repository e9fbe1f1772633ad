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

TEST(VideoJob, TheBrainsScriptBecomesTheJobsSummary) {
    ClipState st;
    st.serve_takes();
    fakes::FakeLink link;  // no paired brain: the local one answers
    AppState app(Config::defaults());
    app.config.lock()->data_dir = st.videos.parent_path();
    auto backend = std::make_shared<fakes::FakeBackend>();
    const std::string answer = "Сценарий:\n" + json::to_pretty(to_json(clip_script("Кот"))).value();
    backend->script_reply(answer, {});
    app.brain = std::make_shared<Router>(backend);
    LinkJobHost host(link, &app);

    jobs::Job job;
    job.id = "clip";
    job.name = "Ролик";
    job.prompt = "Ролик про кота";
    job.schedule = jobs::EveryHours{24};
    job.action = jobs::Action::video;
    job.strong = true;  // a background question goes to the strong model only when the job asks for it
    job.enabled = true;
    jobs::JobList list({job});
    block_on(jobs::run_job(host, list, "clip"));

    auto last = jobs::find_job(list.copy(), "clip")->last;
    ASSERT_TRUE(std::holds_alternative<jobs::RunOk>(last))
        << (std::holds_alternative<jobs::RunFailed>(last) ? std::get<jobs::RunFailed>(last).error : "");
    ASSERT_EQ(backend->calls().size(), 1u);
    EXPECT_TRUE(backend->calls()[0].message.starts_with("Ролик про кота")) << backend->calls()[0].message;
    const std::string said = std::get<jobs::RunOk>(last).said;
    EXPECT_TRUE(said.starts_with("ролик «Кот»: 3 кадров, 9 с экранного времени, снято за ")) << said;
    EXPECT_NE(said.find((st.clip_folder("Кот") / "ролик.mp4").string()), std::string::npos) << said;
    EXPECT_EQ(load_hod(st.clip_folder("Кот")).value().этап, ShootStage::Готово);
}

// A video job whose shoot failed with its takes paid (one fetched but unable to land, one still in the queue): its
// next run takes that shoot up and finishes it with no new payment and no new question, although the brain would
// now answer with another script; the run after it asks the brain again.
TEST(VideoJob, AShootCutOffIsFinishedByTheNextRunWithoutPayingOrAsking) {
    ClipState st;
    st.serve_takes();
    fakes::FakeLink link;
    AppState app(Config::defaults());
    app.config.lock()->data_dir = st.videos.parent_path();
    auto backend = std::make_shared<fakes::FakeBackend>();
    Script first = clip_script("Кот"), second = clip_script("Кот");
    second.logline = "о коте, который ушёл";
    backend->script_reply("Сценарий:\n" + json::to_pretty(to_json(first)).value(), {});
    backend->script_reply("Сценарий:\n" + json::to_pretty(to_json(second)).value(), {});
    app.brain = std::make_shared<Router>(backend);
    LinkJobHost host(link, &app);
    const std::filesystem::path clip = st.clip_folder("Кот");
    std::atomic<bool> blocked{false};
    // дубли is made just before the takes are asked for: the first poll after it is a take's.
    st.fal.on_status([&](const std::string&) {
        if (std::filesystem::exists(clip / "дубли") && !blocked.exchange(true))
            std::filesystem::create_directories(clip / "дубли" / "02.mp4" / "x");
    });

    jobs::Job job;
    job.id = "clip";
    job.name = "Ролик";
    job.prompt = "Ролик про кота";
    job.schedule = jobs::EveryHours{24};
    job.action = jobs::Action::video;
    job.strong = true;
    job.enabled = true;
    jobs::JobList list({job});
    block_on(jobs::run_job(host, list, "clip"));
    ASSERT_TRUE(std::holds_alternative<jobs::RunFailed>(jobs::find_job(list.copy(), "clip")->last));
    EXPECT_EQ(st.take_submits(), 3u);
    const std::size_t paid = st.fal.submits().size();

    std::filesystem::remove_all(clip / "дубли" / "02.mp4");
    block_on(jobs::run_job(host, list, "clip"));
    auto last = jobs::find_job(list.copy(), "clip")->last;
    ASSERT_TRUE(std::holds_alternative<jobs::RunOk>(last)) << std::get<jobs::RunFailed>(last).error;
    EXPECT_TRUE(std::get<jobs::RunOk>(last).said.starts_with("ролик «Кот»: 3 кадров")) << std::get<jobs::RunOk>(last).said;
    EXPECT_EQ(st.fal.submits().size(), paid);
    EXPECT_EQ(backend->calls().size(), 1u);
    EXPECT_FALSE(std::filesystem::exists(clip / "старое"));

    // Finished: the next run asks for a new script.
    block_on(jobs::run_job(host, list, "clip"));
    EXPECT_EQ(backend->calls().size(), 2u);
}

// A quit while the shoot's takes wait on the service: the job ends at once and the takes it paid for stay queued.
TEST(VideoJob, AQuitEndsTheShootsPaidWaitsAndKeepsTheirTickets) {
    ClipState st;
    st.serve_takes();
    st.fal.hold(ShootModels{}.video_model, true);
    fakes::FakeLink link;
    AppState app(Config::defaults());
    app.config.lock()->data_dir = st.videos.parent_path();
    auto backend = std::make_shared<fakes::FakeBackend>();
    backend->script_reply("Сценарий:\n" + json::to_pretty(to_json(clip_script("Кот"))).value(), {});
    app.brain = std::make_shared<Router>(backend);
    LinkJobHost host(link, &app);
    jobs::Job job;
    job.id = "clip";
    job.name = "Ролик";
    job.prompt = "Ролик про кота";
    job.schedule = jobs::EveryHours{24};
    job.action = jobs::Action::video;
    job.strong = true;
    job.enabled = true;
    jobs::JobList list({job});

    auto take_tickets = [] {
        std::size_t n = 0;
        for (const Ticket& t : queue_tickets()) n += t.model == ShootModels{}.video_model;
        return n;
    };
    auto run = std::async(std::launch::async, [&] { block_on(jobs::run_job(host, list, "clip")); });
    // A take accepted and held in progress: the shoot waits on it.
    ASSERT_TRUE(eventually([&] { return take_tickets() >= 1; }));
    const std::size_t accepted = take_tickets();
    app.quitting->store(true);
    // Generous for a loaded machine, far below the 900 s the wait would otherwise hold out.
    bool ended = run.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    std::size_t takes = st.take_submits();
    st.fal.hold(ShootModels{}.video_model, false);
    run.wait();
    ASSERT_TRUE(ended) << "the shoot did not end at the quit";
    EXPECT_FALSE(std::holds_alternative<jobs::RunOk>(jobs::find_job(list.copy(), "clip")->last));
    // Every accepted take stays queued for the resume; a submit the quit cut off in flight has no ticket, only its
    // journal line, so there may be fewer tickets than submits.
    EXPECT_GE(take_tickets(), accepted);
    EXPECT_LE(take_tickets(), takes);
}
