#include "shell/key_commands.h"


#include "base/async.h"
#include "base/log.h"
#include "base/text.h"
#include "jobs/sources_check.h"
#include "settings/http_client.h"
#include "settings/secrets.h"
#include "settings/service_url.h"
#include "shell/app_handle.h"
#include "shell/app_state.h"

namespace kv {

namespace {

json::Json verdict(std::string_view result, std::string detail) {
    json::Json o = json::Json::object();
    o["result"] = std::string(result);
    o["detail"] = std::move(detail);
    return o;
}

// Whole seconds, or one decimal for a wait that is not a whole number of them.
std::string seconds_text(std::chrono::milliseconds wait) {
    auto ms = wait.count();
    if (ms % 1000 == 0) return fmt::format("{}", ms / 1000);
    return fmt::format("{:.1f}", static_cast<double>(ms) / 1000.0);
}

// The body as received, white space runs collapsed to single spaces, cut to 200 characters.
std::string snippet(std::string_view body) {
    std::string collapsed;
    std::string piece;
    auto flush = [&] {
        if (piece.empty()) return;
        if (!collapsed.empty()) collapsed += ' ';
        collapsed += piece;
        piece.clear();
    };
    // Split on Unicode white space one character at a time.
    std::size_t i = 0;
    while (i < body.size()) {
        std::string_view ch = text::take_chars(body.substr(i), 1);
        if (ch.empty()) break;
        if (text::is_blank(ch)) flush();
        else piece += ch;
        i += ch.size();
    }
    flush();
    return std::string(text::take_chars(collapsed, 200));
}

// What a saved secret is called in the answer, and whether its words take the feminine form.
struct SavedNoun {
    std::string_view word;
    bool feminine = false;
};

SavedNoun saved_noun(std::string_view name) {
    if (name == jobs::kCalendarUrlSecret) return {"Ссылка на календарь", true};
    if (name == jobs::kMailPasswordSecret) return {"Пароль почты", false};
    return {"Ключ", false};
}

cmd::Result set_secret(cmd::Context& ctx, const cmd::Args& args) {
    std::string name = KV_TRY(args.required<std::string>("name"));
    std::string value = text::trim(KV_TRY(args.required<std::string>("value")));
    auto stored = value.empty() ? secret_delete(name) : secret_set(name, value);
    if (!stored) return std::unexpected(stored.error().message());
    if (name == "GUEST_BOT_TOKEN" && ctx.state->start_guest_bot) ctx.state->start_guest_bot();
    const SavedNoun noun = saved_noun(name);
    const std::string_view saved = noun.feminine ? "сохранена" : "сохранён";
    if (ctx.state->config.snapshot().mode != Mode::node) return json::Json(fmt::format("{} {}.", noun.word, saved));
    const std::string offline =
        fmt::format("{} {} здесь, но мак не на связи — на маке {}. Повторите, когда связь поднимется.", noun.word, saved,
                    noun.feminine ? "она не обновилась" : "он не обновился");
    if (!ctx.runtime->online()) return json::Json(offline);
    // Saved here, the mac asked: the page shows the wait with its bound from here on.
    if (ctx.app) (void)ctx.app->emit(kMacWaitEvent, json::Json{{"about", name}, {"bound_s", key_push_wait.count()}});
    json::Json payload = json::Json::object();
    payload["name"] = name;
    payload["value"] = value;
    auto reply = ctx.runtime->push_answer("secret.set", payload, key_push_wait);
    if (!reply && reply.error() == LinkRuntime::Unanswered::offline) return json::Json(offline);
    if (!reply)
        return json::Json(fmt::format("{} {} здесь. Мак на связи, но не ответил за {} с — на маке {} не {}; запрос к маку "
                                      "остался в очереди.",
                                      noun.word, saved, key_push_wait.count(), noun.feminine ? "она" : "он",
                                      noun.feminine ? "подтверждена" : "подтверждён"));
    // The mac's words, printed as text, never as the terminal's control sequences.
    log::info("korvane::shell", fmt::format("ключ на мак: {}", *reply));
    return json::Json(fmt::format("{} {} здесь и на маке: {}.", noun.word, saved, *reply));
}

cmd::Result verify_secret(cmd::Context&, const cmd::Args& args) {
    std::string name = KV_TRY(args.required<std::string>("name"));
    const KnownSecret* known = known_secret(name);
    if (!known) return std::unexpected(fmt::format("неизвестный ключ {}", name));
    if (known->provider == Provider::none) return std::unexpected(fmt::format("{} нечем проверить", name));
    auto key = secret_get(name);
    if (!key) return std::unexpected(fmt::format("{} не задан", name));

    HttpClientBuilder builder;
    builder.timeout = key_verify_timeout;
    auto client = HttpClient::build(builder);
    if (!client) return verdict("unknown", fmt::format("не создать http-клиент: {}", client.error().message()));

    json::Json message = json::Json::object();
    message["content"] = ".";
    message["role"] = "user";
    HttpRequest req;
    req.method = "POST";
    req.headers.emplace_back("content-type", "application/json");
    json::Json body = json::Json::object();
    if (known->provider == Provider::anthropic) {
        req.url = anthropic_base_url() + "/v1/messages";
        req.headers.emplace_back("x-api-key", *key);
        req.headers.emplace_back("anthropic-version", "2023-06-01");
        body["max_tokens"] = 1;
        body["messages"] = json::Json::array({message});
        body["model"] = "claude-haiku-4-5";
    } else {
        req.url = openai_base_url() + "/v1/chat/completions";
        req.headers.emplace_back("Authorization", "Bearer " + *key);
        body["max_completion_tokens"] = 16;
        body["messages"] = json::Json::array({message});
        body["model"] = "gpt-5.5";
    }
    req.body = body.dump();
    auto resp = client->send(req);
    // A provider that takes the request and stays silent is not a missing network: said as the wait that ran out.
    if (!resp && resp.error().kind == HttpError::Timeout)
        return verdict("unknown", fmt::format("провайдер не ответил за {} с", seconds_text(key_verify_timeout)));
    if (!resp) return verdict("unknown", fmt::format("запрос не прошёл: {}", resp.error().message()));
    return classify_provider_error(static_cast<std::uint16_t>(resp->status), text::from_utf8_lossy(resp->body));
}

}  // namespace

json::Json classify_provider_error(std::uint16_t status, std::string_view body) {
    if (status >= 200 && status <= 299) return json::Json{{"result", "ok"}};
    std::string lower = text::to_lower(body);
    auto has = [&](std::string_view s) { return lower.find(s) != std::string::npos; };
    if (has("output limit was reached") || has("max_tokens")) return json::Json{{"result", "ok"}};
    if (has("credit balance") || has("insufficient_quota") || has("insufficient funds") ||
        has("exceeded your current quota"))
        return verdict("no-credit", "на счету провайдера нет средств");
    if (status == 401 || status == 403 || has("invalid_api_key")) return verdict("bad-key", "ключ неверный или отозван");
    return verdict("unknown", fmt::format("ответ {}: {}", status, snippet(body)));
}

cmd::Table key_commands() {
    return {
        {"set_secret", cmd::Runs::task, set_secret},
        {"verify_secret", cmd::Runs::task, verify_secret},
    };
}

}  // namespace kv
