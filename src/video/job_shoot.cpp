#include "video/job_shoot.h"

#include <algorithm>
#include <functional>

#include <fmt/format.h>

#include "base/files.h"
#include "base/json.h"
#include "base/log.h"
#include "base/text.h"
#include "base/threads.h"
#include "fal/gate.h"
#include "fal/paid_result.h"
#include "settings/secrets.h"
#include "settings/state.h"
#include "settings/state_id.h"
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
    json::Json j{{"задача", m.job},
                 {"состояние", job_shoot_owner()},
                 {"папка", m.folder},
                 {"сценарий", m.script},
                 {"подхвачено", m.resumes}};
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

// The mark of a job as every state folder wrote it before marks named their state folder.
fs::path legacy_mark_path(const fs::path& videos, std::string_view job) {
    return videos / kMarks / fmt::format("{:016x}.json", fnv1a_64(job));
}

// A mark of this job with the state folder it names (empty in a mark of before marks named one).
struct ReadMark {
    JobShootMark mark;
    std::string state;
};

// A mark of any job; none for a file that is not one. A mark is a few hundred bytes: a larger file is none.
std::optional<ReadMark> parse_a_mark(const fs::path& file) {
    auto bytes = files::read(file, 64 * 1024);
    if (!bytes) return std::nullopt;
    auto v = json::parse(*bytes, 8);
    if (!v) return std::nullopt;
    ReadMark r;
    JobShootMark& m = r.mark;
    json::Fields f(*v, "struct JobShootMark");
    f.required("задача", m.job).required("папка", m.folder).required("сценарий", m.script);
    f.optional("подхвачено", m.resumes).optional("состояние", r.state);
    if (!f.finish() || !plain_name(m.folder)) return std::nullopt;
    return r;
}

std::optional<ReadMark> parse_any_mark(const fs::path& file, std::string_view job) {
    auto r = parse_a_mark(file);
    if (!r || r->mark.job != job) return std::nullopt;
    return r;
}

std::optional<JobShootMark> parse_mark(const fs::path& file, std::string_view job,
                                       std::optional<std::string_view> owner) {
    auto r = parse_any_mark(file, job);
    if (!r || (owner ? r->state != *owner : !r->state.empty())) return std::nullopt;
    return r->mark;
}

// Whether a request file of the clip folder (its takes, its references) names a request this state folder paid:
// the only sign that a mark written before marks named their state folder is this one's.
bool paid_from_here(const fs::path& folder) {
    std::error_code ec;
    for (fs::recursive_directory_iterator it(folder, fs::directory_options::none, ec), end; !ec && it != end;
         it.increment(ec)) {
        if (it.depth() >= 2) it.disable_recursion_pending();
        if (it->path().filename() == "старое") {
            it.disable_recursion_pending();
            continue;
        }
        std::error_code kind;
        if (it->path().extension() != ".запрос" || !it->is_regular_file(kind)) continue;
        if (auto id = files::read(it->path()); id && paid_here(text::trim(*id), it->path())) return true;
    }
    return false;
}

// The folder's shoot is unfinished, still shoots the marked script, and is this state folder's by the gate (the
// videos folder is every state folder's: another's shoot of the same title is not taken up nor set aside). A record
// of an earlier version names no state folder: the job's mark, which is this folder's, tells it is its own.
bool unfinished(const fs::path& folder, std::uint64_t script) {
    auto record = load_hod(folder);
    if (!record || record->этап == ShootStage::Готово || record->этап == ShootStage::Отменён) return false;
    if (record->состояние && !paid_gate(shoot_paid_work(*record))) return false;
    auto stored = files::read(folder / "сценарий.json");
    return stored && fnv1a_64(*stored) == script;
}

std::string fal_key_or_empty() {
    // As for any clip: a store that cannot be reached counts as a key not set, which the shoot reports.
    return secret_get("FAL_KEY").value_or("");
}

// The state folder's resolved path, as marks written before they named the folder's id name it.
std::string state_path_name() {
    std::error_code ec;
    fs::path dir = fs::weakly_canonical(state_dir(), ec);
    return (ec ? state_dir() : dir).string();
}

// The job's mark as this state folder finds it: its own (under its id, or one it had before, rewritten under its
// id), or what the gate says of a mark it cannot tell its own from its original's.
struct FoundMark {
    std::optional<JobShootMark> mark;
    std::optional<PaidVerdict> stop;
};

// Takes the mark over as this state folder's: written under its own name, the old file removed.
std::optional<JobShootMark> adopt(const fs::path& videos, const fs::path& file, const JobShootMark& m) {
    if (!write_mark(videos, m)) return std::nullopt;
    std::error_code ec;
    if (file != job_shoot_mark_path(videos, m.job)) fs::remove(file, ec);
    return m;
}

// A mark of the job that names its state folder by path: this one's when that path leads here now (the folder moved
// with a link left at its old place, or reached through another mount), or when that folder is gone and the shoot
// holds a request paid from here (the folder moved and named anew). A mark of a folder that is gone otherwise is
// said once and dropped: nothing is left that could take it up.
std::optional<FoundMark> adopt_path_named(const fs::path& videos, std::string_view job,
                                          const std::function<PaidVerdict()>& gate) {
    const fs::path own = job_shoot_mark_path(videos, job);
    std::error_code ec;
    for (fs::directory_iterator it(videos / kMarks, ec), end; !ec && it != end; it.increment(ec)) {
        const fs::path file = it->path();
        std::error_code kind;
        if (file == own || file.extension() != ".json" || !it->is_regular_file(kind)) continue;
        auto r = parse_any_mark(file, job);
        if (!r || !fs::path(r->state).is_absolute()) continue;
        const fs::path was(r->state);
        std::error_code same;
        if (fs::equivalent(was, state_dir(), same)) return FoundMark{adopt(videos, file, r->mark), {}};
        std::error_code there;
        if (fs::exists(was, there) || there) continue;  // another state folder's, or one not to be looked at now
        if (paid_from_here(videos / fs::path(r->mark.folder))) {
            // Paid from a folder whose copies pay from the same journal: the gate says whose it is.
            const PaidVerdict v = gate();
            if (v.kind == PaidVerdict::Kind::unsure) return FoundMark{{}, v};
            if (!v) continue;
            return FoundMark{adopt(videos, file, r->mark), {}};
        }
        log::warn("video", fmt::format("съёмка задачи {} в папке {} отмечена за папкой состояния {}, которой больше нет: "
                                 "отметка снята",
                                 r->mark.job, r->mark.folder, r->state));
        std::error_code gone;
        fs::remove(file, gone);
    }
    return std::nullopt;
}

// The mark's file of the job under one id of a state folder.
fs::path mark_path_of(const fs::path& videos, std::string_view owner, std::string_view job) {
    return videos / kMarks / fmt::format("{:016x}.json", fnv1a_64(std::string(owner) + '\n' + std::string(job)));
}

std::string shoot_label(std::string_view job) { return fmt::format("съёмка задачи {}", job); }

FoundMark find_mark(const fs::path& videos, std::string_view job) {
    auto identity = state_folder_identity();
    const std::string owner = job_shoot_owner();
    if (auto own = parse_mark(job_shoot_mark_path(videos, job), job, owner)) return {own, {}};
    if (identity) {
        for (const std::string& id : identity->own)
            if (auto before = parse_mark(mark_path_of(videos, id, job), job, id))
                return {adopt(videos, mark_path_of(videos, id, job), *before), {}};
        // A mark under an id the folder cannot tell its own: neither taken up nor begun anew.
        for (const DoubtfulId& d : identity->doubtful)
            if (parse_mark(mark_path_of(videos, d.id, job), job, d.id))
                if (PaidVerdict v = paid_gate({shoot_label(job), d.id, {}, {}}); !v) return {{}, v};
    }
    // Marks of before they named the folder's id: this folder's only where the gate takes them as its own.
    auto earlier = [&] { return paid_gate({shoot_label(job), std::string(), {}, {}}); };
    if (auto moved = adopt_path_named(videos, job, earlier)) return *moved;
    // A mark of an earlier version names no state folder: it is taken (and rewritten as this state folder's) only
    // when its shoot holds a request paid from here, and left alone otherwise — it may be another one's.
    const fs::path legacy = legacy_mark_path(videos, job);
    auto old = parse_mark(legacy, job, std::nullopt);
    if (!old || !paid_from_here(videos / fs::path(old->folder))) return {};
    if (const PaidVerdict v = earlier(); !v) return v.kind == PaidVerdict::Kind::unsure ? FoundMark{{}, v} : FoundMark{};
    if (!write_mark(videos, *old)) return {};
    std::error_code ec;
    fs::remove(legacy, ec);
    return {old, {}};
}

}  // namespace

std::string job_shoot_owner() {
    if (auto id = state_folder_id()) return *id;
    // A state folder that cannot even keep its id: named by its path, as marks were before they named an id.
    return state_path_name();
}

fs::path job_shoot_mark_path(const fs::path& videos, std::string_view job) {
    return mark_path_of(videos, job_shoot_owner(), job);
}

std::optional<JobShootMark> read_job_shoot_mark(const fs::path& videos, std::string_view job) {
    return find_mark(videos, job).mark;
}

bool job_shoot_marked_here(const fs::path& videos, const fs::path& folder) {
    auto stored = files::read(folder / "сценарий.json");
    if (!stored) return false;
    const std::uint64_t script = fnv1a_64(*stored);
    const std::string name = folder.filename().string();
    std::vector<std::string> ids{job_shoot_owner()};
    if (auto identity = state_folder_identity()) ids.insert(ids.end(), identity->own.begin(), identity->own.end());
    std::error_code ec;
    for (fs::directory_iterator it(videos / kMarks, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code kind;
        if (it->path().extension() != ".json" || !it->is_regular_file(kind)) continue;
        auto r = parse_a_mark(it->path());
        if (!r || r->mark.folder != name || r->mark.script != script || r->state.empty()) continue;
        if (std::find(ids.begin(), ids.end(), r->state) != ids.end()) return true;
        std::error_code same;
        if (fs::path(r->state).is_absolute() && fs::equivalent(r->state, state_dir(), same)) return true;
    }
    return false;
}

std::optional<std::string> job_shoot_held_back(const fs::path& videos, std::string_view job) {
    auto found = find_mark(videos, job);
    if (!found.stop) return std::nullopt;
    return fmt::format("{}: {}", shoot_label(job), paid_unsure_text(*found.stop));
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
    // A shoot of the job this folder cannot tell its own: a new one would pay for the same work again.
    if (auto held = job_shoot_held_back(videos, job)) return std::unexpected(*held);
    // What the shoot refuses before it touches a folder is refused here too, so no mark is left for it.
    if (text::is_blank(key)) return std::unexpected(ClipError::no_fal_key().message());
    if (auto gate = check_for_shoot(*script, *opened); !gate) return std::unexpected(gate.error().message());
    const Script shot = script_in_world(*script, *opened);
    // The folder this state folder shoots the title in: another's shoot of the same title keeps its own.
    auto folder = own_clip_folder(videos, shot.title);
    if (!folder) return std::unexpected(folder.error().message());
    auto bytes = shot.to_json();
    if (!bytes) return std::unexpected(fmt::format("сценарий не записать: {}", bytes.error().message()));
    // The mark before the first payment: a run cut off anywhere after it is taken up by the job's next run.
    if (auto marked = write_mark(videos, {std::string(job), folder->filename().string(), fnv1a_64(*bytes), 0});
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
    FoundMark found = find_mark(videos, job);
    // Neither taken up nor let go, nor begun anew by the brain's new script: the owner is to say whose it is.
    if (found.stop) return std::unexpected(fmt::format("{}: {}", shoot_label(job), paid_unsure_text(*found.stop)));
    std::optional<JobShootMark> mark = std::move(found.mark);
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
    // Counted before the run, so a run that takes the process down with it counts too; a run that a quit ends is
    // given its count back: stopping is no failure of the shoot.
    const JobShootMark before = *mark;
    ++mark->resumes;
    if (auto counted = write_mark(videos, *mark); !counted) return std::unexpected(counted.error());
    auto opened = open_clip_world(world, worlds);
    if (!opened) return std::unexpected(opened.error());

    auto end = [&]() -> std::expected<ShootEnd, ClipError> {
        const ShootStartOptions wait;
        auto lock = busy_lock(*folder, ".снимается", wait.lock_wait, wait.lock_retry);
        if (!lock) return std::unexpected(lock.error());
        // A record of an earlier version names no state folder; the job's mark told it this folder's: it is named
        // so before the run, so that every paid step of it is asked under this folder's id.
        if (auto record = load_hod(*folder); record && !record->состояние)
            if (std::string owner = paid_work_owner(); !owner.empty()) {
                record->состояние = std::move(owner);
                if (auto saved = save_hod(*folder, *record); !saved) return std::unexpected(saved.error());
            }
        return shoot_start(LoadedShoot{*folder, std::move(*lock)}, fal_key_or_empty(), ShootModels{}, *opened,
                           silent_messenger());
    }();
    if (!unfinished_job_shoot(videos, job)) drop_mark(videos, job);
    else if (stop_requested()) (void)write_mark(videos, before);
    if (!end) return std::unexpected(end.error().message());
    if (auto* clip = std::get_if<ClipResult>(&*end)) return clip_job_result(*script, *clip);
    if (std::holds_alternative<ShootWaiting>(*end))
        return std::unexpected(std::string("съёмка остановилась на вопросе, хотя вопросов у неё нет"));
    return std::unexpected(std::string("съёмка отменена"));
}

}  // namespace kv
