#include "video/shot_prompt.h"

#include <gtest/gtest.h>

using namespace kv;

namespace {

Script two_hero_script() {
    Script s;
    s.title = "t";
    s.style = Style{"documentary realism", "muted teal", "35mm", "no text"};
    s.characters = {Character{"Anna", "tall", "coat"}, Character{"Boris", "short", "suit"}};
    Shot shot;
    shot.action = " Anna opens the door ";
    shot.shot_size = "medium shot";
    shot.continuity = "kitchen, early morning";
    shot.light = "cold window light";
    shot.who = {"Anna", "Boris"};
    shot.camera = "should not appear";
    shot.caption = "подпись";
    s.shots.push_back(shot);
    return s;
}

}  // namespace

TEST(ShotPrompt, FramePromptTakesTheTrimmedFieldsInOrderAndDropsBlankLines) {
    Script s = two_hero_script();
    EXPECT_EQ(shot_frame_prompt(s, 0),
              "The characters shown in the reference images (Anna, Boris) are in this scene, keeping their exact "
              "faces, hair, skin and clothing. Scene: Anna opens the door. medium shot. Location and time: kitchen, "
              "early morning. cold window light. muted teal. documentary realism. 35mm. A single still frame of a "
              "film, vertical 9:16");

    Script bare;
    bare.style = Style{" ", "", "\t", "x"};
    bare.aspect = "16:9";
    bare.shots.push_back(Shot{.action = "a cat sleeps", .shot_size = "  ", .continuity = " \n", .eyeline = " "});
    bare.shots.push_back(Shot{.action = "  "});
    EXPECT_EQ(shot_frame_prompt(bare, 0), "Scene: a cat sleeps. A single still frame of a film, vertical 9:16");
    EXPECT_EQ(shot_frame_prompt(bare, 1), "Scene: . A single still frame of a film, vertical 9:16");
    EXPECT_EQ(shot_frame_prompt(bare, 2), "");
    EXPECT_EQ(shot_motion_prompt(bare, 2), "");
}

TEST(ShotPrompt, FramePromptNamesTheOnlyHeroOfAShotWithoutWho) {
    Script s;
    s.style = Style{"", "", "", ""};
    s.character = Character{" Вера ", "a", "b"};
    s.shots.push_back(Shot{.action = "walks", .eyeline = "looks at the camera"});
    EXPECT_EQ(shot_frame_prompt(s, 0),
              "The characters shown in the reference images (Вера) are in this scene, keeping their exact faces, "
              "hair, skin and clothing. Scene: walks. looks at the camera. A single still frame of a film, vertical "
              "9:16");
}

TEST(ShotPrompt, MotionPromptFallsBackToTheStyleCamera) {
    Script s = two_hero_script();
    s.shots[0].camera = "  ";
    EXPECT_EQ(shot_motion_prompt(s, 0), "Anna opens the door. 35mm. natural motion, the scene stays as shown");
    s.shots[0].camera = " slow push in ";
    s.shots[0].eyeline = "eyes on Boris";
    EXPECT_EQ(shot_motion_prompt(s, 0),
              "Anna opens the door. eyes on Boris. slow push in. natural motion, the scene stays as shown");
    s.style.camera = "";
    s.shots[0].camera = "";
    s.shots[0].eyeline = "";
    s.shots[0].action = "";
    EXPECT_EQ(shot_motion_prompt(s, 0), "natural motion, the scene stays as shown");
}

TEST(ShotPrompt, CastingTakesTheFirstMatchingCardWithItsName) {
    const std::vector<Character> cards = {Character{"ANNA ", "card face", "card coat"},
                                          Character{"anna", "second card", "x"},
                                          Character{"Вера", "card", "dress"}};
    Script s;
    s.character = Character{"anna", "script face", "script coat"};
    s.characters = {Character{"Boris", "b", "c"}, Character{" Anna", "d", "e"}, Character{"вера", "f", "g"}};
    s.shots.push_back(Shot{.action = "x"});
    Script cast = cast_in_world(s, cards);
    EXPECT_EQ(cast.character, cards[0]);
    ASSERT_EQ(cast.characters.size(), 3u);
    EXPECT_EQ(cast.characters[0], s.characters[0]);  // no card: as written, in its place
    EXPECT_EQ(cast.characters[1], cards[0]);
    EXPECT_EQ(cast.characters[2], s.characters[2]);  // Cyrillic case is not folded
    EXPECT_EQ(cast.shots, s.shots);
    EXPECT_EQ(cast.style, s.style);

    Script nobody;
    EXPECT_EQ(cast_in_world(nobody, cards), nobody);
}

TEST(ShotPrompt, WorldStyleReplacesOnlyFieldsItFills) {
    Script s;
    s.style = Style{"script look", "script palette", " script camera ", "script avoid"};
    Script out = style_from_world(s, Style{"   ", " noir ", "", "\tblur\n"});
    EXPECT_EQ(out.style, (Style{"script look", "noir", " script camera ", "blur"}));
    EXPECT_EQ(style_from_world(s, Style{"", "", "", ""}), s);
}
