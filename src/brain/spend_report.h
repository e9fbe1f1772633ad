#pragma once
// The spend report of the statistics screen: the journal's money since the start of the month, by kind of work and
// by provider, the paired brain's own figures merged in when it answered, and the providers' own bills.
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/async.h"
#include "base/json.h"
#include "base/threads.h"
#include "brain/spend_journal.h"

namespace kv {

// One row of the report.
struct Total {
    std::string name;
    double usd = 0;
    std::uint64_t times = 0;  // paid requests in the row: a queued request's line that ends it is not one

    json::Json to_json() const;  // {name, usd, times}
    static json::Result<Total> decode(const json::Value& v);
    bool operator==(const Total&) const = default;
};

// What the report shows for a kind of work: "разговор", "задачи", …
std::string_view spend_source_label(SpendSource s);

double sum_usd(const std::vector<Entry>& entries);
// One row per report label / per provider text (compared exactly), largest usd first.
std::vector<Total> spend_by_source(const std::vector<Entry>& entries);
std::vector<Total> spend_by_provider(const std::vector<Entry>& entries);
// Adds each further row, in order, into the first row of the same name built so far (or appends it), then sorts by
// usd, largest first, keeping the order of equal rows. Rows of equal name already inside `base` stay apart.
std::vector<Total> merge_spend_rows(std::vector<Total> base, const std::vector<Total>& further);

// Unix seconds of this month's first day at 00:00 local time in the zone (the machine's when empty); 0 when that
// midnight does not exist or exists twice, or the zone is unknown, so the whole journal counts.
std::uint64_t month_start(std::chrono::system_clock::time_point now = std::chrono::system_clock::now(),
                          std::string_view zone = {});

inline constexpr std::string_view kBalanceNote = "Остаток провайдеры по API не отдают — он виден только в их кабинете.";

struct SpendReportOptions {
    std::chrono::milliseconds provider_timeout{std::chrono::seconds(30)};
    std::string zone;  // for month_start; empty: the machine's
    StopFlag stop;     // ends the providers' reports at once (a quit)
};

// The report as JSON {ours, by_source, by_provider, reported, balance_note}. `brain` is the paired brain's answer
// to its state "spend", if any; an answer of another shape is dropped. The only failure is a report that cannot be
// written as JSON.
Task<std::expected<json::Json, std::string>> spend_report(std::optional<json::Json> brain,
                                                          SpendReportOptions options = {});

}  // namespace kv
