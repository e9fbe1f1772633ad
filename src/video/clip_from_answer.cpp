#include "video/clip_from_answer.h"

#include <fmt/format.h>

#include "base/text.h"
#include "settings/secrets.h"
#include "video/director.h"
#include "video/unattended.h"

namespace kv {

namespace fs = std::filesystem;

std::string no_script_text(std::string_view answer) {
    std::string_view line = answer.substr(0, answer.find('\n'));
    if (line.size() < answer.size() && line.ends_with('\r')) line.remove_suffix(1);
    return fmt::format("мозг не вернул сценарий. Ответ: {}", text::take_chars(line, 200));
}

std::string clip_summary(const Script& script, const ClipResult& clip) {
    std::string out = fmt::format("ролик «{}»: {} кадров, {} с экранного времени, снято за {} с — {}", script.title,
                                  clip.shots, clip.seconds, clip.took_s, clip.video.string());
    if (!clip.problems.empty()) out += ". Собран, но не готов: " + text::join(clip.problems, "; ");
    if (!clip.notes.empty()) out += ". К сценарию: " + text::join(clip.notes, "; ");
    return out;
}

std::expected<std::string, std::string> clip_job_result(const Script& script, const ClipResult& clip) {
    std::string summary = clip_summary(script, clip);
    // Assembled but incomplete (a mute clip whose mix failed, say) is not a success, although ролик.mp4 exists.
    if (!clip.problems.empty()) return std::unexpected(std::move(summary));
    return summary;
}

std::expected<std::pair<Script, ClipResult>, std::string> make_clip_from_answer(std::string_view answer,
                                                                                const fs::path& videos,
                                                                                std::string_view fal_key,
                                                                                const ShootModels& models,
                                                                                const WorldRef& world) {
    auto script = parse_script_answer(answer);
    if (!script) return std::unexpected(no_script_text(answer));
    auto clip = shoot_unattended(*script, world, videos, fal_key, models);
    if (!clip) return std::unexpected(clip.error().message());
    return std::pair{std::move(*script), std::move(*clip)};
}

std::expected<WorldRef, std::string> open_clip_world(const std::optional<std::string>& world, const ClipWorlds& worlds) {
    if (!world) return WorldRef{};
    auto w = worlds.open(*world);
    if (!w)
        return std::unexpected(
            fmt::format("мир «{}» не найден: {}. Задача обещала серию — вне мира не снимаю", *world, w.error()));
    return WorldRef(std::move(*w));
}

std::expected<std::string, std::string> clip_from_theme(const fs::path& videos, std::string_view answer,
                                                        const std::optional<std::string>& world,
                                                        const ClipWorlds& worlds) {
    // The secret store's reads do not fail: a store that cannot be reached counts as a key not set, which the
    // shoot reports before it touches any folder.
    const std::string key = secret_get("FAL_KEY").value_or("");
    const ShootModels models;
    auto opened = open_clip_world(world, worlds);
    if (!opened) return std::unexpected(opened.error());
    auto made = make_clip_from_answer(answer, videos, key, models, *opened);
    if (!made) return std::unexpected(made.error());
    return clip_job_result(made->first, made->second);
}

}  // namespace kv
