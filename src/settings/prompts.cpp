#include "settings/prompts.h"

#include <mutex>

#include <fmt/format.h>

#include "base/text.h"
#include "settings/state.h"

namespace kv {

namespace {

constexpr std::string_view kMember = "rules";

// Serialises the read-change-write of промпты.json: two setters at once would each drop the other's change.
std::mutex g_prompts_file_lock;

const PromptRule* find_rule(std::string_view key) {
    for (const PromptRule& rule : prompt_rules())
        if (rule.key == key) return &rule;
    return nullptr;
}

// A stored replacement counts only when it is not blank; it is then used exactly as stored.
const std::string* replacement(const Overrides& stored, std::string_view key) {
    auto it = stored.find(std::string(key));
    if (it == stored.end() || text::is_blank(it->second)) return nullptr;
    return &it->second;
}

std::string text_in_effect(const Overrides& stored, std::string_view key) {
    if (const std::string* text = replacement(stored, key)) return *text;
    return prompt_default(key).value_or(std::string());
}

}  // namespace

std::optional<std::string> prompt_default(std::string_view key) {
    const PromptRule* rule = find_rule(key);
    if (!rule) return std::nullopt;
    return std::string(rule->text);
}

std::filesystem::path prompts_path() { return state_dir() / "промпты.json"; }

Overrides load_prompt_rules(const std::filesystem::path& file) { return load_overrides(file, kMember); }

std::string prompt_text(std::string_view key) { return text_in_effect(load_prompt_rules(prompts_path()), key); }

json::Json prompts_view() {
    const Overrides stored = load_prompt_rules(prompts_path());
    json::Json list = json::Json::array();
    for (const PromptRule& rule : prompt_rules()) {
        json::Json view = json::Json::object();
        view["key"] = rule.key;
        view["title"] = rule.title;
        view["about"] = rule.about;
        view["text"] = text_in_effect(stored, rule.key);
        view["changed"] = replacement(stored, rule.key) != nullptr;
        view["original"] = rule.text;
        list.push_back(std::move(view));
    }
    return list;
}

std::expected<void, std::string> set_prompt(std::string_view key, std::string_view text) {
    if (!find_rule(key)) return std::unexpected(fmt::format("нет такого правила: {}", key));
    return change_override(prompts_path(), kMember, key, text, g_prompts_file_lock);
}

std::expected<json::Json, std::string> prompts_list() { return prompts_view(); }

std::expected<json::Json, std::string> prompt_set(std::string_view key, std::string_view text) {
    if (auto r = set_prompt(key, text); !r) return std::unexpected(r.error());
    return prompts_view();
}

}  // namespace kv
