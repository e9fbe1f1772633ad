#include "guestbot/analysis.h"

#include <array>
#include <cstdio>
#include <functional>

#include <fmt/format.h>

#include "base/log.h"
#include "base/text.h"
#include "guestbot/model_calls.h"
#include "settings/prompts.h"

namespace kv::guestbot {

namespace {

constexpr std::array<std::string_view, 8> kFullerStems{"толст", "полне", "пухл", "рыхл", "жир", "живот", "поправ", "набра"};
constexpr std::array<std::string_view, 5> kSlimmerStems{"худе", "стройн", "похуд", "сброс", "тонь"};
constexpr std::array<std::string_view, 6> kSwollenStems{"отёчн", "отечн", "отёк", "отек", "опух", "одутл"};
constexpr std::array<std::string_view, 5> kFigureStems{"вес", "килограмм", "фигур", "тело", "комплекц"};
constexpr std::array<std::string_view, 8> kNegations{"не", "нет", "без", "оставь", "нельзя", "сохрани", "оставить", "сохранить"};

template <std::size_t N>
bool has_stem(std::string_view clause, const std::array<std::string_view, N>& stems) {
    for (std::string_view stem : stems)
        if (clause.find(stem) != std::string_view::npos) return true;
    return false;
}

// The field when it is a string, trimmed; else empty.
std::string text_field(const json::Value& v, std::string_view key) {
    const json::Value* f = v.is_object() ? v.find(key) : nullptr;
    return f && f->is_string() ? text::trim(f->string) : std::string();
}

// The string elements of an array field, trimmed, the empty ones left out.
std::vector<std::string> list_field(const json::Value& v, std::string_view key) {
    std::vector<std::string> out;
    const json::Value* f = v.is_object() ? v.find(key) : nullptr;
    if (!f || !f->is_array()) return out;
    for (const json::Value& item : f->items) {
        if (!item.is_string()) continue;
        std::string t = text::trim(item.string);
        if (!t.empty()) out.push_back(std::move(t));
    }
    return out;
}

template <class T>
struct Asked {
    std::optional<T> result;
    std::optional<std::string> last_answer;
};

// At most two attempts, the second with a reminder of the form; vision first while it works. A text-call error
// stops asking, since a second attempt would fail the same way.
template <class T>
Asked<T> ask(std::string_view rule, std::string_view request, const std::optional<std::string>& picture,
             const std::function<std::optional<T>(std::string_view)>& read) {
    std::string system = prompt_text(rule);
    bool vision = picture.has_value();
    Asked<T> asked;
    for (int attempt = 0; attempt < 2; ++attempt) {
        std::string user = attempt == 0
                               ? std::string(request)
                               : fmt::format("{}\n\nОтветь строго по форме из правил: только JSON, без пояснений.", request);
        std::optional<std::string> answer;
        if (vision) {
            auto seen = vision_call(system, user, std::span<const std::string>(&*picture, 1));
            if (seen) {
                answer = std::move(*seen);
            } else {
                log::info("guestbot", fmt::format("разбор со зрением не вышел ({}) — разбираю словами", seen.error()));
                vision = false;
            }
        }
        if (!answer) {
            auto said = text_call(system, user);
            if (!said) break;
            answer = std::move(*said);
        }
        if (auto result = read(*answer)) {
            asked.result = std::move(result);
            return asked;
        }
        asked.last_answer = std::move(answer);
    }
    return asked;
}

}  // namespace

std::optional<FootagePlan> read_footage_plan(std::string_view answer) {
    auto v = answer_json(answer);
    if (!v) return std::nullopt;
    FootagePlan plan;
    plan.scene = text_field(*v, "scene");
    plan.motion = text_field(*v, "motion");
    if (plan.scene.empty() && plan.motion.empty()) return std::nullopt;
    std::string style = text_field(*v, "style");
    plan.style = style == "illustration"    ? FrameStyle::illustration
                 : style == "visualization" ? FrameStyle::visualization
                                            : FrameStyle::photo;
    plan.avoid = list_field(*v, "avoid");
    return plan;
}

std::optional<PictureBrief> read_picture_brief(std::string_view answer) {
    auto v = answer_json(answer);
    if (!v) return std::nullopt;
    PictureBrief brief;
    brief.instruction = text_field(*v, "instruction");
    if (brief.instruction.empty()) return std::nullopt;
    brief.other = text_field(*v, "kind") == "other";
    std::string body = text_field(*v, "body");
    if (body == "fuller") brief.body = BodyChange::fuller;
    else if (body == "slimmer") brief.body = BodyChange::slimmer;
    else if (body == "swollen") brief.body = BodyChange::swollen;
    std::string strength = text_field(*v, "strength");
    brief.strength = strength == "slight" ? Strength::slight : strength == "strong" ? Strength::strong : Strength::clear;
    brief.preserve = list_field(*v, "preserve");
    brief.from_model = true;
    return brief;
}

std::optional<json::Value> answer_json(std::string_view answer) {
    std::size_t open = answer.find('{');
    if (open == std::string_view::npos) return std::nullopt;
    std::size_t close = answer.rfind('}');
    if (close == std::string_view::npos || close < open) return std::nullopt;
    auto parsed = json::parse(answer.substr(open, close - open + 1));
    if (!parsed) return std::nullopt;
    return std::move(*parsed);
}

std::optional<BodyChange> classify_figure_request(std::string_view text) {
    std::string lowered = text::to_lower(text);
    std::optional<BodyChange> result;
    std::string_view rest = lowered;
    while (true) {
        std::size_t cut = rest.find_first_of(".,!?;\n");
        std::string clause = text::trim(rest.substr(0, cut));
        if (!clause.empty()) {
            bool swollen = has_stem(clause, kSwollenStems), slimmer = has_stem(clause, kSlimmerStems),
                 fuller = has_stem(clause, kFullerStems), figure = has_stem(clause, kFigureStems);
            bool negated = false;
            for (std::string_view word : text::alphanumeric_runs(clause))
                for (std::string_view no : kNegations) negated = negated || word == no;
            if ((swollen || slimmer || fuller || figure) && !negated) {
                if (swollen) result = BodyChange::swollen;
                else if (slimmer) result = BodyChange::slimmer;
                else if (fuller) result = BodyChange::fuller;
                else if (!result) result = BodyChange::figure;
            }
        }
        if (cut == std::string_view::npos) break;
        rest.remove_prefix(cut + 1);
    }
    return result;
}

PlanAnswer ask_footage_plan(std::string_view rule, std::string_view request, const std::optional<std::string>& picture) {
    auto asked = ask<FootagePlan>(rule, request, picture, read_footage_plan);
    PlanAnswer answer;
    if (asked.result) answer.plan = std::move(asked.result);
    else if (asked.last_answer) answer.raw = text::trim(*asked.last_answer);
    if (answer.raw && answer.raw->empty()) answer.raw.reset();
    return answer;
}

PictureBrief picture_brief(std::string_view request, const std::optional<std::string>& picture) {
    auto asked = ask<PictureBrief>("картинка.перевод", request, picture, read_picture_brief);
    if (asked.result) return std::move(*asked.result);
    PictureBrief fallback;
    fallback.instruction = std::string(request);
    fallback.body = classify_figure_request(request);
    return fallback;
}

FootagePlan footage_plan_from_text(std::string_view request) {
    PlanAnswer answer = ask_footage_plan("футаж.перевод", request, std::nullopt);
    FootagePlan plan;
    if (answer.plan) plan = std::move(*answer.plan);
    else plan.scene = plan.motion = answer.raw ? *answer.raw : std::string(request);
    if (plan.scene.empty()) plan.scene = plan.motion;
    if (plan.motion.empty()) plan.motion = plan.scene;
    return plan;
}

FootagePlan footage_plan_from_frame(std::string_view request, const std::string& frame) {
    PlanAnswer answer = ask_footage_plan("футаж.оживить", request, frame);
    FootagePlan plan;
    if (answer.plan) {
        plan.motion = answer.plan->motion.empty() ? answer.plan->scene : answer.plan->motion;
        plan.avoid = std::move(answer.plan->avoid);
        plan.style = answer.plan->style;
    } else {
        plan.motion = answer.raw ? *answer.raw : std::string(request);
    }
    return plan;
}

std::string remake_instruction(std::string_view request) {
    auto said = text_call(prompt_text("переделка.перевод"), request);
    if (said) return std::move(*said);
    return picture_brief(request, std::nullopt).instruction;
}

}  // namespace kv::guestbot
