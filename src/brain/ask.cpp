#include "brain/ask.h"

#include <exception>

namespace kv {

namespace {

constexpr std::string_view kMacModel = "мозг на маке";
constexpr std::string_view kMacBilled = "link";

}  // namespace

json::Json ask_result_json(const AskResult& r) {
    return json::Json{{"text", r.text},     {"model", r.model},     {"billed_as", r.billed_as},
                      {"reason", r.reason}, {"took_ms", r.took_ms}, {"cost", r.cost}};
}

AskResult panel_answer(const std::expected<std::string, std::string>& built) {
    std::string text = built ? fmt::format("Построил панель «{}» — она на вкладке «Дашборды».", *built)
                             : fmt::format("Панель не построилась: {}", built.error());
    return AskResult{std::move(text), "панель", "panel", "прямая просьба построить панель", 0, 0};
}

AskResult mac_answer(std::string text) {
    return AskResult{std::move(text), std::string(kMacModel), std::string(kMacBilled), "ответил мак", 0, 0};
}

AskResult mac_silent(std::string_view status_line) {
    return AskResult{fmt::format("Мак не ответил. Связь: {}.\n\nОтвет может приехать позже — вопрос остался в очереди.",
                                 status_line),
                     std::string(kMacModel), std::string(kMacBilled), "мак молчит", 0, 0};
}

AskResult local_answer(BrainAnswer answer, bool paired) {
    std::string text = std::move(answer.text);
    if (paired) text += "\n\n_Мозг на маке сейчас недоступен — отвечала локальная модель._";
    return AskResult{std::move(text), std::move(answer.model), std::move(answer.billed_as), std::move(answer.reason),
                     answer.took_ms, answer.cost};
}

std::expected<AskResult, std::string> ask_locally(Router& router, const std::string& text, bool paired,
                                                  const DeltaSink& on_delta) {
    std::expected<BrainAnswer, BrainError> answer;
    try {
        answer = router.brain_ask_blocking(kDefaultSession, BrainTask{text}, SpendSource::chat, on_delta);
    } catch (const std::exception& e) {
        // A backend that broke off is the command's failure, never the runtime's.
        return std::unexpected(fmt::format("ответ мозга сорвался: {}", e.what()));
    } catch (...) {
        return std::unexpected(std::string("ответ мозга сорвался"));
    }
    if (!answer) return std::unexpected(answer.error().message());
    return local_answer(std::move(*answer), paired);
}

}  // namespace kv
