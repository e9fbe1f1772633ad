#include "supervisor/variables.h"

#include "base/ffmpeg_locate.h"
#include "settings/config.h"
#include "settings/config_store.h"
#include "settings/state.h"
#include "supervisor/tool_paths.h"

namespace kv {

namespace {

constexpr std::string_view kDefaultLocalModel = "qwen3.5:9b";

std::string local_model() {
    // The one settings record: a file that does not read leaves the model last read, not the default.
    auto config = config_store().view().record;
    std::string model = config && config->local_model ? *config->local_model : std::string(kDefaultLocalModel);
    std::string_view rest = model;
    while (rest.starts_with("ollama/")) rest.remove_prefix(7);
    return std::string(rest);
}

}  // namespace

Variables manifest_variables(const std::filesystem::path& runtime, const std::filesystem::path& data) {
    return {
        {"cloud_proxy", ""},
        {"local_model", local_model()},
        {"embed_model", "nomic-embed-text"},
        {"home", home_dir().string()},
        {"ollama", "ollama"},
        {"ffmpeg", find_ffmpeg(runtime).string()},
        {"data", data.string()},
        {"runtime", runtime.string()},
        {"node", node_exe_path(runtime).value_or(node_fallback(runtime)).string()},
        {"npm_cli", npm_cli_path(runtime).value_or(npm_cli_fallback(runtime)).string()},
        {"whisper_cli", whisper_cli_path(runtime).value_or(whisper_cli_fallback(runtime)).string()},
        {"whisper_model", whisper_model_path(runtime).string()},
        {"brain_cli", (runtime / "brain/node_modules/openquobb/openquobb.mjs").string()},
    };
}

}  // namespace kv
