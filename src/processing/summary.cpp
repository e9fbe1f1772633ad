#include "processing/summary.h"

#include <fmt/format.h>

#include "base/json.h"
#include "base/text.h"
#include "brain/model_answer.h"
#include "brain/spend_journal.h"
#include "settings/http_client.h"
#include "settings/http_status.h"
#include "settings/json_request.h"
#include "settings/models.h"
#include "settings/secrets.h"
#include "settings/service_url.h"

namespace kv::processing {

const std::string_view SUMMARY_SYSTEM_PROMPT =
    "Ты ведёшь заметки со встреч. Пиши по-русски, кратко и по делу.\n"
    "\n"
    "Структура ответа:\n"
    "1. Первая строка — «# » и название встречи по её содержанию: три-семь слов, без даты и без слова «встреча». Человек ищет разговор глазами в списке, и «Смета на ремонт цеха» находится, а «Встреча 24.08» — нет.\n"
    "2. Одно предложение — о чём была встреча.\n"
    "3. **Участники** — кто говорил, по строке на человека.\n"
    "4. **Решения** — только то, о чём договорились явно.\n"
    "5. **Задачи** — с исполнителем и сроком, если они прозвучали.\n"
    "6. **Обсуждали** — темы без решения.\n"
    "\n"
    "Правила:\n"
    "- Не выдумывай фактов, имён, цифр и договорённостей. Если чего-то не было, раздел просто пропусти.\n"
    "- Различай решение и обсуждение: «подумаем» — это не решение.\n"
    "- Реплики помечены источником. «собеседники» — звук из динамиков, «микрофон» — владелец машины; если вместо «микрофон» стоит имя, это и есть имя владельца, и другого владельца в разговоре нет.\n"
    "- Участников зови по имени, если имя прозвучало в разговоре: представились, поздоровались, обратились друг к другу. Имени не было — так и пиши: «собеседник» и «владелец» (тот, чьи реплики с микрофона). Придумывать имя нельзя: чужое имя в протоколе хуже, чем его отсутствие.\n"
    "- Имя, прозвучавшее в разговоре, не делает человека владельцем микрофона. Владелец — только тот, чьи реплики так помечены. Задача, которую владелец взял на себя, записывается на него, а не на того, о ком он говорил.\n"
    "- Если по разговору видно, что собеседников несколько, различай их по тому, о чём каждый говорит, и скажи об этом в «Участниках» прямо.\n"
    "- Если разговор бессодержательный, так и напиши одной строкой.";

namespace {

constexpr auto kTimeout = std::chrono::seconds(300);
constexpr std::string_view kRole = "встреча.саммари";

std::optional<std::string> usable_key(const char* name) {
    auto key = secret_get(name);
    if (!key || text::is_blank(*key)) return std::nullopt;
    return key;
}

SummaryError fail(std::string text) { return SummaryError{std::move(text)}; }

// The answer's text, trimmed and recorded as spent; or the reason there is none.
SummaryResult finish(std::string_view provider, const SummaryProvider& p, const std::string& sent, std::string answer) {
    std::string trimmed = text::trim(answer);
    if (trimmed.empty()) return std::unexpected(fail("модель вернула пустой ответ"));
    SpendJournal::record(SpendSource::meetings, provider, p.model,
                         summary_cost(text::char_count(sent), text::char_count(trimmed)), "саммари встречи");
    return trimmed;
}

// Sends one JSON request and gives the parsed answer of a 2xx status.
std::expected<json::Value, SummaryError> post_json(const SummaryProvider& p, std::string url, HttpHeaders headers,
                                                  const json::Json& body, bool collapse_error_body) {
    auto client = http_client(p.timeout);
    if (!client) return std::unexpected(fail(client.error().message()));
    auto request = json_post(std::move(url), std::move(headers), body);
    if (!request) return std::unexpected(fail(request.error()));
    auto answer = client->send(*request);
    if (!answer) return std::unexpected(fail(answer.error().message()));
    if (answer->status < 200 || answer->status > 299) {
        std::string shown = collapse_error_body ? text::collapse_whitespace(answer->body) : answer->body;
        return std::unexpected(fail(fmt::format("ответ {}: {}", status_text(answer->status), shown)));
    }
    auto parsed = json::parse(answer->body);
    if (!parsed) return std::unexpected(fail(fmt::format("непонятный ответ: {}", parsed.error().message())));
    return std::move(*parsed);
}

}  // namespace

std::string SummaryError::message() const { return fmt::format("модель: {}", text); }

double summary_cost(std::size_t input_chars, std::size_t output_chars) {
    return model_call_price(input_chars, output_chars);
}

std::unique_ptr<AnthropicProvider> AnthropicProvider::configured(std::string model) {
    auto key = usable_key("ANTHROPIC_API_KEY");
    if (!key) return nullptr;
    return std::make_unique<AnthropicProvider>(*key, std::move(model), kTimeout);
}

std::unique_ptr<OpenAiProvider> OpenAiProvider::configured(std::string model) {
    auto key = usable_key("OPENAI_API_KEY");
    if (!key) return nullptr;
    return std::make_unique<OpenAiProvider>(*key, std::move(model), kTimeout);
}

ProviderList summary_providers() {
    std::string chosen = model_for_role(kRole);
    bool anthropic_first = chosen.starts_with("claude");
    ProviderList list;
    if (anthropic_first) {
        if (auto p = AnthropicProvider::configured(chosen)) list.push_back(std::move(p));
        if (auto p = OpenAiProvider::configured(std::string(kOpenAiFallbackModel))) list.push_back(std::move(p));
    } else {
        if (auto p = OpenAiProvider::configured(chosen)) list.push_back(std::move(p));
        if (auto p = AnthropicProvider::configured(std::string(kAnthropicFallbackModel))) list.push_back(std::move(p));
    }
    return list;
}

SummaryResult AnthropicProvider::summarize_anthropic(const std::string& text) const {
    json::Json body = json::Json::object();
    body["model"] = model;
    body["max_tokens"] = 4000;
    body["system"] = SUMMARY_SYSTEM_PROMPT;
    body["messages"] = json::Json::array({{{"role", "user"}, {"content", text}}});
    auto answer = post_json(*this, anthropic_base_url() + "/v1/messages",
                            {{"x-api-key", key}, {"anthropic-version", "2023-06-01"}}, body, false);
    if (!answer) return std::unexpected(answer.error());
    return finish("anthropic", *this, text, anthropic_reply(*answer));
}

SummaryResult OpenAiProvider::summarize_openai(const std::string& text) const {
    json::Json body = json::Json::object();
    body["model"] = model;
    body["messages"] = json::Json::array(
        {{{"role", "system"}, {"content", SUMMARY_SYSTEM_PROMPT}}, {{"role", "user"}, {"content", text}}});
    auto answer = post_json(*this, openai_base_url() + "/v1/chat/completions", {{"Authorization", "Bearer " + key}},
                            body, true);
    if (!answer) return std::unexpected(answer.error());
    return finish("openai", *this, text, openai_reply(*answer));
}

SummaryResult summarize_with_providers(const ProviderList& providers, const std::string& text) {
    if (providers.empty()) return std::unexpected(fail("некому написать саммари: не задан ни один ключ"));
    std::vector<std::string> failures;
    for (const auto& p : providers) {
        auto summary = p->summarize(text);
        if (summary) return summary;
        failures.push_back(summary.error().message());
    }
    std::string joined;
    for (const std::string& f : failures) joined += (joined.empty() ? "" : "; ") + f;
    return std::unexpected(fail(std::move(joined)));
}

std::expected<std::optional<std::string>, SummaryError> summarize_transcript(const Transcript& transcript,
                                                                             const ProviderList& providers,
                                                                             const Summarizer& summarizer) {
    std::string all = transcript_text(transcript.segments);
    if (text::is_blank(all)) return std::optional<std::string>();
    std::string cut(text::take_chars(all, kSummaryInputChars));
    auto summary = summarizer(providers, cut);
    if (!summary) return std::unexpected(summary.error());
    return std::optional<std::string>(std::move(*summary));
}

std::optional<std::string> extract_title(std::string_view summary) {
    std::size_t from = 0;
    while (from <= summary.size()) {
        std::size_t nl = summary.find('\n', from);
        std::string_view line = summary.substr(from, nl == std::string_view::npos ? std::string_view::npos : nl - from);
        if (line.ends_with('\r')) line.remove_suffix(1);
        std::string trimmed = text::trim(line);
        if (!trimmed.empty()) {
            if (!trimmed.starts_with('#')) return std::nullopt;
            std::string_view marks = trimmed;
            while (marks.starts_with('#')) marks.remove_prefix(1);
            std::string rest = text::trim(marks);
            if (rest.empty()) return std::nullopt;
            return std::string(text::take_chars(rest, 120));
        }
        if (nl == std::string_view::npos) break;
        from = nl + 1;
    }
    return std::nullopt;
}

}  // namespace kv::processing
