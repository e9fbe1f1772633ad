#pragma once
// Stand-ins for the services setup and the background tasks drive, each writing what it was asked into one
// shared log, so a test can see the order across services.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/fake/recording_desktop.h"
#include "shell/app_handle.h"
#include "shell/background.h"
#include "shell/services.h"

namespace kv::testing {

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

// The shell's report lines, kept.
struct Captured {
    std::mutex m;
    std::vector<std::string> out, err;
    Lines lines() {
        return Lines{[this](const std::string& l) { std::lock_guard g(m); out.push_back(l); },
                     [this](const std::string& l) { std::lock_guard g(m); err.push_back(l); }};
    }
    std::vector<std::string> get_out() { std::lock_guard g(m); return out; }
    std::vector<std::string> get_err() { std::lock_guard g(m); return err; }
};

class FakeSupervisor final : public Supervisor {
public:
    explicit FakeSupervisor(Log& log) : log_(log) {}
    Broadcast<SupervisorEvent>::Receiver subscribe() override {
        if (on_subscribe) on_subscribe();
        log_.add("subscribe");
        return events.subscribe();
    }
    json::Json snapshot() override { return json::Json::array(); }
    std::expected<json::Json, std::string> logs(const std::string&) override { return json::Json::array(); }
    std::expected<void, std::string> apply_mode(const std::vector<Manifest>& m, Mode mode) override {
        log_.add(fmt::format("apply {} {}", mode_name(mode), m.size()));
        if (apply_error) return std::unexpected(*apply_error);
        return {};
    }
    void stop_all() override {
        log_.add("stop_all begin");
        std::this_thread::sleep_for(stop_all_takes);
        log_.add("stop_all end");
    }
    void refresh_probes() override { log_.add("probes"); }
    std::expected<void, std::string> start(const std::string&) override { return {}; }
    std::expected<void, std::string> stop(const std::string&) override { return {}; }
    std::expected<void, std::string> restart(const std::string&) override { return {}; }
    std::expected<void, std::string> install(const std::string&) override { return {}; }

    Broadcast<SupervisorEvent> events{kSupervisorEventRoom};
    std::function<void()> on_subscribe;
    std::optional<std::string> apply_error;
    std::chrono::milliseconds stop_all_takes{0};

private:
    Log& log_;
};

class FakeRecorder final : public RecorderService {
public:
    FakeRecorder(Log& log, fs::path folder) : log_(log), folder_(std::move(folder)) {}
    fs::path folder() override { return folder_; }
    json::Json status() override { return json::Json{{"state", "off"}}; }
    json::Json recent_meetings() override { return json::Json::array(); }
    void record_now() override {}
    std::optional<json::Json> stop_recording() override { return std::nullopt; }
    void shutdown() override {
        std::this_thread::sleep_for(shutdown_takes);
        log_.add("recorder shutdown");
    }
    std::expected<void, std::string> set_folder(fs::path) override { return {}; }
    void start_watching() override { log_.add("watch"); }

    std::chrono::milliseconds shutdown_takes{0};

private:
    Log& log_;
    fs::path folder_;
};

class FakeStore final : public MeetingStore {
public:
    explicit FakeStore(Log& log) : log_(log) {}
    std::expected<std::uint64_t, std::string> requeue_running() override {
        log_.add("requeue");
        return requeued;
    }
    std::expected<json::Json, std::string> list_meetings(std::size_t) override { return json::Json::array(); }
    std::expected<std::uint64_t, std::string> retry_meeting(const std::string&) override { return 0; }
    std::expected<void, std::string> reprocess_meeting(const std::string&) override { return {}; }

    std::expected<std::uint64_t, std::string> requeued = 0;

private:
    Log& log_;
};

class FakeLink final : public LinkRuntime {
public:
    explicit FakeLink(Log& log) : log_(log) {}
    void start() override { log_.add("link start"); }
    bool has_channel() override { return false; }
    bool online() override { return false; }
    std::optional<std::string> status_text() override {
        std::lock_guard l(m_);
        return status;
    }
    std::expected<json::Json, std::string> request(const std::string&, const json::Json&, int) override {
        return std::unexpected("канал не поднят");
    }
    std::optional<std::string> push(const std::string&, const json::Json&, std::chrono::seconds) override {
        return std::nullopt;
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
        log_.add(fmt::format("guests {}", people.size()));
        return answer;
    }
    std::optional<json::Json> spend() override { return std::nullopt; }
    json::Json view() override { return json::Json::object(); }

    void set_status(std::optional<std::string> s) {
        std::lock_guard l(m_);
        status = std::move(s);
    }

    std::optional<std::string> status;
    std::deque<std::optional<std::string>> answers;  // one per set_guests call; none when empty

private:
    Log& log_;
    std::mutex m_;
};

class FakeJobs final : public JobList {
public:
    explicit FakeJobs(Log& log) : log_(log) {}
    json::Json jobs() override { return json::Json::array(); }
    Task<void> run_scheduler(AppHandle) override {
        log_.add("scheduler");
        co_return;
    }

private:
    Log& log_;
};

// Aborts a task and waits until it has ended, so the fakes it uses outlive it.
inline void stop_task(TaskHandle& task) {
    task.abort();
    for (int i = 0; i < 500 && !task.is_finished(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

// An application over the fakes, as setup sees it.
struct FakeApp {
    Log log;
    std::shared_ptr<RecordingDesktop> desktop = std::make_shared<RecordingDesktop>();
    std::shared_ptr<FakeSupervisor> supervisor = std::make_shared<FakeSupervisor>(log);
    std::shared_ptr<FakeRecorder> recorder = std::make_shared<FakeRecorder>(log, "/meetings/inbox");
    std::shared_ptr<FakeStore> store = std::make_shared<FakeStore>(log);
    std::shared_ptr<FakeLink> link = std::make_shared<FakeLink>(log);
    std::shared_ptr<FakeJobs> jobs = std::make_shared<FakeJobs>(log);
    std::shared_ptr<AppState> state;

    explicit FakeApp(Config config = Config::defaults()) : state(std::make_shared<AppState>(std::move(config))) {
        state->supervisor = supervisor;
        state->recorder = recorder;
        state->meetings_db = store;
        desktop->add_window("main", RecordingDesktop::Window{false, false});
    }
    AppHandle handle() { return AppHandle(desktop, state, link, jobs); }
};

}  // namespace kv::testing
