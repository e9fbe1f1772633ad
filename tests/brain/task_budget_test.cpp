#include "brain/task_budget.h"

#include <cmath>
#include <limits>
#include <thread>

#include <gtest/gtest.h>

#include "brain/spend_journal.h"
#include "testing/testing.h"

using namespace kv;

namespace {

const char* kCalls =
    "{}: уже сделано {} обращений к моделям — это потолок задачи. Похоже на повтор по кругу, а не на работу";

std::string calls_text(const std::string& label, int n) { return fmt::format(fmt::runtime(kCalls), label, n); }

struct Journal {
    kv::testing::TempDir dir;
    kv::testing::EnvGuard guard{"KORVANE_STATE_DIR", (dir / "state").string()};
};

}  // namespace

TEST(TaskBudget, WithoutBudgetEverythingPassesAndChargesBookNothing) {
    Journal j;
    EXPECT_FALSE(TaskBudget::current());
    EXPECT_TRUE(TaskBudget::check(1e9));
    EXPECT_TRUE(TaskBudget::check(std::nan("")));
    SpendJournal::charge(SpendSource::images, "fal", "m", 3.0, "r", "");
    EXPECT_FALSE(TaskBudget::current());
    EXPECT_EQ(read_spend_journal(0).size(), 1u);
}

TEST(TaskBudget, CallCeilingAfterSixChargesThroughTheJournal) {
    Journal j;
    TaskBudgetScope scope("портрет Оли", 1.0, 6);
    for (int i = 0; i < 6; ++i) {
        auto r = SpendJournal::reserve(0.125);
        ASSERT_TRUE(r) << i << ": " << r.error();
        SpendJournal::charge(SpendSource::images, "fal", "m", 0.125, fmt::format("r{}", i), "");
    }
    auto seventh = SpendJournal::reserve(0.125);
    ASSERT_FALSE(seventh);
    EXPECT_EQ(seventh.error(), calls_text("портрет Оли", 6));
    EXPECT_EQ(TaskBudget::current()->spent_usd, 0.75);
    EXPECT_EQ(read_spend_journal(0).size(), 6u);
}

TEST(TaskBudget, DollarCeilingIsStrictAndCallsComeFirst) {
    struct Case {
        const char* name;
        double spent;
        std::uint64_t calls, max_calls;  // calls: free charges besides the one of `spent`
        double price;
        std::string expected;  // empty: allowed
    };
    const std::string dollars = "клип: задача уже стоила 0.50 $ при потолке 0.75 $, и этот запрос добавил бы ещё ";
    const double inf = std::numeric_limits<double>::infinity();
    const std::vector<Case> cases = {
        {"total equals the cap", 0.5, 0, 10, 0.25, ""},
        {"over the cap", 0.5, 0, 10, 0.5, dollars + "0.50 $"},
        {"both ceilings: calls win", 0.5, 9, 10, 0.5, calls_text("клип", 10)},
        {"no calls allowed at all", 0, 0, 0, 0, calls_text("клип", 0)},
        {"not a number", 0.5, 0, 10, std::nan(""), dollars + "nan $"},
        {"infinite", 0.5, 0, 10, inf, dollars + "inf $"},
        {"negative", 0.5, 0, 10, -0.25, dollars + "-0.25 $"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TaskBudgetScope scope("клип", 0.75, c.max_calls);
        // Bring the budget to the row's counts with charges of the journal's own booking.
        Journal j;
        for (std::uint64_t i = 0; i < c.calls; ++i) SpendJournal::charge(SpendSource::video, "fal", "m", 0, "r", "");
        if (c.spent > 0) SpendJournal::charge(SpendSource::video, "fal", "m", c.spent, "r", "");
        auto budget = *TaskBudget::current();
        auto r = TaskBudget::check(c.price);
        if (c.expected.empty()) EXPECT_TRUE(r) << r.error();
        else EXPECT_EQ(r.error(), c.expected);
        // Checking changes nothing.
        EXPECT_EQ(TaskBudget::current()->calls, budget.calls);
        EXPECT_EQ(TaskBudget::current()->spent_usd, budget.spent_usd);
    }
}

TEST(TaskBudget, BadAmountsCountTheCallButNeverSwitchTheCeilingOff) {
    Journal j;
    TaskBudgetScope scope("t", 1.0, 10);
    SpendJournal::charge(SpendSource::images, "fal", "m", std::nan(""), "r", "");
    SpendJournal::charge(SpendSource::images, "fal", "m", -5.0, "r", "");
    SpendJournal::charge(SpendSource::images, "fal", "m", std::numeric_limits<double>::infinity(), "r", "");
    SpendJournal::charge(SpendSource::images, "fal", "m", 0.5, "r", "");
    auto b = *TaskBudget::current();
    EXPECT_EQ(b.calls, 4u);
    EXPECT_EQ(b.spent_usd, 0.5);
    EXPECT_TRUE(TaskBudget::check(0.5));
    EXPECT_FALSE(TaskBudget::check(0.51));
}

TEST(TaskBudget, NestedBudgetsRestoreTheOuterCountsAndStayOnTheirThread) {
    Journal j;
    auto outer_saved = begin_task_budget("внешняя", 2.0, 5);
    SpendJournal::charge(SpendSource::video, "fal", "m", 0.5, "r", "");
    {
        auto inner_saved = TaskBudget::begin("внутренняя", 0.1, 1);
        EXPECT_EQ(TaskBudget::current()->label, "внутренняя");
        SpendJournal::charge(SpendSource::video, "fal", "m", 0.1, "r", "");
        EXPECT_EQ(TaskBudget::check(0.0).error(), calls_text("внутренняя", 1));
        TaskBudget::restore(std::move(inner_saved));
    }
    auto outer = *TaskBudget::current();
    EXPECT_EQ(outer.label, "внешняя");
    EXPECT_EQ(outer.calls, 1u);
    EXPECT_EQ(outer.spent_usd, 0.5);

    // Another thread has a slot of its own: no budget there, and its charges never reach ours.
    std::thread([] {
        EXPECT_FALSE(TaskBudget::current());
        EXPECT_TRUE(SpendJournal::reserve(100.0));
        SpendJournal::charge(SpendSource::video, "fal", "m", 100.0, "r", "");
    }).join();
    EXPECT_EQ(TaskBudget::current()->spent_usd, 0.5);

    end_task_budget(std::move(outer_saved));
    EXPECT_FALSE(TaskBudget::current());
}
