#pragma once
// The model tiers the router chooses from: two cloud tiers of a fixed table and a local tier when this machine
// serves a model. The table is built once at start-up.
#include <optional>
#include <string>
#include <string_view>

namespace kv {

struct Tier {
    std::string model;  // as the runtime names it, "provider/model"
    std::string name;   // also the runtime's agent id serving the tier
    double input_price = 0;       // dollars per million input tokens
    double output_price = 0;      // dollars per million output tokens
    double cache_read_price = 0;  // dollars per million tokens read from the prompt cache

    static Tier make(std::string_view name, std::string_view model, double input, double output, double cache_read);
    bool operator==(const Tier&) const = default;
};

struct Tiers {
    Tier main;
    Tier strong;
    std::optional<Tier> local;

    // The same table with its local tier replaced by a free one of this name and model.
    Tiers set_local(std::string_view name, std::string_view model) const;
};

// main "anthropic/claude-haiku-4-5" 1/5/0.1 and strong "anthropic/claude-sonnet-5" 3/15/0.3; no local tier.
Tiers model_tiers();

// The model of the first agent "local" in the profile's openquobb.json when it is an "ollama/" or "mlx/" model;
// none for anything else. The file is parsed as it stands: a byte-order mark or trailing text means none.
std::optional<std::string> local_model_from_config(std::string_view profile);

// The start-up table: the setting `local_model` as written when present, else the runtime's local model.
Tiers start_tiers(const std::optional<std::string>& local_model_setting, std::string_view profile);

}  // namespace kv
