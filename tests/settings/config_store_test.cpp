// The one record of the settings: korvane.json as it now stands plus the program's own changes, a hand edit never
// undone by a save, and a file that does not read never written over.
#include "settings/config_store.h"

#include <algorithm>

#include <gtest/gtest.h>

#include "testing/testing.h"

using namespace kv;
using kv::testing::EnvGuard;
using kv::testing::slurp;
using kv::testing::spit;
using kv::testing::TempDir;

namespace {

struct Store {
    TempDir dir;
    EnvGuard state{"KORVANE_STATE_DIR", (dir / "state").string()};
    fs::path file = dir / "state" / "korvane.json";

    // The file as the program saved it: a guest with footage and pictures, a mailbox on 993.
    Config saved() {
        Config c = Config::defaults();
        c.people = {Person{"111", "хозяин", {Skill::meetings}}, Person{"10", "гость", {Skill::images, Skill::video}}};
        c.telegram_allow_from = {"111", "10"};
        c.mailbox = Mailbox{"imap.example.org", 993, "me", "INBOX"};
        EXPECT_TRUE(save_config(c, file));
        return c;
    }
    // A hand edit in place, as an editor that rewrites the file keeps its inode.
    void edit(std::string_view from, std::string_view to) {
        std::string text = slurp(file);
        const auto at = text.find(from);
        ASSERT_NE(at, std::string::npos) << from;
        text.replace(at, from.size(), to);
        spit(file, text);
    }
    Config on_disk() { return Config::load(file).value(); }
};

std::vector<Skill> rights_of(const Config& c, std::string_view id) {
    for (const Person& p : c.people)
        if (p.id == id) return p.can;
    return {};
}

bool latin_letters(std::string_view s) {
    return std::any_of(s.begin(), s.end(), [](char ch) { return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z'); });
}

}  // namespace

// Every look follows the file, an edit of the same size written within the same tick included; a change starts
// from the file as it stands, so what was edited by hand since the last look stays and the change lands on top.
TEST(ConfigStore, AHandEditIsReadAndNeverUndoneByASave) {
    Store f;
    ConfigStore store(f.saved());
    // The same size, the same inode, written at once: only the bytes tell the edit.
    f.edit("993", "143");
    EXPECT_EQ(store.snapshot().mailbox->port, 143);
    f.edit(R"("images",
        "video")", R"("images")");
    EXPECT_EQ(rights_of(store.snapshot(), "10"), std::vector<Skill>{Skill::images});

    {
        auto g = store.change();
        ASSERT_TRUE(g);
        (*g)->channel = Channel::beta;
        ASSERT_TRUE(g->save());
    }
    Config now = f.on_disk();
    EXPECT_EQ(now.channel, Channel::beta);
    EXPECT_EQ(now.mailbox->port, 143);
    EXPECT_EQ(rights_of(now, "10"), std::vector<Skill>{Skill::images});

    // A second store over the same file — another reader of the process — sees the same.
    ConfigStore other;
    EXPECT_EQ(other.view().record, now);
    EXPECT_EQ(store.snapshot(), now);
}

// The program takes a right and the file then does not read: the record keeps the program's own change, the owner
// is told where and what in our words, a change is refused and the file left as it is; mended, it counts again.
TEST(ConfigStore, AFileThatDoesNotReadKeepsTheProgramsOwnChangesAndIsNeverWrittenOver) {
    Store f;
    ConfigStore store(f.saved());
    {
        auto g = store.change();
        ASSERT_TRUE(g);
        (*g)->people[1].can = {Skill::images};
        ASSERT_TRUE(g->save());
    }
    const std::string whole = slurp(f.file);
    const std::string broken = whole.substr(0, whole.find("\"imap.example.org\"") + 6);
    spit(f.file, broken);

    ConfigStore::View v = store.view();
    ASSERT_TRUE(v.record);
    EXPECT_EQ(rights_of(*v.record, "10"), std::vector<Skill>{Skill::images});
    ASSERT_TRUE(v.unreadable);
    EXPECT_FALSE(latin_letters(*v.unreadable)) << *v.unreadable;
    EXPECT_TRUE(v.unreadable->starts_with("строка ")) << *v.unreadable;

    auto refused = store.change();
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().starts_with("Не сохранено: файл настроек korvane.json не читается (строка ")) << refused.error();
    {
        auto g = store.lock();  // a guard from lock() saves nothing over it either
        EXPECT_FALSE(g.save());
    }
    EXPECT_EQ(slurp(f.file), broken);

    spit(f.file, whole);
    EXPECT_FALSE(store.unreadable());
    EXPECT_EQ(store.snapshot(), f.on_disk());
}

// A missing file starts from the defaults: a store begun without one keeps what it was given and saves it with the
// change; a file removed after it was seen gives the defaults, as a start without it.
TEST(ConfigStore, AMissingFileStartsFromTheDefaults) {
    Store f;
    Config given = Config::defaults();
    given.people = {Person{"111", "хозяин", {Skill::meetings}}};
    ConfigStore store(given);
    EXPECT_EQ(store.snapshot(), given);
    EXPECT_FALSE(fs::exists(f.file));  // reading writes nothing
    {
        auto g = store.change();
        ASSERT_TRUE(g);
        (*g)->link_port = 19300;
        ASSERT_TRUE(g->save());
    }
    given.link_port = 19300;
    EXPECT_EQ(f.on_disk(), given);
    fs::remove(f.file);
    EXPECT_EQ(store.snapshot(), Config::defaults());
    EXPECT_FALSE(store.unreadable());

    // A store of the process that read nothing yet: a missing file lists nobody, an unreadable one gives no record.
    ConfigStore fresh;
    EXPECT_EQ(fresh.view().record, Config::defaults());
    spit(f.file, "{");
    ConfigStore never;
    EXPECT_FALSE(never.view().record);
    EXPECT_TRUE(never.unreadable());
}

TEST(ConfigStore, ReadingTheFileTellsMissingFromUnreadable) {
    Store f;
    EXPECT_EQ(read_config_file(f.file).kind, ConfigFileRead::Kind::missing);
    const Config c = f.saved();
    ConfigFileRead read = read_config_file(f.file);
    EXPECT_EQ(read.kind, ConfigFileRead::Kind::read);
    EXPECT_EQ(read.record, c);
    spit(f.file, "{\"mode\": \"recorder\",");
    read = read_config_file(f.file);
    EXPECT_EQ(read.kind, ConfigFileRead::Kind::unreadable);
    EXPECT_FALSE(read.record);
    EXPECT_EQ(read.why, "строка 1, столбец 21: JSON оборвался на полуслове");
    // A link to nowhere is there, and does not read.
    fs::remove(f.file);
    fs::create_symlink(f.dir / "nowhere.json", f.file);
    EXPECT_EQ(read_config_file(f.file).kind, ConfigFileRead::Kind::unreadable);
}

// What a hand edit gets wrong is said where and what, in our words: never the JSON library's English.
TEST(ConfigStore, WhatDoesNotReadIsSaidWhereAndWhat) {
    const std::pair<std::string, std::string> cases[] = {
        {"{\"mode\": \"recorder", "строка 1, столбец 19: текст в кавычках не закрыт кавычкой"},
        {"{\"mode\": \"recorder\n}", "строка 2, столбец 0: в тексте в кавычках перевод строки или другой управляющий "
                                     "символ: не закрыта кавычка?"},
        {"{\"mode\": \"recorder\",\n}", "строка 2, столбец 1: на месте имени поля нет имени в кавычках (лишняя запятая?)"},
        {"{\"mode\" \"recorder\"}", "строка 1, столбец 18: после имени поля нет двоеточия"},
        {"{\"mode\": \"recorder\"\n \"channel\": \"beta\"}", "строка 2, столбец 10: между полями нет запятой, или объект "
                                                           "не закрыт «}»"},
        {"{\"mode\": recorder}", "строка 1, столбец 10: неизвестное слово: без кавычек пишутся только числа, true, "
                                 "false и null"},
        {"{\"link_port\": 1.}", "строка 1, столбец 17: неверно записано число"},
        {"{\"telegram_allow_from\": [\"1\" \"2\"]}", "строка 1, столбец 32: между элементами списка нет запятой, или "
                                                   "список не закрыт «]»"},
    };
    for (const auto& [text, why] : cases) {
        auto read = parse_config_text(text);
        ASSERT_FALSE(read) << text;
        const std::string said = config_unreadable_why(read.error().message());
        EXPECT_EQ(said, why) << text << "\n" << read.error().message();
        EXPECT_FALSE(latin_letters(said.substr(0, said.find("true")))) << said;
    }
}
