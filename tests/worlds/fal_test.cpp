#include "fal/fal.h"

#include <thread>

#include <gtest/gtest.h>

#include "base/process.h"
#include "base/threads.h"
#include "brain/task_budget.h"
#include "fal/fal_world.h"
#include "settings/http_client.h"

using namespace kv;
using namespace std::chrono_literals;
using kv::testing::FakeResponse;
using kv::testing::FalScript;
using kv::testing::slurp;
using kv::testing::spit;
namespace fs = std::filesystem;

namespace {

const std::string kModel = "fal-ai/nano-banana-pro/edit";

json::Json params() { return json::Json{{"prompt", "портрет героя"}, {"seed", 42}, {"num_images", 1}}; }

std::vector<fs::path> files_in(const fs::path& dir) {
    std::vector<fs::path> out;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) out.push_back(it->path().filename());
    return out;
}

json::Value parsed(std::string_view text) { return json::parse(text).value(); }

// The exact ticket file of the first request to the fake, with the time it was written.
std::string expected_ticket(const kv::testing::FakeFalQueue& fal, std::uint64_t at) {
    return fmt::format(R"({{
  "request_id": "req-1",
  "model": "fal-ai/nano-banana-pro/edit",
  "status_url": "{0}/requests/req-1/status",
  "result_url": "{0}/requests/req-1",
  "source": "images",
  "note": "портрет «Ани»",
  "usd": 0.15,
  "at": {1}
}})",
                       fal.base(), at);
}

}  // namespace

// A paid request through each ending: the ticket stays on disk exactly as written while the poll runs, and is
// gone (or kept) afterwards; the journal has the pending line and, at an ending the service reported, the settling
// line with its note.
TEST(FalRun, EachEndingLeavesTicketAndJournalAsItShould) {
    struct Row {
        const char* name;
        FalScript script;
        std::string result_or_error;  // the address (with {} for the base) or the error text
        bool ok;
        std::optional<std::string> settled;
    };
    FalScript image{.pending = 2};
    FalScript nothing{.pending = 1, .shape = FalScript::Shape::Nothing};
    FalScript failed{.pending = 1, .end = FalScript::End::Failed};
    // The status an ending is reported with is the one received.
    FalScript failed_202{.status_faults = {{.status = 202, .body = R"({"status":"ERROR","error":"x"})"}}};
    const Row rows[] = {
        {"completed", image, "{}/files/req-1.jpg", true, "результат получен"},
        {"no address", nothing, R"(fal.ai ответил 200: [{"msg":"content_policy_violation"}])", false,
         "модель отвергла запрос"},
        {"failed", failed, R"(fal.ai ответил 200: состояние FAILED: {"error":"out of memory","status":"FAILED"})",
         false, "провайдер сообщил об ошибке"},
        {"failed, answered 202", failed_202, R"(fal.ai ответил 202: состояние ERROR: {"error":"x","status":"ERROR"})",
         false, "провайдер сообщил об ошибке"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        kv::testing::FalWorld w;
        w.fal.script(kModel, row.script);
        std::vector<std::string> seen;  // the ticket file at each status request
        w.fal.on_status([&](const std::string& id) { seen.push_back(slurp(w.queue() / (id + ".json"))); });

        auto r = fal_run(w.key, kModel, params(), SpendSource::images, "портрет «Ани»", std::nullopt);

        std::string want = row.result_or_error;
        if (auto at = want.find("{}"); at != std::string::npos) want.replace(at, 2, w.fal.base());
        if (row.ok) {
            ASSERT_TRUE(r) << r.error().message();
            EXPECT_EQ(*r, want);
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().message(), want);
        }
        ASSERT_FALSE(seen.empty());
        auto at = parsed(seen.front()).find("at")->uint_value;
        for (const auto& s : seen) EXPECT_EQ(s, expected_ticket(w.fal, at));
        EXPECT_EQ(fs::exists(w.queue() / "req-1.json"), !row.settled);

        auto journal = read_spend_journal(0);
        ASSERT_EQ(journal.size(), row.settled ? 2u : 1u);
        EXPECT_EQ(journal[0].source, SpendSource::images);
        EXPECT_EQ(journal[0].provider, "fal");
        EXPECT_EQ(journal[0].model, kModel);
        EXPECT_EQ(journal[0].usd, 0.15);
        EXPECT_EQ(journal[0].note, "портрет «Ани»");
        EXPECT_EQ(journal[0].state, SpendState::unknown);
        EXPECT_EQ(journal[0].request, "req-1");
        if (row.settled) {
            EXPECT_EQ(journal[1].usd, 0);
            EXPECT_EQ(journal[1].note, *row.settled);
            EXPECT_EQ(journal[1].state, SpendState::confirmed);
            EXPECT_EQ(journal[1].request, "req-1");
        }

        // Every address the ticket names got the key; the submit carried the parameters as they were given.
        for (const auto& req : w.fal.requests()) {
            if (req.path.starts_with("/files/")) continue;
            EXPECT_EQ(req.header("Authorization"), "Key fal-key-1") << req.path;
        }
        auto submits = w.fal.submits();
        ASSERT_EQ(submits.size(), 1u);
        EXPECT_EQ(submits[0].path, "/" + kModel);
        EXPECT_EQ(submits[0].header("Content-Type"), "application/json");
        EXPECT_EQ(submits[0].body, params().dump());
    }
}

TEST(FalRun, BudgetRefusalSendsNothingAndWritesNothing) {
    kv::testing::FalWorld w;
    TaskBudgetScope budget("кастинг Ани", 0.10, 5);
    std::string refusal = TaskBudget::check(0.15).error();

    auto r = fal_run(w.key, kModel, params(), SpendSource::video, "портрет", std::nullopt);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), FalError::spend(refusal));
    EXPECT_EQ(r.error().message(), refusal);
    EXPECT_TRUE(w.fal.requests().empty());
    EXPECT_TRUE(files_in(w.queue()).empty());
    EXPECT_TRUE(read_spend_journal(0).empty());

    // A price the caller gives replaces the estimate, even 0, and is what the budget counts.
    auto free = fal_run(w.key, kModel, params(), SpendSource::video, "портрет", 0.0);
    ASSERT_TRUE(free) << free.error().message();
    EXPECT_EQ(read_spend_journal(0).at(0).usd, 0);
    EXPECT_EQ(TaskBudget::current()->calls, 1u);
    EXPECT_EQ(TaskBudget::current()->spent_usd, 0);
}

// Submit answers that are not an accepted request: nothing is charged and no ticket is written.
TEST(FalSubmit, RefusedAnswersChargeNothing) {
    struct Row {
        const char* name;
        kv::testing::FakeResponse answer;
        std::string error;
    };
    std::string long_body = R"({"detail":"bad image data:image/png;base64,iVBORw0KGgo="})";
    const Row rows[] = {
        {"error status", {.status = 422, .body = long_body}, R"(fal.ai ответил 422: {"detail":"bad image <картинка>"})"},
        {"not JSON", {.status = 200, .body = "<html>"}, ""},
        {"no status_url", {.status = 201, .body = R"({"request_id":"x"})"},
         "fal.ai ответил 201: в ответе очереди нет status_url"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        kv::testing::FalWorld w;
        w.fal.script(kModel, FalScript{.submit = row.answer});
        auto r = fal_submit(w.key, kModel, params(), SpendSource::images, "n", std::nullopt);
        ASSERT_FALSE(r);
        if (row.error.empty()) EXPECT_EQ(r.error().kind, FalError::Kind::Network);
        else EXPECT_EQ(r.error().message(), row.error);
        EXPECT_TRUE(files_in(w.queue()).empty());
        EXPECT_TRUE(read_spend_journal(0).empty());
    }
}

// Without "request_id" the status address is the id, and the file name has one "_" per other character; without
// "response_url" the result is asked at the status address, whose answer (the status) names no file.
TEST(FalSubmit, AnswerWithoutIdsUsesTheStatusAddress) {
    kv::testing::FalWorld w;
    w.fal.script(kModel, FalScript{.shape = FalScript::Shape::Videos, .request_id = false, .response_url = false});
    auto t = fal_submit(w.key, kModel, params(), SpendSource::footage, "n", std::nullopt);
    ASSERT_TRUE(t) << t.error().message();
    EXPECT_EQ(t->request_id, t->status_url);
    EXPECT_EQ(t->result_url, std::nullopt);
    std::string name = t->status_url;
    for (char& c : name)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-') c = '_';
    EXPECT_EQ(files_in(w.queue()), std::vector<fs::path>{name + ".json"});

    auto url = fal_wait(w.key, *t);
    ASSERT_FALSE(url);
    EXPECT_EQ(url.error().message(), R"(fal.ai ответил 200: {"status":"COMPLETED"})");
    auto reqs = w.fal.requests();
    ASSERT_EQ(reqs.size(), 3u);
    EXPECT_EQ(reqs[2].path, "/requests/req-1/status");  // the result asked at the status address
    EXPECT_TRUE(files_in(w.queue()).empty());
}

// A ticket that cannot be written costs one line on standard error; the request is paid and charged all the same.
TEST(FalSubmit, UnwritableTicketStillSubmits) {
    kv::testing::FalWorld w;
    spit(w.queue(), "a file where the folder should be");
    ::testing::internal::CaptureStderr();
    auto t = fal_submit(w.key, kModel, params(), SpendSource::images, "n", std::nullopt);
    std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(t) << t.error().message();
    EXPECT_TRUE(err.starts_with("квиток запроса fal req-1 не записан: ")) << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1);
    EXPECT_EQ(read_spend_journal(0).size(), 1u);
}

TEST(FalPoll, DeadlineAndTransportFailuresKeepTheTicket) {
    kv::testing::FalWorld w;
    w.fal.script(kModel, FalScript{.pending = 1 << 30});
    auto t = fal_submit(w.key, kModel, params(), SpendSource::images, "n", std::nullopt);
    ASSERT_TRUE(t);

    // The deadline is tested before the first pause: a spent one asks nothing.
    auto r = fal_wait(w.key, *t, FalPollTiming{.deadline = 0ms});
    EXPECT_EQ(r.error(), FalError::timeout());
    EXPECT_EQ(w.fal.requests().size(), 1u);
    r = fal_wait(w.key, *t, FalPollTiming{.deadline = 30ms});
    EXPECT_EQ(r.error(), FalError::timeout());
    EXPECT_GT(w.fal.requests().size(), 1u);

    // A status request that is never answered ends with the client's time-out, and the poll goes on to its deadline.
    w.fal.script(kModel, FalScript{.end = FalScript::End::Hang});
    HttpClientBuilder b;
    b.timeout = 100ms;
    auto client = HttpClient::build(b);
    ASSERT_TRUE(client);
    const auto before = w.fal.requests().size();
    r = fal_poll(*client, w.key, *t, FalPollTiming{.deadline = 1s});
    EXPECT_EQ(r.error(), FalError::timeout());
    EXPECT_GE(w.fal.requests().size(), before + 2);

    EXPECT_TRUE(fs::exists(queue_ticket_path(t->request_id)));
    EXPECT_EQ(read_spend_journal(0).size(), 1u);
}

// Nothing but a status document naming an ending ends a paid request: rate limits, refused keys, lost requests,
// server faults, redirects, proxy pages and statuses the client does not know are passed over, for the status and
// for the result alike, and the request is paid once. (Transport failures: the deadline test below.)
TEST(FalPoll, PassingAnswersNeverEndAPaidRequest) {
    auto json_error = [](int status, std::string body) { return FakeResponse{.status = status, .body = std::move(body)}; };
    FalScript script{
        .pending = 1,
        .status_faults = {json_error(429, R"({"detail":"rate limited"})"), json_error(401, R"({"detail":"no key"})"),
                          json_error(404, R"({"detail":"Request not found"})"), json_error(408, R"({"detail":"late"})"),
                          json_error(503, R"({"detail":"upstream"})"), json_error(302, ""),
                          json_error(200, "<html>proxy</html>"), json_error(200, R"({"queue_position":3})"),
                          json_error(200, R"({"status":"RESTARTING"})")},
        .result_faults = {json_error(500, "{}"), json_error(404, R"({"detail":"gone"})"), json_error(429, "{}"),
                          json_error(200, "not json")},
    };
    kv::testing::FalWorld w;
    w.fal.script(kModel, script);
    std::vector<std::chrono::steady_clock::time_point> polls;
    w.fal.on_status([&](const std::string&) { polls.push_back(std::chrono::steady_clock::now()); });
    const FalPollTiming timing{.fake_pause = 4ms, .fake_backoff_cap = 16ms};

    ::testing::internal::CaptureStderr();
    auto r = fal_run(w.key, kModel, params(), SpendSource::images, "n", std::nullopt, timing);
    std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*r, w.fal.file_url("req-1"));
    EXPECT_EQ(w.fal.submits().size(), 1u);
    EXPECT_FALSE(fs::exists(w.queue() / "req-1.json"));
    auto journal = read_spend_journal(0);
    ASSERT_EQ(journal.size(), 2u);
    EXPECT_EQ(journal[1].note, "результат получен");
    // One line for each run of failures: the status faults, then (after the pending answer) the result faults.
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 2) << err;
    EXPECT_NE(err.find("опрос запроса fal req-1: сеть: ответ 429 (слишком много запросов); опрашиваю дальше\n"),
              std::string::npos) << err;

    // Nine status faults, one pending answer, COMPLETED, and again after each of the four failed result fetches.
    ASSERT_EQ(polls.size(), 9u + 1 + 1 + 4);
    // After the n-th failure in a row the wait is 4 ms doubled n-1 times, at most 16 ms: never shorter.
    for (unsigned n = 1; n <= 9; ++n)
        EXPECT_GE(polls[n] - polls[n - 1], fal_backoff(4ms, 16ms, n)) << n;
}

// A status the client does not know, made to forge a terminal line, is passed over in one line, its controls
// escaped.
TEST(FalPoll, APeersControlCharactersReachTheTerminalEscaped) {
    FalScript script{
        .pending = 0,
        .status_faults = {FakeResponse{.body = fmt::format(R"({{"status":"{}"}})", kv::testing::kForgedLineJson)}},
    };
    kv::testing::FalWorld w;
    w.fal.script(kModel, script);
    ::testing::internal::CaptureStderr();
    auto r = fal_run(w.key, kModel, params(), SpendSource::images, "n", std::nullopt,
                     FalPollTiming{.fake_pause = 1ms, .fake_backoff_cap = 1ms});
    std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_TRUE(kv::testing::shows_forged_line_escaped(err)) << err;
}

TEST(FalPoll, BackoffGrowsToItsCap) {
    struct Row {
        std::chrono::milliseconds first, cap;
        unsigned failures;
        std::chrono::milliseconds pause;
    };
    const Row rows[] = {
        {10s, 60s, 1, 10s}, {10s, 60s, 2, 20s}, {10s, 60s, 3, 40s}, {10s, 60s, 4, 60s}, {10s, 60s, 5, 60s},
        {10s, 60s, 4'000'000'000u, 60s},  // no overflow however long it lasts
        {1ms, 20ms, 5, 16ms}, {1ms, 20ms, 6, 20ms}, {30s, 20s, 1, 20s},
    };
    for (const Row& row : rows) EXPECT_EQ(fal_backoff(row.first, row.cap, row.failures), row.pause) << row.failures;
    const FalPollTiming defaults;
    EXPECT_EQ(fal_backoff(defaults.backoff_first, defaults.backoff_cap, 1), 10s);
    EXPECT_EQ(fal_backoff(defaults.backoff_first, defaults.backoff_cap, 100), 60s);
}

// Failing to its deadline the request stays paid and waiting: the ticket and the pending line stay, and a later
// wait on the same ticket gets the result without a second submit.
TEST(FalPoll, FailuresToTheDeadlineKeepTheTicketForALaterWait) {
    kv::testing::FalWorld w;
    w.fal.script(kModel, FalScript{.end = FalScript::End::ServerError});
    auto t = fal_submit(w.key, kModel, params(), SpendSource::images, "n", std::nullopt);
    ASSERT_TRUE(t);
    ::testing::internal::CaptureStderr();
    auto r = fal_wait(w.key, *t, FalPollTiming{.deadline = 60ms});
    ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(r.error(), FalError::timeout());
    EXPECT_TRUE(fs::exists(w.queue() / "req-1.json"));
    EXPECT_EQ(read_spend_journal(0).size(), 1u);

    w.fal.script(kModel, FalScript{});
    auto tickets = queue_tickets();
    ASSERT_EQ(tickets.size(), 1u);
    auto again = fal_wait(w.key, tickets[0]);
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_EQ(*again, w.fal.file_url("req-1"));
    EXPECT_EQ(w.fal.submits().size(), 1u);
    EXPECT_EQ(read_spend_journal(0).size(), 2u);
}

// A quit ends every wait of a paid request at once, as Stopped: the pause, a status or result transfer in flight,
// a submit not yet sent. What was paid keeps its ticket and its pending line.
TEST(FalPoll, StopEndsEveryWaitWithTheTicketKept) {
    struct Row {
        const char* name;
        FalScript script;
        bool stop_before = false;  // asked before the submit
    };
    const Row rows[] = {
        {"pending", FalScript{.pending = 1 << 30}},
        {"a status never answered", FalScript{.end = FalScript::End::Hang}},
        {"a failed status, then pending", FalScript{.pending = 1 << 30, .status_faults = {{.status = 503}}}},
        {"completed", FalScript{}},
        {"stopped before the submit", FalScript{}, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        kv::testing::FalWorld w;
        w.fal.script(kModel, row.script);
        StopFlag flag = make_stop_flag();
        // Asked on the service's side as the first status request arrives, before it is answered.
        w.fal.on_status([&](const std::string&) { flag->store(true); });
        StopScope scope(flag);
        if (row.stop_before) flag->store(true);
        auto r = fal_run(w.key, kModel, params(), SpendSource::images, "n", std::nullopt,
                         FalPollTiming{.deadline = 20s, .fake_pause = 1ms});
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), FalError::stopped());
        if (row.stop_before) {
            EXPECT_TRUE(w.fal.requests().empty());
            EXPECT_TRUE(read_spend_journal(0).empty());
            continue;
        }
        EXPECT_EQ(w.fal.submits().size(), 1u);
        EXPECT_TRUE(fs::exists(w.queue() / "req-1.json"));
        auto journal = read_spend_journal(0);
        ASSERT_EQ(journal.size(), 1u);
        EXPECT_EQ(journal[0].state, SpendState::unknown);
    }
}

// A submit whose post may have reached the service although no answer came books its price without a request id,
// so the spend report shows the money; one that never left books nothing. Neither leaves a ticket.
TEST(FalSubmit, PostThatMayHaveBeenSentIsBooked) {
    struct Row {
        const char* name;
        bool refused;  // nothing listens: the post never left
    };
    for (const Row& row : {Row{"connection dropped after the post", false}, Row{"connection refused", true}}) {
        SCOPED_TRACE(row.name);
        kv::testing::FalWorld w;
        w.fal.script(kModel, FalScript{.submit = FakeResponse{.reset = true}});
        std::optional<kv::testing::EnvGuard> nowhere;
        if (row.refused)
            nowhere.emplace("KORVANE_FAL_QUEUE", fmt::format("http://127.0.0.1:{}", kv::testing::free_port()));
        TaskBudgetScope budget("кастинг", 1, 5);
        ::testing::internal::CaptureStderr();
        auto r = fal_submit(w.key, kModel, params(), SpendSource::images, "портрет «Ани»", std::nullopt);
        std::string err = ::testing::internal::GetCapturedStderr();
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, FalError::Kind::Network);
        EXPECT_TRUE(files_in(w.queue()).empty());
        auto journal = read_spend_journal(0);
        if (row.refused) {
            EXPECT_TRUE(journal.empty());
            EXPECT_EQ(TaskBudget::current()->calls, 0u);
            EXPECT_EQ(err, "");
            continue;
        }
        ASSERT_EQ(w.fal.submits().size(), 1u);
        ASSERT_EQ(journal.size(), 1u);
        EXPECT_EQ(journal[0].state, SpendState::unknown);
        EXPECT_EQ(journal[0].request, std::nullopt);
        EXPECT_EQ(journal[0].usd, 0.15);
        EXPECT_EQ(journal[0].model, kModel);
        EXPECT_EQ(journal[0].note, "портрет «Ани»");
        EXPECT_EQ(TaskBudget::current()->calls, 1u);
        EXPECT_EQ(TaskBudget::current()->spent_usd, 0.15);
        EXPECT_TRUE(err.starts_with("запрос fal к " + kModel + " мог уйти без ответа (")) << err;
    }
}

// The key goes only to the queue's own origin (scheme, host, port), whatever a submit answer or a ticket names;
// a ticket naming another is refused before anything is sent, and stays.
TEST(FalPoll, KeyGoesOnlyToTheQueueOrigin) {
    kv::testing::FalWorld w;
    kv::testing::FakeHttpServer other;
    other.set_default(FakeResponse{.body = R"({"status":"COMPLETED","url":"x"})"});

    // A submit answer naming another origin: the request is paid, its ticket kept, the wait refused.
    w.fal.script(kModel, FalScript{.submit = FakeResponse{.body = fmt::format(
                                       R"({{"request_id":"r9","status_url":"{0}","response_url":"{0}"}})",
                                       other.url("/requests/r9/status"))}});
    auto r = fal_run(w.key, kModel, params(), SpendSource::images, "n", std::nullopt);
    ASSERT_FALSE(r);
    const std::string own = fmt::format("http://127.0.0.1:{}", w.fal.base().substr(w.fal.base().rfind(':') + 1));
    EXPECT_EQ(r.error().message(),
              fmt::format("сеть: запрос r9 ждёт ответа по адресу http://127.0.0.1:{}, а это не очередь fal.ai ({}): "
                          "ключ туда не отправлен, квиток оставлен",
                          other.port(), own));
    EXPECT_TRUE(other.requests().empty());
    EXPECT_TRUE(fs::exists(w.queue() / "r9.json"));
    EXPECT_EQ(read_spend_journal(0).size(), 1u);

    // Tickets as files of the queue folder may name anything. A spent deadline tells an accepted address (Timeout,
    // nothing asked) from a refused one.
    struct Row {
        std::string base, status_url;
        std::optional<std::string> result_url;
        bool accepted;
    };
    const std::string port = own.substr(own.rfind(':') + 1);
    const Row rows[] = {
        {w.fal.base(), w.fal.base() + "/requests/a/status", w.fal.base() + "/requests/a", true},
        {w.fal.base(), "HTTP://127.0.0.1:" + port + "/requests/a/status", std::nullopt, true},
        {w.fal.base(), "http://localhost:" + port + "/requests/a/status", std::nullopt, false},
        {w.fal.base(), "https://127.0.0.1:" + port + "/requests/a/status", std::nullopt, false},
        {w.fal.base(), other.url("/requests/a/status"), std::nullopt, false},
        {w.fal.base(), "http://127.0.0.1:" + port + "@127.0.0.2:" + port + "/a", std::nullopt, false},
        {w.fal.base(), w.fal.base() + "/requests/a/status", other.url("/requests/a"), false},
        {w.fal.base(), "/requests/a/status", std::nullopt, false},
        {"https://queue.example", "https://queue.example:443/a/status", "https://QUEUE.example/a", true},
        {"https://queue.example", "http://queue.example/a/status", std::nullopt, false},
        {"https://queue.example", "https://queue.example.evil/a/status", std::nullopt, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.status_url + " " + row.result_url.value_or("-"));
        kv::testing::EnvGuard base("KORVANE_FAL_QUEUE", row.base);
        Ticket t{"a", kModel, row.status_url, row.result_url, SpendSource::images, "n", 0.15, 1};
        auto got = fal_wait(w.key, t, FalPollTiming{.deadline = 0ms});
        ASSERT_FALSE(got);
        if (row.accepted) {
            EXPECT_EQ(got.error(), FalError::timeout());
        } else {
            EXPECT_NE(got.error().message().find("не очередь fal.ai"), std::string::npos) << got.error().message();
        }
    }
    EXPECT_TRUE(other.requests().empty());
}

TEST(FalCollector, CollectsOnlyWhileOnAndOnlyOnItsThread) {
    kv::testing::FalWorld w;
    ASSERT_TRUE(fal_submit(w.key, kModel, params(), SpendSource::images, "off", std::nullopt));
    auto saved = fal_outputs_begin();
    EXPECT_EQ(saved, std::nullopt);
    ASSERT_TRUE(fal_submit(w.key, kModel, params(), SpendSource::images, "on", std::nullopt));
    json::Json other = {{"prompt", 7}, {"seed", -1}};
    ASSERT_TRUE(fal_submit(w.key, "fal-ai/flux/dev", other, SpendSource::images, "on", 0.5));
    std::thread([&] { EXPECT_TRUE(fal_outputs().empty()); }).join();

    auto got = fal_outputs();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0], (FalOutput{kModel, "req-2", "портрет героя", 42, 0.15}));
    EXPECT_EQ(got[1], (FalOutput{"fal-ai/flux/dev", "req-3", "", std::nullopt, 0.5}));
    fal_outputs_take(std::move(saved));
    EXPECT_TRUE(fal_outputs().empty());
    ASSERT_TRUE(fal_submit(w.key, kModel, params(), SpendSource::images, "off", std::nullopt));
    EXPECT_TRUE(fal_outputs().empty());
}

TEST(FalKey, BlankOrMissingIsNoKey) {
    kv::testing::FalWorld w;
    EXPECT_EQ(fal_key(), "fal-key-1");
    spit(w.state / "secrets.env", "FAL_KEY=\" k \"\n");
    EXPECT_EQ(fal_key(), " k ");
    spit(w.state / "secrets.env", "FAL_KEY=\"  \"\n");
    EXPECT_EQ(fal_key().error(), FalError::no_key());
    spit(w.state / "secrets.env", "OTHER=1\n");
    EXPECT_EQ(fal_key().error().message(), "ключ fal.ai не задан");
}

TEST(FalDownload, ErrorStatusIsNetwork) {
    kv::testing::FalWorld w;
    auto bytes = fal_download(w.fal.file_url("x"));
    ASSERT_TRUE(bytes);
    EXPECT_EQ(*bytes, w.fal.picture());
    auto missing = fal_download(w.fal.base() + "/nowhere");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "сеть: ответ 404 (не найдено)");
}

TEST(FalPrice, CatalogueThenFamiliesThenDefault) {
    const std::pair<const char*, double> rows[] = {
        {"fal-ai/nano-banana-pro/edit", 0.15},              // catalogue, per call
        {"fal-ai/kling-video/v3/pro/image-to-video", 0.56}, // catalogue beats the "kling" row (0.28)
        {"decart/lucy-restyle", 0.05},                      // catalogue beats "lucy-restyle" (0.20)
        {"fal-ai/flux-pro/kontext/max/x", 0.08},            // "kontext/max" before "flux"
        {"fal-ai/nano-banana-pro/other", 0.15},             // not 0.04 of "nano-banana"
        {"fal-ai/nano-banana/other", 0.04},
        {"fal-ai/flux/dev", 0.025},
        {"fal-ai/flux/schnell/x", 0.003},
        {"fal-ai/ltx-video", 0.04},
        {"fal-ai/KLING", 0.05},                             // byte comparison: case matters
        {"someone/else", 0.05},
        {"anthropic/claude-opus-5", 0.05},                  // in the catalogue per million characters: the table
        {"ollama/qwen3.5:9b", 0.05},                        // free there, but not per call
    };
    for (const auto& [model, usd] : rows) EXPECT_EQ(fal_price_estimate(model), usd) << model;
}

TEST(FalShortBody, CutsPicturesAndLongTexts) {
    std::string a600(600, 'a');
    std::string long_cyr;
    for (int i = 0; i < 601; ++i) long_cyr += i < 300 ? "ж" : (i < 301 ? "Ю" : "я");
    const std::pair<std::string, std::string> rows[] = {
        {"plain", "plain"},
        {R"({"u":"data:image/png;base64,AAAA","v":[data:x;base64,BB]})", R"({"u":"<картинка>","v":[<картинка>]})"},
        {"x data:image/jpeg;base64,QUJD", "x <картинка>"},
        {"data: no marker here", "data: no marker here"},
        {a600, a600},
        {a600 + "b", std::string(300, 'a') + " …вырезано… " + std::string(299, 'a') + "b"},
        {long_cyr, [&] {
             std::string head, tail;
             for (int i = 0; i < 300; ++i) head += "ж", tail += "я";
             return head + " …вырезано… " + tail;
         }()},
    };
    for (const auto& [in, out] : rows) EXPECT_EQ(fal_short_body(in), out) << in.substr(0, 60);
}

TEST(FalResultUrl, PicksTheFirstAddressInOrder) {
    const std::pair<const char*, std::optional<std::string>> rows[] = {
        {R"({"video":{"url":"v"},"image":{"url":"i"}})", "v"},
        {R"({"image":{"url":"i"},"url":"top"})", "i"},
        {R"({"url":"top","videos":[{"url":"vs"}]})", "top"},
        {R"({"videos":[],"images":[{"url":"is"}]})", "is"},
        {R"({"video":{"url":5},"images":[{"url":"is"}]})", "is"},
        {R"({"images":[{"file":"x"}]})", std::nullopt},
        {R"([1,2])", std::nullopt},
    };
    for (const auto& [in, out] : rows) EXPECT_EQ(fal_result_url(parsed(in)), out) << in;
}

TEST(FalBase64, RoundTripsAndRefusesBadText) {
    EXPECT_EQ(data_url("hi?", "image/png"), "data:image/png;base64,aGk/");
    EXPECT_EQ(data_url(std::string("\xff\xfe", 2), "x/y"), "data:x/y;base64,//4=");
    const std::pair<const char*, std::optional<std::string>> rows[] = {
        {"aGk/", "hi?"}, {"aGk/\n", "hi?"}, {"  //4=\r\n", std::string("\xff\xfe", 2)}, {"", ""},
        {"//4", std::nullopt}, {"aG k/", std::nullopt}, {"aGk_", std::nullopt}, {"//4==", std::nullopt},
    };
    for (const auto& [in, out] : rows) {
        auto r = base64_decode(in);
        if (out) EXPECT_EQ(r, *out) << in;
        else EXPECT_FALSE(r) << in;
    }
}

TEST(FalTickets, ListingTakesOnlyWholeTickets) {
    kv::testing::FalWorld w;
    EXPECT_TRUE(queue_tickets().empty());  // no folder
    Ticket t{"id-1", "m", "http://s", std::nullopt, SpendSource::video, "заметка", 0.5, 7};
    std::string good = ticket_text(t);
    EXPECT_EQ(parse_ticket(good), t);
    const std::pair<const char*, std::string> files[] = {
        {"a.json", good},
        {"b.json", R"({"at":8,"usd":1,"note":"","source":"images","status_url":"s","model":"m","request_id":"b",)"
                   R"("extra":[1]}  )" "\n"},
        {"c.json", R"(["c","m","s","r","footage","n",0.25,9])"},
        {"d.JSON", good},
        {"e.json", "\xEF\xBB\xBF" + good},
        {"f.json", R"({"request_id":"f","request_id":"g","model":"m","status_url":"s","source":"video","note":"",)"
                   R"("usd":1,"at":1})"},
        {"g.json", R"({"request_id":"g","model":"m","status_url":"s","source":"video","note":""})"},
        {"h.json", R"(["h","m","s",null,"video","",1])"},
        {"i.json", R"({"request_id":"i","model":"m","status_url":"s","source":"VIDEO","note":"","usd":1,"at":1})"},
        {"j.json.tmp-1-ab", good},
        {"k.json", R"({"request_id":"k","model":"m","status_url":"s","source":"video","note":"","usd":1,"at":-1})"},
    };
    for (const auto& [name, text] : files) spit(w.queue() / name, text);
    fs::create_directories(w.queue() / "sub.json");

    std::vector<std::string> ids;
    for (const auto& ticket : queue_tickets()) ids.push_back(ticket.request_id);
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, (std::vector<std::string>{"b", "c", "id-1"}));
    auto tickets = queue_tickets();
    auto c = std::find_if(tickets.begin(), tickets.end(), [](const Ticket& x) { return x.request_id == "c"; });
    EXPECT_EQ(*c, (Ticket{"c", "m", "s", "r", SpendSource::footage, "n", 0.25, 9}));
}

TEST(FalTickets, FileNameHasOneUnderscorePerCharacter) {
    kv::testing::FalWorld w;
    EXPECT_EQ(queue_ticket_path("ид:Ж/1.x-Y").filename(), "_____1_x-Y.json");
    EXPECT_EQ(queue_ticket_path("https://q.fal.run/a/requests/1").filename(), "https___q_fal_run_a_requests_1.json");
    EXPECT_EQ(queue_ticket_path("😀").filename(), "_.json");
}

// Killed at any moment of its submits, a process leaves only tickets that read: never a torn one.
TEST(FalTickets, KilledSubmitterLeavesNoTornTicket) {
    kv::testing::FalWorld w;
    process::Command cmd((kv::testing::bin_dir() / "korvane-fal-submit-loop").string());
    cmd.arg(w.key).arg(kModel);
    cmd.capture = false;
    auto child = process::Child::spawn(cmd);
    ASSERT_TRUE(child) << child.error().message();
    ASSERT_TRUE(kv::testing::eventually([&] { return w.fal.submits().size() >= 40; }));
    child->kill();

    std::size_t json_files = 0;
    for (const auto& name : files_in(w.queue()))
        if (name.extension() == ".json") ++json_files;
    EXPECT_GE(json_files, 39u);
    EXPECT_EQ(queue_tickets().size(), json_files);
}
