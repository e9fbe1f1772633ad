#pragma once
// Task budgets: a dollar ceiling and a ceiling on paid calls for one unattended task (casting a character, shooting
// a clip, one piece of the guest bot's work), so that a runaway loop of queued generations stops with a message
// naming the task. Only reservations and charges of the spend journal consult it; direct paid calls do not count.
//
// A budget lives in a slot of the operating-system thread that installed it (thread_local). A budgeted task must
// therefore run from start to end on one OS thread, as a blocking job: a coroutine that resumes on another worker
// would leave its budget behind, and work handed to another thread runs outside it.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

namespace kv {

class SavedBudget;

struct TaskBudget {
    std::string label;  // names the task in refusals
    double cap_usd = 0;
    std::uint64_t max_calls = 0;
    double spent_usd = 0;
    std::uint64_t calls = 0;

    // Installs a fresh budget on this thread and hands back the one it replaces, to be put back when the task ends.
    static SavedBudget begin(std::string label, double cap_usd, std::uint64_t max_calls);
    // Whether a request of this price may still be made; changes nothing. Without a budget everything is allowed.
    static std::expected<void, std::string> check(double price);
    // Makes the saved budget current again; the one it replaces is dropped with its counts.
    static void restore(SavedBudget saved);
    // This thread's budget as it stands, or none.
    static std::optional<TaskBudget> current();
};

// The budget a `begin` replaced (or none); opaque and movable.
class SavedBudget {
public:
    SavedBudget(SavedBudget&&) noexcept = default;
    SavedBudget& operator=(SavedBudget&&) noexcept = default;
    SavedBudget(const SavedBudget&) = delete;
    SavedBudget& operator=(const SavedBudget&) = delete;

private:
    friend struct TaskBudget;
    explicit SavedBudget(std::optional<TaskBudget> b) : budget_(std::move(b)) {}
    std::optional<TaskBudget> budget_;
};

SavedBudget begin_task_budget(std::string label, double cap_usd, std::uint64_t max_calls);
void end_task_budget(SavedBudget saved);

// begin_task_budget on construction, end_task_budget on every way out of the scope.
class TaskBudgetScope {
public:
    TaskBudgetScope(std::string label, double cap_usd, std::uint64_t max_calls)
        : saved_(begin_task_budget(std::move(label), cap_usd, max_calls)) {}
    ~TaskBudgetScope() { end_task_budget(std::move(saved_)); }
    TaskBudgetScope(const TaskBudgetScope&) = delete;
    TaskBudgetScope& operator=(const TaskBudgetScope&) = delete;

private:
    SavedBudget saved_;
};

namespace detail {
// What SpendJournal::charge books: one call always, the amount only when it is finite and not negative.
void book_task_budget(double usd);
}  // namespace detail

}  // namespace kv
