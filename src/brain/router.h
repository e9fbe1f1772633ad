#pragma once
// The one entry through which the application asks its local agent runtime: it picks a tier for each task and
// says why, calls the backend, prices the answer, adds it to this month's totals and journals it. Calls block;
// run them on the blocking pool.
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/local_time.h"
#include "brain/backend.h"
#include "brain/spend_journal.h"
#include "brain/spending.h"
#include "brain/tiers.h"

namespace kv {

struct BrainTask {
    std::string text;
    bool background = false;     // nobody waits for it (scheduled jobs, rule making)
    bool needs_tools = false;
    bool strong_wanted = false;  // looked at only for background tasks
};

enum class TierKind { local, main, strong };

struct Route {
    TierKind tier = TierKind::main;
    std::string reason;
    bool operator==(const Route&) const = default;
};

struct BrainAnswer {
    std::string text;
    std::string model;      // the reply's model, else the tier's
    std::string billed_as;  // the tier's model, whose prices counted
    std::string reason;
    std::uint64_t took_ms = 0;
    double cost = 0;        // dollars; 0 for the local tier
    TierKind tier = TierKind::main;
};

// The categories of the month totals, in this order; their names are the keys of the spending view.
enum class SpendCategory { chat, meetings, transcription };
std::string_view spend_category_name(SpendCategory c);
// The category an answer of this source counts under: meetings for meetings, chat for everything else.
SpendCategory category_of(SpendSource source);

struct MonthSpend {
    std::string month;                        // "2025-03"
    std::map<SpendCategory, double> totals;   // in category order; present once charged
};

// The session every caller asks in.
inline constexpr std::string_view kDefaultSession = "main";

// Seconds since 1970 of the system clock (unix_now); tests inject their own.
using UnixClock = std::function<std::int64_t()>;

// "YYYY-MM" of the UTC month of `unix_seconds` (a time before 1970 counts as 0).
std::string month_key(std::int64_t unix_seconds);
std::string month_key();

// Rules in order: background+strong_wanted → strong, background → local, needs_tools → strong, a code or error
// marker → strong, at most 280 characters → main, else strong.
Route route_task(const BrainTask& task);

// Clears the totals when `month` is not theirs, adds the answer's cost under `category` and returns it.
double record_spend(MonthSpend& spend, SpendCategory category, const Tier& tier, const Usage& usage,
                    std::string_view month);

class Router {
public:
    explicit Router(std::shared_ptr<BrainBackend> backend, Tiers tiers = model_tiers(),
                    UnixClock clock = unix_now);
    Router(const Router&) = delete;
    Router& operator=(const Router&) = delete;

    std::expected<BrainAnswer, BrainError> brain_ask_blocking(std::string_view session, const BrainTask& task,
                                                              SpendSource source, const DeltaSink& on_delta);
    // The same with every piece dropped; what the background callers use.
    std::expected<BrainAnswer, BrainError> brain_ask_no_stream(std::string_view session, const BrainTask& task,
                                                               SpendSource source);
    bool health();
    // The local spending view: this router's totals, copied under the month lock.
    Spending spending_snapshot();
    MonthSpend month_spend();

    const Tiers& tiers() const { return tiers_; }
    BrainBackend& backend() const { return *backend_; }

private:
    const Tiers tiers_;
    const std::shared_ptr<BrainBackend> backend_;
    const UnixClock clock_;
    std::mutex month_mutex_;  // guards month_spend_ only; never held over a backend call or the journal
    MonthSpend month_spend_;
};

}  // namespace kv
