#include "brain/task_budget.h"

#include <cmath>

#include <fmt/format.h>

namespace kv {

namespace {

thread_local std::optional<TaskBudget> slot;

bool usable_amount(double usd) { return std::isfinite(usd) && usd >= 0; }

}  // namespace

SavedBudget TaskBudget::begin(std::string label, double cap_usd, std::uint64_t max_calls) {
    std::optional<TaskBudget> previous = std::move(slot);
    slot = TaskBudget{std::move(label), cap_usd, max_calls, 0, 0};
    return SavedBudget(std::move(previous));
}

std::expected<void, std::string> TaskBudget::check(double price) {
    if (!slot) return {};
    const TaskBudget& b = *slot;
    if (b.calls >= b.max_calls)
        return std::unexpected(fmt::format(
            "{}: уже сделано {} обращений к моделям — это потолок задачи. Похоже на повтор по кругу, а не на работу",
            b.label, b.calls));
    // A price that is not a number or below zero would let every later request through: refuse it as over the cap.
    if (!usable_amount(price) || b.spent_usd + price > b.cap_usd)
        return std::unexpected(
            fmt::format("{}: задача уже стоила {:.2f} $ при потолке {:.2f} $, и этот запрос добавил бы ещё {:.2f} $",
                        b.label, b.spent_usd, b.cap_usd, price));
    return {};
}

void TaskBudget::restore(SavedBudget saved) { slot = std::move(saved.budget_); }

std::optional<TaskBudget> TaskBudget::current() { return slot; }

SavedBudget begin_task_budget(std::string label, double cap_usd, std::uint64_t max_calls) {
    return TaskBudget::begin(std::move(label), cap_usd, max_calls);
}

void end_task_budget(SavedBudget saved) { TaskBudget::restore(std::move(saved)); }

void detail::book_task_budget(double usd) {
    if (!slot) return;
    slot->calls += 1;
    if (usable_amount(usd)) slot->spent_usd += usd;
}

}  // namespace kv
