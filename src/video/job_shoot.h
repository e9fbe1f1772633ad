#pragma once
// A video job's shoot stays the job's until it ends. Before anything is paid, a mark in the videos folder
// (.задачи/<hash of the state folder and the job's id>.json) names the clip folder and the script the job shoots
// there; the job's next run finds a shoot still unfinished through it (a quit, a crash, a failed step) and runs it
// on in the same folder with the stored script, instead of asking the brain for a new script, which would set the
// paid takes aside and pay for them again. A shoot taken up kJobShootResumes times without finishing is let go;
// a run that a quit ends does not count. The videos folder is shared by every state folder of the user, each with
// jobs of the same ids: a mark names its state folder by the folder's own id (state_folder_id), so a folder moved
// behind a link or reached through another mount still finds its marks, a copy of it (which draws an id of its own)
// leaves them to the original, and a state folder never takes up or drops another's. A mark under an id the folder
// cannot tell its own from its original's (the paid-work gate's doubt) is neither taken up nor shot anew: the job's
// run ends saying so, and the owner settles it on the access screen.
//
// Everything here blocks for the whole shoot and must run on one thread from start to end, like the shoot.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "video/world_seam.h"

namespace kv {

inline constexpr std::uint32_t kJobShootResumes = 3;

// What the mark of a job holds.
struct JobShootMark {
    std::string job;                // the job's id, compared on reading
    std::string folder;             // the clip folder's name inside the videos folder
    std::uint64_t script = 0;       // fnv1a_64 of the сценарий.json the job shoots there
    std::uint32_t resumes = 0;      // how often a later run has taken the shoot up
    bool operator==(const JobShootMark&) const = default;
};

// The state folder the marks written now belong to: its id (its resolved path when it cannot keep one).
std::string job_shoot_owner();

// The mark's file of the job of this state folder in the videos folder.
std::filesystem::path job_shoot_mark_path(const std::filesystem::path& videos, std::string_view job);
// The job's mark; none when it is missing, unreadable, of another job or another state folder, or names no plain
// folder name, or when the gate cannot tell whether it is this folder's (job_shoot_held_back). A mark under an id
// the folder had before is rewritten under its id now. A mark that names its state folder by path is this one's (and is rewritten as such) when that path
// leads here now, or names a folder that is gone while the shoot holds a request paid from here; one of a folder
// that is gone otherwise is reported and dropped. A mark written before marks named their state folder is this
// one's (and rewritten) when a request file of its clip folder names a request this state folder paid.
std::optional<JobShootMark> read_job_shoot_mark(const std::filesystem::path& videos, std::string_view job);

// Whether a job's mark of this state folder (under its id, one it had before, or its path when that leads here)
// names the clip folder and the script it holds: what tells a shoot whose record names no state folder (begun by an
// earlier version) as this folder's, for the job and for any other shoot of its title.
bool job_shoot_marked_here(const std::filesystem::path& videos, const std::filesystem::path& folder);

// What stops the job's shoot where the folder cannot tell whether its mark is its own: the text for the job's card.
std::optional<std::string> job_shoot_held_back(const std::filesystem::path& videos, std::string_view job);

// The clip folder of the job's shoot when its mark names one whose record is neither finished nor cancelled and
// whose сценарий.json is still the script the job shot there.
std::optional<std::filesystem::path> unfinished_job_shoot(const std::filesystem::path& videos, std::string_view job);

// The job's clip from the brain's answer, as clip_from_theme makes it, with the clip folder marked as the job's
// before the shoot starts; the mark goes once the folder holds no unfinished shoot of that script.
std::expected<std::string, std::string> job_clip_from_answer(const std::filesystem::path& videos,
                                                             std::string_view answer, std::string_view job,
                                                             const std::optional<std::string>& world,
                                                             const ClipWorlds& worlds);

// Runs the job's unfinished shoot on to its end (shoot_start on its folder, with the world opened anew): the job's
// result as clip_from_theme gives it. None, and the mark dropped, when the job has no unfinished shoot or it was
// taken up kJobShootResumes times already: the run then asks the brain afresh.
std::optional<std::expected<std::string, std::string>> resume_job_clip(const std::filesystem::path& videos,
                                                                       std::string_view job,
                                                                       const std::optional<std::string>& world,
                                                                       const ClipWorlds& worlds);

}  // namespace kv
