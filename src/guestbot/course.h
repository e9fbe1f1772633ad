#pragma once
// The course of one guest work on its guest's worker thread: name it, open its budget and output collector, store
// the request, wait for one of the two computing slots the whole bot shares, compute, deliver, free the slot. A work
// whose paid result is held goes on waiting for it on a thread of its own, for a bounded time, while the guest's
// worker answers him.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/threads.h"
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

// How a work whose paid result is held (paid for, its link or ticket kept, not fetched yet) is tried again: after
// `first`, doubled after each further try, never above `cap`, and for `bound` in all from its first hold. That
// moment is kept in the work's folder, so the time of every run counts, restarts included; once it has passed the
// work ends, its link or ticket left where it is.
struct HeldRetry {
    std::chrono::milliseconds first = std::chrono::minutes(2);
    std::chrono::milliseconds cap = std::chrono::minutes(30);
    std::chrono::milliseconds bound = std::chrono::hours(24);
};

// The threads of the works that wait for a held result, each on a timer of its own, so that no guest's worker is
// kept from his other messages meanwhile. Each runs under the stop it was given (the bot's) and a stop of its own,
// which the destructor raises before it joins them.
class HeldWorks {
public:
    HeldWorks() = default;
    HeldWorks(const HeldWorks&) = delete;
    HeldWorks& operator=(const HeldWorks&) = delete;
    ~HeldWorks();

    // Runs `body` on a thread of its own under both stops; false when no thread could be made.
    bool start(const StopFlag& outer, std::function<void()> body);
    // Waits until every work started here has ended (at its result, its bound, or a stop).
    void wait_idle();
    // Threads started and not yet ended.
    std::size_t running() const;

private:
    struct Entry {
        std::thread thread;
        StopFlag stop;
        std::shared_ptr<std::atomic<bool>> ended;  // the body has returned: joined at the next start
    };
    mutable std::mutex mutex_;
    std::condition_variable ended_;
    std::vector<Entry> entries_;
    std::size_t running_ = 0;
    bool closed_ = false;
};

// What the bot's workers share beyond the Telegram client; one per running bot.
struct GuestBotState {
    GuestStepTable steps;
    WorkSlots slots;
    GuestJobRunner run = run_guest_job;
    VoiceTranscriber transcribe = transcribe_voice;
    UploadPauses pauses;
    HeldRetry held;
    HeldWorks held_works;  // last: its threads, which use the rest, end before the rest goes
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

// A paid result that ended its work without coming: which work, the request paid for, and the file that keeps its
// address or ticket (left in place). For the access screen; the latest one is kept while the program runs.
struct OwnerHeldNotice {
    std::string work;     // the work's id
    std::string request;  // the request id the service gave
    std::string kept;     // the path of its link or ticket
    bool operator==(const OwnerHeldNotice&) const = default;
};
std::optional<OwnerHeldNotice> owner_held_notice();

// The guest's word, once a work, that its result is ready at the service but could not be fetched yet.
inline constexpr std::string_view kResultHeld =
    "Результат готов, но пока не скачался с сервера модели. Пришлю его, как только получится, — просить ещё раз не "
    "нужно.";
// The same while the service has not said the result is ready.
inline constexpr std::string_view kResultPending =
    "Модель пока не отдала результат. Пришлю его, как только он будет, — просить ещё раз не нужно.";
// The guest's word when a held result did not come within the bound: the work is over.
inline constexpr std::string_view kResultLost =
    "Результат так и не удалось получить с сервера модели. За эту работу больше ничего не спишется; если она ещё "
    "нужна, пришлите просьбу ещё раз.";
// The guest's word when the owner's settings do not read and his rights were never read in this run.
inline constexpr std::string_view kRightsUnreadable =
    "Сейчас не могу взяться за работу: у владельца бота не читаются настройки. Пришлите просьбу чуть позже.";

// Ends a computed work (the course's or one taken up after a restart). A result still held keeps the work open: the
// guest is told so once, and the work waits on a thread of its own (state.held_works, carry_guest_work there); a
// quit meanwhile ends that wait with the record left "running" for the next start. Any other error is the work's
// failure, told in the chat; a result is delivered. The work's folder goes once the work is over.
void end_guest_work(const TelegramClient& client, GuestBotState& state, GuestWork& work, GuestResult result);

// The same on the calling thread: a held result is tried again (retry_held_guest_work) after each back-off of
// `state.held` until it gives anything else or the bound has passed, when the work ends with the guest and the
// owner told and what keeps the result left in place. Runs under the thread's collector, which names the work's
// requests.
void carry_guest_work(const TelegramClient& client, GuestBotState& state, GuestWork& work, GuestResult result);

// Runs `compute` inside one of the bot's computing slots, waiting for one first when both are taken; a stop while
// waiting gives a stopped error without computing.
GuestResult in_work_slot(WorkSlots& slots, const std::function<GuestResult()>& compute);

// Computes the work on this thread as the course does (run under its state, every submit named in its record the
// moment it is accepted): a work taken up again goes on from the steps its folder kept, paying nothing twice.
GuestResult compute_guest_work(GuestBotState& state, const GuestWork& work);

// A held result tried again: a result step is fetched from what it kept (a picture passing the empty-frame rule
// as one fetched at once); a step that only leads to the result makes the work go on from it inside a computing
// slot (every step begun takes up what it kept, paying nothing again). Runs under the thread's collector, which
// names the work's requests.
GuestResult retry_held_guest_work(GuestBotState& state, const GuestWork& work);

// The result taken up from the work's folder (take_up_guest_result), a picture through the empty-frame rule: a dark
// one after the first run makes the second run inside a computing slot, after the second it is the refusal.
GuestResult taken_up_guest_result(GuestBotState& state, const GuestWork& work, const std::vector<FalOutput>& outputs);

// Carries the work from its id to its delivery; every outcome is told in the chat. The slot, the budget and the
// collector are given back on every way out, exceptions included.
void perform_guest_work(const TelegramClient& client, GuestBotState& state, std::string_view chat,
                        std::string_view guest, const NewWork& request);

}  // namespace kv
