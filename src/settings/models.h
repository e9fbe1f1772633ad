#pragma once
// Which AI model does which kind of work: the built-in catalogue of roles and the user's choices (модели.json).
// Nothing is cached: every lookup reads the file afresh, so a change applies to the next lookup anywhere.
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/json.h"
#include "settings/overrides.h"

namespace kv {

// One model offered for a role. An empty `model` means the work runs without a model.
struct ModelCandidate {
    std::string_view model;
    double price;  // US dollars per unit; 0 where the work costs nothing
    std::string_view unit;
    std::string_view note;
};

struct ModelRole {
    std::string_view key;
    std::string_view title;
    std::string_view about;
    std::string_view default_model;  // always one of `choices`
    std::span<const ModelCandidate> choices;
};

// The seventeen roles in display order.
std::span<const ModelRole> model_roles();

// The default model of the role whose key matches byte for byte; nothing for an unknown key.
std::optional<std::string> role_info(std::string_view key);

// <state folder>/модели.json
std::filesystem::path models_path();

// The stored choices; an unreadable or missing file gives none.
Overrides load_model_choices();

// The model in effect: the stored choice trimmed when it is not blank, else the default; "" for an unknown key.
std::string model_for_role(std::string_view key);

// The price of a model among the choices of a role (US dollars per the choice's unit); none for a model the
// catalogue does not offer there, whose price is not known.
std::optional<double> role_price(std::string_view key, std::string_view model);

// The choice screen: an array of {key, title, about, model, default, changed, choices:[{model, price, unit, note}]}.
json::Json models_view();

// Records a choice (trimmed) or, for a blank model, removes it; "нет такой работы: {key}" for an unknown key.
std::expected<void, std::string> set_model(std::string_view key, std::string_view model);

// The stored choices as an object, values exactly as stored, in key order.
json::Json model_choices();

}  // namespace kv
