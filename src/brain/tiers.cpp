#include "brain/tiers.h"

#include "base/json.h"
#include "brain/json_path.h"
#include "brain/runtime.h"

namespace kv {

Tier Tier::make(std::string_view name, std::string_view model, double input, double output, double cache_read) {
    return Tier{std::string(model), std::string(name), input, output, cache_read};
}

Tiers Tiers::set_local(std::string_view name, std::string_view model) const {
    Tiers t = *this;
    t.local = Tier::make(name, model, 0, 0, 0);
    return t;
}

Tiers model_tiers() {
    return Tiers{Tier::make("main", "anthropic/claude-haiku-4-5", 1.0, 5.0, 0.1),
                 Tier::make("strong", "anthropic/claude-sonnet-5", 3.0, 15.0, 0.3), std::nullopt};
}

std::optional<std::string> local_model_from_config(std::string_view profile) {
    auto bytes = read_runtime_file(runtime_state_dir(profile) / "openquobb.json");
    if (!bytes) return std::nullopt;
    auto v = json::parse(*bytes);
    if (!v) return std::nullopt;
    const json::Value* list = member_path(*v, {"agents", "list"});
    if (!list || !list->is_array()) return std::nullopt;
    for (const json::Value& agent : list->items) {
        const json::Value* id = member(agent, "id");
        if (!id || !id->is_string() || id->string != "local") continue;
        // The first agent "local" decides.
        const json::Value* primary = member_path(agent, {"model", "primary"});
        if (!primary || !primary->is_string()) return std::nullopt;
        const std::string& m = primary->string;
        if (m.starts_with("ollama/") || m.starts_with("mlx/")) return m;
        return std::nullopt;
    }
    return std::nullopt;
}

Tiers start_tiers(const std::optional<std::string>& local_model_setting, std::string_view profile) {
    Tiers tiers = model_tiers();
    std::optional<std::string> local = local_model_setting ? local_model_setting : local_model_from_config(profile);
    if (local) tiers = tiers.set_local("local", *local);
    return tiers;
}

}  // namespace kv
