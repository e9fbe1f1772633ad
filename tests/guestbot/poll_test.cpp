#include "guestbot/poll.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <future>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/threads.h"
#include "telegram/fake_bot_api.h"
#include "testing/testing.h"

using namespace kv;
using kv::testing::EnvGuard;
using kv::testing::FakeBotApi;
using kv::testing::FakeResponse;
using kv::testing::TempDir;

namespace {

const std::string kToken = "123456:AAbbCCddEEffGGhhIIjjKKllMMnnOOppQQ";
const PollSettings kQuick{std::chrono::milliseconds(1), 50, std::chrono::milliseconds(5000)};

struct Handled {
    std::mutex m;
    std::vector<std::pair<std::string, std::int64_t>> updates;  // sender, update_id
    void add(const QueuedUpdate& q) {
        std::lock_guard l(m);
        const json::Value* id = q.update.find("update_id");
        updates.emplace_back(update_sender(q.update).value_or("?"), id ? id->int_value + std::int64_t(id->uint_value) : -1);
    }
};

struct Rig {
    TempDir dir;
    EnvGuard state{"KORVANE_STATE_DIR", (dir / "state").string()};
    FakeBotApi api;
    EnvGuard url{"KORVANE_TELEGRAM_URL", api.base()};
    Handled handled;
    std::vector<std::string> guests{"1"};
    GuestBotHost host{[this] {
        std::vector<Person> people;
        for (const std::string& id : guests) people.push_back(Person{id, "гость " + id, {}});
        return people;
    }};
    PollSettings settings = kQuick;
    std::function<void(GuestBot&)> prepare;  // called on the bot before the loop
    std::function<void(GuestBot&)> probe;    // called before every poll

    // Runs the loop until it has sent `polls` getUpdates requests.
    void run(std::size_t polls, UpdateHandler handler = {}) {
        if (!handler) handler = [this](const TelegramClient&, const QueuedUpdate& q) { handled.add(q); };
        auto bot = std::make_shared<GuestBot>(telegram_client(kToken), handler);
        if (prepare) prepare(*bot);
        telegram_poll_loop(bot, host, [&] {
            if (probe) probe(*bot);
            return api.calls().size() >= polls;
        }, settings);
    }
    std::vector<std::string> queries() {
        std::vector<std::string> out;
        for (const auto& c : api.calls()) out.push_back(c.method + "?" + c.request.query);
        return out;
    }
};

}  // namespace

TEST(PollLoop, OffsetsPassEveryUpdateAndTheLastOneIsConfirmed) {
    Rig r;
    r.guests = {"5", "-6", "8"};
    r.api.answer(200, R"({"ok":true,"result":[
        {"update_id":7,"message":{"from":{"id":5}}},
        {"update_id":9,"callback_query":{"from":{"id":-6}},"message":{"from":{"id":5}}}]})");
    r.api.answer(200, R"({"ok":true,"result":[
        {"update_id":11,"message":{"from":{"id":"5"}}},
        {"update_id":12,"message":{"from":{"id":5.5}}},
        {"update_id":13,"edited_message":{"from":{"id":5}}},
        {"update_id":"x","message":{"from":{"id":8}}}]})");
    r.api.answer(200, R"({"ok":true,"result":[]})");
    r.run(3);
    EXPECT_EQ(r.queries(), (std::vector<std::string>{"getUpdates?offset=0&timeout=50", "getUpdates?offset=10&timeout=50",
                                                      "getUpdates?offset=15&timeout=50",
                                                      "getUpdates?offset=15&timeout=0"}));
    std::sort(r.handled.updates.begin(), r.handled.updates.end());
    EXPECT_EQ(r.handled.updates, (std::vector<std::pair<std::string, std::int64_t>>{{"-6", 9}, {"5", 7}, {"8", 0}}));
}

TEST(PollLoop, ARunWithoutUpdatesConfirmsNothing) {
    Rig r;
    r.run(2);
    EXPECT_EQ(r.queries(), (std::vector<std::string>{"getUpdates?offset=0&timeout=50", "getUpdates?offset=0&timeout=50"}));
}

TEST(PollLoop, AFailedPollIsOneMaskedLineAndTheSameOffset) {
    Rig r;
    // The reset comes first, on a fresh connection: libcurl retries a reused one of its own accord.
    r.api.respond(FakeResponse{.reset = true});
    r.api.answer(200, R"({"ok":true,"result":[{"update_id":3,"message":{"from":{"id":1}}}]})");
    r.api.answer(401, R"({"ok":false,"description":"Unauthorized bot123456:AAbbCCddEEffGGhhIIjjKKllMM"})");
    r.api.answer(200, "<html>");
    r.api.answer(200, R"({"ok":true,"result":[]})");
    ::testing::internal::CaptureStderr();
    r.run(5);
    std::string err = ::testing::internal::GetCapturedStderr();
    auto q = r.queries();
    ASSERT_EQ(q.size(), 6u);
    EXPECT_EQ(q, (std::vector<std::string>{"getUpdates?offset=0&timeout=50", "getUpdates?offset=0&timeout=50",
                                            "getUpdates?offset=4&timeout=50", "getUpdates?offset=4&timeout=50",
                                            "getUpdates?offset=4&timeout=50", "getUpdates?offset=4&timeout=0"}));
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 3) << err;
    EXPECT_NE(err.find("гостевой бот: телеграм ответил 401 (не авторизован): Unauthorized bot<ключ скрыт>\n"),
              std::string::npos)
        << err;
    EXPECT_EQ(err.find("123456"), std::string::npos) << err;
}

// A Bot API description made to forge a line on the terminal (ESC, CR, a C1 CSI, a line break and a line of its
// own) shows as one line, its controls escaped; so does an update that does not read.
TEST(PollLoop, APeersControlCharactersReachTheTerminalEscaped) {
    Rig r;
    r.api.answer(400, fmt::format(R"({{"ok":false,"description":"{}"}})", kv::testing::kForgedLineJson));
    r.api.answer(200, R"({"ok":true,"result":[]})");
    ::testing::internal::CaptureStderr();
    r.run(2);
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_TRUE(kv::testing::shows_forged_line_escaped(err)) << err;
}

TEST(PollLoop, TheLastOutcomeIsKeptMaskedAndAGoodPollClearsAFailure) {
    Rig r;
    auto outcome = std::make_shared<PollOutcome>();
    r.host.outcome = outcome;
    r.api.answer(401, R"({"ok":false,"description":"Unauthorized bot123456:AAbbCCddEEffGGhhIIjjKKllMM"})");
    r.api.answer(200, R"({"ok":true,"result":[]})");
    r.api.answer(200, "<html>");
    std::vector<PollOutcome::View> views;  // as they were before each poll, and after the last
    r.probe = [&](GuestBot&) {
        // The stop is also asked during a pause: one view per request sent.
        if (r.api.calls().size() == views.size()) views.push_back(outcome->view());
    };
    ::testing::internal::CaptureStderr();
    r.run(3);
    (void)::testing::internal::GetCapturedStderr();
    using K = PollOutcome::Kind;
    ASSERT_EQ(views.size(), 4u);
    EXPECT_EQ(views[0], (PollOutcome::View{K::waiting, ""}));
    EXPECT_EQ(views[1], (PollOutcome::View{K::failed, "телеграм ответил 401 (не авторизован): Unauthorized bot<ключ скрыт>"}));
    EXPECT_EQ(views[2], (PollOutcome::View{K::reached, ""}));
    EXPECT_EQ(views[3].kind, K::failed);
    EXPECT_FALSE(views[3].failure.empty());
}

TEST(PollLoop, AClosedPortIsARussianFailure) {
    Rig r;
    EnvGuard closed{"KORVANE_TELEGRAM_URL", fmt::format("http://127.0.0.1:{}", kv::testing::free_port())};
    auto outcome = std::make_shared<PollOutcome>();
    r.host.outcome = outcome;
    ::testing::internal::CaptureStderr();
    auto bot = std::make_shared<GuestBot>(telegram_client(kToken), UpdateHandler{});
    telegram_poll_loop(bot, r.host, [&] { return outcome->view().kind == PollOutcome::Kind::failed; }, r.settings);
    (void)::testing::internal::GetCapturedStderr();
    const std::string failure = outcome->view().failure;
    EXPECT_TRUE(failure.starts_with("не удалось соединиться: соединение отклонено")) << failure;
    EXPECT_FALSE(std::any_of(failure.begin(), failure.end(), [](char c) { return std::isalpha(static_cast<unsigned char>(c)); }))
        << failure;
}

TEST(PollLoop, SendersRunInParallelAndEachInOrder) {
    Rig r;
    r.guests = {"10", "20"};
    r.api.answer(200, R"({"ok":true,"result":[
        {"update_id":1,"message":{"from":{"id":10}}},
        {"update_id":2,"message":{"from":{"id":10}}},
        {"update_id":3,"message":{"from":{"id":20}}},
        {"update_id":4,"message":{"from":{"id":10}}}]})");
    std::promise<void> second_served;
    auto served = second_served.get_future().share();
    r.run(1, [&](const TelegramClient&, const QueuedUpdate& q) {
        // Sender 10's first update waits for sender 20's: only a second worker can let it go.
        // A single worker would stall here; the bound keeps such a fault from hanging the run.
        if (q.update.find("update_id")->uint_value == 1) served.wait_for(std::chrono::seconds(60));
        r.handled.add(q);
        if (q.update.find("update_id")->uint_value == 3) second_served.set_value();
        if (q.update.find("update_id")->uint_value == 2) throw std::runtime_error("сбой bot123456:AAbbCCddEEffGGhhIIjjKKll");
    });
    // The loop returned only after the workers finished what was queued.
    EXPECT_EQ(r.handled.updates, (std::vector<std::pair<std::string, std::int64_t>>{{"20", 3}, {"10", 1}, {"10", 2}, {"10", 4}}));
}

TEST(PollLoop, AClosedQueueIsReplacedWithoutLosingTheUpdate) {
    TempDir dir;
    EnvGuard state{"KORVANE_STATE_DIR", (dir / "state").string()};
    Handled handled;
    auto bot = std::make_shared<GuestBot>(telegram_client(kToken),
                                          [&](const TelegramClient&, const QueuedUpdate& q) { handled.add(q); });
    auto dead = std::make_shared<SenderQueue>();
    dead->closed = true;
    bot->senders["5"] = dead;
    EXPECT_TRUE(dispatch_update(bot, {}, *json::parse(R"({"update_id":1,"message":{"from":{"id":5}}})")));
    EXPECT_FALSE(dispatch_update(bot, {}, *json::parse(R"({"update_id":2,"message":{"text":"x"}})")));
    bot->finish_workers();
    EXPECT_EQ(handled.updates, (std::vector<std::pair<std::string, std::int64_t>>{{"5", 1}}));
    EXPECT_TRUE(dead->items.empty());
}

TEST(PollLoop, AStopEndsALongPollInFlight) {
    Rig r;
    // The poll is held far longer than the test would wait; only the stop flag can end it.
    r.api.set_handler([](const kv::testing::RecordedRequest&) {
        return FakeResponse{200, {}, R"({"ok":true,"result":[{"update_id":1,"message":{"from":{"id":1}}}]})",
                            std::chrono::minutes(10)};
    });
    StopFlag flag = make_stop_flag();
    auto bot = std::make_shared<GuestBot>(telegram_client(kToken),
                                          [&](const TelegramClient&, const QueuedUpdate& q) { r.handled.add(q); });
    std::thread loop([&] {
        StopScope scope(flag);
        telegram_poll_loop(bot, r.host, [&] { return flag->load(); }, kQuick);
    });
    ASSERT_TRUE(r.api.wait_for_calls(1));
    flag->store(true);
    loop.join();
    EXPECT_EQ(r.api.calls().size(), 1u);
    EXPECT_TRUE(r.handled.updates.empty());
}

// The confirmation runs while the application quits: a Bot API that does not answer it holds the end only for
// the confirmation's own short bound, far below the quit's.
TEST(PollLoop, AnUnansweredConfirmationHoldsTheEndOnlyBriefly) {
    Rig r;
    r.settings = PollSettings{};
    r.api.set_handler([](const kv::testing::RecordedRequest& q) {
        if (q.query.find("timeout=0") != std::string::npos)
            return FakeResponse{200, {}, R"({"ok":true,"result":[]})", std::chrono::minutes(1)};
        return FakeResponse{200, {}, R"({"ok":true,"result":[{"update_id":4,"message":{"from":{"id":1}}}]})"};
    });
    const auto began = std::chrono::steady_clock::now();
    r.run(1);
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(4));
    ASSERT_EQ(r.queries().size(), 2u);
    EXPECT_EQ(r.queries()[1], "getUpdates?offset=5&timeout=0");
}

// The workers run under the bot's stop: what a work waits on beneath them ends with it, and once it is set nothing
// queued behind is begun. A task handed to a sender's worker runs there in its turn.
TEST(Workers, RunUnderTheBotsStopAndBeginNothingOnceItIsSet) {
    Rig r;
    StopFlag stop = make_stop_flag();
    std::mutex m;
    std::vector<std::string> done;
    std::atomic<bool> inside{false};
    auto handler = [&](const TelegramClient&, const QueuedUpdate& q) {
        bool same = current_stop() == stop;
        const json::Value* id = q.update.find("update_id");
        std::string name = std::to_string(id ? id->int_value + std::int64_t(id->uint_value) : -1);
        if (name == "2") {
            inside = true;
            // Held until the stop reaches this thread; bounded, so a worker outside the stop fails the test.
            kv::testing::eventually([] { return stop_requested(); }, std::chrono::seconds(20));
        }
        std::lock_guard l(m);
        done.push_back(name + (same ? "" : " outside the stop") + (stop_requested() ? " stopped" : ""));
    };
    auto bot = std::make_shared<GuestBot>(telegram_client(kToken), handler, stop);
    auto update = [](int id) { return json::from_json({{"update_id", id}, {"message", {{"from", {{"id", 5}}}}}}); };
    ASSERT_TRUE(dispatch_update(bot, {}, update(1)));
    ASSERT_TRUE(dispatch_task(bot, "5", [&](const TelegramClient&) {
        std::lock_guard l(m);
        done.push_back("task");
    }));
    ASSERT_TRUE(dispatch_update(bot, {}, update(2)));
    ASSERT_TRUE(dispatch_update(bot, {}, update(3)));
    ASSERT_TRUE(kv::testing::eventually([&] { return inside.load(); }));
    stop->store(true);
    bot->finish_workers();
    EXPECT_EQ(done, (std::vector<std::string>{"1", "task", "2 stopped"}));
}

// Anyone can write to the bot: a stranger's update is confirmed and costs no worker, while a guest's is served.
TEST(PollLoop, StrangersAddNoWorker) {
    Rig r;
    std::string batch = R"({"ok":true,"result":[)";
    for (int i = 0; i < 300; ++i) batch += fmt::format(R"({{"update_id":{},"message":{{"from":{{"id":{}}}}}}},)", i, 1000 + i);
    batch += R"({"update_id":300,"message":{"from":{"id":1}}}]})";
    r.api.answer(200, batch);
    std::size_t workers = 0, senders = 0;
    r.probe = [&](GuestBot& bot) {
        std::lock_guard l(bot.senders_mutex);
        workers = std::max(workers, bot.workers.size());
        senders = std::max(senders, bot.senders.size());
    };
    r.run(2);
    EXPECT_EQ(workers, 1u);
    EXPECT_EQ(senders, 1u);
    EXPECT_EQ(r.handled.updates, (std::vector<std::pair<std::string, std::int64_t>>{{"1", 300}}));
    EXPECT_EQ(r.queries(), (std::vector<std::string>{"getUpdates?offset=0&timeout=50", "getUpdates?offset=301&timeout=50",
                                                      "getUpdates?offset=301&timeout=0"}));
}

// A thread that cannot start loses that one update; the loop goes on serving the others.
TEST(PollLoop, AWorkerThatCannotStartDropsOnlyItsUpdate) {
    Rig r;
    r.guests = {"1", "10"};
    r.api.answer(200, R"({"ok":true,"result":[{"update_id":1,"message":{"from":{"id":1}}},
                                              {"update_id":2,"message":{"from":{"id":10}}}]})");
    r.api.answer(200, R"({"ok":true,"result":[{"update_id":3,"message":{"from":{"id":1}}}]})");
    r.prepare = [](GuestBot& bot) {
        auto refused = std::make_shared<bool>(false);
        bot.start_thread = [refused](std::function<void()> body) {
            if (!*refused) {
                *refused = true;
                throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
            }
            return std::thread(std::move(body));
        };
    };
    ::testing::internal::CaptureStderr();
    r.run(3);
    std::string err = ::testing::internal::GetCapturedStderr();
    std::sort(r.handled.updates.begin(), r.handled.updates.end());
    EXPECT_EQ(r.handled.updates, (std::vector<std::pair<std::string, std::int64_t>>{{"1", 3}, {"10", 2}}));
    EXPECT_EQ(r.queries().size(), 4u);
    EXPECT_EQ(err, "гостевой бот: не удалось начать обработку сообщения от 1 — оно пропущено\n");
}

// An update that does not read is skipped and confirmed, wherever it stands in the batch; the others are served.
TEST(PollLoop, AnUnreadableUpdateIsSkippedAndConfirmed) {
    Rig r;
    r.api.answer(200, R"({"ok":true,"result":[{"update_id":3,"message":{"from":{"id":1},"text":"\ud800"}},
                                              {"update_id":4,"message":{"from":{"id":1},"text":"a"}}]})");
    r.api.answer(200, R"({"ok":true,"result":[{"update_id":5,"message":{"from":{"id":1},"text":"b"}},
                                              {"message":{"from":{"id":1},"text":"\ud800"}},
                                              {"update_id":6,"message":{"from":{"id":1},"text":"\ud800"}}]})");
    ::testing::internal::CaptureStderr();
    r.run(3);
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(r.handled.updates, (std::vector<std::pair<std::string, std::int64_t>>{{"1", 4}, {"1", 5}}));
    EXPECT_EQ(r.queries(), (std::vector<std::string>{"getUpdates?offset=0&timeout=50", "getUpdates?offset=5&timeout=50",
                                                      "getUpdates?offset=7&timeout=50", "getUpdates?offset=7&timeout=0"}));
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 3) << err;
    EXPECT_NE(err.find("гостевой бот: обновление 3 не читается и пропущено: "), std::string::npos) << err;
    EXPECT_NE(err.find("гостевой бот: обновление 6 не читается и пропущено: "), std::string::npos) << err;
    EXPECT_NE(err.find("гостевой бот: обновление без номера не читается и пропущено: "), std::string::npos) << err;
}

// A poll that keeps failing the same way is one line, and the pause between attempts grows to its cap; another
// cause, or the same after a good poll, is a line again.
TEST(PollLoop, RepeatedFailuresPrintOnceAndBackOff) {
    Rig r;
    r.settings.after_failure = std::chrono::milliseconds(20);
    r.settings.after_failure_max = std::chrono::milliseconds(80);
    const std::string unauthorized = R"({"ok":false,"description":"Unauthorized"})";
    for (int i = 0; i < 5; ++i) r.api.answer(401, unauthorized);
    r.api.answer(409, R"({"ok":false,"description":"Conflict"})");
    r.api.answer(401, unauthorized);
    r.api.answer(200, R"({"ok":true,"result":[]})");
    r.api.answer(401, unauthorized);
    ::testing::internal::CaptureStderr();
    const auto began = std::chrono::steady_clock::now();
    r.run(9);
    const auto took = std::chrono::steady_clock::now() - began;
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "гостевой бот: телеграм ответил 401 (не авторизован): Unauthorized\n"
                   "гостевой бот: телеграм ответил 409 (конфликт): Conflict\n"
                   "гостевой бот: телеграм ответил 401 (не авторизован): Unauthorized\n"
                   "гостевой бот: телеграм ответил 401 (не авторизован): Unauthorized\n");
    // Pauses of 20, 40, 80, 80, 80, 80 and 80 ms at the least; without growth they would be 140 ms in all.
    EXPECT_GE(took, std::chrono::milliseconds(460));
}

TEST(PollLoop, AStopEndsTheLongPauseAfterFailures) {
    Rig r;
    r.api.set_handler([](const kv::testing::RecordedRequest&) {
        return FakeResponse{401, {}, R"({"ok":false,"description":"Unauthorized"})"};
    });
    PollSettings settings = kQuick;
    settings.after_failure = std::chrono::minutes(10);
    StopFlag flag = make_stop_flag();
    auto bot = std::make_shared<GuestBot>(telegram_client(kToken), UpdateHandler{});
    ::testing::internal::CaptureStderr();
    std::thread loop([&] { telegram_poll_loop(bot, r.host, [&] { return flag->load(); }, settings); });
    ASSERT_TRUE(r.api.wait_for_calls(1));
    flag->store(true);
    loop.join();
    (void)::testing::internal::GetCapturedStderr();
    EXPECT_EQ(r.api.calls().size(), 1u);
}

// A worker whose queue stays empty ends and leaves its entry; an update then starts a new one. Pushing while the
// worker ends loses nothing and keeps the sender's order.
TEST(Workers, AnIdleWorkerEndsAndALaterUpdateStartsAnother) {
    TempDir dir;
    EnvGuard state{"KORVANE_STATE_DIR", (dir / "state").string()};
    Handled handled;
    auto bot = std::make_shared<GuestBot>(telegram_client(kToken),
                                          [&](const TelegramClient&, const QueuedUpdate& q) { handled.add(q); });
    bot->worker_idle = std::chrono::milliseconds(1);
    auto update = [](int id) { return json::from_json({{"update_id", id}, {"message", {{"from", {{"id", 5}}}}}}); };
    auto idle = [&] {
        std::lock_guard l(bot->senders_mutex);
        return bot->senders.empty() && bot->workers.empty();
    };
    ASSERT_TRUE(dispatch_update(bot, {}, update(1)));
    ASSERT_TRUE(kv::testing::eventually(idle));
    ASSERT_TRUE(dispatch_update(bot, {}, update(2)));
    ASSERT_TRUE(kv::testing::eventually(idle));
    // No idle time at all: the worker ends whenever its queue is empty for a moment, while updates keep coming.
    bot->worker_idle = std::chrono::milliseconds(0);
    std::vector<std::pair<std::string, std::int64_t>> expected{{"5", 1}, {"5", 2}};
    for (int id = 3; id < 300; ++id) {
        ASSERT_TRUE(dispatch_update(bot, {}, update(id)));
        expected.emplace_back("5", id);
    }
    bot->finish_workers();
    ASSERT_TRUE(kv::testing::eventually([&] {
        std::lock_guard l(handled.m);
        return handled.updates.size() >= expected.size();
    }));
    std::lock_guard l(handled.m);
    EXPECT_EQ(handled.updates, expected);
}
