#pragma once
// Scripts that pass the gate, and a private state folder with a FAL_KEY, the fake fal queue and a world store.
#include <algorithm>
#include <atomic>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "fal/fal_world.h"
#include "media.h"
#include "testing/fake_http.h"
#include "video/job_shoot.h"
#include "video/shoot_record.h"
#include "testing/testing.h"
#include "video/script.h"
#include "worlds/store.h"

namespace kv::testing {

inline Shot clip_shot(Beat beat, std::uint32_t seconds, std::string caption, std::vector<std::string> who = {}) {
    Shot s;
    s.beat = beat;
    s.action = "she opens the old door slowly";
    s.camera = "slow push in";
    s.shot_size = "medium shot";
    s.light = "warm window light";
    s.caption = std::move(caption);
    s.seconds = seconds;
    s.who = std::move(who);
    return s;
}

// Three shots of `seconds` each with one hero, Anna; passes every check of the gate.
inline Script clip_script(std::string title = "Дверь", std::uint32_t seconds = 3) {
    Script s;
    s.title = std::move(title);
    s.logline = "о двери, которая открылась сама";
    s.style = Style{"warm film", "amber", "35mm", ""};
    s.character = Character{"Anna", "young woman", "coat"};
    s.shots = {clip_shot(Beat::Hook, seconds, "Дверь"), clip_shot(Beat::Turn, seconds, "Скрип"),
               clip_shot(Beat::Payoff, seconds, "Свет")};
    return s;
}

// A small half-second take as the video model would send it, made once by the real ffmpeg; the fit pads it to
// its shot's length.
inline const std::string& take_mp4() {
    static const std::string bytes = [] {
        TempDir tmp;
        return slurp(video_test::make_take(tmp / "take.mp4", 180, 320, 0.5, 30));
    }();
    return bytes;
}

// The state folder of FalWorld, with its worlds folder and a videos folder beside it, the real ffmpeg rendering a
// small frame, and a stand-in ElevenLabs that speaks every line as a one-second tone.
struct ClipState : FalWorld {
    std::filesystem::path worlds = state / "миры";
    std::filesystem::path videos = dir / "данные" / "video";
    video_test::RealFfmpeg ffmpeg;
    video_test::SmallClipFrame frame;
    FakeHttpServer eleven;
    EnvGuard eleven_env{"KORVANE_ELEVENLABS_URL", eleven.url("")};

    ClipState() {
        spit(state / "secrets.env", "FAL_KEY=" + key + "\nELEVENLABS_API_KEY=xi-key\n");
        video_test::speak_every_line_as_tone(eleven, dir.path());
    }

    // A world holding the cards, each with an approved portrait unless listed in `faceless`.
    World world(const std::string& name, const std::vector<Character>& cards, const Style& style = {},
                const std::vector<std::string>& faceless = {}) {
        World w = create_world(worlds, name).value();
        if (style != Style{}) {
            Settings s = w.settings;
            s.style = style;
            (void)write_settings(w.folder, s);
        }
        for (const Character& c : cards) {
            (void)add_character(w, c);
            if (std::find(faceless.begin(), faceless.end(), c.name) == faceless.end())
                (void)set_portrait(w, c.name, picture());
        }
        return open_world(worlds, name).value();
    }
    std::string picture() const { return fal.picture(); }
    // Takes come back as real MP4 files; pictures stay the fake's JPEG.
    void serve_takes(int pending = 0) {
        FalScript take;
        take.shape = FalScript::Shape::Video;
        take.file = take_mp4();
        take.pending = pending;
        fal.script(ShootModels{}.video_model, take);
    }
    std::size_t take_submits() const {
        std::size_t n = 0;
        for (const auto& r : fal.submits()) n += r.path == "/" + ShootModels{}.video_model;
        return n;
    }
    std::filesystem::path clip_folder(const std::string& title) const { return videos / title; }
};

// The job "night-video" shoots "Дверь" from the answer and is cut off with its takes paid: take 2 fetched but unable
// to land, take 3 still in the queue. The block is lifted again, so a run that takes the shoot up can finish it
// unpaid. The submits made.
inline std::size_t cut_off_job_shoot(ClipState& st, const ClipWorlds& worlds, const std::string& answer) {
    st.serve_takes();
    const std::filesystem::path clip = st.clip_folder("Дверь");
    std::atomic<bool> blocked{false};
    st.fal.on_status([&](const std::string&) {
        if (std::filesystem::exists(clip / "дубли") && !blocked.exchange(true))
            std::filesystem::create_directories(clip / "дубли" / "02.mp4" / "x");
    });
    auto first = job_clip_from_answer(st.videos, answer, "night-video", std::nullopt, worlds);
    st.fal.on_status({});
    EXPECT_FALSE(first);
    EXPECT_TRUE(std::filesystem::exists(clip / "дубли" / "03.запрос"));
    std::filesystem::remove_all(clip / "дубли" / "02.mp4");
    return st.fal.submits().size();
}

// The entries of a folder by name, "name/" for folders; empty when it does not exist.
inline std::vector<std::string> entries(const std::filesystem::path& folder) {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(folder, ec))
        out.push_back(e.path().filename().string() + (e.is_directory() ? "/" : ""));
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace kv::testing
