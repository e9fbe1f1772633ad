#pragma once
// The course of one guest work on its guest's worker thread: name it, open its budget and output collector, store
// the request, wait for one of the two computing slots the whole bot shares, compute, deliver, free the slot.
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>
#include <string_view>

#include "guestbot/dialog.h"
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

// What the bot's workers share beyond the Telegram client; one per running bot.
struct GuestBotState {
    GuestStepTable steps;
    WorkSlots slots;
    GuestJobRunner run = run_guest_job;
    VoiceTranscriber transcribe = transcribe_voice;
    UploadPauses pauses;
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

// Carries the work from its id to its delivery; every outcome is told in the chat. The slot, the budget and the
// collector are given back on every way out, exceptions included.
void perform_guest_work(const TelegramClient& client, GuestBotState& state, std::string_view chat,
                        std::string_view guest, const NewWork& request);

}  // namespace kv
