#include "guestbot/course.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <filesystem>
#include <iostream>
#include <vector>

#include <fmt/format.h>

#include "base/threads.h"
#include "brain/task_budget.h"
#include "guestbot/delivery.h"
#include "guestbot/guest_job.h"
#include "fal/fal.h"
#include "settings/secrets.h"
#include "guestbot/kept_steps.h"
#include "base/files.h"

namespace kv {

namespace {

namespace fs = std::filesystem;

std::mutex owner_setup_mutex;
std::optional<OwnerSetupNeed> owner_setup_last;

void set_owner_setup(std::optional<OwnerSetupNeed> need) {
    std::lock_guard l(owner_setup_mutex);
    owner_setup_last = std::move(need);
}

// The thread's fal output collector for the length of one work, the previous one put back at the end.
class CollectorScope {
public:
    CollectorScope() : previous_(fal_outputs_begin()) {}
    ~CollectorScope() { fal_outputs_take(std::move(previous_)); }
    CollectorScope(const CollectorScope&) = delete;
    CollectorScope& operator=(const CollectorScope&) = delete;

private:
    FalCollector previous_;
};

// A work's place in the slots: given back however the work ends, since one leaked slot would halve the bot for the
// rest of its run.
class SlotHold {
public:
    explicit SlotHold(WorkSlots& slots) : slots_(slots) {}
    ~SlotHold() {
        {
            std::lock_guard l(slots_.mutex);
            if (state_ == State::Waiting && slots_.waiting > 0) --slots_.waiting;
            if (state_ == State::Running && slots_.running > 0) --slots_.running;
        }
        if (state_ == State::Running) slots_.freed.notify_one();
    }
    // Gives a held slot back before the work ends (a work that only waits for its result to come down).
    void release() {
        {
            std::lock_guard l(slots_.mutex);
            if (state_ != State::Running) return;
            if (slots_.running > 0) --slots_.running;
            state_ = State::None;
        }
        slots_.freed.notify_one();
    }
    SlotHold(const SlotHold&) = delete;
    SlotHold& operator=(const SlotHold&) = delete;

    // A slot at once, or the number of works ahead (running and waiting as they stand) for a wait.
    std::optional<unsigned> try_take() {
        std::lock_guard l(slots_.mutex);
        if (slots_.running < kWorkSlotLimit) {
            ++slots_.running;
            state_ = State::Running;
            return std::nullopt;
        }
        ++slots_.waiting;
        state_ = State::Waiting;
        return slots_.running + slots_.waiting - 1;
    }
    // Waits for a free slot; false (still waiting, nothing taken) once the thread's stop is set, which wakes the
    // wait itself.
    bool wait() {
        const std::stop_token stop = stop_token_of(current_stop());
        std::unique_lock l(slots_.mutex);
        if (!slots_.freed.wait(l, stop, [&] { return slots_.running < kWorkSlotLimit; })) return false;
        if (stop_requested()) return false;
        --slots_.waiting;
        ++slots_.running;
        state_ = State::Running;
        return true;
    }

private:
    enum class State { None, Waiting, Running };
    WorkSlots& slots_;
    State state_ = State::None;
};

// Every request the work submits is named in its record the moment it is accepted, so a work cut off by a quit
// or a crash still tells which paid requests are its own; the thread's previous observer is put back at the end.
class SubmitsNamed {
public:
    explicit SubmitsNamed(const GuestWork& work)
        : previous_(fal_observe_submits([&work](const FalOutput& accepted) {
              std::vector<FalOutput> outputs = fal_outputs();
              outputs.push_back(accepted);
              save_guest_job(GuestJobState::Running, work, outputs);
          })) {}
    ~SubmitsNamed() { fal_observe_submits(std::move(previous_)); }
    SubmitsNamed(const SubmitsNamed&) = delete;
    SubmitsNamed& operator=(const SubmitsNamed&) = delete;

private:
    FalSubmitObserver previous_;
};

GuestResult compute(GuestBotState& state, const GuestWork& work) {
    try {
        return state.run(work.kind, work.source, work.request, guest_work_steps(work.guest, work.id));
    } catch (const std::exception& e) {
        // A fault of the computation is this work's failure, not a silent end of the guest's update.
        return GuestResult::error(fmt::format("внутренний сбой: {}", e.what()));
    }
}

}  // namespace

GuestResult retry_held_guest_work(GuestBotState& state, const GuestWork& work) {
    if (latest_step_is_result(guest_work_steps(work.guest, work.id))) return take_up_guest_result(work, fal_outputs());
    return compute_guest_work(state, work);
}

GuestResult compute_guest_work(GuestBotState& state, const GuestWork& work) {
    SubmitsNamed named(work);
    return compute(state, work);
}

void end_guest_work(const TelegramClient& client, GuestBotState& state, GuestWork& work, GuestResult result,
                    const std::function<GuestResult()>& retry) {
    const fs::path steps = guest_work_steps(work.guest, work.id);
    const fs::path told = steps / "обещано";
    for (unsigned tries = 1; result.kind == GuestResult::Kind::Error && result.held; ++tries) {
        const auto pause = fal_backoff(state.held.first, state.held.cap, tries);
        std::cerr << fmt::format("работа {}: результат оплачен, но не получен ({}); пробую снова через {} с\n",
                                 work.id, result.content,
                                 std::chrono::duration_cast<std::chrono::seconds>(pause).count())
                  << std::flush;
        std::error_code ec;
        if (!fs::exists(told, ec)) {
            send_message(client, work.chat, std::string(kResultHeld));
            (void)files::write_atomic(told, "");
        }
        if (!sleep_unless_stopped(pause)) return;
        result = retry();
        if (stop_requested()) return;
    }
    if (result.kind == GuestResult::Kind::Error) {
        work.error = result.content;
        save_guest_job(GuestJobState::Failed, work);
        if (!result.owner_setup.empty()) {
            // The owner's settings are none of the guest's business: he hears that it cannot be done now.
            set_owner_setup(OwnerSetupNeed{std::string(guest_kind_label(work.kind)), result.owner_setup, result.owner_keys});
            send_message(client, work.chat, std::string(kOwnerSetupMissing));
            return;
        }
        send_message(client, work.chat, fmt::format("Не вышло: {}", work.error));
        forget_guest_steps(work.guest, work.id);
        return;
    }
    set_owner_setup(std::nullopt);
    save_guest_job(GuestJobState::Ready, work);
    deliver_guest_result(client, state.steps, work, result, state.pauses);
    forget_guest_steps(work.guest, work.id);
}

std::optional<OwnerSetupNeed> owner_setup_need() {
    std::optional<OwnerSetupNeed> need;
    {
        std::lock_guard l(owner_setup_mutex);
        need = owner_setup_last;
    }
    // The keys are read outside the lock: the keyring may take its time.
    if (need && std::any_of(need->keys.begin(), need->keys.end(), [](const std::string& k) { return secret_present(k); }))
        return std::nullopt;
    return need;
}

void perform_guest_work(const TelegramClient& client, GuestBotState& state, std::string_view chat,
                        std::string_view guest, const NewWork& request) {
    GuestWork work{next_work_id(guest), std::string(guest), std::string(chat), request.kind, request.request,
                   request.source, {}};
    CollectorScope collector;
    TaskBudgetScope budget(fmt::format("работа {}", work.id), 2.00, 6);
    prepare_guest_folder(work.guest, work.request, work.source);
    save_guest_job(GuestJobState::Queued, work);

    SlotHold slot(state.slots);
    if (auto ahead = slot.try_take()) {
        send_message(client, work.chat,
                     fmt::format("Приняла. Сейчас считаются другие работы — перед вами {}. Начну, как освободится.",
                                 *ahead));
        // A quit while waiting: the work never starts and its record stays "queued" for the next start to close.
        if (!slot.wait()) return;
    }
    if (stop_requested()) return;
    send_message(client, work.chat, fmt::format("Делаю {}…", guest_kind_label(work.kind)));
    save_guest_job(GuestJobState::Running, work);

    GuestResult result;
    {
        SubmitsNamed named(work);
        result = compute(state, work);
    }
    // Cut off by a quit: the record stays "running" with its requests named and their tickets kept, and the next
    // start of the bot takes it up; the guest hears nothing now, since nothing can be sent any more.
    if (result.kind == GuestResult::Kind::Error && stop_requested()) return;
    // Waiting for a paid result to come down computes nothing: the slot is another work's meanwhile.
    if (result.held) slot.release();
    end_guest_work(client, state, work, std::move(result), [&] { return retry_held_guest_work(state, work); });
}

}  // namespace kv
