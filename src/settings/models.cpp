#include "settings/models.h"

#include <mutex>

#include <fmt/format.h>

#include "base/text.h"
#include "settings/state.h"

namespace kv {

namespace {

constexpr std::string_view kMember = "models";

// Serialises the read-change-write of модели.json: two setters at once would each drop the other's change.
std::mutex g_models_file_lock;

const ModelRole* find_role(std::string_view key) {
    for (const ModelRole& role : model_roles())
        if (role.key == key) return &role;
    return nullptr;
}

// The stored value when it counts as a choice (not blank), trimmed.
std::optional<std::string> effective_choice(const Overrides& choices, std::string_view key) {
    auto it = choices.find(std::string(key));
    if (it == choices.end()) return std::nullopt;
    std::string trimmed = text::trim(it->second);
    if (trimmed.empty()) return std::nullopt;
    return trimmed;
}

std::string model_in_effect(const Overrides& choices, std::string_view key) {
    if (auto chosen = effective_choice(choices, key)) return std::move(*chosen);
    return role_info(key).value_or(std::string());
}

}  // namespace

std::optional<std::string> role_info(std::string_view key) {
    const ModelRole* role = find_role(key);
    if (!role) return std::nullopt;
    return std::string(role->default_model);
}

std::optional<double> role_price(std::string_view key, std::string_view model) {
    const ModelRole* role = find_role(key);
    if (!role) return std::nullopt;
    for (const ModelCandidate& c : role->choices)
        if (c.model == model) return c.price;
    return std::nullopt;
}

std::filesystem::path models_path() { return state_dir() / "модели.json"; }

Overrides load_model_choices() { return load_overrides(models_path(), kMember); }

std::string model_for_role(std::string_view key) { return model_in_effect(load_model_choices(), key); }

json::Json models_view() {
    const Overrides choices = load_model_choices();
    json::Json list = json::Json::array();
    for (const ModelRole& role : model_roles()) {
        json::Json candidates = json::Json::array();
        for (const ModelCandidate& c : role.choices) {
            json::Json item = json::Json::object();
            item["model"] = c.model;
            item["price"] = c.price;
            item["unit"] = c.unit;
            item["note"] = c.note;
            candidates.push_back(std::move(item));
        }
        json::Json view = json::Json::object();
        view["key"] = role.key;
        view["title"] = role.title;
        view["about"] = role.about;
        view["model"] = model_in_effect(choices, role.key);
        view["default"] = role.default_model;
        view["changed"] = effective_choice(choices, role.key).has_value();
        view["choices"] = std::move(candidates);
        list.push_back(std::move(view));
    }
    return list;
}

std::expected<void, std::string> set_model(std::string_view key, std::string_view model) {
    if (!find_role(key)) return std::unexpected(fmt::format("нет такой работы: {}", key));
    return change_override(models_path(), kMember, key, model, g_models_file_lock);
}

json::Json model_choices() {
    json::Json out = json::Json::object();
    for (const auto& [key, value] : load_model_choices()) out[key] = value;
    return out;
}

}  // namespace kv
