#pragma once
// Every road of the program that pays for a queued generation and keeps its result: a guest's picture, footage
// (its first frame and its clip) and remake, a casting's portrait and sheet, a clip's take and reference frame.
// Each road is laid out on disk under one root folder and run from there, so a run in this process and a run in a
// child process (which a test kills) go exactly the same way. The state folder, the fal queue and the Telegram
// address come from the environment (KORVANE_STATE_DIR, KORVANE_FAL_QUEUE, KORVANE_TELEGRAM_URL).
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/files.h"
#include "fal/fal.h"
#include "fal/paid_result.h"
#include "guestbot/course.h"
#include "guestbot/guest_job.h"
#include "guestbot/poll.h"
#include "guestbot/resume.h"
#include "guestbot/updates.h"
#include "settings/config.h"
#include "settings/http_client.h"
#include "settings/state.h"
#include "video/frame_request.h"
#include "video/shoot_record.h"
#include "video/shoot_step.h"
#include "video/script.h"
#include "worlds/casting.h"
#include "worlds/commands.h"
#include "worlds/store.h"

namespace kv::paid_roads {

namespace fs = std::filesystem;

inline const std::string kToken = "123456:AAbbCCddEEffGGhhIIjjKKllMMnnOOppQQ";
inline const std::string kGuest = "10";
inline const std::string kDraw = "fal-ai/flux/schnell";
inline const std::string kFrame = "fal-ai/nano-banana-pro";
inline const std::string kAnimate = "fal-ai/veo3.1/fast/image-to-video";
inline const std::string kRemake = "google/gemini-omni-flash/edit";
inline const std::string kPortrait = "fal-ai/nano-banana-pro";
inline const std::string kSheet = "fal-ai/nano-banana-pro/edit";
inline const std::string kWorld = "Сказка";
inline const std::string kHero = "Anna";

enum class Kind { GuestPicture, GuestFootage, GuestRemake, Casting, Take, Frame };

inline fs::path clip_folder(const fs::path& root) { return root / "video" / "Кот"; }

// What a run of a road left: whether its result arrived.
inline bool guest_delivered() {
    std::error_code ec;
    for (fs::directory_iterator it(guest_work_folder(kGuest) / "задачи", ec), end; !ec && it != end; it.increment(ec)) {
        if (it->path().extension() != ".json") continue;
        auto text = files::read(it->path());
        if (!text) continue;
        auto record = json::Json::parse(*text, nullptr, false);
        if (record.is_object() && record.value("состояние", "") == "delivered") return true;
    }
    return false;
}

inline NewWork guest_request(Kind kind) {
    switch (kind) {
        case Kind::GuestFootage: return {GuestKind::Footage, "кот просыпается на подоконнике", std::nullopt};
        case Kind::GuestRemake: return {GuestKind::Remake, "сделай вечер", data_url("not really a clip", "video/mp4")};
        default: return {GuestKind::Picture, "нарисуй рыжего кота", std::nullopt};
    }
}

inline std::shared_ptr<GuestBotState> guest_state() {
    auto state = std::make_shared<GuestBotState>();
    state->pauses = UploadPauses{std::chrono::milliseconds(0), std::chrono::milliseconds(0)};
    // Minutes in the program; here only as long as a test switches a fault off, and a bound that ends the wait of
    // a test that fails before it switches the fault off.
    state->held = HeldRetry{std::chrono::milliseconds(20), std::chrono::milliseconds(80), std::chrono::minutes(2)};
    return state;
}

inline Script clip_script() {
    Script s;
    s.title = "Кот";
    Shot shot;
    shot.action = "a cat wakes on the windowsill";
    shot.seconds = 3;
    s.shots = {shot};
    return s;
}

// A shoot of the clip folder as the disk holds it, as every run of the program loads it.
inline std::optional<RunningShoot> load_shoot(const fs::path& root) {
    const fs::path folder = clip_folder(root);
    auto record = load_hod(folder);
    auto stored = files::read(folder / "сценарий.json");
    if (!record || !stored) return std::nullopt;
    auto script = Script::from_json(*stored);
    auto key = fal_key();
    auto client = http_client(paid_timing().download_timeout.value_or(std::chrono::seconds(120)));
    if (!script || !key || !client) return std::nullopt;
    return RunningShoot{std::move(*record), std::move(*client), folder,  std::move(*key),
                        ShootModels{},      silent_messenger(),  std::move(*script), nullptr};
}

// Lays the road out: the models of the guest's roles, the world and its hero, the clip folder.
inline void prepare(Kind kind, const fs::path& root) {
    (void)files::create_dirs(state_dir());
    // The guest as the access screen saves him: the paid-work gate asks his rights at every paid step.
    Config people = Config::defaults();
    people.people = {Person{kGuest, "гость", {Skill::images, Skill::video}}};
    (void)save_config(people, config_path());
    (void)files::write_atomic(state_dir() / "модели.json",
                              json::Json({{"models",
                                           {{"картинка.рисование", kDraw},
                                            {"футаж.кадр", kFrame},
                                            {"футаж.оживление", kAnimate},
                                            {"переделка.видео", kRemake}}}})
                                  .dump());
    if (kind == Kind::Casting) {
        auto world = create_world(worlds_dir(), kWorld);
        if (world) (void)add_character(*world, Character{kHero, "tall, red hair", "a green coat"});
    }
    if (kind == Kind::Take || kind == Kind::Frame) {
        const fs::path folder = clip_folder(root);
        (void)files::create_dirs(folder);
        Script script = clip_script();
        (void)files::write_atomic(folder / "сценарий.json", script.to_json().value_or(""));
        Ход r;
        r.id = "0c3f9a71";
        r.название = script.title;
        r.режим = ShootMode::Сам;
        r.этап = kind == Kind::Take ? ShootStage::Оживление : ShootStage::Опоры;
        r.начато = 1'700'000'000;
        fit_shot_lists(r, script.shots.size());
        if (kind == Kind::Take) r.выбрано = {Картинка{folder / "опоры" / "01-в1.jpg", "https://pics/1.jpg"}};
        (void)save_hod(folder, r);
    }
}

// The road's first run, as the program runs it when asked: true when its result arrived.
inline bool first_run(Kind kind, const fs::path& root) {
    switch (kind) {
        case Kind::GuestPicture:
        case Kind::GuestFootage:
        case Kind::GuestRemake: {
            auto state = guest_state();
            perform_guest_work(telegram_client(kToken), *state, kGuest, kGuest, guest_request(kind));
            // A held result is waited for on a thread of its own: the run is over once that wait is.
            state->held_works.wait_idle();
            return guest_delivered();
        }
        case Kind::Casting: {
            auto world = open_world(worlds_dir(), kWorld);
            auto key = fal_key();
            return world && key && cast_hero(*world, kHero, "evening light", *key).has_value();
        }
        case Kind::Take: {
            auto shoot = load_shoot(root);
            if (!shoot) return false;
            auto step = shoot_step(*shoot);
            return step && step->kind == StepOutcome::Kind::Continue;
        }
        case Kind::Frame: {
            auto shoot = load_shoot(root);
            return shoot && frame_request(*shoot, 0, 1).has_value();
        }
    }
    return false;
}

// A later start of the program: what the road does then with what the first run left.
inline bool later_run(Kind kind, const fs::path& root) {
    switch (kind) {
        case Kind::GuestPicture:
        case Kind::GuestFootage:
        case Kind::GuestRemake: {
            auto state = guest_state();
            auto bot = std::make_shared<GuestBot>(telegram_client(kToken), guest_update_handler(state), make_stop_flag());
            resume_unfinished_works(bot, state);
            bot->finish_workers();
            state->held_works.wait_idle();
            return guest_delivered();
        }
        default: return first_run(kind, root);
    }
}

}  // namespace kv::paid_roads
