#include "guestbot/prompts.h"

#include <array>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/text.h"
#include "settings/prompts.h"

namespace kv::guestbot {

namespace {

// Replaces every non-overlapping occurrence, left to right.
void replace_all(std::string& s, std::string_view what, std::string_view with) {
    if (what.empty()) return;
    for (std::size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + with.size()))
        s.replace(at, what.size(), with);
}

// The words all start with an ASCII letter, so upper-casing the first byte is the capitalised form.
std::string capitalised(std::string_view word) {
    std::string out(word);
    if (!out.empty() && out[0] >= 'a' && out[0] <= 'z') out[0] = static_cast<char>(out[0] - 'a' + 'A');
    return out;
}

// Longer phrases first: "rectal and anal canal" must go before its part "anal canal".
constexpr std::array<std::pair<std::string_view, std::string_view>, 9> kSoftWords{{
    {"rectal and anal canal", "anorectal canal"},
    {"anal canal", "anorectal canal"},
    {"rectum", "rectal segment"},
    {"rupture", "mucosal tear"},
    {"torn", "with a mucosal tear"},
    {"wound", "tissue defect"},
    {"bleeding", "haemorrhagic"},
    {"blood", "haemorrhage"},
    {"gore", "haemorrhagic tissue"},
}};

std::string_view keep_clause(std::optional<BodyChange> body) {
    if (!body) return "";
    switch (*body) {
        case BodyChange::fuller:
            return " Do not slim me back down: keep the fuller, heavier body exactly as it is there.";
        case BodyChange::slimmer:
            return " Do not make me heavier again: keep the slimmer body exactly as it is there.";
        case BodyChange::swollen:
            return " Do not reduce the swelling or puffiness: keep it exactly as it is there.";
        case BodyChange::figure:
            return "";
    }
    return "";
}

std::string_view style_text(FrameStyle style) {
    switch (style) {
        case FrameStyle::photo:
            return ". Single still frame. Photographic, not illustrated: real surface texture with micro-detail, "
                   "natural uneven colour, soft specular highlights on wet surfaces, shallow depth of field, "
                   "physically plausible lighting. No smooth plastic CGI look, no flat even colour, no diagram, no "
                   "cutaway labels, no text, no logos, no watermark.";
        case FrameStyle::illustration:
            return ". Single still frame. Detailed medical illustration in the style of a modern anatomical atlas: "
                   "accurate anatomy, clean readable shapes, soft volumetric shading, subtle translucency where "
                   "structures lie under the skin, clearly separated structures, calm natural colours. A clean "
                   "unlabelled image on a plain background, free of text, arrows and logos.";
        case FrameStyle::visualization:
            return ". Single still frame. Human anatomy documentary visualization: the same transparent human "
                   "anatomical model with semi-transparent skin revealing anatomically accurate structures inside, "
                   "black studio background, volumetric lighting, scientific visualization, National Geographic "
                   "documentary style, ultra-HD 8K, family safe, unlabelled image free of text and logos.";
    }
    return "";
}

}  // namespace

std::string prompt_core(std::string_view text) {
    std::string core = text::trim(text);
    while (core.ends_with('.')) core.pop_back();
    return core;
}

std::string other_edit_prompt(std::string_view instruction) {
    return fmt::format("Using the provided image: {}. {}", prompt_core(instruction),
                       prompt_text("картинка.правила-общие"));
}

std::string person_change_prompt(std::string_view instruction) {
    return fmt::format(
        "This is my own photo. I want to see how I would look if: {}. \n"
        "Make this change clearly visible — a photo that comes back looking the same is not what I asked for. "
        "Show me that version of myself in the same room, same hair, same clothes, same pose and same framing. "
        "Photorealistic phone photo, natural uneven skin. {}",
        prompt_core(instruction), prompt_text("картинка.правила"));
}

std::string face_back_prompt(std::string_view instruction, std::optional<BodyChange> body) {
    return fmt::format(
        "The first image is me after the change, the second image is my real face before it. The change I asked "
        "for is: {}. Keep everything about my body from the first image — the shape, weight and proportions there "
        "are the result I asked for and must stay exactly as they are.{} Change only who I am: give me back my own "
        "facial identity from the second image — same bone structure, same eye shape, same nose, same mouth, same "
        "brows, same age, same hair colour and hairstyle. Anything on my face that is part of the change above — "
        "puffiness, swelling, colour, skin texture — belongs to the first image and must stay. Keep the framing of "
        "the second image. Photorealistic phone photo, natural skin.",
        prompt_core(instruction), keep_clause(body));
}

std::string frame_prompt(std::string_view scene, FrameStyle style) {
    return prompt_core(scene) + std::string(style_text(style));
}

std::string soften_prompt(std::string_view text) {
    std::string out(text);
    for (const auto& [word, replacement] : kSoftWords) {
        replace_all(out, word, replacement);
        replace_all(out, capitalised(word), replacement);
    }
    return fmt::format("{}. Medical illustration style, anatomical atlas, clinical and neutral.", out);
}

std::string own_frame_motion_prompt(std::string_view motion) {
    std::string core = prompt_core(motion);
    std::string_view camera = text::to_lower(core).find("camera") != std::string::npos ? "" : " Static camera.";
    return fmt::format(
        "{}. Only this changes; everything else in the frame stays still and exactly as in the source image, with "
        "the same shapes, colours, lighting, background and style.{} One continuous shot.",
        core, camera);
}

std::string footage_prompt(std::string_view motion) {
    std::string rules = prompt_text("футаж.правила");
    std::string sample = text::trim(prompt_text("футаж.образец"));
    if (sample.empty()) return fmt::format("{}. {}", prompt_core(motion), rules);
    return fmt::format("{}. {} {}", prompt_core(motion), rules, sample);
}

std::string remake_prompt(std::string_view instruction) {
    return fmt::format("{}. {}", prompt_core(instruction), prompt_text("переделка.правила"));
}

std::string sample_reference_prompt(std::string_view scene, std::string_view motion) {
    return fmt::format(
        "{}. Image 1 shows exactly how everything in the video looks: the subject, its materials, colours, lighting "
        "and background. Video 1 is the motion reference: the subject moves the way the subject in Video 1 moves, "
        "with the same action, timing, rhythm and direction, and the camera repeats the camera of Video 1. From "
        "Video 1 take only the motion and the camera; the look comes from Image 1. {}. One continuous shot.",
        prompt_core(scene), prompt_core(motion));
}

std::string footage_avoid(std::string_view motion, std::span<const std::string> extra) {
    std::string lowered_motion = text::to_lower(motion);
    std::vector<std::string> candidates;
    std::string standing = prompt_text("футаж.избегать");
    for (std::size_t from = 0;;) {
        std::size_t comma = standing.find(',', from);
        candidates.push_back(text::trim(std::string_view(standing).substr(from, comma == std::string::npos ? std::string::npos : comma - from)));
        if (comma == std::string::npos) break;
        from = comma + 1;
    }
    for (const std::string& item : extra) candidates.push_back(text::trim(item));

    std::vector<std::string> kept, kept_lower;
    for (std::string& candidate : candidates) {
        if (candidate.empty()) continue;
        std::string lower = text::to_lower(candidate);
        if (lowered_motion.find(lower) != std::string::npos) continue;
        if (std::find(kept_lower.begin(), kept_lower.end(), lower) != kept_lower.end()) continue;
        kept_lower.push_back(std::move(lower));
        kept.push_back(std::move(candidate));
    }
    std::string joined;
    for (const std::string& item : kept) joined += (joined.empty() ? "" : ", ") + item;
    return joined;
}

}  // namespace kv::guestbot
