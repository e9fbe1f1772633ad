#include "brain/spend_report.h"

#include <algorithm>
#include <map>

#include "base/local_time.h"

#include "base/error.h"

#include "brain/provider_costs.h"

namespace kv {

namespace {

// The line that ends a queued request ("результат получен", a refusal): the request was counted when it was
// charged, so its end is no request of its own.
bool is_settlement(const Entry& e) { return e.request.has_value() && e.state != SpendState::unknown; }

std::vector<Total> group(const std::vector<Entry>& entries, auto key_of) {
    std::vector<Total> rows;
    std::map<std::string, std::size_t, std::less<>> at;
    for (const Entry& e : entries) {
        if (is_settlement(e)) continue;
        std::string key(key_of(e));
        auto [it, fresh] = at.try_emplace(key, rows.size());
        if (fresh) rows.push_back({key, 0, 0});
        rows[it->second].usd += e.usd;
        rows[it->second].times += 1;
    }
    std::stable_sort(rows.begin(), rows.end(), [](const Total& a, const Total& b) { return a.usd > b.usd; });
    return rows;
}

struct BrainSpend {
    double ours = 0;
    std::vector<Total> by_source;
    std::vector<Total> by_provider;
};

// The brain's figures, when "ours" is a number and both row lists read whole.
std::optional<BrainSpend> read_brain(const json::Json& answer) {
    if (!answer.is_object()) return std::nullopt;
    json::Value v = json::from_json(answer);
    const json::Value* ours = v.find("ours");
    const json::Value* by_source = v.find("by_source");
    const json::Value* by_provider = v.find("by_provider");
    if (!ours || !by_source || !by_provider) return std::nullopt;
    auto o = json::decode<double>(*ours);
    auto s = json::decode<std::vector<Total>>(*by_source);
    auto p = json::decode<std::vector<Total>>(*by_provider);
    if (!o || !s || !p) return std::nullopt;
    return BrainSpend{*o, std::move(*s), std::move(*p)};
}

json::Json rows_json(const std::vector<Total>& rows) {
    json::Json a = json::Json::array();
    for (const Total& t : rows) a.push_back(t.to_json());
    return a;
}

}  // namespace

json::Json Total::to_json() const {
    json::Json o = json::Json::object();
    o["name"] = name;
    o["usd"] = usd;
    o["times"] = times;
    return o;
}

json::Result<Total> Total::decode(const json::Value& v) {
    Total t;
    KV_TRY_VOID(
        json::Fields(v, "struct Total").required("name", t.name).required("usd", t.usd).required("times", t.times).finish());
    return t;
}

std::string_view spend_source_label(SpendSource s) {
    switch (s) {
        case SpendSource::chat: return "разговор";
        case SpendSource::jobs: return "задачи";
        case SpendSource::meetings: return "встречи";
        case SpendSource::video: return "ролики";
        case SpendSource::images: return "картинки";
        case SpendSource::footage: return "футажи";
        case SpendSource::text: return "правка текста";
        case SpendSource::panels: return "панели";
        case SpendSource::portraits: return "портреты";
        case SpendSource::transcription: return "расшифровка в облаке";
    }
    return "";
}

double sum_usd(const std::vector<Entry>& entries) {
    double sum = 0;
    for (const Entry& e : entries) sum += e.usd;
    return sum;
}

std::vector<Total> spend_by_source(const std::vector<Entry>& entries) {
    return group(entries, [](const Entry& e) { return spend_source_label(e.source); });
}

std::vector<Total> spend_by_provider(const std::vector<Entry>& entries) {
    return group(entries, [](const Entry& e) -> std::string_view { return e.provider; });
}

std::vector<Total> merge_spend_rows(std::vector<Total> base, const std::vector<Total>& further) {
    for (const Total& row : further) {
        auto it = std::find_if(base.begin(), base.end(), [&](const Total& t) { return t.name == row.name; });
        if (it != base.end()) {
            it->usd += row.usd;
            it->times += row.times;
        } else {
            base.push_back(row);
        }
    }
    std::stable_sort(base.begin(), base.end(), [](const Total& a, const Total& b) { return a.usd > b.usd; });
    return base;
}

std::uint64_t month_start(std::chrono::system_clock::time_point now, std::string_view zone) {
    std::optional<LocalZone> tz = zone.empty() ? std::optional(LocalZone::machine()) : LocalZone::named(zone);
    if (!tz) return 0;
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
    LocalDateTime first = tz->to_local(secs);
    first.day = 1;
    first.hour = first.minute = first.second = 0;
    // A midnight that a clock change skips or passes twice has no one answer.
    auto start = tz->unique_instant(first);
    return start && *start > 0 ? static_cast<std::uint64_t>(*start) : 0;
}

Task<std::expected<json::Json, std::string>> spend_report(std::optional<json::Json> brain, SpendReportOptions options) {
    std::uint64_t since = month_start(std::chrono::system_clock::now(), options.zone);
    std::vector<Entry> local = co_await spawn_blocking([since] { return read_spend_journal(since); });

    double ours = sum_usd(local);
    std::vector<Total> by_source = spend_by_source(local);
    std::vector<Total> by_provider = spend_by_provider(local);
    if (auto theirs = brain ? read_brain(*brain) : std::nullopt) {
        ours += theirs->ours;
        by_source = merge_spend_rows(std::move(theirs->by_source), by_source);
        by_provider = merge_spend_rows(std::move(theirs->by_provider), by_provider);
    }
    std::vector<ProviderCost> reported = co_await provider_cost_reports(since, options.provider_timeout, options.stop);

    json::Json report = json::Json::object();
    report["ours"] = ours;
    report["by_source"] = rows_json(by_source);
    report["by_provider"] = rows_json(by_provider);
    json::Json costs = json::Json::array();
    for (const ProviderCost& c : reported) costs.push_back(c.to_json());
    report["reported"] = std::move(costs);
    report["balance_note"] = kBalanceNote;
    if (auto text = json::to_compact(report); !text) co_return std::unexpected(text.error().message());
    co_return report;
}

}  // namespace kv
