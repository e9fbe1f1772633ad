#include "video/job_shoot.h"

#include <fmt/format.h>

#include "base/files.h"
#include "base/json.h"
#include "base/text.h"
#include "settings/secrets.h"
#include "video/clip_from_answer.h"
#include "video/director.h"
#include "video/paid_request.h"
#include "video/records.h"
#include "video/shoot_record.h"
#include "video/unattended.h"

namespace kv {

namespace fs = std::filesystem;

namespace {

const fs::path kMarks = ".задачи";

// A name read from the mark is a name: nothing that would lead out of the videos folder.
bool plain_name(std::string_view name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
           name.find('\0') == std::string_view::npos;
}

std::expected<void, std::string> write_mark(const fs::path& videos, const JobShootMark& m) {
    const fs::path file = job_shoot_mark_path(videos, m.job);
    json::Json j{{"задача", m.job}, {"папка", m.folder}, {"сценарий", m.script}, {"подхвачено", m.resumes}};
    auto bytes = json::to_pretty(j);
    if (!bytes) return std::unexpected(fmt::format("отметку съёмки задачи не записать: {}", bytes.error().message()));
    if (auto d = files::create_dirs(file.parent_path()); !d)
        return std::unexpected(fmt::format("отметку съёмки задачи не записать: {}", d.error().message()));
    if (auto w = files::write_atomic(file, *bytes); !w)
        return std::unexpected(fmt::format("отметку съёмки задачи не записать: {}", w.error().message()));
    return {};
}

void drop_mark(const fs::path& videos, std::string_view job) {
    std::error_code ec;
    fs::remove(job_shoot_mark_path(videos, job), ec);  // a mark left behind is found stale by the next run
}

// The folder's shoot is unfinished and still shoots the marked script.
bool unfinished(const fs::path& folder, std::uint64_t script) {
    auto record = load_hod(folder);
    if (!record || record->этап == ShootStage::Готово || record->этап == ShootStage::Отменён) return false;
    auto stored = files::read(folder / "сценарий.json");
    return stored && fnv1a_64(*stored) == script;
}

std::string fal_key_or_empty() {
    // As for any clip: a store that cannot be reached counts as a key not set, which the shoot reports.
    return secret_get("FAL_KEY").value_or("");
}

}  // namespace

fs::path job_shoot_mark_path(const fs::path& videos, std::string_view job) {
    return videos / kMarks / fmt::format("{:016x}.json", fnv1a_64(job));
}

std::optional<JobShootMark> read_job_shoot_mark(const fs::path& videos, std::string_view job) {
    auto bytes = files::read(job_shoot_mark_path(videos, job));
    if (!bytes) return std::nullopt;
    auto v = json::parse(*bytes, 8);
    if (!v) return std::nullopt;
    JobShootMark m;
    json::Fields f(*v, "struct JobShootMark");
    f.required("задача", m.job).required("папка", m.folder).required("сценарий", m.script);
    f.optional("подхвачено", m.resumes);
    if (!f.finish() || m.job != job || !plain_name(m.folder)) return std::nullopt;
    return m;
}

std::optional<fs::path> unfinished_job_shoot(const fs::path& videos, std::string_view job) {
    auto mark = read_job_shoot_mark(videos, job);
    if (!mark) return std::nullopt;
    fs::path folder = videos / fs::path(mark->folder);
    if (!unfinished(folder, mark->script)) return std::nullopt;
    return folder;
}

std::expected<std::string, std::string> job_clip_from_answer(const fs::path& videos, std::string_view answer,
                                                             std::string_view job,
                                                             const std::optional<std::string>& world,
                                                             const ClipWorlds& worlds) {
    const std::string key = fal_key_or_empty();
    const ShootModels models;
    auto opened = open_clip_world(world, worlds);
    if (!opened) return std::unexpected(opened.error());
    auto script = parse_script_answer(answer);
    if (!script) return std::unexpected(no_script_text(answer));
    // What the shoot refuses before it touches a folder is refused here too, so no mark is left for it.
    if (text::is_blank(key)) return std::unexpected(ClipError::no_fal_key().message());
    if (auto gate = check_for_shoot(*script, *opened); !gate) return std::unexpected(gate.error().message());
    const Script shot = script_in_world(*script, *opened);
    auto bytes = shot.to_json();
    if (!bytes) return std::unexpected(fmt::format("сценарий не записать: {}", bytes.error().message()));
    // The mark before the first payment: a run cut off anywhere after it is taken up by the job's next run.
    if (auto marked = write_mark(videos, {std::string(job), safe_clip_name(shot.title), fnv1a_64(*bytes), 0});
        !marked)
        return std::unexpected(marked.error());
    auto clip = shoot_unattended(*script, *opened, videos, key, models);
    if (!unfinished_job_shoot(videos, job)) drop_mark(videos, job);
    if (!clip) return std::unexpected(clip.error().message());
    return clip_job_result(*script, *clip);
}

std::optional<std::expected<std::string, std::string>> resume_job_clip(const fs::path& videos, std::string_view job,
                                                                       const std::optional<std::string>& world,
                                                                       const ClipWorlds& worlds) {
    auto mark = read_job_shoot_mark(videos, job);
    std::optional<fs::path> folder = unfinished_job_shoot(videos, job);
    if (!mark || !folder || mark->resumes >= kJobShootResumes) {
        drop_mark(videos, job);
        return std::nullopt;
    }
    auto stored = files::read(*folder / "сценарий.json");
    std::optional<Script> script;
    if (stored)
        if (auto read = Script::from_json(*stored)) script = std::move(*read);
    if (!script) {
        // The shoot could not read it either: nothing to take up.
        drop_mark(videos, job);
        return std::nullopt;
    }
    ++mark->resumes;
    if (auto counted = write_mark(videos, *mark); !counted) return std::unexpected(counted.error());
    auto opened = open_clip_world(world, worlds);
    if (!opened) return std::unexpected(opened.error());

    auto end = shoot_start(*folder, fal_key_or_empty(), ShootModels{}, *opened, silent_messenger());
    if (!unfinished_job_shoot(videos, job)) drop_mark(videos, job);
    if (!end) return std::unexpected(end.error().message());
    if (auto* clip = std::get_if<ClipResult>(&*end)) return clip_job_result(*script, *clip);
    if (std::holds_alternative<ShootWaiting>(*end))
        return std::unexpected(std::string("съёмка остановилась на вопросе, хотя вопросов у неё нет"));
    return std::unexpected(std::string("съёмка отменена"));
}

}  // namespace kv
