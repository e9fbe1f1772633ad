#pragma once
// Turns the started application state into the running desktop application: the registered states, the
// shell's handlers, then setup in its fixed order (tray, scheduler, link, event forwarder, start-up task,
// recorder watcher, meeting processing, guest bot, start at login).
#include <atomic>
#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/threads.h"
#include "guestbot/poll.h"
#include "platform/desktop.h"
#include "linkrt/brain_hook.h"
#include "processing/peer_hook.h"
#include "shell/app_handle.h"
#include "shell/background.h"
#include "shell/startup.h"

namespace kv {

// The flag of the guest bot thread started last, and the outcome of its polls. Held only to swap or read them.
struct GuestBotSlot {
    std::mutex mutex;
    std::optional<StopFlag> flag;
    std::shared_ptr<PollOutcome> outcome;  // none while no bot runs
};
// The process's one slot.
GuestBotSlot& guest_bot_slot();

inline constexpr std::string_view kGuestBotSecret = "GUEST_BOT_TOKEN";

struct GuestBotInput {
    AppHandle app;
    std::string token;  // as stored, not trimmed
    StopFlag stop;
    std::shared_ptr<PollOutcome> outcome;  // where its polls are told; none: nowhere
};

struct GuestBotHooks {
    // The stored secret by name; none when it is not stored or cannot be read.
    std::function<std::optional<std::string>(const std::string& name)> read_secret;
    // The body of the "guest-bot" thread.
    std::function<void(GuestBotInput)> body;

    static GuestBotHooks standard();
};

// The "guest-bot" thread body: polls the Bot API with the token until the flag is set (a long poll in flight
// ends with it), reading the guest list under the settings lock for every update.
void guest_bot_thread(GuestBotInput input, std::chrono::milliseconds after_failure = std::chrono::seconds(5));

// Starts, restarts or stops the guest bot to match the stored token and the mode. Blocks while it waits for
// the settings lock: call it from the main thread or the blocking pool, never from a task.
void start_guest_bot(const AppHandle& app, const GuestBotHooks& hooks = GuestBotHooks::standard(),
                     GuestBotSlot& slot = guest_bot_slot());

struct PipelineInput {
    std::filesystem::path recordings;  // the recorder's folder when setup ran
    std::filesystem::path data_dir;    // the runtime folder, where the speech models lie
    std::shared_ptr<store::MeetingStore> store;  // the job queue
    AppHandle app;  // through it the worker hands tracks and meetings to the paired Mac
    StopFlag stop;  // set when the application ends
};

// The body of the "pipeline" thread: the meeting worker's loop until its flag is set. Without a database it only
// holds its place, checking the flag every `check`.
void pipeline_thread(PipelineInput input, std::chrono::milliseconds check = std::chrono::milliseconds(250));

// The worker's way to the paired brain: the link's hook, which looks the channel up in the application's link on
// every call.
std::shared_ptr<processing::PeerHook> make_peer_hook(const AppHandle& app, linkrt::BrainHookOptions options = {});

struct SetupOptions {
    std::string icon_png;  // the default window icon; the tray is refused without it
    Duration tray_period = std::chrono::seconds(5);
    Duration startup_period = std::chrono::seconds(30);
    std::function<void()> refresh_path;
    std::function<std::shared_ptr<LinkRuntime>(std::shared_ptr<AppState>)> make_link;
    std::function<std::shared_ptr<jobs::JobList>()> make_jobs;
    // Step 2: starts the job scheduler (the standard one: the jobs loop over the application's list).
    std::function<void(const AppHandle&)> scheduler;
    std::function<void(PipelineInput)> pipeline;
    GuestBotHooks guest_bot = GuestBotHooks::standard();
    Lines lines = Lines::standard();
    // Told first thing in the exit handler, with the exit code: the caller's bound on the way out starts there.
    std::function<void(int code)> exit_begins;

    // The parts of this build: every subsystem's own service.
    static SetupOptions standard();
};

// Registers the states and the shell's handlers (close to tray, the global shortcut, quit on a terminate
// request, on exit the start of the exit bound, the quit flag of the commands' paid waits, the end of the long
// threads and the crash guard's disarm) and runs setup once. Fails only when the tray cannot be made or
// the shortcut text is not understood; the start must end then.
std::expected<AppHandle, std::string> setup_app(std::shared_ptr<Desktop> desktop, Started& started,
                                                SetupOptions options = SetupOptions::standard());

}  // namespace kv
