#include "shell/world_commands.h"

#include <gtest/gtest.h>

#include "fakes.h"
#include "shell/command_table.h"
#include "testing/testing.h"

using namespace kv;
using kv::testing::slurp;
using kv::testing::spit;

namespace {

struct Fixture : fakes::CommandFixture {
    Fixture() : CommandFixture(command_table()) {}
    fs::path worlds() const { return dir / "state" / "миры"; }
    std::string answer(const std::string& name, const json::Json& args) {
        auto r = call(name, args);
        return r ? r->dump() : "error:" + r.error();
    }
};

}  // namespace

// The screen's road: each command through the command table, its answer and the files it leaves.
TEST(WorldCommandsTable, FromCreateToForget) {
    Fixture f;
    EXPECT_EQ(f.answer("worlds_list", json::Json::object()), "[]");
    EXPECT_EQ(f.answer("world_show", {{"name", "Лес"}}), "error:мира «Лес» нет");
    EXPECT_EQ(f.answer("world_create", {{"name", " Лес "}, {"about", " тёмный "}}), R"(["Лес"])");
    EXPECT_EQ(slurp(f.worlds() / "Лес" / "мир.json"), R"({
  "name": "Лес",
  "about": "тёмный",
  "style": {
    "look": "",
    "palette": "",
    "camera": "",
    "avoid": ""
  }
})");
    std::string folder = (f.worlds() / "Лес").string();
    EXPECT_EQ(f.answer("world_add_lore", {{"name", "Лес"}, {"text", " тропа "}}),
              R"({"name":"Лес","about":"тёмный","lore":"тропа\n","cast":[],"events":[],"folder":")" + folder + R"("})");
    EXPECT_EQ(f.answer("world_add_character", {{"world", "Лес"}, {"name", "Аня"}, {"appearance", "a"}, {"wardrobe", "w"}}),
              R"({"name":"Лес","about":"тёмный","lore":"тропа\n","cast":[{"name":"Аня","appearance":"a","wardrobe":"w",)"
              R"("portrait":null}],"events":[],"folder":")" + folder + R"("})");
    EXPECT_EQ(slurp(f.worlds() / "Лес" / "персонажи" / "Аня.json"),
              "{\n  \"name\": \"Аня\",\n  \"appearance\": \"a\",\n  \"wardrobe\": \"w\"\n}");
    EXPECT_EQ(f.answer("world_set_portrait", {{"world", "Лес"}, {"character", "Аня"}, {"path", (f.dir / "нет").string()}}),
              "error:файл не прочитался: No such file or directory (os error 2)");
    EXPECT_EQ(f.answer("world_add_character", {{"world", "Лес"}, {"name", " "}, {"appearance", ""}, {"wardrobe", ""}}),
              "error:у героя должно быть имя");
    EXPECT_EQ(f.answer("world_forget_character", {{"world", "Лес"}, {"character", "Аня"}}),
              R"({"name":"Лес","about":"тёмный","lore":"тропа\n","cast":[],"events":[],"folder":")" + folder + R"("})");
    EXPECT_EQ(f.answer("worlds_list", json::Json::object()), R"(["Лес"])");
    EXPECT_EQ(f.answer("world_show", {{"name", 5}}),
              "error:invalid args `name` for command `world_show`: invalid type: integer `5`, expected a string");
}
