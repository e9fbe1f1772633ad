#pragma once
// The editable prompt rules: built-in texts the guest bot sends to its models, and the user's replacements
// (промпты.json). Nothing is cached: every lookup reads the file afresh, so a saved change applies to the next request.
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/json.h"
#include "settings/overrides.h"

namespace kv {

struct PromptRule {
    std::string_view key;
    std::string_view title;
    std::string_view about;
    std::string_view text;  // the default, possibly empty
};

// The thirteen rules in display order.
std::span<const PromptRule> prompt_rules();

// The default text of the rule whose key matches byte for byte; nothing for an unknown key.
std::optional<std::string> prompt_default(std::string_view key);

// <state folder>/промпты.json
std::filesystem::path prompts_path();

// The stored replacements of the file; an unreadable or missing file gives none.
Overrides load_prompt_rules(const std::filesystem::path& file);

// The text in effect: a stored replacement exactly as stored when it is not blank, else the default; "" for an
// unknown key.
std::string prompt_text(std::string_view key);

// The settings screen: an array of {key, title, about, text, changed, original}.
json::Json prompts_view();

// Stores a replacement (trimmed) or, for a blank text, brings the default back; "нет такого правила: {key}" for an
// unknown key.
std::expected<void, std::string> set_prompt(std::string_view key, std::string_view text);

// Command bodies: the view, and the change followed by the view (or the error text).
std::expected<json::Json, std::string> prompts_list();
std::expected<json::Json, std::string> prompt_set(std::string_view key, std::string_view text);

}  // namespace kv
