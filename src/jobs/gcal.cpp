#include "jobs/gcal.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/civil_date.h"
#include "base/json_tag.h"
#include "base/text.h"
#include "base/text_table.h"
#include "base/url.h"
#include "settings/http_client.h"
#include "settings/secrets.h"
#include "settings/service_url.h"

namespace kv::jobs {

namespace {

constexpr std::int64_t kDay = 86400;
// 0000-01-01T00:00:00Z and 9999-12-31T23:59:59Z: the instants a four-digit year can write.
constexpr std::int64_t kFirstSecond = -62167219200;
constexpr std::int64_t kLastSecond = 253402300799;

constexpr std::string_view kEventsPath = "/calendar/v3/calendars/primary/events";

bool leap(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

unsigned days_in_month(std::int64_t y, unsigned m) {
    static constexpr unsigned days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && leap(y) ? 29 : days[m - 1];
}

// Exactly `n` ASCII digits at the front of `s`, consumed.
std::optional<unsigned> digits(std::string_view& s, std::size_t n) {
    if (s.size() < n) return std::nullopt;
    unsigned v = 0;
    for (std::size_t i = 0; i < n; ++i) {
        if (s[i] < '0' || s[i] > '9') return std::nullopt;
        v = v * 10 + static_cast<unsigned>(s[i] - '0');
    }
    s.remove_prefix(n);
    return v;
}

bool take(std::string_view& s, char c) {
    if (s.empty() || s.front() != c) return false;
    s.remove_prefix(1);
    return true;
}

// "YYYY-MM-DD" at the front of `s`, consumed: its days since 1970-01-01.
std::optional<std::int64_t> read_date(std::string_view& s) {
    auto y = digits(s, 4);
    if (!y || !take(s, '-')) return std::nullopt;
    auto m = digits(s, 2);
    if (!m || *m < 1 || *m > 12 || !take(s, '-')) return std::nullopt;
    auto d = digits(s, 2);
    if (!d || *d < 1 || *d > days_in_month(*y, *m)) return std::nullopt;
    return days_from_civil(*y, *m, *d);
}

std::string network_text(const HttpError& e) { return e.message(); }

Task<GcalResult<HttpResponse>> send(HttpRequest request, const GoogleOptions& options) {
    request.holds_secret = true;  // every Google request carries a token, in a header or in the form
    HttpClientBuilder builder;
    builder.timeout = options.timeout;
    auto client = HttpClientAsync::build(std::move(builder));
    if (!client) co_return std::unexpected(GcalError::network(network_text(client.error())));
    auto answer = co_await client->send(std::move(request));
    if (!answer) co_return std::unexpected(GcalError::network(network_text(answer.error())));
    co_return std::move(*answer);
}

std::string events_url() { return google_api_base_url() + std::string(kEventsPath); }

HttpRequest api_request(std::string method, std::string url, const std::string& token) {
    HttpRequest r;
    r.method = std::move(method);
    r.url = std::move(url);
    r.headers.emplace_back("Authorization", "Bearer " + token);
    return r;
}

// Texts of the body are made well-formed first, so writing the body cannot fail.
std::string compact(const json::Json& j) { return json::to_compact(j).value_or(std::string("{}")); }

json::Json date_time(std::int64_t at) { return json::Json{{"dateTime", rfc3339_utc(at)}}; }

// The request that carries out one change, given the token.
HttpRequest change_request(const Change& change, const std::string& token) {
    auto with_body = [](HttpRequest r, const json::Json& body) {
        r.headers.emplace_back("Content-Type", "application/json");
        r.body = compact(body);
        return r;
    };
    auto event_url = [](const std::string& id) { return events_url() + "/" + url::percent_encode(id); };
    return std::visit(
        [&](const auto& c) -> HttpRequest {
            using T = std::decay_t<decltype(c)>;
            if constexpr (std::is_same_v<T, CreateEvent>) {
                json::Json body{{"summary", text::from_utf8_lossy(c.title)},
                                {"description", c.description ? json::Json(text::from_utf8_lossy(*c.description))
                                                              : json::Json(nullptr)},
                                {"location", nullptr},
                                {"start", date_time(c.start)},
                                {"end", date_time(c.end)}};
                return with_body(api_request("POST", events_url(), token), body);
            } else if constexpr (std::is_same_v<T, MoveEvent>) {
                json::Json body{{"start", date_time(c.start)}, {"end", date_time(c.end)}};
                return with_body(api_request("PATCH", event_url(c.id), token), body);
            } else {
                return with_body(api_request("PATCH", event_url(c.id), token), json::Json{{"status", "cancelled"}});
            }
        },
        change);
}

// The id a move or a cancel names; none for a create.
const std::string* change_id(const Change& change) {
    if (const auto* m = std::get_if<MoveEvent>(&change)) return &m->id;
    if (const auto* c = std::get_if<CancelEvent>(&change)) return &c->id;
    return nullptr;
}

bool is_digits(std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// "_YYYYMMDD" or "_YYYYMMDDTHHMMSSZ" at the end of a recurring event's instance id.
std::size_t instance_suffix(std::string_view id) {
    auto fits = [&](std::size_t n) {
        if (id.size() <= n) return false;
        std::string_view s = id.substr(id.size() - n);
        if (s[0] != '_' || !is_digits(s.substr(1, 8))) return false;
        return n == 9 || (s[9] == 'T' && is_digits(s.substr(10, 6)) && s[16] == 'Z');
    };
    if (fits(17)) return 17;
    if (fits(9)) return 9;
    return 0;
}

Task<GcalResult<void>> apply_one(const Change& change, const GoogleOptions& options) {
    auto token = co_await google_access_token(options);
    if (!token) co_return std::unexpected(token.error());
    auto answer = co_await send(change_request(change, *token), options);
    if (!answer) co_return std::unexpected(answer.error());
    auto body = google_check_response(std::move(*answer));
    if (!body) co_return std::unexpected(body.error());
    // A created or moved event comes back whole; nothing of it is needed.
    if (!std::holds_alternative<CancelEvent>(change)) (void)parse_event(*body);
    co_return GcalResult<void>{};
}

}  // namespace

std::string GcalError::message() const {
    switch (kind) {
        case NotSignedIn: return "вход в Google не выполнен";
        case Api: return fmt::format("Google ответил {}: {}", status, text);
        case Network: return fmt::format("сеть: {}", text);
        case KeyStore: return fmt::format("хранилище ключей: {}", text);
        case Login: return fmt::format("вход не завершён: {}", text);
    }
    return text;
}

json::Json to_json(const std::vector<CalendarEntry>& entries) {
    json::Json out = json::Json::array();
    for (const CalendarEntry& e : entries)
        out.push_back(json::Json{{"id", e.id}, {"title", e.title}, {"start", e.start}, {"end", e.end}});
    return out;
}

GcalResult<std::string> required_google_secret(std::string_view name) {
    auto value = secret_get(std::string(name));
    if (!value || text::is_blank(*value)) return std::unexpected(GcalError::not_signed_in());
    return std::move(*value);
}

bool google_connected() {
    for (std::string_view name : {kGoogleClientId, kGoogleClientSecret, kGoogleRefreshToken})
        if (!secret_present(std::string(name))) return false;
    return true;
}

Task<GcalResult<json::Value>> google_token_request(url::FormFields form, GoogleOptions options) {
    HttpRequest request;
    request.method = "POST";
    request.url = google_token_base_url() + "/token";
    request.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
    request.body = url::form_text(form);
    auto answer = co_await send(std::move(request), options);
    if (!answer) co_return std::unexpected(answer.error());
    co_return google_check_response(std::move(*answer));
}

Task<GcalResult<std::string>> google_access_token(GoogleOptions options) {
    url::FormFields form;
    for (auto [field, secret] : {std::pair{"client_id", kGoogleClientId}, std::pair{"client_secret", kGoogleClientSecret},
                                 std::pair{"refresh_token", kGoogleRefreshToken}}) {
        auto value = required_google_secret(secret);
        if (!value) co_return std::unexpected(value.error());
        form.emplace_back(field, std::move(*value));
    }
    form.emplace_back("grant_type", "refresh_token");
    auto body = co_await google_token_request(std::move(form), options);
    if (!body) co_return std::unexpected(body.error());
    const json::Value* token = body->is_object() ? body->find("access_token") : nullptr;
    if (!token || !token->is_string()) co_return std::unexpected(GcalError::login("Google не вернул рабочий токен"));
    co_return token->string;
}

GcalResult<json::Value> google_check_response(HttpResponse response) {
    if (response.status < 200 || response.status > 299)
        return std::unexpected(
            GcalError::api(static_cast<std::uint16_t>(response.status), text::from_utf8_lossy(response.body)));
    auto value = json::parse(response.body);
    if (!value) return json::Value{};
    return std::move(*value);
}

Task<GcalResult<std::vector<CalendarEntry>>> upcoming_events(int hours, GoogleOptions options) {
    auto token = co_await google_access_token(options);
    if (!token) co_return std::unexpected(token.error());
    const std::int64_t now = unix_now();
    url::FormFields query{{"timeMin", rfc3339_utc(now)},
                          {"timeMax", rfc3339_utc(now + static_cast<std::int64_t>(hours) * 3600)},
                          {"singleEvents", "true"},
                          {"orderBy", "startTime"},
                          {"maxResults", "50"}};
    auto answer = co_await send(api_request("GET", events_url() + "?" + url::form_text(query), *token), options);
    if (!answer) co_return std::unexpected(answer.error());
    auto body = google_check_response(std::move(*answer));
    if (!body) co_return std::unexpected(body.error());
    std::vector<CalendarEntry> out;
    const json::Value* items = body->is_object() ? body->find("items") : nullptr;
    if (items && items->is_array())
        for (const json::Value& item : items->items) out.push_back(parse_event(item));
    co_return out;
}

CalendarEntry parse_event(const json::Value& event) {
    CalendarEntry e;
    const json::Value* id = event.is_object() ? event.find("id") : nullptr;
    const json::Value* summary = event.is_object() ? event.find("summary") : nullptr;
    if (id && id->is_string()) e.id = id->string;
    e.title = summary && summary->is_string() ? summary->string : "(без названия)";
    e.start = parse_event_time(event.is_object() ? event.find("start") : nullptr);
    e.end = parse_event_time(event.is_object() ? event.find("end") : nullptr);
    return e;
}

std::int64_t parse_event_time(const json::Value* when) {
    if (!when || !when->is_object()) return 0;
    if (const json::Value* dt = when->find("dateTime"); dt && dt->is_string())
        if (auto at = parse_rfc3339(dt->string)) return *at;
    if (const json::Value* d = when->find("date"); d && d->is_string()) {
        std::string_view s = d->string;
        if (auto days = read_date(s); days && s.empty()) return *days * kDay;
    }
    return 0;
}

std::optional<std::int64_t> parse_rfc3339(std::string_view s) {
    auto days = read_date(s);
    if (!days) return std::nullopt;
    if (s.empty() || (s.front() != 'T' && s.front() != 't' && s.front() != ' ')) return std::nullopt;
    s.remove_prefix(1);
    auto h = digits(s, 2);
    if (!h || *h > 23 || !take(s, ':')) return std::nullopt;
    auto mi = digits(s, 2);
    if (!mi || *mi > 59 || !take(s, ':')) return std::nullopt;
    auto sec = digits(s, 2);
    if (!sec || *sec > 60) return std::nullopt;  // 60: a leap second
    if (take(s, '.')) {
        std::size_t n = 0;
        while (n < s.size() && s[n] >= '0' && s[n] <= '9') ++n;
        if (n == 0) return std::nullopt;
        s.remove_prefix(n);
    }
    std::int64_t offset = 0;
    if (take(s, 'Z') || take(s, 'z')) {
    } else if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
        const int sign = s.front() == '-' ? -1 : 1;
        s.remove_prefix(1);
        auto oh = digits(s, 2);
        if (!oh || *oh > 23 || !take(s, ':')) return std::nullopt;
        auto om = digits(s, 2);
        if (!om || *om > 59) return std::nullopt;
        offset = sign * static_cast<std::int64_t>(*oh * 3600 + *om * 60);
    } else {
        return std::nullopt;
    }
    if (!s.empty()) return std::nullopt;
    return *days * kDay + *h * 3600 + *mi * 60 + *sec - offset;
}

std::string rfc3339_utc(std::int64_t t) {
    if (t < kFirstSecond || t > kLastSecond) return {};
    std::int64_t days = t >= 0 ? t / kDay : (t - (kDay - 1)) / kDay;
    std::int64_t rest = t - days * kDay;
    CivilDate c = civil_from_days(days);
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}+00:00", c.year, c.month, c.day, rest / 3600, rest / 60 % 60,
                       rest % 60);
}

// ---------------------------------------------------------------------------------------------------------

json::Result<Wrapper> Wrapper::from_json(std::string_view text) {
    auto v = json::parse(text);
    if (!v) return std::unexpected(v.error());
    Wrapper w;
    json::Fields f(*v, "struct Wrapper");
    f.required("changes", w.changes);
    KV_TRY_VOID(f.finish());
    return w;
}

std::optional<std::vector<Change>> parse_calendar_changes(std::string_view answer) {
    std::size_t open = answer.find('{');
    std::size_t close = answer.rfind('}');
    if (open == std::string_view::npos || close == std::string_view::npos || close < open) return std::nullopt;
    auto w = Wrapper::from_json(answer.substr(open, close - open + 1));
    if (!w) return std::nullopt;
    return std::move(w->changes);
}

bool valid_event_id(std::string_view id) {
    id.remove_suffix(instance_suffix(id));
    if (id.empty() || id.size() > 1024) return false;
    return std::all_of(id.begin(), id.end(),
                       [](char c) { return (c >= 'a' && c <= 'v') || (c >= '0' && c <= '9') || c == '_'; });
}

std::string format_local_time(std::int64_t t, const LocalZone& zone) {
    if (t < kFirstSecond || t > kLastSecond) return std::to_string(t);
    return zone.day_month_time(t);
}

std::string format_local_time(std::int64_t t) { return format_local_time(t, LocalZone::machine()); }

std::string describe_change(const Change& change, const LocalZone& zone) {
    return std::visit(
        [&](const auto& c) -> std::string {
            using T = std::decay_t<decltype(c)>;
            if constexpr (std::is_same_v<T, CreateEvent>)
                return fmt::format("создана «{}» на {}", c.title, format_local_time(c.start, zone));
            else if constexpr (std::is_same_v<T, MoveEvent>)
                return fmt::format("перенесена {} на {}", c.id, format_local_time(c.start, zone));
            else
                return fmt::format("отменена {}", c.id);
        },
        change);
}

std::string describe_change(const Change& change) { return describe_change(change, LocalZone::machine()); }

Task<std::vector<ChangeOutcome>> apply_calendar_change(const std::vector<Change>& changes, GoogleOptions options) {
    std::vector<ChangeOutcome> out;
    out.reserve(changes.size());
    for (const Change& change : changes) {
        // An id outside the alphabet would reach another path (".." is squashed away by the client): no token
        // is asked for and nothing is sent.
        if (const std::string* id = change_id(change); id && !valid_event_id(*id)) {
            out.emplace_back(std::unexpected(describe_change(change) + ": " + std::string(kInvalidEventId)));
            continue;
        }
        auto done = co_await apply_one(change, options);
        if (done) out.emplace_back(describe_change(change));
        else out.emplace_back(std::unexpected(describe_change(change) + ": " + done.error().message()));
    }
    co_return out;
}

}  // namespace kv::jobs

namespace kv::json {

using namespace kv::jobs;

Result<Change> Decoder<Change>::decode(const Value& v) {
    static const std::vector<std::string_view> actions = {"create", "move", "cancel"};
    std::size_t tag = KV_TRY(read_tag(v, "action", "internally tagged enum Change", actions));
    // Any key twice refuses the change, the ones a variant does not use as well.
    TextSet<std::string_view> seen;
    for (const auto& [key, member] : v.members)
        if (!seen.insert(key).second) return std::unexpected(member.error(fmt::format("duplicate field `{}`", key)));
    if (tag == 0) {
        CreateEvent c;
        Fields f(v, "struct variant Change::Create");
        f.required("title", c.title).required("start", c.start).required("end", c.end).optional("description",
                                                                                                  c.description);
        KV_TRY_VOID(f.finish());
        return c;
    }
    if (tag == 1) {
        MoveEvent m;
        Fields f(v, "struct variant Change::Move");
        f.required("id", m.id).required("start", m.start).required("end", m.end);
        KV_TRY_VOID(f.finish());
        return m;
    }
    CancelEvent c;
    Fields f(v, "struct variant Change::Cancel");
    f.required("id", c.id);
    KV_TRY_VOID(f.finish());
    return c;
}

}  // namespace kv::json
