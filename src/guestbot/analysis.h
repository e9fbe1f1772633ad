#pragma once
// The analysis of a guest's free Russian request: a language model answers an editable rule with a fixed JSON
// form, which is read here; every failure has a fallback, so a work always proceeds.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "guestbot/prompts.h"

namespace kv::guestbot {

enum class Strength : std::uint8_t { slight = 0, clear = 1, strong = 2 };

struct PictureBrief {
    std::string instruction;            // English, or the guest's own text in the fallback
    std::vector<std::string> preserve;  // what the guest asked to keep
    bool other = false;                 // not a photo of the person, or not about their looks
    bool from_model = false;
    Strength strength = Strength::clear;
    std::optional<BodyChange> body;
    bool operator==(const PictureBrief&) const = default;
};

struct FootagePlan {
    std::string scene;  // the first frame
    std::string motion;
    std::vector<std::string> avoid;
    FrameStyle style = FrameStyle::photo;
    bool operator==(const FootagePlan&) const = default;
};

// What a plan question gave: a plan, the raw answer that did not read as one, or neither when nothing answered.
struct PlanAnswer {
    std::optional<FootagePlan> plan;
    std::optional<std::string> raw;
};

PictureBrief picture_brief(std::string_view request, const std::optional<std::string>& picture);
FootagePlan footage_plan_from_text(std::string_view request);
// The frame exists already, so the scene is always empty.
FootagePlan footage_plan_from_frame(std::string_view request, const std::string& frame);
std::string remake_instruction(std::string_view request);

// The word-stem fallback: the body change a Russian request names, clause by clause.
std::optional<BodyChange> classify_figure_request(std::string_view text);

PlanAnswer ask_footage_plan(std::string_view rule, std::string_view request, const std::optional<std::string>& picture);

// One answer read as a plan (none when neither scene nor motion is given) or as a brief (none without an
// instruction).
std::optional<FootagePlan> read_footage_plan(std::string_view answer);
std::optional<PictureBrief> read_picture_brief(std::string_view answer);

// The answer from its first "{" to its last "}", parsed; none when there is no such span or it is not JSON.
std::optional<json::Value> answer_json(std::string_view answer);

}  // namespace kv::guestbot
