#include "guestbot/course.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <filesystem>
#include <vector>

#include <fmt/format.h>

#include "base/files.h"
#include "base/log.h"
#include "base/text.h"
#include "base/threads.h"
#include "brain/task_budget.h"
#include "fal/fal.h"
#include "fal/gate.h"
#include "guestbot/delivery.h"
#include "guestbot/guest_job.h"
#include "guestbot/kept_steps.h"
#include "settings/secrets.h"

namespace kv {

namespace {

namespace fs = std::filesystem;

std::mutex owner_setup_mutex;
std::optional<OwnerSetupNeed> owner_setup_last;

void set_owner_setup(std::optional<OwnerSetupNeed> need) {
    std::lock_guard l(owner_setup_mutex);
    owner_setup_last = std::move(need);
}

std::optional<OwnerHeldNotice> owner_held_last;  // under owner_setup_mutex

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
    // Every paid step of the work asks the gate again: a right taken meanwhile stops the next one.
    PaidWorkScope paid(guest_paid_work(work));
    try {
        return state.run(work.kind, work.source, work.request, guest_work_steps(work.guest, work.id));
    } catch (const std::exception& e) {
        // A fault of the computation is this work's failure, not a silent end of the guest's update.
        return GuestResult::error(fmt::format("внутренний сбой: {}", e.what()));
    }
}

using Clock = std::chrono::system_clock;

std::int64_t unix_ms(Clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

// When the work's result was first held: kept in its folder at the first hold, so that every later run counts
// from the same moment. A file that does not read counts from when it was written; a folder that cannot keep one
// counts from now.
Clock::time_point held_since(const fs::path& steps) {
    const fs::path file = steps / "удержано";
    if (auto held = files::read(file)) {
        const std::string t = text::trim(*held);
        if (!t.empty() && t.size() <= 18 && t.find_first_not_of("0123456789") == std::string::npos)
            return Clock::time_point(std::chrono::milliseconds(std::stoll(t)));
    }
    std::error_code ec;
    const auto written = fs::last_write_time(file, ec);
    if (!ec) return std::chrono::time_point_cast<Clock::duration>(std::chrono::file_clock::to_sys(written));
    const auto now = Clock::now();
    (void)files::write_atomic(file, std::to_string(unix_ms(now)));
    return now;
}

// A held work whose bound has passed: the record failed, the guest and the owner told, and what keeps the paid
// result (its link, its ticket) left where it is, with the work's folder around it.
void give_up_held(const TelegramClient& client, GuestWork& work) {
    auto held = held_step(work, fal_outputs());
    const std::string request = held ? held->request : std::string();
    const std::string kept = held ? held->kept.string() : guest_work_steps(work.guest, work.id).string();
    work.error = std::string(kResultLost);
    save_guest_job(GuestJobState::Failed, work);
    log::warn("guestbot", fmt::format("работа {}: оплаченный результат (запрос {}) не получен за отведённое время; "
                                      "работа закрыта, его адрес или квиток оставлен: {}",
                                      work.id, request.empty() ? "не назван" : request, kept));
    {
        std::lock_guard l(owner_setup_mutex);
        owner_held_last = OwnerHeldNotice{work.id, request, kept};
    }
    send_message(client, work.chat, std::string(kResultLost));
}

// Ends a work whose result is not held: its failure told, or its result delivered.
void finish_guest_work(const TelegramClient& client, GuestBotState& state, GuestWork& work, const GuestResult& result) {
    if (result.kind == GuestResult::Kind::Error) {
        work.error = result.content;
        save_guest_job(GuestJobState::Failed, work);
        if (!result.owner_setup.empty()) {
            // The owner's settings are none of the guest's business: he hears that it cannot be done now.
            set_owner_setup(OwnerSetupNeed{std::string(guest_kind_label(work.kind)), result.owner_setup, result.owner_keys});
            forget_guest_steps(work.guest, work.id);  // nothing was paid: only the work's own inputs are there
            send_message(client, work.chat, std::string(kOwnerSetupMissing));
            return;
        }
        // Stopped for a right taken meanwhile: the guest hears it in his own words, the record keeps the owner's.
        const Skill right = guest_kind_skill(work.kind);
        const PaidVerdict now = paid_gate(PaidWork{guest_paid_work(work).label, std::nullopt, work.guest, right});
        send_message(client, work.chat,
                     now.kind == PaidVerdict::Kind::no_right ? right_gone_text(paid_people(), work.guest, right)
                                                             : fmt::format("Не вышло: {}", work.error));
        forget_guest_steps(work.guest, work.id);
        return;
    }
    set_owner_setup(std::nullopt);
    save_guest_job(GuestJobState::Ready, work);
    deliver_guest_result(client, state.steps, work, result, state.pauses);
    forget_guest_steps(work.guest, work.id);
}

// The first word on a held result, said once a work whatever the restarts: "ready" only when the service said so.
// False once the bound has passed.
bool note_hold(const TelegramClient& client, GuestBotState& state, const GuestWork& work, Clock::time_point& until) {
    const fs::path steps = guest_work_steps(work.guest, work.id);
    until = held_since(steps) + state.held.bound;
    if (Clock::now() >= until) return false;
    const fs::path told = steps / "обещано";
    std::error_code ec;
    if (!fs::exists(told, ec)) {
        auto held = held_step(work, fal_outputs());
        send_message(client, work.chat, std::string(held && held->ready ? kResultHeld : kResultPending));
        (void)files::write_atomic(told, "");
    }
    return true;
}

}  // namespace

HeldWorks::~HeldWorks() {
    std::vector<Entry> ending;
    {
        std::lock_guard l(mutex_);
        closed_ = true;
        ending.swap(entries_);
    }
    for (Entry& e : ending) e.stop->store(true);
    for (Entry& e : ending)
        if (e.thread.joinable()) e.thread.join();
}

bool HeldWorks::start(const StopFlag& outer, std::function<void()> body) {
    StopFlag own = make_stop_flag();
    auto ended = std::make_shared<std::atomic<bool>>(false);
    std::vector<std::thread> done;
    std::lock_guard l(mutex_);
    if (closed_) return false;
    // Threads whose work is over are joined here, so that a bot that runs for months keeps none of them.
    std::erase_if(entries_, [&](Entry& e) {
        if (!e.ended->load()) return false;
        done.push_back(std::move(e.thread));
        return true;
    });
    for (std::thread& t : done)
        if (t.joinable()) t.join();
    try {
        std::thread t([this, own, outer, ended, body = std::move(body)]() mutable {
            {
                // The bot's stop raises this work's own, which the destructor raises too.
                std::stop_callback relay(stop_token_of(outer), [own] { own->store(true); });
                StopScope scope(own);
                try {
                    body();
                } catch (const std::exception& e) {
                    log::warn("guestbot", fmt::format("гостевой бот: {}", e.what()));
                }
                body = nullptr;
            }
            std::lock_guard finished(mutex_);
            --running_;
            ended->store(true);
            ended_.notify_all();
        });
        entries_.push_back(Entry{std::move(t), std::move(own), std::move(ended)});
    } catch (const std::system_error&) {
        return false;
    }
    ++running_;
    return true;
}

void HeldWorks::wait_idle() {
    std::unique_lock l(mutex_);
    ended_.wait(l, [&] { return running_ == 0; });
}

std::size_t HeldWorks::running() const {
    std::lock_guard l(mutex_);
    return running_;
}

std::optional<OwnerHeldNotice> owner_held_notice() {
    std::lock_guard l(owner_setup_mutex);
    return owner_held_last;
}

GuestResult in_work_slot(WorkSlots& slots, const std::function<GuestResult()>& compute) {
    SlotHold slot(slots);
    if (slot.try_take() && !slot.wait()) return GuestResult::error(FalError::stopped().message());
    return compute();
}

GuestResult taken_up_guest_result(GuestBotState& state, const GuestWork& work, const std::vector<FalOutput>& outputs) {
    GuestResult r = take_up_guest_result(work, outputs);
    if (r.kind != GuestResult::Kind::Picture) return r;
    const fs::path steps = guest_work_steps(work.guest, work.id);
    const unsigned step = latest_step_number(steps).value_or(1);
    return dark_frame_rule(std::move(r), steps, step, [&] {
        return in_work_slot(state.slots, [&] { return compute_guest_work(state, work); });
    });
}

GuestResult retry_held_guest_work(GuestBotState& state, const GuestWork& work) {
    // Asked again before a held result is taken up, as at every paid step: a guest removed meanwhile gets nothing,
    // and a work this folder can no longer tell its own is left held.
    const PaidVerdict v = paid_gate(guest_paid_work(work));
    if (v.kind == PaidVerdict::Kind::no_right) return GuestResult::error(v.text);
    if (!v) {
        GuestResult held = GuestResult::error(v.kind == PaidVerdict::Kind::unsure ? paid_unsure_text(v) : v.text);
        held.held = true;
        return held;
    }
    if (latest_step_is_result(guest_work_steps(work.guest, work.id)))
        return taken_up_guest_result(state, work, fal_outputs());
    // Going on from a step that leads to the result pays for the steps after it: a computation like any other.
    return in_work_slot(state.slots, [&] { return compute_guest_work(state, work); });
}

GuestResult compute_guest_work(GuestBotState& state, const GuestWork& work) {
    SubmitsNamed named(work);
    return compute(state, work);
}

void carry_guest_work(const TelegramClient& client, GuestBotState& state, GuestWork& work, GuestResult result) {
    for (unsigned tries = 1; result.kind == GuestResult::Kind::Error && result.held; ++tries) {
        Clock::time_point until;
        if (!note_hold(client, state, work, until)) {
            give_up_held(client, work);
            return;
        }
        // The last try falls at the bound rather than a whole pause after it.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
        const auto pause = std::clamp(fal_backoff(state.held.first, state.held.cap, tries),
                                      std::chrono::milliseconds(0), std::max(left, std::chrono::milliseconds(0)));
        log::warn("guestbot", fmt::format("работа {}: результат оплачен, но не получен ({}); пробую снова через {} мс",
                                          work.id, result.content, pause.count()));
        if (!sleep_unless_stopped(pause)) return;
        result = retry_held_guest_work(state, work);
        if (stop_requested()) return;
    }
    finish_guest_work(client, state, work, result);
}

void end_guest_work(const TelegramClient& client, GuestBotState& state, GuestWork& work, GuestResult result) {
    if (!(result.kind == GuestResult::Kind::Error && result.held)) {
        finish_guest_work(client, state, work, result);
        return;
    }
    Clock::time_point until;
    if (!note_hold(client, state, work, until)) {
        give_up_held(client, work);
        return;
    }
    // The wait goes to a thread of its own with the work's requests and what is left of its budget; the guest's
    // worker goes back to his messages.
    const std::optional<TaskBudget> budget = TaskBudget::current();
    auto body = [&state, work, result, outputs = fal_outputs(), budget, token = client.token,
                 web = client.web]() mutable {
        const TelegramClient own{std::move(token), std::move(web)};
        FalOutputsScope calls(std::move(outputs));
        std::optional<TaskBudgetScope> scope;
        if (budget)
            scope.emplace(budget->label, std::max(0.0, budget->cap_usd - budget->spent_usd),
                          budget->max_calls > budget->calls ? budget->max_calls - budget->calls : 0);
        carry_guest_work(own, state, work, std::move(result));
    };
    if (!state.held_works.start(current_stop(), body)) body();  // no thread to be had: waited for here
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
                   request.source, {}, paid_work_owner()};
    // The gate before anything is kept or paid: the right is asked as it stands now, not as the dialog saw it.
    const Skill right = guest_kind_skill(work.kind);
    if (PaidVerdict v = paid_gate(PaidWork{guest_paid_work(work).label, std::nullopt, work.guest, right}); !v) {
        // Rights that cannot be read now are no refusal: the guest hears to come back, the owner was told why.
        send_message(client, work.chat,
                     v.kind == PaidVerdict::Kind::unsure
                         ? std::string(kRightsUnreadable)
                         : allowed_skills_text(paid_people(), work.guest, right).value_or("Это вам не открыто."));
        return;
    }
    FalOutputsScope collector;  // the work's calls, for its record
    TaskBudgetScope budget(fmt::format("работа {}", work.id), 2.00, 6);
    prepare_guest_folder(work.guest, work.request, work.source);
    keep_work_inputs(work);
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
    end_guest_work(client, state, work, std::move(result));
}

}  // namespace kv
