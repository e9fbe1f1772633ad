#include "guestbot/access.h"

#include <gtest/gtest.h>

using namespace kv;

namespace {

const std::vector<Person> kList = {
    {"100", "хозяин", {Skill::video, Skill::machine, Skill::chat, Skill::images, Skill::video}},
    {"200", "гость", {}},
    {"100", "повтор", {Skill::text}},
    {"300", "текстовик", {Skill::text}},
};

}  // namespace

TEST(GuestAccess, TheFirstExactIdDecides) {
    struct Row {
        const char* sender;
        bool listed;
        bool images, video, text;
    };
    const Row rows[] = {
        {"100", true, true, true, false},  // the later "100" with text is never consulted
        {"200", true, false, false, false},
        {"300", true, false, false, true},
        {"0100", false, false, false, false},
        {" 100", false, false, false, false},
        {"", false, false, false, false},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(std::string("[") + r.sender + "]");
        EXPECT_EQ(is_listed(kList, r.sender), r.listed);
        EXPECT_EQ(person_can(kList, r.sender, Skill::images), r.images);
        EXPECT_EQ(person_can(kList, r.sender, Skill::video), r.video);
        EXPECT_EQ(person_can(kList, r.sender, Skill::text), r.text);
    }
}

TEST(GuestAccess, RefusalTextsAndOpenKinds) {
    EXPECT_EQ(allowed_skills_text(kList, "100", Skill::text),
              "Это (правки текста) вам не открыто. Доступно: картинки, разговор, ролики, ролики, управление машиной.");
    EXPECT_EQ(allowed_skills_text(kList, "200", Skill::images), "Это (картинки) вам не открыто. Доступно: ничего.");
    EXPECT_EQ(allowed_skills_text(kList, "999", Skill::images), std::nullopt);
    // A work stopped midway because the right went: said to the guest in his words, the unlisted one included.
    EXPECT_EQ(right_gone_text(kList, "200", Skill::images),
              "Эту работу я не доделаю: это (картинки) вам больше не открыто. Доступно: ничего.");
    EXPECT_EQ(right_gone_text(kList, "999", Skill::images), "Эту работу я не доделаю: бот для вас больше не открыт.");
    Person all{"1", "", std::vector<Skill>(kAllSkills.begin(), kAllSkills.end())};
    EXPECT_EQ(allowed_skills_text({all}, "1", Skill::video),
              "Это (ролики) вам не открыто. Доступно: встречи, картинки, панели, правки текста, разговор, ролики, "
              "управление машиной.");

    EXPECT_EQ(open_kinds(kList, "100"), (std::vector<GuestKind>{GuestKind::Picture, GuestKind::Footage, GuestKind::Remake}));
    EXPECT_EQ(open_kinds(kList, "300"), std::vector<GuestKind>{GuestKind::Text});
    EXPECT_TRUE(open_kinds(kList, "999").empty());
    EXPECT_EQ(guest_kind_skill(GuestKind::SampleFootage), Skill::video);
    EXPECT_EQ(guest_kind_name(GuestKind::SampleFootage), "футаж в манере образца");
}
