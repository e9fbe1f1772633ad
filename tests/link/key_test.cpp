#include "link/key.h"

#include <sys/stat.h>
#include <unistd.h>

#include <climits>

#include <gtest/gtest.h>

#include "link/constants.h"
#include "platform/fake/credentials_fake.h"
#include "settings/config.h"
#include "testing/testing.h"

using namespace kv::link;
using kv::platform::fake::Behaviour;
using kv::platform::fake::FakeCredentialStore;
using kv::platform::fake::ScopedFakeCredentials;
using kv::testing::EnvGuard;
using kv::testing::slurp;
using kv::testing::spit;
using kv::testing::TempDir;

namespace {

// RFC 8032, test 1.
const std::string kSeedHex = "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";
const std::string kPublicHex = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";
const std::string kOtherSeedHex = "4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb";

struct LinkKeyFiles : ::testing::Test {
    TempDir tmp;
    EnvGuard state{"KORVANE_STATE_DIR", (tmp / "state").string()};
    ScopedFakeCredentials store;
    std::filesystem::path file() const { return tmp / "state" / "link.key"; }
};

std::string public_hex(const KeyResult& k) { return k ? link_key_hex(k->public_key()) : "error: " + k.error(); }

}  // namespace

TEST(LinkKey, SeedTextForms) {
    struct Case {
        std::string text;
        bool ok;
    };
    std::string upper = kSeedHex;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const Case cases[] = {
        {kSeedHex, true},
        {kSeedHex + "\n", true},
        {"  \t" + kSeedHex + " \r\n", true},
        {"\u00a0" + kSeedHex + "\u3000", true},  // Unicode white space is trimmed too
        {upper, true},
        {kSeedHex.substr(1), false},
        {kSeedHex + "0", false},
        {kSeedHex.substr(0, 63) + "g", false},
        {kSeedHex.substr(0, 32) + " " + kSeedHex.substr(32), false},
        {"", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        auto seed = parse_link_key_text(c.text);
        ASSERT_EQ(seed.has_value(), c.ok);
        if (c.ok) { EXPECT_EQ(link_key_hex(signing_key_from_seed(*seed).public_key()), kPublicHex); }
    }
}

TEST_F(LinkKeyFiles, AGoodFileWinsAndTheStoreIsNotAsked) {
    store->put(std::string(LINK_KEY_SECRET), kOtherSeedHex);
    spit(file(), "  " + kSeedHex + "\n");
    EXPECT_EQ(public_hex(load_link_key()), kPublicHex);
    EXPECT_EQ(store->count(FakeCredentialStore::Op::read), 0u);
    EXPECT_EQ(slurp(file()), "  " + kSeedHex + "\n");  // left as it was
}

TEST_F(LinkKeyFiles, ADamagedFileFailsEvenWithAGoodStoredKey) {
    store->put(std::string(LINK_KEY_SECRET), kOtherSeedHex);
    for (const std::string& bad : {kSeedHex.substr(1), kSeedHex + "a", "x" + kSeedHex.substr(1)}) {
        SCOPED_TRACE(bad);
        spit(file(), bad);
        auto k = load_link_key();
        ASSERT_FALSE(k);
        EXPECT_EQ(k.error(), "ключ связи в " + file().string() + " испорчен");
        EXPECT_EQ(slurp(file()), bad);
    }
}

TEST_F(LinkKeyFiles, AFileThatIsNoTextCountsAsAbsent) {
    store->put(std::string(LINK_KEY_SECRET), kSeedHex);
    spit(file(), "\xff\xfe" + kOtherSeedHex);
    EXPECT_EQ(public_hex(load_link_key()), kPublicHex);
    EXPECT_TRUE(link_key_present());
}

TEST_F(LinkKeyFiles, ADamagedStoredKeyFailsAndStaysAsItWas) {
    store->put(std::string(LINK_KEY_SECRET), "not a key");
    auto k = load_link_key();
    ASSERT_FALSE(k);
    EXPECT_EQ(k.error(), "ключ связи в хранилище испорчен: KORVANE_LINK_KEY");
    EXPECT_EQ(store->entries().at("KORVANE_LINK_KEY"), "not a key");
    EXPECT_FALSE(std::filesystem::exists(file()));
}

TEST_F(LinkKeyFiles, AFirstKeyGoesToTheStoreOnly) {
    EXPECT_FALSE(link_key_present());
    auto first = load_link_key();
    ASSERT_TRUE(first) << first.error();
    auto stored = store->entries().at("KORVANE_LINK_KEY");
    EXPECT_EQ(stored, link_key_hex(first->seed()));
    EXPECT_EQ(stored.size(), 64u);
    EXPECT_FALSE(std::filesystem::exists(file()));
    EXPECT_EQ(public_hex(load_link_key()), link_key_hex(first->public_key()));
    EXPECT_TRUE(link_key_present());
}

TEST_F(LinkKeyFiles, WhenNothingCanKeepTheKeyInTheStoreItLiesInAPrivateFile) {
    store->set_default({Behaviour::fail});
    // The store refuses, and its file fallback cannot be written either.
    std::filesystem::create_directories(tmp / "state" / "secrets.env");
    ::testing::internal::CaptureStderr();
    auto first = load_link_key();
    std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(first) << first.error();

    std::string text = slurp(file());
    EXPECT_EQ(text, link_key_hex(first->seed()));  // lowercase, no line end
    struct stat st{};
    ASSERT_EQ(::stat(file().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_FALSE(std::filesystem::exists(tmp / "state" / "link.json.tmp"));
    EXPECT_NE(err.find("хранилище ключей ОС недоступно ("), std::string::npos) << err;
    EXPECT_NE(err.find("); ключ связи лежит файлом: " + file().string() + "\n"), std::string::npos) << err;
    EXPECT_EQ(err.find(text), std::string::npos);  // never the seed

    EXPECT_EQ(public_hex(load_link_key()), link_key_hex(first->public_key()));
    EXPECT_TRUE(link_key_present());
}

TEST_F(LinkKeyFiles, TheFileFallbackReportsAFolderItCannotMake) {
    spit(tmp / "blocker", "a file where the state folder should be");
    EnvGuard inside("KORVANE_STATE_DIR", (tmp / "blocker" / "state").string());
    auto k = link_key_to_file("store down");
    ASSERT_FALSE(k);
    EXPECT_FALSE(k.error().empty());
}

TEST(LinkKey, PresenceAsksTheStoreFirstAndIgnoresBlankValues) {
    TempDir tmp;
    EnvGuard state("KORVANE_STATE_DIR", tmp.path().string());
    ScopedFakeCredentials store;
    store->put(std::string(LINK_KEY_SECRET), "  ");
    EXPECT_FALSE(link_key_present());
    spit(tmp / "link.key", "whatever");
    EXPECT_TRUE(link_key_present());
}

TEST(LinkKey, DeviceNameAndRole) {
    char host[HOST_NAME_MAX + 1] = {};
    ASSERT_EQ(gethostname(host, sizeof host), 0);
    struct Case {
        std::optional<std::string> computername, hostname;
        std::string name;
    };
    const Case cases[] = {
        {"DESK-7", "other", "DESK-7"},
        {"", "other", ""},
        {std::nullopt, "box", "box"},
        {"\xff", "box", "box"},
        {std::nullopt, std::nullopt, host[0] ? std::string(host) : std::string("korvane")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EnvGuard a("COMPUTERNAME", c.computername);
        EnvGuard b("HOSTNAME", c.hostname);
        EXPECT_EQ(own_device_name(), c.name);
    }
    Bytes32 pk{};
    pk[0] = 7;
    kv::Config config;
    for (auto [mode, role] : {std::pair{kv::Mode::recorder, DeviceRole::Node}, std::pair{kv::Mode::node, DeviceRole::Node},
                              std::pair{kv::Mode::standalone, DeviceRole::Brain}}) {
        config.mode = mode;
        auto d = own_device(config, pk);
        EXPECT_EQ(d.role, role);
        EXPECT_EQ(d.key, pk);
    }
}

TEST(LinkKey, SignaturesCarryTheContext) {
    auto key = signing_key_from_seed(*parse_link_key_text(kSeedHex));
    const std::vector<std::uint8_t> empty, msg{1, 2, 3};
    auto over_empty = sign_with_context(key, empty);
    std::vector<std::uint8_t> label(SIGNATURE_CONTEXT.begin(), SIGNATURE_CONTEXT.end());
    EXPECT_EQ(over_empty, key.sign_raw(label));
    EXPECT_TRUE(verify_with_context(key.public_key(), empty, over_empty));

    auto sig = sign_with_context(key, msg);
    EXPECT_TRUE(verify_with_context(key.public_key(), msg, sig));
    EXPECT_FALSE(verify_with_context(key.public_key(), msg, key.sign_raw(msg)));
    EXPECT_FALSE(verify_with_context(key.public_key(), std::vector<std::uint8_t>{1, 2, 4}, sig));
    Bytes32 not_a_point{};
    not_a_point.fill(0xff);
    EXPECT_FALSE(verify_with_context(not_a_point, msg, sig));
}
