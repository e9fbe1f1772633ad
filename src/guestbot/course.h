#pragma once
// The course of one guest work on its guest's worker thread: name it, open its budget and output collector, store
// the request, wait for one of the two computing slots the whole bot shares, compute, deliver, free the slot.
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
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

using GuestJobRunner =
    std::function<GuestResult(GuestKind, const std::optional<std::string>& source, const std::string& request)>;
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

// Carries the work from its id to its delivery; every outcome is told in the chat. The slot, the budget and the
// collector are given back on every way out, exceptions included.
void perform_guest_work(const TelegramClient& client, GuestBotState& state, std::string_view chat,
                        std::string_view guest, const NewWork& request);

}  // namespace kv
