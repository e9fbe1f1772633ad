#pragma once
// A clip from the brain's answer to a video job: the script read out of the free text, shot unattended in its
// clip folder (in the job's world when it names one), and told back in one sentence for the job's result.
//
// Blocks for the whole shoot and must run on one thread from start to end (a blocking pool's thread): the task
// budget and the fal queue client's generation log belong to the thread.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "video/script.h"
#include "video/shoot_record.h"
#include "video/shoot_step.h"
#include "video/unattended.h"

namespace kv {

// "мозг не вернул сценарий. Ответ: " and the answer's first line without its line ending, cut to 200 characters.
std::string no_script_text(std::string_view answer);

// "ролик «…»: N кадров, S с экранного времени, снято за T с — <path>", then what keeps it from being complete and
// the remarks to the script.
std::string clip_summary(const Script& script, const ClipResult& clip);

// The job's result of a finished clip: its summary, as a failure when something keeps the clip from being complete.
std::expected<std::string, std::string> clip_job_result(const Script& script, const ClipResult& clip);

std::expected<std::pair<Script, ClipResult>, std::string> make_clip_from_answer(std::string_view answer,
                                                                                const std::filesystem::path& videos,
                                                                                std::string_view fal_key,
                                                                                const ShootModels& models,
                                                                                const WorldRef& world);

// The job's world when it names one (null without): "мир «…» не найден: …. Задача обещала серию — вне мира не
// снимаю" when it cannot be opened, so a job that promises a series is never shot outside its world.
std::expected<WorldRef, std::string> open_clip_world(const std::optional<std::string>& world, const ClipWorlds& worlds);

// The job's result: the summary as success, or as failure when the clip came out incomplete; every other
// failure as its text. `worlds` opens the job's world (those of <state folder>/миры).
std::expected<std::string, std::string> clip_from_theme(const std::filesystem::path& videos, std::string_view answer,
                                                        const std::optional<std::string>& world,
                                                        const ClipWorlds& worlds);

}  // namespace kv
