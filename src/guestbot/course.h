#pragma once
// The course of one guest work on its guest's worker thread: name it, open its budget and output collector, store
// the request, wait for one of the two computing slots the whole bot shares, compute, deliver, free the slot.
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>
#include <string_view>

#include "guestbot/dialog.h"
#include "guestbot/guest_job.h"
#include "guestbot/guest_job_run.h"
#include "telegram/bot_api.h"
#include "guestbot/voice.h"

namespace kv {

// At most this many works are computed at once in the whole bot.
inline constexpr unsigned kWorkSlotLimit = 2;

struct WorkSlots {
    std::mutex mutex;
    std::condition_variable_any freed;  // also woken by the stop of a waiting work
    unsigned running = 0;  // works being computed
    unsigned waiting = 0;  // works asleep on `freed`
};

// Computes a work (run_guest_job), its paid steps kept in the given folder of the work.
using GuestJobRunner = std::function<GuestResult(GuestKind, const std::optional<std::string>& source,
                                                 const std::string& request, const std::filesystem::path& steps)>;
using VoiceTranscriber =
    std::function<std::optional<std::string>(std::string_view audio, const std::filesystem::path& runtime)>;

// How a work whose paid result is held (paid for, its link or ticket kept, not fetched yet) is tried again while
// the program runs: after `first`, doubled after each further try, never above `cap`.
struct HeldRetry {
    std::chrono::milliseconds first = std::chrono::minutes(2);
    std::chrono::milliseconds cap = std::chrono::minutes(30);
};

// What the bot's workers share beyond the Telegram client; one per running bot.
struct GuestBotState {
    GuestStepTable steps;
    WorkSlots slots;
    GuestJobRunner run = run_guest_job;
    VoiceTranscriber transcribe = transcribe_voice;
    UploadPauses pauses;
    HeldRetry held;
};

// The last guest work the owner's configuration could not do, for the access screen: which work, and what to set.
// Cleared by the next work that is done.
struct OwnerSetupNeed {
    std::string work;  // the kind of work, as the guest's messages name it
    std::string what;  // what the owner must set
    std::vector<std::string> keys;  // the secrets any one of which mends it
    bool operator==(const OwnerSetupNeed&) const = default;
};
// None also once one of its keys is set: a need the owner has met is not shown again.
std::optional<OwnerSetupNeed> owner_setup_need();

// The guest's answer to a work his host's configuration cannot do now.
inline constexpr std::string_view kOwnerSetupMissing =
    "Сейчас это сделать нельзя: у владельца бота не настроено то, что нужно для этой работы. Он увидит это у себя — "
    "попробуйте позже.";

// The guest's word, once a work, that its result is paid for and ready but could not be fetched yet.
inline constexpr std::string_view kResultHeld =
    "Результат готов, но пока не скачался с сервера модели. Пришлю его, как только получится, — просить ещё раз не "
    "нужно.";

// Ends a computed work (the course's or one taken up after a restart). A result still held keeps the work open:
// the guest is told so once, `retry` is called again after each back-off of `state.held` until it gives anything
// else, and a quit meanwhile returns at once with the record left "running" for the next start. An error then is
// the work's failure, told in the chat; a result is delivered. The work's folder goes once the work is over.
void end_guest_work(const TelegramClient& client, GuestBotState& state, GuestWork& work, GuestResult result,
                    const std::function<GuestResult()>& retry);

// Computes the work on this thread as the course does (run under its state, every submit named in its record the
// moment it is accepted): a work taken up again goes on from the steps its folder kept, paying nothing twice.
GuestResult compute_guest_work(GuestBotState& state, const GuestWork& work);

// A held result tried again: a result step is fetched from what it kept; a step that only leads to the result
// makes the work go on from it (every step begun takes up what it kept, paying nothing again). Runs under the
// thread's collector, which names the work's requests.
GuestResult retry_held_guest_work(GuestBotState& state, const GuestWork& work);

// Carries the work from its id to its delivery; every outcome is told in the chat. The slot, the budget and the
// collector are given back on every way out, exceptions included.
void perform_guest_work(const TelegramClient& client, GuestBotState& state, std::string_view chat,
                        std::string_view guest, const NewWork& request);

}  // namespace kv
