#include "fal/fal.h"

#include <cstdlib>
#include <thread>

#include <sodium.h>

#include "base/local_time.h"
#include "base/files.h"
#include "base/log.h"
#include "base/text.h"
#include "base/threads.h"
#include "settings/http_client.h"
#include "settings/http_status.h"
#include "settings/json_request.h"
#include "settings/models.h"
#include "settings/secrets.h"
#include "settings/service_url.h"
#include "settings/state.h"

#ifndef KORVANE_FAL_BASE
#error "KORVANE_FAL_BASE is set by the build"
#endif

namespace kv {

namespace fs = std::filesystem;

namespace {

using namespace std::chrono_literals;

constexpr std::string_view kProvider = "fal";
constexpr std::string_view kQueueEnv = "KORVANE_FAL_QUEUE";

bool fake_queue_set() {
    const char* v = std::getenv(kQueueEnv.data());
    return v != nullptr && *v != '\0';
}

std::uint16_t clamp_status(long status) {
    return static_cast<std::uint16_t>(std::clamp<long>(status, 0, 65535));
}

// Objects with their members in byte order of the keys, the form every answer is quoted in.
nlohmann::json sorted(const json::Value& v) {
    switch (v.kind) {
        case json::Value::Kind::Null: return nullptr;
        case json::Value::Kind::Bool: return v.boolean;
        case json::Value::Kind::Int: return v.int_value;
        case json::Value::Kind::Uint: return v.uint_value;
        case json::Value::Kind::Float: return v.float_value;
        case json::Value::Kind::String: return v.string;
        case json::Value::Kind::Array: {
            nlohmann::json a = nlohmann::json::array();
            for (const auto& item : v.items) a.push_back(sorted(item));
            return a;
        }
        case json::Value::Kind::Object: break;
    }
    nlohmann::json o = nlohmann::json::object();
    for (const auto& [key, item] : v.members) o[key] = sorted(item);
    return o;
}

// The answer already parsed, so its strings are valid UTF-8 and the dump cannot throw; its nesting is bounded by
// the parser's depth cap.
std::string compact(const json::Value& v) { return sorted(v).dump(); }

const json::Value* member(const json::Value& v, std::string_view key) {
    return v.is_object() ? v.find(key) : nullptr;
}

const std::string* string_member(const json::Value& v, std::string_view key) {
    const json::Value* m = member(v, key);
    return m && m->is_string() ? &m->string : nullptr;
}

HttpHeaders auth(std::string_view key) { return {{"Authorization", fmt::format("Key {}", key)}}; }

// A transfer that failed: ended by the stop of the work this thread serves (the client ends a transfer only for the
// calling thread's stop, so the flag tells it), or a failure of the network.
FalError transfer_failure(const HttpError& e) {
    if (stop_requested()) return FalError::stopped();
    return FalError::network(e.message());
}

// A parsed 2xx answer with the status it came with.
struct Answer {
    json::Value value;
    std::uint16_t status = 200;
};

// A status or result answer. Anything but a JSON answer of status 2xx is an error: Stopped, or a Network error
// that the poll takes as passing (a rate limit, a refused key, a server fault or a proxy's page says nothing of
// how the request ended).
std::expected<Answer, FalError> get_json(const HttpClient& client, std::string_view key, const std::string& url) {
    HttpRequest req;
    req.url = url;
    req.headers = auth(key);
    auto resp = client.send(req);
    if (!resp) return std::unexpected(transfer_failure(resp.error()));
    if (resp->status < 200 || resp->status > 299)
        return std::unexpected(FalError::network(fmt::format("ответ {}", status_text(resp->status))));
    auto v = json::parse(resp->body);
    if (!v) return std::unexpected(FalError::network(v.error().message()));
    return Answer{std::move(*v), clamp_status(resp->status)};
}

// The key is the user's money: it goes only to the queue's own origin, whatever address a submit answer or a
// ticket file names. The request stays paid and its ticket stays, for a wait once the address is set right.
std::optional<FalError> foreign_address(const Ticket& t) {
    const std::string base = fal_queue_base();
    const auto own = url_origin(base);
    std::vector<const std::string*> urls{&t.status_url};
    if (t.result_url) urls.push_back(&*t.result_url);
    for (const std::string* url : urls) {
        auto theirs = url_origin(*url);
        if (own && theirs == own) continue;
        return FalError::network(fmt::format(
            "запрос {} ждёт ответа по адресу {}, а это не очередь fal.ai ({}): ключ туда не отправлен, квиток оставлен",
            t.request_id, theirs.value_or(text::from_utf8_lossy(fal_short_body(*url))), own.value_or(base)));
    }
    return std::nullopt;
}

// The service's own words for a request that ended without a result.
bool is_failure_status(std::string_view s) {
    return s == "FAILED" || s == "ERROR" || s == "CANCELLED" || s == "CANCELED";
}

void forget_ticket(const Ticket& t) {
    std::error_code ec;
    fs::remove(queue_ticket_path(t.request_id), ec);
}

void settle(const Ticket& t, std::string_view note) {
    SpendJournal::settle(t.source, kProvider, t.model, t.request_id, note);
}

thread_local FalCollector collector;
thread_local FalSubmitObserver submit_observer;

// The last `n` code points of a text.
std::string_view last_chars(std::string_view s, std::size_t n) {
    std::size_t i = s.size();
    while (i > 0 && n > 0) {
        --i;
        if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) --n;
    }
    return s.substr(i);
}

// The catalogue decides by its first exact entry of the model, and only with a price per request or per clip: a
// price per amount of text says nothing about one request.
std::optional<double> catalogue_price(std::string_view model) {
    for (const ModelRole& role : model_roles())
        for (const ModelCandidate& c : role.choices)
            if (c.model == model) {
                if (c.unit.starts_with("за обращение") || c.unit.starts_with("за ролик")) return c.price;
                return std::nullopt;
            }
    return std::nullopt;
}

struct TicketField {
    std::string_view key;
    bool required;
    std::function<json::Result<void>(const json::Value&, Ticket&)> read;
};

template <class T, class M>
TicketField field(std::string_view key, bool required, M Ticket::*m) {
    return {key, required, [m](const json::Value& v, Ticket& t) -> json::Result<void> {
                auto r = json::decode<T>(v);
                if (!r) return std::unexpected(r.error());
                t.*m = std::move(*r);
                return {};
            }};
}

const std::vector<TicketField>& ticket_fields() {
    static const std::vector<TicketField> fields = {
        field<std::string>("request_id", true, &Ticket::request_id),
        field<std::string>("model", true, &Ticket::model),
        field<std::string>("status_url", true, &Ticket::status_url),
        field<std::optional<std::string>>("result_url", false, &Ticket::result_url),
        {"source", true,
         [](const json::Value& v, Ticket& t) -> json::Result<void> {
             if (!v.is_string()) return std::unexpected(v.invalid_type("a spend source"));
             auto s = spend_source_from_name(v.string);
             if (!s) return std::unexpected(v.error("unknown spend source"));
             t.source = *s;
             return {};
         }},
        field<std::string>("note", true, &Ticket::note),
        field<double>("usd", true, &Ticket::usd),
        field<std::uint64_t>("at", true, &Ticket::at),
    };
    return fields;
}

}  // namespace

std::string FalError::message() const {
    switch (kind) {
        case Kind::NoKey: return "ключ fal.ai не задан";
        case Kind::Status: return fmt::format("fal.ai ответил {}: {}", status, text);
        case Kind::Timeout: return "fal.ai не прислал результат за отведённое время";
        case Kind::Network: return fmt::format("сеть: {}", text);
        case Kind::Stopped: return std::string(kStoppedByQuit);
        case Kind::Spend: break;
    }
    return text;
}

std::string fal_error_text(const FalError& e) { return e.message(); }

std::string ticket_text(const Ticket& t) {
    json::Json j = json::Json::object();
    j["request_id"] = t.request_id;
    j["model"] = t.model;
    j["status_url"] = t.status_url;
    j["result_url"] = t.result_url ? json::Json(*t.result_url) : json::Json(nullptr);
    j["source"] = spend_source_name(t.source);
    j["note"] = t.note;
    j["usd"] = t.usd;
    j["at"] = t.at;
    // Every text is either from a parsed answer or the caller's; a caller's invalid bytes are shown replaced.
    auto text = json::to_pretty(j);
    if (text) return *text;
    j["model"] = text::from_utf8_lossy(t.model);
    j["note"] = text::from_utf8_lossy(t.note);
    return json::to_pretty(j).value_or(std::string{});
}

std::optional<Ticket> parse_ticket(std::string_view text) {
    auto v = json::parse(text);
    if (!v) return std::nullopt;
    const auto& fields = ticket_fields();
    Ticket t;
    if (v->is_array()) {
        if (v->items.size() != fields.size()) return std::nullopt;
        for (std::size_t i = 0; i < fields.size(); ++i)
            if (!fields[i].read(v->items[i], t)) return std::nullopt;
        return t;
    }
    json::Fields reader(*v, "struct Ticket");
    for (const auto& f : fields)
        reader.custom(f.key, f.required, [&t, &f](const json::Value& x) { return f.read(x, t); });
    if (!reader.finish()) return std::nullopt;
    return t;
}

FalCollector fal_outputs_begin() { return std::exchange(collector, std::vector<FalOutput>{}); }

std::vector<FalOutput> fal_outputs() { return collector.value_or(std::vector<FalOutput>{}); }

void fal_outputs_take(FalCollector previous) { collector = std::move(previous); }

FalSubmitObserver fal_observe_submits(FalSubmitObserver observer) {
    return std::exchange(submit_observer, std::move(observer));
}

std::expected<std::string, FalError> fal_key() {
    auto key = secret_get("FAL_KEY");
    if (!key || text::is_blank(*key)) return std::unexpected(FalError::no_key());
    return std::move(*key);
}

double fal_price_estimate(std::string_view model) {
    if (auto usd = catalogue_price(model)) return *usd;
    static constexpr std::pair<std::string_view, double> kFamilies[] = {
        {"kling", 0.28},         {"lucy-restyle", 0.20}, {"pixverse", 0.03},        {"ltx", 0.04},
        {"kontext/max", 0.08},   {"kontext", 0.04},      {"nano-banana-pro", 0.15}, {"nano-banana", 0.04},
        {"qwen-image", 0.03},    {"seedream", 0.03},     {"gemini-omni", 0.65},     {"flux/schnell", 0.003},
        {"flux", 0.025},
    };
    for (const auto& [part, usd] : kFamilies)
        if (model.find(part) != std::string_view::npos) return usd;
    return 0.05;
}

std::string fal_queue_base() { return base_url(kQueueEnv.data(), KORVANE_FAL_BASE); }

std::expected<Ticket, FalError> fal_submit(std::string_view key, std::string_view model, json::Json params,
                                           SpendSource source, std::string_view note, std::optional<double> price) {
    const double usd = price ? *price : fal_price_estimate(model);
    // Held to the end of this call, whatever way it leaves: the budget test and the charge stay one step.
    auto reservation = SpendJournal::reserve(usd);
    if (!reservation) return std::unexpected(FalError::spend(reservation.error()));
    auto client = http_client(120s);
    if (!client) return std::unexpected(FalError::network(client.error().message()));

    std::string prompt;
    std::optional<std::uint64_t> seed;
    if (params.is_object()) {
        if (auto p = params.find("prompt"); p != params.end() && p->is_string()) prompt = p->get<std::string>();
        if (auto s = params.find("seed"); s != params.end()) {
            if (s->is_number_unsigned()) seed = s->get<std::uint64_t>();
            else if (s->is_number_integer() && s->get<std::int64_t>() >= 0) seed = s->get<std::uint64_t>();
        }
    }
    auto request = json_post(fmt::format("{}/{}", fal_queue_base(), model), auth(key), params);
    if (!request) return std::unexpected(FalError::network(request.error()));
    if (stop_requested()) return std::unexpected(FalError::stopped());
    auto resp = client->send(*request);
    if (!resp) {
        const HttpError& e = resp.error();
        // The client fills code_text only once libcurl ran: before that nothing left. No connection (a refused one,
        // a name that does not resolve, a failed TLS handshake) sent nothing either. Anything else may have reached
        // the service, which then runs it and bills it with no answer naming it: the spend report must show it.
        bool maybe_sent = !e.code_text.empty() && e.kind != HttpError::Connect && e.kind != HttpError::Scheme;
        if (maybe_sent) {
            SpendJournal::charge_unnamed(source, kProvider, model, usd, note);
            log::warn("fal", fmt::format("запрос fal к {} мог уйти без ответа ({}): цена записана в журнал трат", model,
                                     e.message()));
        }
        return std::unexpected(transfer_failure(e));
    }
    if (resp->status < 200 || resp->status > 299) {
        std::string text = text::is_valid_utf8(resp->body) ? resp->body : std::string{};
        return std::unexpected(FalError::answer(fal_short_body(text), clamp_status(resp->status)));
    }
    auto answer = json::parse(resp->body);
    if (!answer) return std::unexpected(FalError::network(answer.error().message()));
    const std::string* status_url = string_member(*answer, "status_url");
    if (!status_url)
        return std::unexpected(FalError::answer("в ответе очереди нет status_url", clamp_status(resp->status)));

    Ticket t;
    const std::string* id = string_member(*answer, "request_id");
    t.request_id = id ? *id : *status_url;
    t.model = std::string(model);
    t.status_url = *status_url;
    if (const std::string* r = string_member(*answer, "response_url")) t.result_url = *r;
    t.source = source;
    t.note = std::string(note);
    t.usd = usd;
    t.at = unix_now_clamped();

    // Written whole or not at all: a torn ticket is one no resume finds, and its request would be paid again.
    fs::path file = queue_ticket_path(t.request_id);
    auto written = files::create_dirs(queue_dir());
    if (written) written = files::write_atomic(file, ticket_text(t));
    if (!written)
        log::warn("fal", fmt::format("квиток запроса fal {} не записан: {}", t.request_id, written.error().message()));

    SpendJournal::charge(source, kProvider, t.model, usd, t.request_id, t.note);
    FalOutput output{t.model, t.request_id, prompt, seed, usd};
    if (submit_observer) submit_observer(output);
    if (collector) collector->push_back(std::move(output));
    return t;
}

std::chrono::milliseconds fal_backoff(std::chrono::milliseconds first, std::chrono::milliseconds cap,
                                      unsigned failures) {
    auto pause = std::max(first, std::chrono::milliseconds(0));
    for (unsigned i = 1; i < failures && pause < cap; ++i) pause *= 2;
    return std::min(pause, cap);
}

std::expected<std::string, FalError> fal_poll(const HttpClient& client, std::string_view key, const Ticket& ticket,
                                              const FalPollTiming& timing) {
    if (auto refused = foreign_address(ticket)) return std::unexpected(*refused);
    const auto deadline = std::chrono::steady_clock::now() + timing.deadline;
    unsigned failures = 0;  // passing failures in a row
    // A passing failure: noted once per run of them, then the poll backs off and goes on.
    auto passing = [&](const FalError& e) {
        if (failures++ == 0)
            log::warn("fal", fmt::format("опрос запроса fal {}: {}; опрашиваю дальше", ticket.request_id, e.message()));
    };
    for (;;) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) return std::unexpected(FalError::timeout());
        const bool fake = fake_queue_set();
        std::chrono::milliseconds pause = fake ? timing.fake_pause : timing.pause;
        if (failures > 0)
            pause = fake ? fal_backoff(timing.fake_pause, timing.fake_backoff_cap, failures)
                         : fal_backoff(timing.backoff_first, timing.backoff_cap, failures);
        // The last look goes out at the deadline rather than a whole pause after it.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
        if (!sleep_unless_stopped(std::min(pause, std::max(left, std::chrono::milliseconds(0)))))
            return std::unexpected(FalError::stopped());

        auto status = get_json(client, key, ticket.status_url);
        if (!status) {
            if (status.error().kind == FalError::Kind::Stopped) return std::unexpected(status.error());
            passing(status.error());
            continue;
        }
        const std::string* s = string_member(status->value, "status");
        if (!s) {
            passing(FalError::network(fmt::format("ответ без состояния: {}", fal_short_body(compact(status->value)))));
            continue;
        }
        if (*s == "IN_QUEUE" || *s == "IN_PROGRESS") {
            failures = 0;
            continue;
        }

        if (*s == "COMPLETED") {
            // A failed fetch leaves the request as it is: the next pass asks the status and the result again.
            auto result = get_json(client, key, ticket.result_url.value_or(ticket.status_url));
            if (!result) {
                if (result.error().kind == FalError::Kind::Stopped) return std::unexpected(result.error());
                passing(result.error());
                continue;
            }
            auto url = fal_result_url(result->value);
            forget_ticket(ticket);
            settle(ticket, url ? "результат получен" : "модель отвергла запрос");
            if (url) return std::move(*url);
            const json::Value* detail = member(result->value, "detail");
            return std::unexpected(
                FalError::answer(fal_short_body(compact(detail ? *detail : result->value)), result->status));
        }

        if (is_failure_status(*s)) {
            forget_ticket(ticket);
            settle(ticket, "провайдер сообщил об ошибке");
            return std::unexpected(
                FalError::answer(fmt::format("состояние {}: {}", *s, compact(status->value)), status->status));
        }
        // A status this client does not know may well be one more step of a running request: ending it here could
        // make the caller pay again for what is still being made.
        passing(FalError::network(fmt::format("неизвестное состояние {}", fal_short_body(*s))));
    }
}

std::expected<std::string, FalError> fal_run(std::string_view key, std::string_view model, json::Json params,
                                             SpendSource source, std::string_view note, std::optional<double> price,
                                             const FalPollTiming& timing) {
    auto ticket = fal_submit(key, model, std::move(params), source, note, price);
    if (!ticket) return std::unexpected(ticket.error());
    return fal_wait(key, *ticket, timing);
}

std::expected<std::string, FalError> fal_wait(std::string_view key, const Ticket& ticket,
                                              const FalPollTiming& timing) {
    auto client = http_client(timing.request_timeout);
    if (!client) return std::unexpected(FalError::network(client.error().message()));
    return fal_poll(*client, key, ticket, timing);
}

std::expected<std::string, FalError> fal_download(const std::string& url) {
    auto client = http_client(300s);
    if (!client) return std::unexpected(FalError::network(client.error().message()));
    auto resp = client->get(url);
    if (!resp) return std::unexpected(transfer_failure(resp.error()));
    if (resp->status >= 400) return std::unexpected(FalError::network(fmt::format("ответ {}", status_text(resp->status))));
    return std::move(resp->body);
}

std::optional<std::string> fal_result_url(const json::Value& answer) {
    for (std::string_view one : {"video", "image"}) {
        if (const json::Value* o = member(answer, one); o && o->is_object())
            if (const std::string* url = string_member(*o, "url")) return *url;
    }
    if (const std::string* url = string_member(answer, "url")) return *url;
    for (std::string_view many : {"videos", "images"}) {
        if (const json::Value* a = member(answer, many); a && a->is_array() && !a->items.empty())
            if (const std::string* url = string_member(a->items.front(), "url")) return *url;
    }
    return std::nullopt;
}

std::string base64_encode(std::string_view bytes) {
    std::string b64(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(b64.data(), b64.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                      sodium_base64_VARIANT_ORIGINAL);
    b64.resize(b64.size() - 1);  // the terminating NUL
    return b64;
}

std::string data_url(std::string_view bytes, std::string_view mime) {
    return fmt::format("data:{};base64,{}", mime, base64_encode(bytes));
}

std::expected<std::string, std::string> base64_decode(std::string_view text) {
    std::string trimmed = text::trim(text);
    std::string out(trimmed.size() / 4 * 3 + 3, '\0');
    std::size_t len = 0;
    const char* end = nullptr;
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), trimmed.data(), trimmed.size(),
                          nullptr, &len, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
        end != trimmed.data() + trimmed.size()) {
        std::size_t at = end ? static_cast<std::size_t>(end - trimmed.data()) : 0;
        if (at < trimmed.size()) return std::unexpected(fmt::format("base64: недопустимый символ в позиции {}", at));
        return std::unexpected(std::string("base64: текст оборван или без дополнения «=»"));
    }
    out.resize(len);
    return out;
}

std::string fal_short_body(std::string_view body) {
    std::string out;
    std::size_t from = 0;
    for (;;) {
        std::size_t data = body.find("data:", from);
        if (data == std::string_view::npos) break;
        std::size_t b64 = body.find("base64,", data);
        if (b64 == std::string_view::npos) break;
        out.append(body.substr(from, data - from));
        out += "<картинка>";
        std::size_t end = body.find_first_of("\"]}", b64 + 7);
        from = end == std::string_view::npos ? body.size() : end;
    }
    out.append(body.substr(from));
    if (text::char_count(out) <= 600) return out;
    return fmt::format("{} …вырезано… {}", text::take_chars(out, 300), last_chars(out, 300));
}

fs::path queue_dir() { return state_dir() / "очередь"; }

fs::path queue_ticket_path(std::string_view request_id) {
    std::string name;
    for (char c : request_id) {
        auto b = static_cast<unsigned char>(c);
        bool kept = (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9') || b == '-';
        if (kept) name += c;
        else if ((b & 0xC0) != 0x80) name += '_';  // one per character: continuation bytes add none
    }
    return queue_dir() / (name + ".json");
}

std::vector<Ticket> queue_tickets() {
    std::vector<Ticket> out;
    std::error_code ec;
    fs::directory_iterator it(queue_dir(), ec), end;
    for (; !ec && it != end; it.increment(ec)) {
        const fs::path& p = it->path();
        if (p.extension() != ".json") continue;
        auto text = files::read(p);
        if (!text) continue;
        if (auto t = parse_ticket(*text)) out.push_back(std::move(*t));
    }
    return out;
}

}  // namespace kv
