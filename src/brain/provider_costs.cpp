#include "brain/provider_costs.h"

#include <cctype>
#include <charconv>
#include <cmath>

#include <date/date.h>

#include "base/text.h"
#include "settings/http_client.h"
#include "settings/http_status.h"
#include "settings/secrets.h"
#include "settings/service_url.h"

namespace kv {

namespace {

// A decimal text as a number; 0 for anything else (also for "inf" and "nan").
double decimal_or_zero(std::string_view s) {
    if (s.starts_with('+') && s.size() > 1 && s[1] != '-' && s[1] != '+') s.remove_prefix(1);
    double d = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), d);
    if (ec != std::errc() || end != s.data() + s.size() || !std::isfinite(d)) return 0;
    return d;
}

double number_of(const json::Value& v) {
    switch (v.kind) {
        case json::Value::Kind::Int: return static_cast<double>(v.int_value);
        case json::Value::Kind::Uint: return static_cast<double>(v.uint_value);
        case json::Value::Kind::Float: return v.float_value;
        default: return 0;
    }
}

bool is_number(const json::Value& v) {
    return v.kind == json::Value::Kind::Int || v.kind == json::Value::Kind::Uint || v.kind == json::Value::Kind::Float;
}

// Every byte but the unreserved ones escaped, so "+" of the offset reaches the provider as a plus, not a space.
std::string query_escape(std::string_view s) {
    std::string out;
    for (unsigned char c : s) {
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') out += static_cast<char>(c);
        else out += fmt::format("%{:02X}", c);
    }
    return out;
}

// "2025-06-30T21:00:00+00:00"
std::string rfc3339_utc(std::uint64_t seconds) {
    date::sys_seconds t{std::chrono::seconds(static_cast<std::int64_t>(seconds))};
    auto day = date::floor<date::days>(t);
    date::year_month_day ymd{day};
    date::hh_mm_ss hms{t - day};
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}+00:00", static_cast<int>(ymd.year()),
                       static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), hms.hours().count(),
                       hms.minutes().count(), hms.seconds().count());
}

// The key as stored, or none when it is absent, unreadable or blank. The credential store may take its time: it is
// asked on the blocking pool, never on a worker of the runtime.
Task<std::optional<std::string>> admin_key(std::string name) {
    return spawn_blocking([name = std::move(name)]() -> std::optional<std::string> {
        auto key = secret_get(name);
        if (!key || text::is_blank(*key)) return std::nullopt;
        return key;
    });
}

ProviderCost evaluate(std::string provider, const std::expected<HttpResponse, HttpError>& answer) {
    ProviderCost c{std::move(provider), std::nullopt, std::nullopt};
    if (!answer) {
        c.trouble = answer.error().message();
    } else if (answer->status < 200 || answer->status > 299) {
        c.trouble = fmt::format("ответ {}", status_text(answer->status));
    } else {
        // Only this page is read; a body that is no JSON counts as nothing reported.
        auto body = json::parse(answer->body);
        c.usd = body ? sum_reported_amounts(*body) : 0.0;
    }
    return c;
}

Task<ProviderCost> ask(const std::expected<HttpClientAsync, HttpError>& client, std::string provider,
                       HttpRequest request, StopFlag stop) {
    if (!client) co_return ProviderCost{std::move(provider), std::nullopt, client.error().message()};
    std::expected<HttpResponse, HttpError> answer = co_await client->send(std::move(request), std::move(stop));
    co_return evaluate(std::move(provider), answer);
}

}  // namespace

json::Json ProviderCost::to_json() const {
    json::Json o = json::Json::object();
    o["provider"] = provider;
    o["usd"] = usd ? json::Json(*usd) : json::Json(nullptr);
    o["trouble"] = trouble ? json::Json(*trouble) : json::Json(nullptr);
    return o;
}

double sum_reported_amounts(const json::Value& v) {
    double sum = 0;
    if (v.is_array()) {
        for (const auto& item : v.items) sum += sum_reported_amounts(item);
    } else if (v.is_object()) {
        for (const auto& [key, member] : v.members) {
            bool named_amount = key == "value" || key == "amount";
            if (is_number(member) && (named_amount || key.ends_with("_usd"))) sum += number_of(member);
            else if (member.is_string() && named_amount) sum += decimal_or_zero(member.string);
            else sum += sum_reported_amounts(member);
        }
    }
    return sum;
}

Task<std::vector<ProviderCost>> provider_cost_reports(std::uint64_t since, std::chrono::milliseconds timeout, StopFlag stop) {
    HttpClientBuilder builder;
    builder.timeout = timeout;
    auto client = HttpClientAsync::build(builder);
    if (!client) client = HttpClientAsync::build(HttpClientBuilder{});

    std::vector<ProviderCost> out;
    std::optional<std::string> anthropic = co_await admin_key("ANTHROPIC_ADMIN_KEY");
    if (!anthropic) {
        out.push_back({"anthropic", std::nullopt, "нужен админский ключ: обычный отчёт не отдаёт"});
    } else {
        HttpRequest req;
        req.url = anthropic_base_url() + "/v1/organizations/cost_report?starting_at=" + query_escape(rfc3339_utc(since));
        req.headers.emplace_back("x-api-key", *anthropic);
        req.headers.emplace_back("anthropic-version", "2023-06-01");
        ProviderCost cost = co_await ask(client, "anthropic", std::move(req), stop);
        out.push_back(std::move(cost));
    }
    std::optional<std::string> openai = co_await admin_key("OPENAI_ADMIN_KEY");
    if (!openai) {
        out.push_back({"openai", std::nullopt, "нужен ключ с правом api.usage.read"});
    } else {
        HttpRequest req;
        req.url = openai_base_url() + "/v1/organization/costs?start_time=" + std::to_string(since);
        req.headers.emplace_back("Authorization", "Bearer " + *openai);
        ProviderCost cost = co_await ask(client, "openai", std::move(req), stop);
        out.push_back(std::move(cost));
    }
    co_return out;
}

}  // namespace kv
