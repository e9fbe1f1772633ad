#include "settings/people.h"

#include <gtest/gtest.h>

#include "settings/config.h"

using kv::Person;
using kv::Skill;

TEST(People, LegacyListFoldsIntoPersons) {
    kv::Config c;
    c.telegram_allow_from = {"111", "222", "333"};
    auto p = kv::people_of(c);
    ASSERT_EQ(p.size(), 3u);
    EXPECT_EQ(p[0], kv::default_owner_person("111"));
    EXPECT_EQ(p[0].name, "хозяин");
    EXPECT_EQ(p[0].can.size(), 7u);
    EXPECT_EQ(p[1], (Person{"222", "гость 1", {Skill::images, Skill::video, Skill::text}}));
    EXPECT_EQ(p[2].name, "гость 2");

    c.telegram_allow_from = {"5", "5"};
    p = kv::people_of(c);
    ASSERT_EQ(p.size(), 2u);
    EXPECT_EQ(p[1].id, "5");
    EXPECT_EQ(p[1].name, "гость 1");

    c.people = {Person{"9", "x", {}}};
    EXPECT_EQ(kv::people_of(c), c.people);
    EXPECT_TRUE(kv::people_of(kv::Config{}).empty());
}

TEST(People, MicrophoneLabel) {
    struct Case {
        std::vector<Person> people;
        std::optional<std::string> want;
    };
    const Case cases[] = {
        {{{"1", "  Анна  ", {Skill::chat, Skill::meetings}}}, "Анна"},
        {{{"1", "", {Skill::meetings}}, {"2", "Борис", {Skill::meetings}}}, std::nullopt},
        {{kv::default_owner_person("1"), {"2", "Борис", {Skill::meetings}}}, std::nullopt},
        {{{"1", "Анна", {Skill::chat}}}, std::nullopt},
        {{{"1", "Анна", {Skill::chat}}, {"2", "\u00A0Борис", {Skill::meetings}}}, "Борис"},
    };
    for (const Case& c : cases) EXPECT_EQ(kv::person_with_skill(c.people), c.want);
}

TEST(People, JsonForms) {
    std::vector<Person> list = {{"1", "Анна", {Skill::video, Skill::video}}};
    EXPECT_EQ(kv::people_to_json(list).dump(), R"([{"id":"1","name":"Анна","can":["video","video"]}])");
    EXPECT_EQ(kv::people_to_json_value(list).dump(), R"([{"can":["video","video"],"id":"1","name":"Анна"}])");
    auto bad = kv::json::decode<std::vector<Skill>>(kv::json::parse(R"(["chat","Chat"])").value());
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().msg,
              "unknown variant `Chat`, expected one of `chat`, `meetings`, `images`, `video`, `text`, `dashboards`, "
              "`machine`");
}
