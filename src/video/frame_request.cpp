#include "video/frame_request.h"


#include <fmt/format.h>

#include "base/files.h"
#include "base/log.h"
#include "base/text.h"
#include "video/paid_request.h"
#include "video/paid_result.h"
#include "video/shot_prompt.h"

namespace kv {

namespace fs = std::filesystem;

namespace {

constexpr double kImageUsd = 0.03;

std::string same_place_key(const Shot& s) { return text::to_lower(text::trim(s.continuity)); }

// The earlier shot whose frame shows the same place: the nearest with the same continuity, else the one just
// before when it names no place at all.
std::optional<std::size_t> same_place_shot(const Script& script, std::size_t i) {
    if (i == 0 || i >= script.shots.size()) return std::nullopt;
    std::string c = same_place_key(script.shots[i]);
    if (c.empty()) return std::nullopt;
    for (std::size_t j = i; j-- > 0;)
        if (same_place_key(script.shots[j]) == c) return j;
    if (text::is_blank(script.shots[i - 1].continuity)) return i - 1;
    return std::nullopt;
}

// A hero's portrait for a clip outside any world: made once and kept in герои as NAME.jpg with its address in
// NAME.ссылка, which every later shot reads.
std::expected<std::string, ClipError> hero_portrait(const RunningShoot& shoot, const Character& hero) {
    fs::path dir = shoot.folder / "герои";
    if (auto r = files::create_dirs(dir); !r) return std::unexpected(ClipError::from(r.error()));
    std::string prompt = fmt::format(
        "Portrait of {}: {}, wearing {}. Front view, head and shoulders, neutral grey background, soft even light, "
        "photorealistic. {}",
        text::trim(hero.name), text::trim(hero.appearance), text::trim(hero.wardrobe),
        text::trim(shoot.script.style.look));
    json::Json request = {{"prompt", prompt},
                          {"image_size", {{"width", 1536}, {"height", 2048}}},
                          {"num_images", 1}};
    auto started = start_paid_result(shoot.fal_key, shoot.models.image_model, std::move(request),
                                     fmt::format("портрет героя «{}»", hero.name), kImageUsd,
                                     dir / (safe_clip_name(hero.name) + ".jpg"), PaidLink::keep);
    if (!started) return std::unexpected(started.error());
    return finish_paid_result(shoot.fal_key, shoot.client, *started);
}

}  // namespace

json::Json frame_size(std::string_view aspect) {
    std::string a = text::trim(aspect);
    if (a == "1:1") return {{"width", 2048}, {"height", 2048}};
    if (a == "16:9") return {{"width", 2560}, {"height", 1440}};
    return {{"width", 1440}, {"height", 2560}};
}

std::uint32_t frame_seed(std::string_view shoot_id, std::size_t shot, std::uint64_t variant) {
    return static_cast<std::uint32_t>(fnv1a_64(fmt::format("{}:{}:{}", shoot_id, shot, variant)) & 0x7fffffffU);
}

FrameBrief frame_brief(const RunningShoot& shoot, std::size_t i, const std::vector<std::string>& portraits) {
    FrameBrief out;
    std::vector<std::string> labels;
    auto add = [&](std::string url, std::string label) {
        out.images.push_back(std::move(url));
        labels.push_back(std::move(label));
    };
    auto heroes = shot_heroes(shoot.script, i);
    for (std::size_t h = 0; h < heroes.size(); ++h) {
        std::string name = text::trim(heroes[h]->name);
        if (shoot.world) {
            if (auto p = shoot.world->portrait_url(heroes[h]->name))
                add(*p, fmt::format("Image {} is the portrait of {}", out.images.size() + 1, name));
            if (auto s = shoot.world->sheet_url(heroes[h]->name))
                add(*s, fmt::format("Image {} is the character sheet of {}: the same person from several angles",
                                    out.images.size() + 1, name));
        } else if (h < portraits.size()) {
            add(portraits[h], fmt::format("Image {} is the portrait of {}", out.images.size() + 1, name));
        }
    }
    if (auto j = same_place_shot(shoot.script, i); j && *j < shoot.record.выбрано.size())
        if (const auto& chosen = shoot.record.выбрано[*j])
            add(chosen->url, fmt::format("Image {} is the previous shot in the same place: take only its location, "
                                         "light and time of day, do not copy its people or its composition",
                                         out.images.size() + 1));
    if (heroes.empty()) {
        labels.push_back("No people from the images appear in this frame");
    } else {
        std::string names;
        for (const Character* h : heroes) {
            if (!names.empty()) names += " and ";
            names += text::trim(h->name);
        }
        labels.push_back(
            fmt::format("Only {} appear in this frame, with exactly the faces, hair and clothes from their images", names));
    }
    std::string joined;
    for (const auto& l : labels) {
        if (!joined.empty()) joined += ". ";
        joined += l;
    }
    out.prompt = joined + ". " + shot_frame_prompt(shoot.script, i);
    if (i < shoot.record.поправки.size()) {
        std::string fix = text::trim(shoot.record.поправки[i]);
        if (!fix.empty()) out.prompt += ". Director's correction, follow it exactly: " + fix;
    }
    return out;
}

std::expected<std::vector<Картинка>, ClipError> frame_request(const RunningShoot& shoot, std::size_t i,
                                                              std::size_t count, const KeepVariant& keep) {
    if (i >= shoot.script.shots.size()) return std::unexpected(ClipError::no_shots());
    PaidWorkScope paid(shoot_paid_work(shoot.record));
    std::vector<std::string> portraits;
    if (!shoot.world)
        for (const Character* hero : shot_heroes(shoot.script, i)) {
            auto url = hero_portrait(shoot, *hero);
            if (!url) return std::unexpected(url.error());
            portraits.push_back(std::move(*url));
        }
    FrameBrief brief = frame_brief(shoot, i, portraits);
    json::Json base = {{"prompt", brief.prompt}};
    if (!brief.images.empty()) base["image_urls"] = brief.images;
    base["image_size"] = frame_size(shoot.script.aspect);
    base["num_images"] = 1;
    const std::string& model = brief.images.empty() ? shoot.models.image_model : shoot.models.edit_model;

    fs::path dir = shoot.folder / "опоры";
    if (auto r = files::create_dirs(dir); !r) return std::unexpected(ClipError::from(r.error()));
    const std::uint64_t stored = i < shoot.record.варианты.size() ? shoot.record.варианты[i].size() : 0;

    // Every variant stands in the queue before the first is awaited; a failed submission is that variant's error.
    std::vector<std::pair<std::uint64_t, std::expected<PaidResult, ClipError>>> pending;
    for (std::size_t k = 1; k <= count; ++k) {
        std::uint64_t v = stored + k;
        json::Json request = base;
        request["seed"] = frame_seed(shoot.record.id, i, v);
        pending.emplace_back(
            v, start_paid_result(shoot.fal_key, model, std::move(request),
                                 fmt::format("опора кадра {} ролика «{}», вариант {}", i + 1, shoot.script.title, v),
                                 kImageUsd, dir / fmt::format("{:02}-в{}.jpg", i + 1, v),
                                 keep ? PaidLink::keep : PaidLink::drop));
    }

    std::vector<Картинка> made;
    std::optional<ClipError> first;
    for (auto& [v, started] : pending) {
        auto url = started ? finish_paid_result(shoot.fal_key, shoot.client, *started)
                           : std::expected<std::string, ClipError>(std::unexpected(started.error()));
        if (url) {
            made.push_back(Картинка{started->file, std::move(*url)});
            // Kept before the next wait: the variants still to come stay resumable under their markers.
            // The link goes only once the caller's record names the picture: a crash in between finds the file
            // and its address, and nothing is paid again.
            if (keep) {
                if (auto kept = keep(made.back()); !kept) return std::unexpected(kept.error());
                drop_result_link(started->file);
            }
            continue;
        }
        log::info("video", fmt::format("кадр {}: вариант {} не вышел: {}", i + 1, v, url.error().message()));
        if (!first) first = url.error();
    }
    if (!made.empty()) return made;
    if (first) return std::unexpected(*first);
    return std::unexpected(ClipError::no_shots());
}

}  // namespace kv
