#include "brain/router.h"

#include <chrono>

#include "base/local_time.h"
#include "base/text.h"
#include "base/threads.h"

namespace kv {

std::string BrainError::message() const {
    switch (kind) {
        case Kind::Unreachable: return fmt::format("мозг не отвечает: {}", text);
        case Kind::Failed: return fmt::format("мозг вернул ошибку: {}", text);
        case Kind::Timeout: return fmt::format("мозг не ответил за {} с", seconds);
        case Kind::NoLocalModel: return fmt::format("{}, а локальной модели на этой машине нет", text);
        case Kind::Stopped: return std::string(kStoppedByQuit);
    }
    return text;
}

std::string_view spend_category_name(SpendCategory c) {
    switch (c) {
        case SpendCategory::chat: return "chat";
        case SpendCategory::meetings: return "meetings";
        case SpendCategory::transcription: return "transcription";
    }
    return "chat";
}

SpendCategory category_of(SpendSource source) {
    // Scheduled jobs and rule making are conversations with the brain too; the journal keeps the true source.
    return source == SpendSource::meetings ? SpendCategory::meetings : SpendCategory::chat;
}

std::string month_key(std::int64_t unix_seconds) {
    using namespace std::chrono;
    sys_days day{days{(unix_seconds > 0 ? unix_seconds : 0) / 86400}};
    year_month_day ymd{day};
    return fmt::format("{:04}-{:02}", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()));
}

std::string month_key() { return month_key(unix_now()); }

Route route_task(const BrainTask& task) {
    if (task.background && task.strong_wanted) return {TierKind::strong, "задача просит сильную модель"};
    if (task.background) return {TierKind::local, "фоновая задача — только локально"};
    if (task.needs_tools) return {TierKind::strong, "нужны инструменты"};
    std::string trimmed = text::trim(task.text);
    std::string lower = text::to_lower(trimmed);
    static constexpr std::string_view markers[] = {"```",     "fn ",  "def ",  "class ", "import ",
                                                   "SELECT ", "http", "ошибк", "stack"};
    for (std::string_view m : markers)
        if (trimmed.find(m) != std::string::npos || lower.find(text::to_lower(m)) != std::string::npos)
            return {TierKind::strong, "код или разбор ошибки"};
    if (text::char_count(trimmed) <= 280) return {TierKind::main, "короткий вопрос"};
    return {TierKind::strong, "длинный запрос"};
}

double record_spend(MonthSpend& spend, SpendCategory category, const Tier& tier, const Usage& usage,
                    std::string_view month) {
    if (spend.month != month) {
        spend.totals.clear();
        spend.month = std::string(month);
    }
    double cost = ((static_cast<double>(usage.input) * tier.input_price +
                    static_cast<double>(usage.output) * tier.output_price) +
                   static_cast<double>(usage.cache_read) * tier.cache_read_price) /
                  1000000.0;
    spend.totals[category] += cost;
    return cost;
}

Router::Router(std::shared_ptr<BrainBackend> backend, Tiers tiers, UnixClock clock)
    : tiers_(std::move(tiers)), backend_(std::move(backend)), clock_(std::move(clock)) {
    month_spend_.month = month_key(clock_());
}

std::expected<BrainAnswer, BrainError> Router::brain_ask_blocking(std::string_view session, const BrainTask& task,
                                                                  SpendSource source, const DeltaSink& on_delta) {
    Route route = route_task(task);
    const Tier* tier = nullptr;
    switch (route.tier) {
        case TierKind::main: tier = &tiers_.main; break;
        case TierKind::strong: tier = &tiers_.strong; break;
        case TierKind::local:
            if (!tiers_.local) return std::unexpected(BrainError::no_local_model(route.reason));
            tier = &*tiers_.local;
            break;
    }
    auto reply = backend_->ask_streaming(session, task.text, *tier, on_delta);
    if (!reply) return std::unexpected(reply.error());

    double cost = 0;
    if (route.tier != TierKind::local) {
        {
            // The month is read under the lock, so two answers at the turn of a month never clear each other.
            std::lock_guard lock(month_mutex_);
            cost = record_spend(month_spend_, category_of(source), *tier, reply->usage, month_key(clock_()));
        }
        std::string_view provider = std::string_view(tier->model).substr(0, tier->model.find('/'));
        SpendJournal::record(source, provider, tier->model, cost, "");
    }
    BrainAnswer answer;
    answer.text = std::move(reply->text);
    answer.model = reply->model ? *reply->model : tier->model;
    answer.billed_as = tier->model;
    answer.reason = std::move(route.reason);
    answer.took_ms = reply->took_ms;
    answer.cost = cost;
    answer.tier = route.tier;
    return answer;
}

std::expected<BrainAnswer, BrainError> Router::brain_ask_no_stream(std::string_view session, const BrainTask& task,
                                                                   SpendSource source) {
    return brain_ask_blocking(session, task, source, [](const std::string&) {});
}

bool Router::health() { return backend_->health(); }

Spending Router::spending_snapshot() {
    std::lock_guard lock(month_mutex_);
    Spending s;
    for (const auto& [category, total] : month_spend_.totals) {
        s.spent += total;
        s.by_source[std::string(spend_category_name(category))] = total;
    }
    return s;
}

MonthSpend Router::month_spend() {
    std::lock_guard lock(month_mutex_);
    return month_spend_;
}

}  // namespace kv
