#pragma once
// The one set of scripted stand-ins for the application's services in the shell's tests. Each fake writes what
// it was asked into a log shared with the test, so a test can see the order across services; the log is held
// by shared ownership, so a task or thread that ends after the test still writes into something that exists.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "jobs/job_list.h"
#include "platform/fake/recording_desktop.h"
#include "shell/app_handle.h"
#include "shell/app_state.h"
#include "shell/background.h"
#include "shell/command.h"
#include "shell/services.h"
#include "testing/scripted_backend.h"
#include "testing/testing.h"

namespace kv::fakes {

struct Log {
    std::mutex m;
    std::condition_variable cv;
    std::vector<std::string> lines;

    void add(std::string s) {
        {
            std::lock_guard l(m);
            lines.push_back(std::move(s));
        }
        cv.notify_all();
    }
    std::vector<std::string> all() {
        std::lock_guard l(m);
        return lines;
    }
    bool has(const std::string& s) {
        std::lock_guard l(m);
        return std::find(lines.begin(), lines.end(), s) != lines.end();
    }
    std::size_t count(const std::string& s) {
        std::lock_guard l(m);
        return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), s));
    }
    // Position of the first entry equal to s, or -1.
    long index(const std::string& s) {
        std::lock_guard l(m);
        auto it = std::find(lines.begin(), lines.end(), s);
        return it == lines.end() ? -1 : static_cast<long>(it - lines.begin());
    }
    bool wait_for(const std::function<bool()>& pred, std::chrono::milliseconds wait = std::chrono::seconds(5)) {
        std::unique_lock l(m);
        return cv.wait_for(l, wait, [&] {
            l.unlock();
            bool ok = pred();
            l.lock();
            return ok;
        });
    }
    bool wait_has(const std::string& s, std::chrono::milliseconds wait = std::chrono::seconds(5)) {
        return wait_for([&] { return has(s); }, wait);
    }
};
using SharedLog = std::shared_ptr<Log>;

// The shell's report lines, kept; the lines hold the record by shared ownership.
struct Captured {
    struct Record {
        std::mutex m;
        std::vector<std::string> out, err;
    };
    std::shared_ptr<Record> record = std::make_shared<Record>();

    Lines lines() {
        return Lines{[r = record](const std::string& l) { std::lock_guard g(r->m); r->out.push_back(l); },
                     [r = record](const std::string& l) { std::lock_guard g(r->m); r->err.push_back(l); }};
    }
    std::vector<std::string> get_out() { std::lock_guard g(record->m); return record->out; }
    std::vector<std::string> get_err() { std::lock_guard g(record->m); return record->err; }
};

class FakeSupervisor final : public Supervisor {
public:
    explicit FakeSupervisor(SharedLog log = std::make_shared<Log>()) : log_(std::move(log)) {}
    Broadcast<SupervisorEvent>::Receiver subscribe() override {
        if (on_subscribe) on_subscribe();
        log_->add("subscribe");
        return events.subscribe();
    }
    json::Json snapshot() override { return views; }
    std::expected<json::Json, std::string> logs(const std::string&) override { return json::Json::array(); }
    std::expected<void, std::string> apply_mode(const std::vector<Manifest>& m, Mode mode) override {
        applied.push_back(mode);
        log_->add(fmt::format("apply {} {}", mode_name(mode), m.size()));
        if (apply_error) return std::unexpected(*apply_error);
        return {};
    }
    void stop_all() override {
        log_->add("stop_all begin");
        std::this_thread::sleep_for(stop_all_takes);
        log_->add("stop_all end");
    }
    void refresh_probes() override { log_->add("probes"); }
    std::expected<void, std::string> start(const std::string& id) override {
        log_->add("start " + id);
        if (start_error) return std::unexpected(*start_error);
        return {};
    }
    std::expected<void, std::string> stop(const std::string& id) override {
        log_->add("stop " + id);
        if (stop_error) return std::unexpected(*stop_error);
        return {};
    }
    std::expected<void, std::string> install(const std::string&) override { return {}; }

    Broadcast<SupervisorEvent> events{kSupervisorEventRoom};
    json::Json views = json::Json::array();  // what snapshot() answers: ComponentView rows in start order
    std::function<void()> on_subscribe;
    std::vector<Mode> applied;
    std::optional<std::string> apply_error, start_error, stop_error;
    std::chrono::milliseconds stop_all_takes{0};

private:
    SharedLog log_;
};

// A recorder that records by hand and stops, as far as the commands can see.
class FakeRecorder final : public RecorderService {
public:
    explicit FakeRecorder(SharedLog log = std::make_shared<Log>(), fs::path folder = "/old/inbox")
        : current(std::move(folder)), log_(std::move(log)) {}

    fs::path current;
    bool recording = false;
    bool records_by_hand = false;  // whether record_now starts a recording
    int starts = 0, stops = 0;
    std::string idle_state = "off";  // the state while not recording
    json::Json recent = json::Json::array();
    std::chrono::milliseconds shutdown_takes{0};

    fs::path folder() override { return current; }
    json::Json status() override {
        if (!recording) return {{"state", idle_state}};
        return {{"state", "recording"}, {"path", (current / "m").string()}, {"seconds", 1.5}, {"trigger", "manual"}};
    }
    json::Json recent_meetings() override { return recent; }
    void record_now() override {
        if (!records_by_hand) return;
        if (!recording) ++starts;
        recording = true;
    }
    std::optional<json::Json> stop_recording() override {
        if (!recording) return std::nullopt;
        ++stops;
        recording = false;
        return json::Json{{"id", "r2"}};
    }
    void shutdown() override {
        std::this_thread::sleep_for(shutdown_takes);
        log_->add("recorder shutdown");
    }
    std::expected<void, std::string> set_folder(fs::path f) override {
        if (recording) return std::unexpected("Идёт запись — каталог можно сменить после её окончания.");
        current = std::move(f);
        return {};
    }
    std::expected<void, std::string> start_watching(LongThreads&) override {
        log_->add("watch");
        return {};
    }

private:
    SharedLog log_;
};

// A meetings store holding `count` meetings, newest first; every third has an audio artifact.
class FakeStore final : public MeetingStore {
public:
    explicit FakeStore(SharedLog log = std::make_shared<Log>(), int count = 0) : log_(std::move(log)) {
        for (int i = 0; i < count; ++i) {
            json::Json artifacts = json::Json::array();
            if (i % 3 == 0) artifacts.push_back({{"kind", "audio"}, {"path", "/m/" + id(i) + "/audio.opus"}});
            if (i % 3 == 1) artifacts.push_back({{"kind", "transcript"}, {"path", "/m/" + id(i) + "/t.txt"}});
            meetings.push_back({{"id", id(i)}, {"started_at", 1000000 - i}, {"artifacts", artifacts}});
        }
    }
    static std::string id(int i) { return "m" + std::to_string(i); }

    json::Json meetings = json::Json::array();
    std::expected<std::uint64_t, std::string> requeued = 0;
    std::vector<std::size_t> listed;
    std::vector<std::string> retried, reprocessed;
    std::optional<std::string> fail_list, fail_change, fail_one;
    bool fail_after_first_list = false;

    std::expected<std::uint64_t, std::string> requeue_running() override {
        log_->add("requeue");
        return requeued;
    }
    std::expected<json::Json, std::string> list_meetings(std::size_t limit) override {
        listed.push_back(limit);
        if (fail_list && !(fail_after_first_list && listed.size() == 1)) return std::unexpected(*fail_list);
        json::Json out = json::Json::array();
        for (std::size_t i = 0; i < meetings.size() && i < limit; ++i) out.push_back(meetings[i]);
        return out;
    }
    std::expected<std::uint64_t, std::string> retry_meeting(const std::string& id) override {
        if (fail_change) return std::unexpected(*fail_change);
        retried.push_back(id);
        return 0;
    }
    std::expected<void, std::string> reprocess_meeting(const std::string& id) override {
        if (fail_change) return std::unexpected(*fail_change);
        if (fail_one && id == *fail_one) return std::unexpected("база: занято");
        reprocessed.push_back(id);
        return {};
    }

private:
    SharedLog log_;
};

// A link whose reply, online state and status the test sets; it records every push, request and guest list.
class FakeLink final : public LinkRuntime {
public:
    explicit FakeLink(SharedLog log = std::make_shared<Log>()) : log_(std::move(log)) {}

    bool has_link = false;  // a channel exists (for the shell's own requests)
    bool is_online = false;
    bool paired = false;
    std::shared_ptr<link::LinkChannel> link_channel;  // what the meeting hook is given
    std::optional<std::string> reply;
    std::optional<json::Json> spend_answer;  // what the brain says to the state "spend" while online
    struct Push {
        std::string kind;
        json::Json payload;
        std::chrono::seconds wait;
    };
    std::vector<Push> pushes;
    std::vector<std::pair<std::string, std::string>> commands;
    std::optional<std::string> command_error;
    std::function<void()> on_command;  // runs after a command was taken: a test may change the brain's states
    std::deque<std::optional<std::string>> answers;  // one per set_guests call; none when empty
    std::function<void(const std::vector<Person>&)> on_guests;  // runs inside set_guests: a test may hold it there
    std::vector<std::vector<std::string>> allowed;  // every allow_telegram call
    // One per request; a failed request when empty. Every request is kept.
    std::deque<std::expected<json::Json, std::string>> request_answers;
    std::vector<Push> requests;
    std::map<std::string, json::Json> states;  // what the brain says to each named state while online
    std::vector<std::string> state_asks;
    std::optional<std::string> agent_answer;  // the brain's answer to a question; none: it stays silent
    std::vector<std::string> agent_pieces;     // the answer's pieces, sent before it
    Duration agent_thinks{0};                  // how long the brain takes before its answer
    struct Ask {
        std::string question;
        std::chrono::milliseconds limit;
        bool with_app = false;
    };
    std::vector<Ask> asks;

    std::function<void()> on_start;  // runs inside start, after its line: a test may hold the start there

    void start() override {
        log_->add("link start");
        if (on_start) on_start();
    }
    bool has_channel() override { return has_link; }
    std::shared_ptr<link::LinkChannel> channel() override { return link_channel; }
    bool online() override { return is_online; }
    std::optional<std::string> status_text() override {
        std::lock_guard l(m_);
        return status_;
    }
    std::expected<json::Json, std::string> request(const std::string& kind, const json::Json& payload,
                                                   int timeout_s) override {
        requests.push_back({kind, payload, std::chrono::seconds(timeout_s)});
        if (request_answers.empty()) return std::unexpected("канал не поднят");
        auto answer = request_answers.front();
        request_answers.pop_front();
        return answer;
    }
    std::optional<std::string> push(const std::string& kind, const json::Json& payload, std::chrono::seconds wait) override {
        if (!has_link || !is_online) return std::nullopt;
        pushes.push_back({kind, payload, wait});
        return reply;
    }
    std::optional<std::string> set_guests(const std::vector<Person>& people) override {
        std::optional<std::string> answer;
        {
            std::lock_guard l(m_);
            if (!answers.empty()) {
                answer = answers.front();
                answers.pop_front();
            }
        }
        if (on_guests) on_guests(people);
        log_->add(fmt::format("guests {}", people.size()));
        return answer;
    }
    std::optional<std::string> allow_telegram(const std::vector<std::string>& ids) override {
        if (!has_link || !is_online) return std::nullopt;
        allowed.push_back(ids);
        return reply;
    }
    std::expected<void, std::string> command(const std::string& id, const std::string& action) override {
        if (!has_link) return std::unexpected("канал не поднят");
        if (!is_online) return std::unexpected("мозг не на связи");
        commands.emplace_back(id, action);
        if (command_error) return std::unexpected(*command_error);
        if (on_command) on_command();
        return {};
    }
    std::expected<json::Json, std::string> view() override { return json::Json::object(); }
    std::expected<json::Json, std::string> discover() override { return json::Json::array(); }
    std::expected<json::Json, std::string> revoke(const std::string& fingerprint) override {
        return std::unexpected(fmt::format("такого устройства в списке нет: {}", fingerprint));
    }
    json::Json components() override {
        auto value = state("components");
        return value ? *value : json::Json(nullptr);
    }
    std::expected<json::Json, std::string> join(const std::string&, const std::string&) override {
        return std::unexpected("код не подошёл");
    }
    std::optional<json::Json> state(const std::string& name) override {
        {
            std::lock_guard l(m_);
            state_asks.push_back(name);
        }
        if (!has_link || !is_online) return std::nullopt;
        if (name == "spend") return spend_answer;
        auto it = states.find(name);
        if (it == states.end()) return std::nullopt;
        return it->second;
    }
    // While online: the pieces go out through the handle, then the answer; without one the brain is silent and
    // the call returns when the limit has passed.
    std::optional<std::string> ask_agent(const std::string& question, Duration limit,
                                         std::optional<AppHandle> app) override {
        {
            std::lock_guard l(m_);
            asks.push_back({question, std::chrono::duration_cast<std::chrono::milliseconds>(limit), app.has_value()});
        }
        if (!has_link || !is_online) return std::nullopt;
        if (app)
            for (const std::string& p : agent_pieces) (void)app->emit("korvane://brain-delta", json::Json(p));
        if (agent_answer) {
            std::this_thread::sleep_for(std::min<Duration>(agent_thinks, limit));
            return agent_answer;
        }
        std::this_thread::sleep_for(limit);
        return std::nullopt;
    }
    bool is_paired() override { return paired; }

    void set_status(std::optional<std::string> s) {
        std::lock_guard l(m_);
        status_ = std::move(s);
    }

private:
    SharedLog log_;
    std::mutex m_;
    std::optional<std::string> status_;
};

// The brain backend the router asks; the shell's tests fake the backend, never the router.
using FakeBackend = kv::testing::ScriptedBackend;

// Panels that take the texts the test names for panel requests and build what the test scripts.
class FakePanels final : public Panels {
public:
    std::map<std::string, std::string> phrases;  // chat text → the cleaned phrase
    std::expected<json::Json, std::string> built = json::Json::array();
    std::vector<std::string> prompts;

    std::optional<std::string> panel_intent(const std::string& text) override {
        auto it = phrases.find(text);
        if (it == phrases.end()) return std::nullopt;
        return it->second;
    }
    std::expected<json::Json, std::string> panel_from_prompt(const AppHandle&, const std::string& prompt) override {
        prompts.push_back(prompt);
        return built;
    }
};

// Aborts a task and waits until it has ended, so the fakes it uses outlive it.
inline void stop_task(TaskHandle& task) {
    task.abort();
    for (int i = 0; i < 500 && !task.is_finished(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

// An application over the fakes, as setup sees it.
struct FakeApp {
    SharedLog shared_log = std::make_shared<Log>();
    Log& log = *shared_log;
    std::shared_ptr<RecordingDesktop> desktop = std::make_shared<RecordingDesktop>();
    std::shared_ptr<FakeSupervisor> supervisor = std::make_shared<FakeSupervisor>(shared_log);
    std::shared_ptr<FakeRecorder> recorder = std::make_shared<FakeRecorder>(shared_log, "/meetings/inbox");
    std::shared_ptr<FakeStore> store = std::make_shared<FakeStore>(shared_log);
    std::shared_ptr<FakeLink> link = std::make_shared<FakeLink>(shared_log);
    std::shared_ptr<jobs::JobList> jobs = std::make_shared<jobs::JobList>();
    std::shared_ptr<FakeBackend> backend = std::make_shared<FakeBackend>();
    std::shared_ptr<FakePanels> panels = std::make_shared<FakePanels>();
    std::shared_ptr<AppState> state;

    explicit FakeApp(Config config = Config::defaults()) : state(std::make_shared<AppState>(std::move(config))) {
        state->supervisor = supervisor;
        state->recorder = recorder;
        state->meetings_db = store;
        state->brain = std::make_shared<Router>(backend);
        state->panels = panels;
        desktop->add_window("main", RecordingDesktop::Window{false, false});
    }
    AppHandle handle() { return AppHandle(desktop, state, link, jobs); }
};

// Runs one command of a table directly, as the dispatcher would after matching its name.
inline cmd::Result call(const cmd::Table& table, cmd::Context& ctx, const std::string& name, const json::Json& args) {
    for (const auto& c : table)
        if (c.name == name) return cmd::answer_tree(c, ctx, cmd::Args(name, json::from_json(args)));
    return std::unexpected("Command " + name + " not found");
}

// A private state folder, an application state over the defaults, and one command table to call into.
struct CommandFixture {
    kv::testing::TempDir dir;
    kv::testing::EnvGuard state{"KORVANE_STATE_DIR", (dir / "state").string()};
    AppState app{Config::defaults()};
    cmd::Context ctx;
    cmd::Table table;

    explicit CommandFixture(cmd::Table t) : table(std::move(t)) { ctx.state = &app; }
    cmd::Result call(const std::string& name, const json::Json& args = json::Json::object()) {
        return fakes::call(table, ctx, name, args);
    }
};

}  // namespace kv::fakes
