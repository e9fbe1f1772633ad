#include "guestbot/prompts.h"

#include <gtest/gtest.h>

#include <vector>

#include "settings/prompts.h"
#include "state.h"

namespace kv::guestbot {
namespace {

using test::GuestState;

const std::string kPersonRules =
    "This is a retouch of one photograph, not a new photo. Keep the exact same frame: same head position and angle, "
    "same gaze direction, same expression, same posture, same crop and camera distance, same light and shadows. "
    "Nothing moves. Keep the same person: same identity, same facial features (eye shape, nose, mouth, brows), same "
    "age, same hair colour and hairstyle, same clothes, same background. The requested change must actually happen "
    "— a photo that comes back unchanged is a failed edit — but it must look real. This is still an unretouched "
    "phone photo of this person on a bad day: skin keeps its natural texture and uneven colour, changes blend into "
    "the face instead of covering it. No stage makeup, no mask, no flat patch of colour. Change nothing beyond what "
    "the instruction asks for. Photorealistic, natural lighting, sharp focus, high detail.";
const std::string kOtherRules =
    "This is an edit of the provided image, not a new picture. Keep the composition exactly: every element stays in "
    "its place with the same shape, size, path, count and branching. The art style and rendering technique stay the "
    "same — an illustration stays an illustration, a photo stays a photo — and so do the colours of everything "
    "untouched, the lighting, the background and the framing. Only the elements named in the instruction change, "
    "and only in the way described. Clean, sharp, high detail.";
const std::string kPictureAvoid =
    "different person, face swap, unrecognisable face, distorted face, warped features, different eye shape, "
    "different nose, different head angle, different pose, re-posed subject, different crop, different expression, "
    "aged face, different hairstyle, different clothes, different background, stage makeup, face paint, mask, flat "
    "uniform red patch, sunburn, clown, costume, extra fingers, deformed hands, plastic skin, oversaturated, blurry, "
    "watermark, text";
const std::string kFootageRules =
    "Keep the subject and the scene exactly as in the source image, with the same identity, style and colours from "
    "the first frame to the last. Natural, smooth, continuous motion. High detail.";
const std::string kFootageAvoid =
    "different person, morphing face, sudden identity change, flicker, distorted anatomy, watermark, text overlay, "
    "new objects appearing, scene change, camera shake, flash, sparks, smoke, bubbles, style change, colour shift";
const std::string kRemakeRules =
    "Keep the original motion, camera work and composition; change only what the instruction asks for. Do not "
    "replace the subject, do not alter the timing or the cuts. Photorealistic, high detail, consistent lighting.";

TEST(GuestPromptRules, TheTwelveRulesAreBuiltInWithTheirTitlesAndShortDefaults) {
    struct Row {
        std::string_view key, title;
        std::optional<std::string> text;  // checked byte for byte when given; the long analysis rules only exist
    };
    const std::vector<Row> rows{
        {"картинка.правила", "Картинка: что сохранять", kPersonRules},
        {"картинка.правила-общие", "Картинка не про человека: что сохранять", kOtherRules},
        {"картинка.избегать", "Картинка: чего быть не должно", kPictureAvoid},
        {"футаж.правила", "Футаж: что сохранять", kFootageRules},
        {"футаж.образец", "Футаж: образец движения", ""},
        {"футаж.избегать", "Футаж: чего быть не должно", kFootageAvoid},
        {"переделка.правила", "Переделка видео: что сохранять", kRemakeRules},
        {"картинка.перевод", "Разбор просьбы о фотографии", std::nullopt},
        {"футаж.перевод", "Перевод просьбы в план ролика", std::nullopt},
        {"футаж.оживить", "Перевод просьбы, когда прислали свой кадр", std::nullopt},
        {"переделка.перевод", "Перевод просьбы о переделке видео", std::nullopt},
        {"образец.разбор", "Разбор манеры ролика-образца", std::nullopt},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.key));
        const PromptRule* found = nullptr;
        for (const PromptRule& r : prompt_rules())
            if (r.key == row.key) found = &r;
        ASSERT_NE(found, nullptr);
        EXPECT_EQ(found->title, row.title);
        if (row.text) EXPECT_EQ(found->text, *row.text);
        else EXPECT_FALSE(found->text.empty());
    }
}

TEST(GuestPromptRules, TheAnalysisRulesNameTheFieldsAndValuesTheReaderKnows) {
    const std::vector<std::pair<std::string_view, std::vector<std::string_view>>> forms{
        {"картинка.перевод", {"kind", "\"person\"", "\"other\"", "instruction", "body", "\"fuller\"", "\"slimmer\"",
                              "\"swollen\"", "\"none\"", "strength", "\"slight\"", "\"clear\"", "\"strong\"", "preserve"}},
        {"футаж.перевод", {"style", "\"visualization\"", "\"photo\"", "\"illustration\"", "scene", "motion", "avoid"}},
        {"футаж.оживить", {"\"motion\"", "\"avoid\""}},
    };
    for (const auto& [key, words] : forms) {
        std::string rule = *prompt_default(key);
        for (std::string_view word : words) {
            SCOPED_TRACE(std::string(key) + " " + std::string(word));
            EXPECT_NE(rule.find(word), std::string::npos);
        }
    }
}

TEST(PromptCore, TrimsThenCutsEveryTrailingFullStop) {
    const std::vector<std::pair<std::string, std::string>> cases{
        {"  make it red  ", "make it red"},
        {"make it red...", "make it red"},
        {"make it red..  \n", "make it red"},
        {"\u00a0make it red.\u2003", "make it red"},
        {"a. . .", "a. . "},
        {"...", ""},
        {"", ""},
        {"Dr. Who", "Dr. Who"},
    };
    for (const auto& [in, out] : cases) {
        SCOPED_TRACE(in);
        EXPECT_EQ(prompt_core(in), out);
    }
}

TEST(GuestPrompts, ComposersWithTheBuiltInRules) {
    GuestState state;
    EXPECT_EQ(other_edit_prompt(" Make the tubes glass.. "),
              "Using the provided image: Make the tubes glass. " + kOtherRules);
    EXPECT_EQ(person_change_prompt("fuller cheeks."),
              "This is my own photo. I want to see how I would look if: fuller cheeks. \n"
              "Make this change clearly visible — a photo that comes back looking the same is not what I asked for. "
              "Show me that version of myself in the same room, same hair, same clothes, same pose and same framing. "
              "Photorealistic phone photo, natural uneven skin. " + kPersonRules);
    EXPECT_EQ(remake_prompt("..."), ". " + kRemakeRules);
    EXPECT_EQ(remake_prompt("Turn the sky purple."), "Turn the sky purple. " + kRemakeRules);
    EXPECT_EQ(footage_prompt("The heart beats. "), "The heart beats. " + kFootageRules);
    EXPECT_EQ(sample_reference_prompt("A glass heart.", " It beats.. "),
              "A glass heart. Image 1 shows exactly how everything in the video looks: the subject, its materials, "
              "colours, lighting and background. Video 1 is the motion reference: the subject moves the way the "
              "subject in Video 1 moves, with the same action, timing, rhythm and direction, and the camera repeats "
              "the camera of Video 1. From Video 1 take only the motion and the camera; the look comes from Image 1. "
              "It beats. One continuous shot.");
}

TEST(GuestPrompts, FaceBackKeepClauseByBody) {
    GuestState state;
    const std::string head =
        "The first image is me after the change, the second image is my real face before it. The change I asked "
        "for is: a heavier body. Keep everything about my body from the first image — the shape, weight and "
        "proportions there are the result I asked for and must stay exactly as they are.";
    const std::string tail =
        " Change only who I am: give me back my own facial identity from the second image — same bone structure, "
        "same eye shape, same nose, same mouth, same brows, same age, same hair colour and hairstyle. Anything on my "
        "face that is part of the change above — puffiness, swelling, colour, skin texture — belongs to the first "
        "image and must stay. Keep the framing of the second image. Photorealistic phone photo, natural skin.";
    const std::vector<std::pair<std::optional<BodyChange>, std::string>> cases{
        {BodyChange::fuller, " Do not slim me back down: keep the fuller, heavier body exactly as it is there."},
        {BodyChange::slimmer, " Do not make me heavier again: keep the slimmer body exactly as it is there."},
        {BodyChange::swollen, " Do not reduce the swelling or puffiness: keep it exactly as it is there."},
        {BodyChange::figure, ""},
        {std::nullopt, ""},
    };
    for (const auto& [body, clause] : cases) {
        SCOPED_TRACE(body ? static_cast<int>(*body) : -1);
        EXPECT_EQ(face_back_prompt("a heavier body.", body), head + clause + tail);
    }
    EXPECT_NE(face_back_prompt("x", std::nullopt).find("exactly as they are. Change only who I am:"), std::string::npos);
}

TEST(GuestPrompts, FrameStyles) {
    EXPECT_EQ(frame_prompt(" A liver. ", FrameStyle::photo),
              "A liver. Single still frame. Photographic, not illustrated: real surface texture with micro-detail, "
              "natural uneven colour, soft specular highlights on wet surfaces, shallow depth of field, physically "
              "plausible lighting. No smooth plastic CGI look, no flat even colour, no diagram, no cutaway labels, no "
              "text, no logos, no watermark.");
    EXPECT_EQ(frame_prompt("A liver", FrameStyle::illustration),
              "A liver. Single still frame. Detailed medical illustration in the style of a modern anatomical atlas: "
              "accurate anatomy, clean readable shapes, soft volumetric shading, subtle translucency where structures "
              "lie under the skin, clearly separated structures, calm natural colours. A clean unlabelled image on a "
              "plain background, free of text, arrows and logos.");
    EXPECT_EQ(frame_prompt("A liver", FrameStyle::visualization),
              "A liver. Single still frame. Human anatomy documentary visualization: the same transparent human "
              "anatomical model with semi-transparent skin revealing anatomically accurate structures inside, black "
              "studio background, volumetric lighting, scientific visualization, National Geographic documentary "
              "style, ultra-HD 8K, family safe, unlabelled image free of text and logos.");
}

TEST(GuestPrompts, SoftenReplacesBothCasesInsideWordsInRowOrder) {
    const std::string end = ". Medical illustration style, anatomical atlas, clinical and neutral.";
    const std::vector<std::pair<std::string, std::string>> cases{
        {"Rectal and anal canal, anal canal", "anorectal canal, anorectal canal"},
        {"Rectum and rectum", "rectal segment and rectal segment"},
        {"a tornado of Blood and bloodstream", "a with a mucosal tearado of haemorrhage and haemorrhagestream"},
        {"Bleeding wound, Rupture, gore.", "haemorrhagic tissue defect, mucosal tear, haemorrhagic tissue."},
        {"BLOOD stays", "BLOOD stays"},
        {"  spaces kept  ", "  spaces kept  "},
    };
    for (const auto& [in, out] : cases) {
        SCOPED_TRACE(in);
        EXPECT_EQ(soften_prompt(in), out + end);
    }
}

TEST(GuestPrompts, OwnFrameMotionKeepsTheCameraStillUnlessTheMotionNamesIt) {
    const std::string middle =
        ". Only this changes; everything else in the frame stays still and exactly as in the source image, with the "
        "same shapes, colours, lighting, background and style.";
    EXPECT_EQ(own_frame_motion_prompt("The knee bends. "), "The knee bends" + middle + " Static camera. One continuous shot.");
    EXPECT_EQ(own_frame_motion_prompt("Slow CAMERA push-in."), "Slow CAMERA push-in" + middle + " One continuous shot.");
    EXPECT_EQ(own_frame_motion_prompt("Handheld cameraman look"), "Handheld cameraman look" + middle + " One continuous shot.");
}

TEST(GuestPrompts, EditedRulesApplyOnTheNextCall) {
    GuestState state;
    state.rule("футаж.образец", "   \n ");
    EXPECT_EQ(footage_prompt("It beats"), "It beats. " + kFootageRules);
    state.rule("футаж.образец", "  Slow pace, film look. ");
    EXPECT_EQ(footage_prompt("It beats"), "It beats. " + kFootageRules + " Slow pace, film look.");
    state.rule("переделка.правила", " Keep all. ");
    EXPECT_EQ(remake_prompt("Go"), "Go.  Keep all. ");
    state.rule("картинка.правила", "Rules.\n");
    EXPECT_TRUE(person_change_prompt("x").ends_with("natural uneven skin. Rules.\n"));
}

TEST(FootageAvoid, DropsWhatTheMotionNamesAndRepeats) {
    GuestState state;
    std::vector<std::string> extra{"  Hands merging ", "BUBBLES", "flicker", "FLICKER", "", "   ", "hands merging"};
    std::string standing_without = kFootageAvoid;
    for (std::string_view drop : {", bubbles", ", camera shake"}) standing_without.erase(standing_without.find(drop), drop.size());
    EXPECT_EQ(footage_avoid("Soap Bubbles rise; slight Camera Shake", extra), standing_without + ", Hands merging");
    EXPECT_EQ(footage_avoid("", {}), kFootageAvoid);

    state.rule("футаж.избегать", "Smoke , smoke,, ");
    EXPECT_EQ(footage_avoid("nothing", std::vector<std::string>{"sMoke", " Glare "}), "Smoke, Glare");
}

TEST(FootageAvoid, EmptyRuleAndNoExtraGiveNothing) {
    GuestState state;
    // A blank stored rule brings the default back, so the empty list is seen through an all-commas rule.
    state.rule("футаж.избегать", ", ,");
    EXPECT_EQ(footage_avoid("motion", {}), "");
}

}  // namespace
}  // namespace kv::guestbot
