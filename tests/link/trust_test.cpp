#include "link/trust.h"

#include <gtest/gtest.h>

#include "testing/testing.h"

using namespace kv::link;
namespace fs = std::filesystem;
using kv::testing::slurp;
using kv::testing::spit;

namespace {

const auto kNow = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000));
const std::string kZeroKey(64, '0');

Bytes32 key_of(std::uint8_t b) {
    Bytes32 k{};
    k.fill(b);
    return k;
}

std::string entry(const std::string& key, const std::string& extra = R"(,"paired_at":5)") {
    return R"({"name":"mac","key":")" + key + R"(","role":"brain")" + extra + "}";
}

}  // namespace

TEST(Trust, ReadingTheFile) {
    struct Case {
        std::string text;
        const char* error;  // nullptr: reads
        std::size_t devices = 0;
    };
    const Case cases[] = {
        {"{}", nullptr, 0},
        {R"({"other":[1,2],"devices":[)" + entry(kZeroKey) + "]}", nullptr, 1},
        {"\xEF\xBB\xBF\xEF\xBB\xBF{\"devices\":[" + entry(kZeroKey) + "]}\n", nullptr, 1},
        {R"({"devices":[]})", nullptr, 0},
        {R"({"devices":[)" + entry(std::string(62, 'a')) + "]}", "ожидались 32 байта"},
        {R"({"devices":[)" + entry(std::string(66, 'a')) + "]}", "ожидались 32 байта"},
        {R"({"devices":[)" + entry(std::string(63, 'a')) + "]}", "нечётное число шестнадцатеричных цифр"},
        {R"({"devices":[)" + entry("g" + std::string(63, 'a')) + "]}", "недопустимый символ `g` на месте 0"},
        {R"({"devices":[)" + entry(kZeroKey, "") + "]}", "нет поля «paired_at»"},
        {R"({"devices":[)" + entry(kZeroKey, R"(,"paired_at":-1)") + "]}", "недопустимое значение: целое число `-1`"},
        {R"({"devices":[],"devices":[]})", "поле «devices» указано дважды"},
        {R"({"devices":[{"name":"m","key":")" + kZeroKey + R"(","role":"Node","paired_at":1}]})", "неизвестное значение `Node`"},
        {"{} x", "после значения JSON лишний текст"},
        {"", "JSON оборвался на полуслове"},
        {"[]", "не тот тип: список"},
    };
    kv::testing::TempDir tmp;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        spit(tmp / "trusted.json", c.text);
        auto t = read_trust_file(tmp / "trusted.json");
        if (!c.error) {
            ASSERT_TRUE(t.has_value()) << t.error().message();
            EXPECT_EQ(t->devices.size(), c.devices);
        } else {
            ASSERT_FALSE(t.has_value());
            EXPECT_NE(t.error().message().find(c.error), std::string::npos) << t.error().message();
        }
    }
    auto missing = read_trust_file(tmp / "none.json");
    ASSERT_TRUE(missing.has_value());
    EXPECT_EQ(missing->brain(), nullptr);
    // A folder where the file should be is a read failure, not an empty list.
    fs::create_directories(tmp / "dir.json");
    EXPECT_FALSE(read_trust_file(tmp / "dir.json").has_value());
}

TEST(Trust, AddRefreshRefuseRevoke) {
    Trust t;
    auto added = t.add(Device{"mac", key_of(1), DeviceRole::Brain}, kNow);
    ASSERT_TRUE(added.has_value());
    EXPECT_EQ(added->paired_at, 1700000000u);
    EXPECT_EQ(t.devices.size(), 1u);

    auto later = kNow + std::chrono::seconds(60);
    auto refreshed = t.add(Device{"Mac Studio", key_of(1), DeviceRole::Brain}, later);
    ASSERT_TRUE(refreshed.has_value());
    ASSERT_EQ(t.devices.size(), 1u);
    EXPECT_EQ(t.devices[0].name, "Mac Studio");
    EXPECT_EQ(t.devices[0].paired_at, 1700000060u);

    Trust before = t;
    auto refused = t.add(Device{"other", key_of(2), DeviceRole::Brain}, later);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message(), "мозг уже сопряжён: Mac Studio (" + fingerprint(key_of(1)) +
                                             "). Отзовите его, если меняете машину");
    EXPECT_EQ(t, before);

    ASSERT_TRUE(t.add(Device{"laptop", key_of(3), DeviceRole::Node}, kNow).has_value());
    ASSERT_EQ(t.devices.size(), 2u);
    EXPECT_EQ(t.devices[1].name, "laptop");
    EXPECT_EQ(t.brain()->name, "Mac Studio");

    std::string fp = fingerprint(key_of(1));
    std::string upper = fp;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    ASSERT_NE(upper, fp);
    EXPECT_FALSE(t.revoke(upper));
    EXPECT_TRUE(t.revoke(fp));
    EXPECT_EQ(t.brain(), nullptr);
    EXPECT_EQ(t.devices.size(), 1u);
    EXPECT_FALSE(t.revoke(fp));
    // With the brain revoked, another one can be paired.
    EXPECT_TRUE(t.add(Device{"other", key_of(2), DeviceRole::Brain}, kNow).has_value());
    // Before the epoch the time is 0.
    EXPECT_EQ(t.add(Device{"n", key_of(4), DeviceRole::Node}, std::chrono::system_clock::time_point(std::chrono::seconds(-1)))->paired_at, 0u);
}

TEST(Trust, Fingerprint) {
    // SHA-256 of 32 zero bytes begins 66687aadf862bd77.
    EXPECT_EQ(fingerprint(Bytes32{}), "6668-7aad-f862-bd77");
    for (std::uint8_t b : {1, 2, 200}) {
        std::string fp = fingerprint(key_of(b));
        ASSERT_EQ(fp.size(), 19u);
        for (std::size_t i = 0; i < fp.size(); ++i) {
            if (i % 5 == 4) EXPECT_EQ(fp[i], '-');
            else EXPECT_TRUE(std::isdigit(fp[i]) || (fp[i] >= 'a' && fp[i] <= 'f')) << fp;
        }
    }
}

TEST(Trust, FileBytesAndRoundTrip) {
    kv::testing::TempDir tmp;
    fs::path file = tmp / "state/trusted.json";
    ASSERT_TRUE(write_trust_file(Trust{}, file).has_value());
    EXPECT_EQ(slurp(file), "{\n  \"devices\": []\n}");
    EXPECT_TRUE(read_trust_file(file)->devices.empty());

    Trust t;
    Bytes32 k{};
    k[0] = 0xAB;
    t.devices.push_back(Trusted{"Мак \"дом\"", k, DeviceRole::Brain, 1700000000});
    t.devices.push_back(Trusted{"", key_of(0xff), DeviceRole::Node, 0});
    ASSERT_TRUE(write_trust_file(t, file).has_value());
    EXPECT_EQ(slurp(file),
              "{\n"
              "  \"devices\": [\n"
              "    {\n"
              "      \"name\": \"Мак \\\"дом\\\"\",\n"
              "      \"key\": \"ab" + std::string(62, '0') + "\",\n"
              "      \"role\": \"brain\",\n"
              "      \"paired_at\": 1700000000\n"
              "    },\n"
              "    {\n"
              "      \"name\": \"\",\n"
              "      \"key\": \"" + std::string(64, 'f') + "\",\n"
              "      \"role\": \"node\",\n"
              "      \"paired_at\": 0\n"
              "    }\n"
              "  ]\n"
              "}");
    EXPECT_EQ(*read_trust_file(file), t);

    // The state folder's own file, through the environment.
    kv::testing::EnvGuard env("KORVANE_STATE_DIR", (tmp / "state").string());
    EXPECT_EQ(trust_path(), tmp / "state/trusted.json");
    EXPECT_EQ(*load_trust(), t);
    ASSERT_TRUE(save_trust(Trust{}).has_value());
    EXPECT_TRUE(load_trust()->devices.empty());
}

TEST(Trust, WriteFailures) {
    kv::testing::TempDir tmp;
    spit(tmp / "blocked", "a file where the folder must be");
    EXPECT_FALSE(write_trust_file(Trust{}, tmp / "blocked/trusted.json").has_value());
    // A folder in the file's place stays as it was.
    fs::create_directories(tmp / "trusted.json/inside");
    EXPECT_FALSE(write_trust_file(Trust{}, tmp / "trusted.json").has_value());
    EXPECT_TRUE(fs::is_directory(tmp / "trusted.json/inside"));
}
