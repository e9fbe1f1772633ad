#pragma once
// The shoot without a person: a script checked, stored in its clip folder and shot to the end under a spend budget
// sized from its cost estimate. Shooting the same script again into the same folder continues the earlier shoot;
// any other script sets the earlier shoot's items aside under старое and starts afresh.
//
//   auto clip = shoot_unattended(script, world, data_dir / "video", key, ShootModels{});
//
// Everything here blocks and must run on one thread from start to end: the task budget and the fal queue
// client's generation log belong to the thread.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "video/clip_error.h"
#include "video/world_seam.h"
#include "video/paid_request.h"
#include "video/script.h"
#include "video/shoot_record.h"
#include "video/shoot_step.h"

namespace kv {

// The world a clip belongs to; null outside any world.
using WorldRef = std::shared_ptr<const ClipWorld>;

struct ShootEstimate {
    double usd = 0;
    std::uint64_t calls = 0;  // paid generations: the reference images and one take per shot
};
// One reference image per shot in mode "Сам" (also for no mode), else the models' variant count (at least one).
ShootEstimate shoot_estimate(const Script& script, const ShootModels& models, std::optional<ShootMode> mode);

// What one run may spend: twice the estimate and half a dollar, three times its calls and six more.
struct ShootBudget {
    std::string label;
    double cap_usd = 0;
    std::uint64_t max_calls = 0;
};
ShootBudget shoot_budget(const Script& script, const ShootModels& models, std::optional<ShootMode> mode);

// The script as the shoot uses it: outside a world the script itself, in one its heroes and style from the world.
Script script_in_world(const Script& script, const WorldRef& world);

// The gate before anything is written: the script's own problems, and in a world every hero without a portrait.
std::expected<void, ClipError> check_for_shoot(const Script& script, const WorldRef& world);

// A prepared clip folder whose lock ".снимается" is still held, handed on to the run so that no other run can
// take the folder between the preparation and the shoot.
struct LoadedShoot {
    std::filesystem::path folder;
    FolderLock lock;
};

// The clip folder under `videos` a shoot of this title uses in this state folder. The videos folder is every state
// folder's: a folder whose shoot another state folder began (its record names it, and the gate says so) is neither
// resumed nor set aside, and the shoot takes the next free name, "Кот (2)", "Кот (3)"…; one this folder cannot tell
// its own stops it, paying nothing, until the owner says.
std::expected<std::filesystem::path, ClipError> own_clip_folder(const std::filesystem::path& videos,
                                                                std::string_view title);

// Prepares the clip folder of the script under `videos` (own_clip_folder): resumes the stored shoot of the same
// script, else starts a new one. The folder's lock is taken at once (Busy at once when another run has it) and stays with the result.
std::expected<LoadedShoot, ClipError> shoot_open(const Script& script, const WorldRef& world,
                                                 const std::filesystem::path& videos, std::optional<ShootMode> mode);
// The same preparation alone: gives the folder's path and lets go of its lock.
std::expected<std::filesystem::path, ClipError> shoot_load(const Script& script, const WorldRef& world,
                                                           const std::filesystem::path& videos,
                                                           std::optional<ShootMode> mode);

// How a run that returned without an error ended.
struct ShootWaiting {};
struct ShootCancelled {};
using ShootEnd = std::variant<ClipResult, ShootWaiting, ShootCancelled>;

struct ShootStartOptions {
    std::chrono::milliseconds lock_wait = std::chrono::seconds(120);  // for another run to leave the folder
    std::chrono::milliseconds lock_retry = std::chrono::milliseconds(500);
};

// Runs the stored shoot of the folder step by step to its end, holding the folder's lock for the whole run.
std::expected<ShootEnd, ClipError> shoot_start(const std::filesystem::path& folder, std::string_view fal_key,
                                               const ShootModels& models, const WorldRef& world,
                                               std::shared_ptr<Messenger> messenger,
                                               const ShootStartOptions& options = {});
// The same for a folder prepared by shoot_open, under the lock it kept; the lock goes when the run ends.
std::expected<ShootEnd, ClipError> shoot_start(LoadedShoot loaded, std::string_view fal_key, const ShootModels& models,
                                               const WorldRef& world, std::shared_ptr<Messenger> messenger);

// shoot_open in mode "Сам", then shoot_start under the same lock with the silent messenger; a question or a cancel
// is an error. Holding the lock throughout, it waits for no other run: the options' lock wait is not used.
std::expected<ClipResult, ClipError> shoot_unattended(const Script& script, const WorldRef& world,
                                                      const std::filesystem::path& videos, std::string_view fal_key,
                                                      const ShootModels& models,
                                                      const ShootStartOptions& options = {});

}  // namespace kv
