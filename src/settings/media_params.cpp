#include "settings/media_params.h"

#include <cstdlib>

#include <fmt/format.h>

namespace kv {

namespace {

bool contains(std::string_view model, std::string_view marker) { return model.find(marker) != std::string_view::npos; }

std::int64_t distance(std::int64_t a, std::int64_t b) { return a > b ? a - b : b - a; }

}  // namespace

std::uint32_t leading_number(std::string_view text) {
    std::uint64_t value = 0;
    std::size_t i = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        value = value * 10 + static_cast<std::uint64_t>(text[i] - '0');
        if (value > UINT32_MAX) return 0;
    }
    return static_cast<std::uint32_t>(value);
}

VideoProfile video_profile(std::string_view model) {
    using F = DurationForm;
    // Order matters: the more specific marker of a family comes before the general one.
    if (contains(model, "pixverse")) return {{5, 8}, "image_url", {"360p", "540p", "720p", "1080p"}, F::number, true};
    if (contains(model, "wan-3.0")) return {{5, 10}, "start_image_url", {"480p", "720p", "1080p"}, F::number, true};
    if (contains(model, "wan")) return {{}, "image_url", {"480p", "720p", "1080p"}, F::not_sent, true};
    if (contains(model, "veo3")) return {{6, 4, 8}, "image_url", {"720p", "1080p"}, F::text_with_s, false};
    if (contains(model, "minimax/h3")) return {{}, "image_url", {"768P", "1080P"}, F::not_sent, true};
    if (contains(model, "hailuo")) return {{6, 10}, "image_url", {"512P", "768P"}, F::text, false};
    if (contains(model, "kling-video/v3")) return {{5, 10}, "start_image_url", {}, F::text, false};
    if (contains(model, "kling")) return {{5, 10}, "image_url", {}, F::text, false};
    if (contains(model, "seedance")) return {{5, 10}, "image_url", {"480p", "720p", "1080p"}, F::text, true};
    return {{}, "image_url", {}, F::text, false};
}

json::Json video_request_params(std::string_view model, std::string_view image_url, std::uint32_t duration,
                                std::string_view resolution) {
    const VideoProfile profile = video_profile(model);
    json::Json members = json::Json::object();
    members[profile.image_field] = image_url;

    std::uint32_t seconds = duration;
    if (!profile.durations.empty()) {
        // The closest accepted length; among equally close ones the earlier listed wins.
        seconds = profile.durations.front();
        for (std::uint32_t d : profile.durations)
            if (distance(d, duration) < distance(seconds, duration)) seconds = d;
    }
    switch (profile.duration_form) {
        case DurationForm::number: members["duration"] = seconds; break;
        case DurationForm::text: members["duration"] = fmt::format("{}", seconds); break;
        case DurationForm::text_with_s: members["duration"] = fmt::format("{}s", seconds); break;
        case DurationForm::not_sent: break;
    }

    if (!profile.resolutions.empty()) {
        const std::uint32_t wanted = leading_number(resolution);
        const std::string* best = &profile.resolutions.front();
        for (const std::string& r : profile.resolutions)
            if (distance(leading_number(r), wanted) < distance(leading_number(*best), wanted)) best = &r;
        members["resolution"] = *best;
    }

    if (contains(model, "kling-video/v3") || contains(model, "veo3")) members["generate_audio"] = false;
    if (contains(model, "minimax/h3")) members["prompt_expansion_mode"] = "disabled";
    return members;
}

void fal_params_seed(std::string_view model, json::Json& members, std::uint32_t seed) {
    if (video_profile(model).seed) members["seed"] = seed & 0x7fffffffu;
}

std::expected<json::Json, std::string> edit_model_check(std::string_view model, std::span<const std::string> images) {
    json::Json members = json::Json::object();
    if (images.empty()) return members;
    if (contains(model, "nano-banana") || contains(model, "seedream")) {
        json::Json urls = json::Json::array();
        for (const std::string& url : images) urls.push_back(url);
        members["image_urls"] = std::move(urls);
        return members;
    }
    if (images.size() == 1) {
        members["image_url"] = images.front();
        return members;
    }
    return std::unexpected(fmt::format(
        "модель «{}» берёт одну картинку, а нужно {}. Для второго прохода правки выберите модель, принимающую несколько",
        model, images.size()));
}

}  // namespace kv
