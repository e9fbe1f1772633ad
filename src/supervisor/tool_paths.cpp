#include "supervisor/tool_paths.h"

#include <algorithm>
#include <string>
#include <vector>

#include "base/text.h"
#include "settings/models.h"

namespace kv {

namespace {

namespace fs = std::filesystem;

constexpr const char* kNpmCliLinux = "lib/node_modules/npm/bin/npm-cli.js";
constexpr const char* kNpmCli = "node_modules/npm/bin/npm-cli.js";
constexpr const char* kFallbackModel = "ggml-large-v3-q5_0.bin";

// Exists and is neither a folder nor a link to one.
bool is_file(const fs::path& p) {
    std::error_code ec;
    fs::file_status s = fs::status(p, ec);
    return !ec && fs::exists(s) && !fs::is_directory(s);
}

std::optional<fs::path> first_file(std::initializer_list<fs::path> candidates) {
    for (const fs::path& p : candidates)
        if (is_file(p)) return p;
    return std::nullopt;
}

// The folder's entries in name order; entries that cannot be read are left out, an unreadable folder is empty.
std::vector<fs::path> listing(const fs::path& dir) {
    std::vector<fs::path> out;
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) return out;
    for (; it != fs::directory_iterator(); it.increment(ec)) out.push_back(it->path());
    std::ranges::sort(out);
    return out;
}

}  // namespace

std::optional<fs::path> node_exe_path(const fs::path& runtime) {
    if (auto p = first_file({runtime / "node" / "node", runtime / "node" / "bin" / "node", runtime / "node"})) return p;
    for (const fs::path& entry : listing(runtime))
        if (auto p = first_file({entry / "node", entry / "bin" / "node"})) return p;
    return std::nullopt;
}

std::optional<fs::path> npm_cli_path(const fs::path& runtime) {
    auto node = node_exe_path(runtime);
    if (!node) return std::nullopt;
    fs::path dir = node->parent_path();
    std::string name = dir.filename().string();
    if (!text::is_valid_utf8(name)) return std::nullopt;
    if (name == "bin") dir = dir.parent_path();
    return first_file({dir / kNpmCliLinux, dir / kNpmCli});
}

std::optional<fs::path> whisper_cli_path(const fs::path& runtime) {
    fs::path dir = runtime / "whisper";
    if (is_file(dir / "whisper-cli")) return dir / "whisper-cli";
    for (const fs::path& entry : listing(dir))
        if (is_file(entry / "whisper-cli")) return entry / "whisper-cli";
    return std::nullopt;
}

fs::path whisper_model_path(const fs::path& runtime) {
    fs::path models = runtime / "whisper/models";
    fs::path chosen = models / model_for_role("встреча.расшифровка");
    if (is_file(chosen)) return chosen;
    if (auto p = first_file({models / "ggml-large-v3.bin", models / "ggml-large-v3-q5_0.bin",
                             models / "ggml-large-v3-turbo-q5_0.bin"}))
        return *p;
    return models / kFallbackModel;
}

fs::path node_fallback(const fs::path& runtime) { return runtime / "node/bin/node"; }
fs::path npm_cli_fallback(const fs::path& runtime) { return runtime / "node" / kNpmCliLinux; }
fs::path whisper_cli_fallback(const fs::path& runtime) { return runtime / "whisper" / "whisper-cli"; }

}  // namespace kv
