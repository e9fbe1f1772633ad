#pragma once
// Scripts that pass the gate, and a private state folder with a FAL_KEY, the fake fal queue and a world store.
#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/process.h"
#include "fal/fal_world.h"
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

// A small 3-second take as the video model would send it, made once by the real ffmpeg.
inline const std::string& take_mp4() {
    static const std::string bytes = [] {
        TempDir tmp;
        const auto out = tmp / "take.mp4";
        process::Command cmd("ffmpeg");
        for (const char* a : {"-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
                              "testsrc=size=180x320:rate=30", "-t", "3", "-pix_fmt", "yuv420p", "-c:v", "libx264"})
            cmd.arg(a);
        cmd.arg(out.string());
        auto r = process::run(cmd, std::chrono::minutes(1));
        if (!r || !r->status.success()) return std::string();
        return slurp(out);
    }();
    return bytes;
}

// What ffprobe tells of a video's first stream and its length: codec_name, pix_fmt, width, height, r_frame_rate,
// duration; empty when it cannot read the file.
inline std::map<std::string, std::string> probe(const std::filesystem::path& video) {
    process::Command cmd("ffprobe");
    for (const char* a : {"-v", "error", "-select_streams", "v:0", "-show_entries",
                          "stream=codec_name,pix_fmt,width,height,r_frame_rate:format=duration", "-of",
                          "default=noprint_wrappers=1"})
        cmd.arg(a);
    cmd.arg(video.string());
    std::map<std::string, std::string> out;
    auto r = process::run(cmd, std::chrono::minutes(1));
    if (!r || !r->status.success()) return out;
    std::string line;
    for (char c : r->out + "\n") {
        if (c != '\n') {
            line += c;
            continue;
        }
        if (auto eq = line.find('='); eq != std::string::npos) out[line.substr(0, eq)] = line.substr(eq + 1);
        line.clear();
    }
    return out;
}

// The state folder of FalWorld, with its worlds folder and a videos folder beside it.
struct ClipState : FalWorld {
    std::filesystem::path worlds = state / "миры";
    std::filesystem::path videos = dir / "данные" / "video";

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
