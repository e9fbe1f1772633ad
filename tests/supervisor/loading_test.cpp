#include "supervisor/loading.h"

#include <gtest/gtest.h>

#include "testing/testing.h"

using namespace kv;
using kv::testing::spit;
using kv::testing::TempDir;

namespace {

std::string tool(std::string_view id, std::string_view extra = "") {
    return fmt::format(R"({{"id":"{}","name":"{}","kind":"tool"{}}})", id, id, extra);
}

std::vector<std::string> ids(const std::vector<Manifest>& list) {
    std::vector<std::string> out;
    for (const Manifest& m : list) out.push_back(m.id);
    return out;
}

// The ids loaded, or the load error's text.
std::string load(const fs::path& dir) {
    auto list = load_manifests(dir);
    if (!list) return list.error().message();
    return fmt::format("{}", fmt::join(ids(*list), " "));
}

const std::string kBom = "\xEF\xBB\xBF";

}  // namespace

TEST(ManifestLoading, WhichEntriesAreRead) {
    TempDir d;
    fs::path m = d / "m";
    fs::create_directories(m);
    EXPECT_EQ(load(m), "");  // an empty folder: no components and no error
    spit(m / "tool.json", tool("tool"));
    spit(m / "Tool.JSON", "skipped without a trace");
    spit(m / "a.json.bak", "x");
    spit(m / "a.txt", "x");
    spit(m / "readme", "x");
    spit(m / ".json", "no extension at all");
    spit(m / "a.", "x");
    spit(m / "x.b.json", tool("dotted"));
    spit(m / "old" / "inner.json", "never read");
    spit(m / "bom1.json", kBom + tool("one_bom"));
    spit(m / "bom2.json", kBom + kBom + tool("two_boms"));
    // Taken in file-name order, whatever order the folder lists them in.
    EXPECT_EQ(load(m), "one_bom two_boms tool dotted");
}

// The default folder is made only when the user opens it: until then its absence is an empty list, while a folder
// that is there and cannot be listed stays an error under either reading.
TEST(ManifestLoading, AMissingDefaultFolderIsEmptyAndANamedOneAnError) {
    TempDir d;
    fs::path m = d / "m";
    auto missing_ok = load_manifests(m, MissingFolder::empty);
    ASSERT_TRUE(missing_ok) << missing_ok.error().message();
    EXPECT_TRUE(missing_ok->empty());
    EXPECT_EQ(load(m), fmt::format("не прочитать каталог манифестов {}: No such file or directory (os error 2)", m.string()));
    auto deeper = load_manifests(d / "no" / "deeper", MissingFolder::empty);
    ASSERT_TRUE(deeper);
    EXPECT_TRUE(deeper->empty());
    spit(m, "x");
    auto not_a_folder = load_manifests(m, MissingFolder::empty);
    ASSERT_FALSE(not_a_folder);
    EXPECT_EQ(not_a_folder.error().message(),
              fmt::format("не прочитать каталог манифестов {}: Not a directory (os error 20)", m.string()));
    fs::remove(m);
    spit(m / "a.json", tool("a"));
    auto read = load_manifests(m, MissingFolder::empty);
    ASSERT_TRUE(read);
    EXPECT_EQ(ids(*read), std::vector<std::string>{"a"});
}

TEST(ManifestLoading, FailuresNameTheFolderOrTheFile) {
    TempDir d;
    struct Case {
        const char* what;
        std::function<void(const fs::path&)> make;
        std::function<std::string(const fs::path&)> error;
    };
    const Case cases[] = {
        {"missing folder", [](const fs::path&) {},
         [](const fs::path& m) {
             return fmt::format("не прочитать каталог манифестов {}: No such file or directory (os error 2)", m.string());
         }},
        {"a file in place of the folder", [](const fs::path& m) { spit(m, "x"); },
         [](const fs::path& m) { return fmt::format("не прочитать каталог манифестов {}: Not a directory (os error 20)", m.string()); }},
        {"a folder named like a manifest",
         [](const fs::path& m) {
             spit(m / "a.json", tool("a"));
             fs::create_directories(m / "old.json");
         },
         [](const fs::path& m) {
             return fmt::format("не прочитать каталог манифестов {}: Is a directory (os error 21)", (m / "old.json").string());
         }},
        {"not UTF-8",
         [](const fs::path& m) { spit(m / "u16.json", std::string("\xFF\xFE{\0}\0", 6)); },
         [](const fs::path& m) {
             return fmt::format("не прочитать каталог манифестов {}: stream did not contain valid UTF-8", (m / "u16.json").string());
         }},
        {"one broken among good ones",
         [](const fs::path& m) {
             spit(m / "a.json", tool("a"));
             spit(m / "b.json", R"({"id":"b","name":"B"})");
             spit(m / "c.json", "not even json");
         },
         [](const fs::path& m) {
             return fmt::format("манифест {} не разобрать: нет обязательного поля «kind» (строка 1, столбец 21)",
                                (m / "b.json").string());
         }},
        {"a file name that is not UTF-8",
         [](const fs::path& m) { spit(m / "\xFF.json", "{"); },
         [](const fs::path& m) {
             return fmt::format("манифест {} не разобрать: это не JSON или он оборван (строка 1, столбец 2)",
                                (m / "\uFFFD.json").string());
         }},
        {"two objects in one file",
         [](const fs::path& m) { spit(m / "a.json", tool("a") + "\n" + tool("b")); },
         [](const fs::path& m) {
             return fmt::format("манифест {} не разобрать: после описания компонента лишний текст (строка 2, столбец 1)",
                                (m / "a.json").string());
         }},
        {"the same id in two files",
         [](const fs::path& m) {
             spit(m / "a.json", tool("agent"));
             spit(m / "b.json", tool("agent"));
         },
         [](const fs::path&) { return std::string("компонент agent объявлен дважды"); }},
        {"a dependency nobody declares, in a component of one mode",
         [](const fs::path& m) { spit(m / "a.json", tool("a", R"(,"modes":["node"],"depends_on":["ghost"])")); },
         [](const fs::path&) { return std::string("компонент a зависит от неизвестного ghost"); }},
        {"a cycle, named in file-name order",
         [](const fs::path& m) {
             spit(m / "3.json", tool("c", R"(,"depends_on":["a"])"));
             spit(m / "1.json", tool("a", R"(,"depends_on":["b"])"));
             spit(m / "2.json", tool("b", R"(,"depends_on":["c"])"));
         },
         [](const fs::path&) { return std::string("цикл в зависимостях: a, b, c"); }},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::path m = d / fmt::format("case{}", n++);
        c.make(m);
        EXPECT_EQ(load(m), c.error(m));
    }
}
