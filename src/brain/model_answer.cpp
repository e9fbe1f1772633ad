#include "brain/model_answer.h"

namespace kv {

namespace {

const json::Value* member(const json::Value* v, std::string_view key) {
    return v && v->is_object() ? v->find(key) : nullptr;
}

}  // namespace

std::string anthropic_reply(const json::Value& answer) {
    const json::Value* blocks = member(&answer, "content");
    if (!blocks || !blocks->is_array()) return {};
    for (const json::Value& block : blocks->items) {
        const json::Value* type = member(&block, "type");
        if (!type || !type->is_string() || type->string != "text") continue;
        const json::Value* text = member(&block, "text");
        return text && text->is_string() ? text->string : std::string();
    }
    return {};
}

std::string openai_reply(const json::Value& answer) {
    const json::Value* choices = member(&answer, "choices");
    if (!choices || !choices->is_array() || choices->items.empty()) return {};
    const json::Value* content = member(member(&choices->items.front(), "message"), "content");
    return content && content->is_string() ? content->string : std::string();
}

double model_call_price(std::size_t input_chars, std::size_t output_chars, double extra_input_tokens) {
    double in = extra_input_tokens + static_cast<double>(input_chars) * 0.25;
    double out = static_cast<double>(output_chars) * 0.25;
    return in / 1'000'000.0 * 3.0 + out / 1'000'000.0 * 15.0;
}

}  // namespace kv
