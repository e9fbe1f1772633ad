#include "brain/answer.h"

#include <initializer_list>

#include "base/text.h"
#include "brain/json_path.h"

namespace kv {

namespace {

// A key path: "0" selects an array's first element, every other segment an object's member.
const json::Value* walk(const json::Value& v, std::initializer_list<std::string_view> path) {
    const json::Value* at = &v;
    for (std::string_view seg : path) {
        if (seg == "0") {
            if (!at->is_array() || at->items.empty()) return nullptr;
            at = &at->items.front();
        } else {
            at = member(*at, seg);
            if (!at) return nullptr;
        }
    }
    return at;
}

std::uint64_t count_of(const json::Value& usage, std::string_view key) {
    const json::Value* v = member(usage, key);
    return v && v->kind == json::Value::Kind::Uint ? v->uint_value : 0;
}

}  // namespace

std::expected<std::string, BrainError> parse_reply_text(std::string_view answer) {
    auto v = json::parse(answer);
    if (!v) return std::unexpected(BrainError::failed(fmt::format("непонятный ответ: {}", v.error().message())));
    if (const json::Value* ok = member(*v, "ok"); ok && ok->kind == json::Value::Kind::Bool && !ok->boolean) {
        const json::Value* msg = member_path(*v, {"error", "message"});
        return std::unexpected(BrainError::failed(msg && msg->is_string() ? msg->string : "рантайм отказал"));
    }
    static const std::initializer_list<std::string_view> paths[] = {
        {"result", "payloads", "0", "text"}, {"reply"}, {"text"}, {"message"}, {"result", "text"}, {"data", "reply"},
    };
    for (const auto& path : paths) {
        const json::Value* s = walk(*v, path);
        if (!s || !s->is_string()) continue;
        std::string trimmed = text::trim(s->string);
        if (!trimmed.empty()) return trimmed;
    }
    return std::unexpected(BrainError::failed("в ответе нет текста — рантайм сменил формат"));
}

std::optional<Usage> parse_usage(const json::Value& v) {
    if (v.is_object()) {
        if (const json::Value* usage = member(v, "usage")) {
            Usage u{count_of(*usage, "input"), count_of(*usage, "output"), count_of(*usage, "cacheRead")};
            if (u != Usage{}) return u;
        }
        for (const auto* m : sorted_members(v))
            if (auto found = parse_usage(m->second)) return found;
        return std::nullopt;
    }
    if (v.is_array()) {
        for (const json::Value& item : v.items)
            if (auto found = parse_usage(item)) return found;
    }
    return std::nullopt;
}

std::optional<std::string> parse_agent_meta(std::string_view answer) {
    auto v = json::parse(answer);
    if (!v) return std::nullopt;
    const json::Value* meta = member_path(*v, {"result", "meta", "agentMeta"});
    if (!meta) return std::nullopt;
    const json::Value* model = member(*meta, "model");
    if (!model || !model->is_string()) return std::nullopt;
    const json::Value* provider = member(*meta, "provider");
    if (provider && provider->is_string()) return provider->string + "/" + model->string;
    return model->string;
}

std::expected<BackendReply, BrainError> reply_from_answer(std::string_view answer, std::uint64_t took_ms) {
    auto text = parse_reply_text(answer);
    if (!text) return std::unexpected(text.error());
    BackendReply reply;
    reply.text = std::move(*text);
    if (auto v = json::parse(answer)) reply.usage = parse_usage(*v).value_or(Usage{});
    reply.model = parse_agent_meta(answer);
    reply.took_ms = took_ms;
    return reply;
}

}  // namespace kv
