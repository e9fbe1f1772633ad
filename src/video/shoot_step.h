#pragma once
// The shoot step machine: one call moves a shoot of its clip folder one step on (the reference frame of one shot,
// the animation of every shot, or the assembly), records in the shoot record what it did and saves it, so a
// shoot stopped anywhere goes on from its last saved record when it is run again. Only the unattended mode
// ("Сам") is driven; every step blocks on the network, the fal queue and ffmpeg.
//
//   RunningShoot shoot{record, client, folder, key, ShootModels{}, silent_messenger(), script, world};
//   for (;;) { auto o = shoot_step(shoot); if (!o || o->kind != StepOutcome::Kind::Continue) break; }
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fal/gate.h"
#include "settings/http_client.h"
#include "video/clip_error.h"
#include "video/world_seam.h"
#include "video/script.h"
#include "video/shoot_record.h"

namespace kv {

// The channel to the person a shoot would talk to: the person-led mode's questions and the finished clip.
class Messenger {
public:
    virtual ~Messenger() = default;
    virtual std::expected<void, ClipError> ask(std::string_view question) = 0;
    virtual std::expected<void, ClipError> deliver(const std::filesystem::path& video, std::string_view caption) = 0;
};
// Sends nothing and reports success at once; every shoot of this program uses it.
std::shared_ptr<Messenger> silent_messenger();

// A shoot while it runs; the driver builds it and owns it for the whole run (holding the folder's lock).
struct RunningShoot {
    Ход record;
    HttpClient client;  // 120-second time-out; downloads the results
    std::filesystem::path folder;
    std::string fal_key;  // known to be non-blank
    ShootModels models;
    std::shared_ptr<Messenger> messenger;
    Script script;  // as read from the folder's сценарий.json
    std::shared_ptr<const ClipWorld> world;  // null for a clip outside any world
};

// A finished shoot.
struct ClipResult {
    std::filesystem::path video;  // ролик.mp4
    std::vector<std::string> notes;
    std::vector<std::string> report;    // the per-shot lines of отчёт.md
    std::vector<std::string> problems;  // what keeps the clip from being complete
    std::size_t shots = 0;
    std::int64_t took_s = 0;
    std::uint32_t seconds = 0;
    bool operator==(const ClipResult&) const = default;
};

struct StepOutcome {
    enum class Kind { Continue, Wait, Cancelled, Done };
    Kind kind = Kind::Continue;
    std::optional<ClipResult> result;  // Done only
};

// Dollars per second of video of the model: by plain substrings of its path.
double video_second_price(std::string_view video_model);

// Each per-shot list of the record cut or filled up to one entry per shot.
void fit_shot_lists(Ход& record, std::size_t shots);

// The shoot as the paid-work gate sees it: begun under the state folder its record names, in a folder every state
// folder shares.
PaidWork shoot_paid_work(const Ход& record);

// One step of the shoot; an error ends the step at once and leaves what was saved before it. Each of its paid
// requests names the shoot's work (shoot_paid_work).
std::expected<StepOutcome, ClipError> shoot_step(RunningShoot& shoot);

}  // namespace kv
