#pragma once
// What the shell and the commands use of the services the subsystems provide, each entering as an interface that
// the shell implements over its subsystem.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/async.h"
#include "base/threads.h"
#include "base/json.h"
#include "recorder/capture.h"
#include "settings/config.h"
#include "supervisor/manifest.h"
#include "supervisor/supervisor.h"

namespace kv {

namespace link {
class LinkChannel;
}

namespace fs = std::filesystem;

// Capture settings of the recorder: 48000 Hz, 2 system channels, 1 microphone channel at start.
using recorder::CaptureConfig;

class RecorderService {
public:
    virtual ~RecorderService() = default;
    virtual fs::path folder() = 0;
    virtual json::Json status() = 0;           // RecorderStatus
    virtual json::Json recent_meetings() = 0;  // list of Meeting, newest first
    virtual void record_now() = 0;
    virtual std::optional<json::Json> stop_recording() = 0;  // the finished Meeting, if one ran
    virtual void shutdown() = 0;
    // Refused while recording: "Идёт запись — каталог можно сменить после её окончания."
    virtual std::expected<void, std::string> set_folder(fs::path folder) = 0;
    // Status watching and the watch thread on `threads`; fails only when no thread could be made.
    virtual std::expected<void, std::string> start_watching(LongThreads& threads) = 0;
};

// The meeting commands' view of the meetings database.
class MeetingStore {
public:
    virtual ~MeetingStore() = default;
    virtual std::expected<std::uint64_t, std::string> requeue_running() = 0;
    virtual std::expected<json::Json, std::string> list_meetings(std::size_t limit) = 0;  // ProcessedMeeting list
    virtual std::expected<std::uint64_t, std::string> retry_meeting(const std::string& id) = 0;
    virtual std::expected<void, std::string> reprocess_meeting(const std::string& id) = 0;
};

class AppHandle;

// The registered link to the paired brain machine. Every member blocks its caller (command bodies run on the
// blocking pool); the link itself works asynchronously beneath.
class LinkRuntime {
public:
    virtual ~LinkRuntime() = default;
    // Raises the link when a brain is paired; a failure is one line on standard error.
    virtual void start() = 0;
    // The current channel to the paired brain; none when the link was never started (no brain paired).
    virtual std::shared_ptr<link::LinkChannel> channel() { return nullptr; }
    virtual bool has_channel() = 0;
    // A channel exists and is online.
    virtual bool online() = 0;
    // The trust list names a brain (read afresh).
    virtual bool is_paired() = 0;
    // The status line; none without a channel.
    virtual std::optional<std::string> status_text() = 0;
    // The brain agent's answer to the question within `limit`; none when there is no online channel, the request
    // was refused or no answer came in time. With an application handle the answer's parts are emitted to the
    // page as "korvane://brain-delta" while it is awaited.
    virtual std::optional<std::string> ask_agent(const std::string& question, Duration limit,
                                                 std::optional<AppHandle> app) = 0;
    // A named request to the brain, waiting at most `timeout_s` for its answer, read as JSON (text that is no
    // JSON comes as a string).
    virtual std::expected<json::Json, std::string> request(const std::string& kind, const json::Json& payload,
                                                           int timeout_s) = 0;
    // Sends a request to the brain only while the channel is online and waits at most `wait` for its reply text;
    // nothing when there is no channel, it is not online, the request was refused or no reply came in time.
    // The request is not withdrawn when the wait ends.
    virtual std::optional<std::string> push(const std::string& kind, const json::Json& payload,
                                            std::chrono::seconds wait) = 0;
    // Why a push brought no reply: the mac was not on the link (nothing went), or it was and stayed silent for the
    // whole wait (the request was not taken back).
    enum class Unanswered { offline, silent };
    // The same push, saying which of the two it was.
    virtual std::expected<std::string, Unanswered> push_answer(const std::string& kind, const json::Json& payload,
                                                               std::chrono::seconds wait) {
        if (!online()) return std::unexpected(Unanswered::offline);
        if (auto reply = push(kind, payload, wait)) return std::move(*reply);
        return std::unexpected(Unanswered::silent);
    }
    virtual std::optional<std::string> set_guests(const std::vector<Person>& people) = 0;
    virtual std::optional<std::string> allow_telegram(const std::vector<std::string>& ids) = 0;
    // A state of the paired brain by name ("дашборды", "jobs", "spend", "components", "расписания", "витрина",
    // "машина"); nothing when there is no channel, it is not online, or no readable answer came in the link's wait.
    virtual std::optional<json::Json> state(const std::string& name) = 0;
    std::optional<json::Json> spend() { return state("spend"); }
    // A command for one of the brain's parts: nothing on success, else "канал не поднят", "мозг не на связи",
    // "мозг не ответил на команду" or the brain's refusal.
    virtual std::expected<void, std::string> command(const std::string& id, const std::string& action) = 0;
    virtual std::expected<json::Json, std::string> view() = 0;  // LinkView
    virtual std::expected<json::Json, std::string> discover() = 0;  // FoundBrain list
    // The devices that remain.
    virtual std::expected<json::Json, std::string> revoke(const std::string& fingerprint) = 0;
    // The brain's "components" state, or null.
    virtual json::Json components() = 0;
    // Pairs with the brain at `host` showing `code`: its DeviceView, or the failure's text.
    virtual std::expected<json::Json, std::string> join(const std::string& host, const std::string& code) = 0;
};

// What the chat's ask uses of the panels: telling a request for a data panel from a question, and building it.
class Panels {
public:
    virtual ~Panels() = default;
    // The cleaned panel phrase when the chat text asks for a panel; nothing otherwise.
    virtual std::optional<std::string> panel_intent(const std::string& text) = 0;
    // Builds a panel from the phrase: the list of PanelView with the new panel last, or an error text.
    virtual std::expected<json::Json, std::string> panel_from_prompt(const AppHandle& app, const std::string& prompt) = 0;
};


}  // namespace kv
