#include "video/unattended.h"

#include <algorithm>
#include <chrono>
#include <fmt/format.h>

#include "base/local_time.h"
#include "base/files.h"
#include "base/text.h"
#include "brain/task_budget.h"
#include "fal/gate.h"
#include "settings/http_client.h"
#include "video/job_shoot.h"
#include "video/paid_request.h"
#include "video/script_check.h"
#include "video/shot_prompt.h"

namespace kv {

namespace fs = std::filesystem;

namespace {

constexpr double kReferencePrice = 0.03;  // US dollars per reference image

std::expected<std::string, ClipError> script_bytes(const Script& s) {
    auto bytes = s.to_json();
    if (!bytes) return std::unexpected(ClipError::other(fmt::format("сценарий не записать: {}", bytes.error().message())));
    return std::move(*bytes);
}

// The stored shoot continues only on the very same script and while it is not over; any read that fails means
// there is nothing to continue.
bool resumable(const fs::path& folder, std::string_view bytes, Ход& out) {
    auto record = load_hod(folder);
    if (!record) return false;
    auto stored = files::read(folder / "сценарий.json");
    if (!stored || *stored != bytes) return false;
    if (record->этап == ShootStage::Готово || record->этап == ShootStage::Отменён) return false;
    out = std::move(*record);
    return true;
}

std::expected<void, ClipError> start_afresh(const fs::path& folder, const Script& script, std::string_view bytes,
                                            const WorldRef& world, std::optional<ShootMode> mode) {
    std::vector<fs::path> items;
    for (std::string_view name : shoot_items())
        if (fs::path p = folder / fs::path(std::string(name)); files::exists_no_follow(p)) items.push_back(p);
    if (auto moved = files::move_aside(items, folder / "старое", std::to_string(unix_now())); !moved)
        return std::unexpected(ClipError::from(moved.error()));
    if (auto w = files::write_atomic(folder / "сценарий.json", bytes); !w) return std::unexpected(ClipError::from(w.error()));

    Ход h;
    h.id = lock_token(folder);
    h.название = script.title;
    if (world) h.мир = world->name();
    h.режим = mode;
    h.этап = mode == ShootMode::Сам ? ShootStage::Опоры : ShootStage::Сюжет;
    fit_shot_lists(h, script.shots.size());
    h.начато = std::max<std::int64_t>(unix_now(), 0);
    if (std::string owner = paid_work_owner(); !owner.empty()) h.состояние = std::move(owner);
    return save_hod(folder, h);
}

// How many names a title may take before the shoot gives up: each one is another state folder's shoot of it.
constexpr int kClipNames = 100;

}  // namespace

std::expected<fs::path, ClipError> own_clip_folder(const fs::path& videos, std::string_view title) {
    const std::string name = safe_clip_name(title);
    for (int n = 1; n <= kClipNames; ++n) {
        const fs::path folder = videos / fs::path(n == 1 ? name : fmt::format("{} ({})", name, n));
        std::error_code ec;
        if (!fs::exists(hod_path(folder), ec)) return folder;
        auto record = load_hod(folder);
        // A record that does not read holds no shoot anyone could resume.
        if (!record) return folder;
        // One of an earlier version names no state folder: a job's mark of this folder naming it tells it is its own.
        if (!record->состояние && job_shoot_marked_here(videos, folder)) return folder;
        const PaidVerdict v = paid_gate(shoot_paid_work(*record));
        if (v) return folder;
        // A finished shoot has nothing left to pay for: one this folder cannot tell its own is left as it lies.
        if (record->этап == ShootStage::Готово || record->этап == ShootStage::Отменён) continue;
        if (v.kind == PaidVerdict::Kind::unsure)
            return std::unexpected(
                ClipError::other(fmt::format("{}: {}", shoot_paid_work(*record).label, paid_unsure_text(v))));
    }
    return std::unexpected(ClipError::other(
        fmt::format("ролик «{}»: все {} имён его папки заняты съёмками других папок состояния", title, kClipNames)));
}

ShootEstimate shoot_estimate(const Script& script, const ShootModels& models, std::optional<ShootMode> mode) {
    const std::uint64_t per_shot = !mode || *mode == ShootMode::Сам ? 1 : std::max<std::uint64_t>(models.variants, 1);
    const double second = video_second_price(models.video_model);
    ShootEstimate e;
    for (const Shot& s : script.shots) e.usd += s.seconds * second;
    const std::uint64_t shots = script.shots.size();
    e.usd += static_cast<double>(per_shot * shots) * kReferencePrice;
    e.calls = shots * (per_shot + 1);
    return e;
}

ShootBudget shoot_budget(const Script& script, const ShootModels& models, std::optional<ShootMode> mode) {
    ShootEstimate e = shoot_estimate(script, models, mode);
    return {fmt::format("ролик «{}»", script.title), 2 * e.usd + 0.5, 3 * e.calls + 6};
}

Script script_in_world(const Script& script, const WorldRef& world) {
    if (!world) return script;
    return style_from_world(cast_in_world(script, world->characters()), world->style_override());
}

std::expected<void, ClipError> check_for_shoot(const Script& script, const WorldRef& world) {
    const Script s = script_in_world(script, world);
    std::vector<std::string> names;
    if (world)
        for (const Character& c : world->characters()) names.push_back(c.name);
    if (auto problems = check_script(s, names); !problems.empty()) return std::unexpected(ClipError::from_problems(problems));
    if (!world) return {};
    std::vector<std::string> lines;
    for (const Character* hero : script_heroes(s))
        if (!world->portrait_url(hero->name))
            lines.push_back(fmt::format(
                "— у героя «{}» нет портрета в мире: позови korvaned world portrait — человек выберет портрет и "
                "утвердит лист героя кнопками, и снимать его можно после этого. Без утверждённого лица каждый кадр "
                "рисовал бы героя заново",
                hero->name));
    if (lines.empty()) return {};
    std::string joined;
    for (const std::string& l : lines) joined += (joined.empty() ? "" : "\n") + l;
    return std::unexpected(ClipError::bad_script(std::move(joined)));
}

std::expected<LoadedShoot, ClipError> shoot_open(const Script& script, const WorldRef& world, const fs::path& videos,
                                                 std::optional<ShootMode> mode) {
    if (auto gate = check_for_shoot(script, world); !gate) return std::unexpected(gate.error());
    const Script s = script_in_world(script, world);
    auto own = own_clip_folder(videos, s.title);
    if (!own) return std::unexpected(own.error());
    const fs::path folder = std::move(*own);
    // The bytes are made before the folder, so a script that cannot be written leaves nothing behind.
    auto bytes = script_bytes(s);
    if (!bytes) return std::unexpected(bytes.error());
    if (auto made = files::create_dirs(folder); !made) return std::unexpected(ClipError::from(made.error()));
    auto lock = try_clip_lock(folder);
    if (!lock) return std::unexpected(lock.error());

    Ход h;
    if (!resumable(folder, *bytes, h)) {
        if (auto fresh = start_afresh(folder, s, *bytes, world, mode); !fresh) return std::unexpected(fresh.error());
        return LoadedShoot{folder, std::move(*lock)};
    }
    if (mode) {
        h.режим = mode;
        // A shoot that waited for its mode to be chosen goes on without asking.
        if (*mode == ShootMode::Сам && h.этап == ShootStage::Сюжет) h.этап = ShootStage::Опоры;
    }
    h.ждём = false;
    // Taken up under the id the folder has now (the gate gave it to this folder under the one it named).
    if (std::string owner = paid_work_owner(); !owner.empty()) h.состояние = std::move(owner);
    if (auto saved = save_hod(folder, h); !saved) return std::unexpected(saved.error());
    return LoadedShoot{folder, std::move(*lock)};
}

std::expected<fs::path, ClipError> shoot_load(const Script& script, const WorldRef& world, const fs::path& videos,
                                              std::optional<ShootMode> mode) {
    auto loaded = shoot_open(script, world, videos, mode);
    if (!loaded) return std::unexpected(loaded.error());
    return std::move(loaded->folder);
}

std::expected<ShootEnd, ClipError> shoot_start(const fs::path& folder, std::string_view fal_key, const ShootModels& models,
                                               const WorldRef& world, std::shared_ptr<Messenger> messenger,
                                               const ShootStartOptions& options) {
    if (text::is_blank(fal_key)) return std::unexpected(ClipError::no_fal_key());
    auto lock = busy_lock(folder, ".снимается", options.lock_wait, options.lock_retry);
    if (!lock) return std::unexpected(lock.error());
    return shoot_start(LoadedShoot{folder, std::move(*lock)}, fal_key, models, world, std::move(messenger));
}

std::expected<ShootEnd, ClipError> shoot_start(LoadedShoot loaded, std::string_view fal_key, const ShootModels& models,
                                               const WorldRef& world, std::shared_ptr<Messenger> messenger) {
    if (text::is_blank(fal_key)) return std::unexpected(ClipError::no_fal_key());
    const fs::path& folder = loaded.folder;
    auto record = load_hod(folder);
    if (!record) return std::unexpected(record.error());
    auto stored = files::read(folder / "сценарий.json");
    if (!stored) return std::unexpected(ClipError::from(stored.error()));
    auto script = Script::from_json(*stored);
    if (!script)
        return std::unexpected(ClipError::other(fmt::format("сценарий съёмки не читается: {}", script.error().message())));
    if (script->shots.empty()) return std::unexpected(ClipError::no_shots());
    fit_shot_lists(*record, script->shots.size());

    ShootBudget b = shoot_budget(*script, models, record->режим);
    TaskBudgetScope budget(b.label, b.cap_usd, b.max_calls);
    auto client = http_client(paid_timing().download_timeout.value_or(std::chrono::seconds(120)));
    if (!client) return std::unexpected(ClipError::from(client.error()));

    RunningShoot shoot{std::move(*record), std::move(*client), folder,  std::string(fal_key),
                       models,             std::move(messenger), std::move(*script), world};
    // No bound on the steps: in mode "Сам" every step moves the record on.
    for (;;) {
        auto step = shoot_step(shoot);
        if (!step) return std::unexpected(step.error());
        switch (step->kind) {
            case StepOutcome::Kind::Continue: continue;
            case StepOutcome::Kind::Wait: return ShootWaiting{};
            case StepOutcome::Kind::Cancelled: return ShootCancelled{};
            case StepOutcome::Kind::Done:
                if (!step->result) return std::unexpected(ClipError::other("съёмка кончилась без ролика"));
                return std::move(*step->result);
        }
    }
}

std::expected<ClipResult, ClipError> shoot_unattended(const Script& script, const WorldRef& world, const fs::path& videos,
                                                      std::string_view fal_key, const ShootModels& models,
                                                      const ShootStartOptions&) {
    if (text::is_blank(fal_key)) return std::unexpected(ClipError::no_fal_key());
    auto loaded = shoot_open(script, world, videos, ShootMode::Сам);
    if (!loaded) return std::unexpected(loaded.error());
    auto end = shoot_start(std::move(*loaded), fal_key, models, world, silent_messenger());
    if (!end) return std::unexpected(end.error());
    if (auto* clip = std::get_if<ClipResult>(&*end)) return std::move(*clip);
    if (std::holds_alternative<ShootWaiting>(*end))
        return std::unexpected(ClipError::other("съёмка остановилась на вопросе, хотя вопросов у неё нет"));
    return std::unexpected(ClipError::other("съёмка отменена"));
}

}  // namespace kv
