#include "settings/secrets.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "platform/fake/credentials_fake.h"
#include "testing/testing.h"

using kv::platform::fake::Behaviour;
using kv::platform::fake::FakeCredentialStore;
using kv::platform::fake::ScopedFakeCredentials;
using kv::platform::fake::Step;
using kv::testing::slurp;
using kv::testing::spit;
using kv::testing::TempDir;
using namespace std::chrono_literals;
using Op = FakeCredentialStore::Op;
using Map = std::map<std::string, std::string>;

namespace {

// Compares a read with what was stored without ever printing either value.
::testing::AssertionResult holds(const std::optional<std::string>& got, const std::optional<std::string>& want) {
    if (got == want) return ::testing::AssertionSuccess();
    auto describe = [](const std::optional<std::string>& v) {
        return v ? fmt::format("a value of {} bytes", v->size()) : std::string("none");
    };
    return ::testing::AssertionFailure() << "got " << describe(got) << ", expected " << describe(want)
                                         << (got && want ? " (contents differ)" : "");
}

mode_t mode_of(const std::filesystem::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_mode & 07777;
}

// A private state folder, a fresh fake store, a short store wait and a clear latch for every test.
class SecretStore : public ::testing::Test {
protected:
    SecretStore() : env_("KORVANE_STATE_DIR", (dir_ / "state").string()) {
        kv::reset_secret_store_file_only();
        kv::set_secret_store_wait(300ms);
    }
    ~SecretStore() override {
        kv::set_secret_store_wait(3000ms);
        kv::reset_secret_store_file_only();
    }
    std::filesystem::path env_file() const { return dir_ / "state" / "secrets.env"; }

    TempDir dir_;
    kv::testing::EnvGuard env_;
    ScopedFakeCredentials store_;
};

template <class F>
std::chrono::milliseconds timed(F f) {
    auto start = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
}

}  // namespace

TEST(EnvFile, ReadingRules) {
    struct Case {
        std::string text;
        Map want;
    };
    const Case cases[] = {
        {"  KEY  =  \"value\"  \n", {{"KEY", "value"}}},
        {"# KEY=1\n\nno equals sign\n   \n", {}},
        {"A=\"'both'\"\nB='\"inner\"'\nC=\" spaced inside \"\n",
         {{"A", "both"}, {"B", "\"inner\""}, {"C", " spaced inside "}}},
        {"URL=https://x/?a=1&b=2", {{"URL", "https://x/?a=1&b=2"}}},
        {"=nokey\nEMPTY=\n", {{"", "nokey"}, {"EMPTY", ""}}},
        {"K=first\nK=second\n", {{"K", "second"}}},
        {"\xEF\xBB\xBF\xEF\xBB\xBF" "A=1\r\nB=2\r\n# c\r\n", {{"A", "1"}, {"B", "2"}}},
        {"Z=1\nA=2\nb=3\nB=4", {{"A", "2"}, {"B", "4"}, {"Z", "1"}, {"b", "3"}}},
        // Only quotes at the very ends go, and no second trim follows.
        {"Q=\"\"\"x\"'\n", {{"Q", "x\""}}},
        {"Q=\" 'x' \"\n", {{"Q", " 'x' "}}},
        {"\u00A0NBSP\u2003=\u3000v\u00A0\n", {{"NBSP", "v"}}},
        {"X=a # not a comment\n", {{"X", "a # not a comment"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(kv::read_env_file(c.text), c.want);
    }
}

TEST(EnvFile, WritingForm) {
    EXPECT_EQ(kv::write_env_file({}), "");
    EXPECT_EQ(kv::write_env_file({{"b", "2"}, {"A", "x = \"y"}, {"", "e"}}), "=e\nA=x = \"y\nb=2\n");
    // Plain where the plain form reads back unchanged; quoted, and escaped only where needed, elsewhere.
    EXPECT_EQ(kv::write_env_file({{"K", " spaced "}}), "K=\" spaced \"\n");
    EXPECT_EQ(kv::write_env_file({{"K", "'q'"}}), "K=\"\\'q\\'\"\n");
    EXPECT_EQ(kv::write_env_file({{"K", "a\nb"}}), "K=\"a\\nb\"\n");
    EXPECT_EQ(kv::write_env_file({{"K", "C:\\dir\\"}}), "K=C:\\dir\\\n");
}

TEST(EnvFile, EveryValueReadsBackAsWritten) {
    const std::string values[] = {
        "", "plain", " lead", "trail ", "  ", "\t", "\ttab\t", "\u00A0nbsp\u00A0", "\u3000", "\"", "'", "\"\"",
        "''", "\"quoted\"", "'single'", "\"mixed'", "'mixed\"", "\"' both '\"", "in\"side", "in'side",
        "\\", "\\\"", "\"\\", "ends\\", "\\starts", "a\\nb", "a\\\"b", "two\nlines", "cr\rinside", "\r\n",
        "trailing\n", "\nleading", "# hash", "x # y", "a=b=c", "=", " = ", "ключ с пробелом ", "\U0001F600 ",
        std::string("nul\0inside", 10), "\"\\n\"", "\\'", "' \"", "\" '",
    };
    std::map<std::string, std::string> all;
    for (std::size_t i = 0; i < std::size(values); ++i) {
        SCOPED_TRACE(::testing::PrintToString(values[i]));
        std::map<std::string, std::string> one{{"KEY", values[i]}};
        EXPECT_EQ(kv::read_env_file(kv::write_env_file(one)), one);
        all["K" + std::to_string(i)] = values[i];
    }
    EXPECT_EQ(kv::read_env_file(kv::write_env_file(all)), all);
}

TEST(KnownSecrets, TableAndLookup) {
    auto table = kv::known_secrets();
    ASSERT_EQ(table.size(), 16u);
    EXPECT_EQ(table.front().name, "ANTHROPIC_API_KEY");
    EXPECT_EQ(table.back().name, "HF_TOKEN");
    ASSERT_NE(kv::known_secret("GUEST_BOT_TOKEN"), nullptr);
    EXPECT_EQ(kv::known_secret("GUEST_BOT_TOKEN")->label, "Бот для гостей");
    EXPECT_EQ(kv::known_secret("hf_token"), nullptr);
    EXPECT_EQ(kv::known_secret("KORVANE_LINK_KEY"), nullptr);
}

TEST_F(SecretStore, StatusList) {
    store_->put("OPENAI_API_KEY", "sk-test");
    store_->put("HF_TOKEN", "  \t ");
    spit(env_file(), "ANTHROPIC_API_KEY=a\nFAL_KEY=\n");
    store_->set_default({Behaviour::answer});

    kv::json::Json list = kv::secrets_status_json();
    ASSERT_EQ(list.size(), 16u);
    auto table = kv::known_secrets();
    for (std::size_t i = 0; i < 16; ++i) {
        SCOPED_TRACE(table[i].name);
        const auto& row = list[i];
        std::vector<std::string> keys;
        for (const auto& item : row.items()) keys.push_back(item.key());
        EXPECT_EQ(keys, (std::vector<std::string>{"name", "label", "present", "verifiable", "working", "in_file", "file"}));
        EXPECT_EQ(row["file"], env_file().string());
        EXPECT_EQ(row["name"], table[i].name);
        EXPECT_EQ(row["label"], table[i].label);
        EXPECT_EQ(row["verifiable"], i < 2);
        EXPECT_EQ(row["working"], i < 11);
        bool present = table[i].name == "ANTHROPIC_API_KEY" || table[i].name == "OPENAI_API_KEY";
        EXPECT_EQ(row["present"], present);
        // Only the key that lives in the file says so; a blank one in the file is no key at all.
        EXPECT_EQ(row["in_file"], table[i].name == "ANTHROPIC_API_KEY");
    }
    EXPECT_EQ(kv::json::to_compact(list[2]).value(),
              R"({"name":"TELEGRAM_BOT_TOKEN","label":"Telegram-бот","present":false,"verifiable":false,"working":true,"in_file":false,"file":")" +
                  env_file().string() + "\"}");
}

// No keyring on the session bus: every read fails at once. A key that is not set would be saved to the file,
// so its row says so; one found in the file says so too.
TEST_F(SecretStore, StatusListWithAStoreThatFailsPutsEveryKeyInTheFile) {
    spit(env_file(), "OPENAI_API_KEY=sk-file\n");
    store_->set_default({Behaviour::fail});
    kv::json::Json list = kv::secrets_status_json();
    EXPECT_FALSE(kv::secret_store_file_only());
    for (const auto& row : list) {
        EXPECT_EQ(row["in_file"], true) << row["name"];
        EXPECT_EQ(row["present"], row["name"] == "OPENAI_API_KEY") << row["name"];
    }
}

TEST_F(SecretStore, StatusListSaysEveryKeyGoesToTheFileOnceTheStoreStoppedAnswering) {
    store_->set_default({Behaviour::hang});
    ::testing::internal::CaptureStderr();
    kv::json::Json list = kv::secrets_status_json();
    ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(kv::secret_store_file_only());
    for (const auto& row : list) EXPECT_EQ(row["in_file"], true) << row["name"];
}

TEST_F(SecretStore, StoreFirstOnItsOwnThread) {
    ASSERT_TRUE(kv::secret_set("NAME", "stored"));
    EXPECT_FALSE(std::filesystem::exists(env_file()));
    EXPECT_TRUE(holds(kv::secret_get("NAME"), "stored"));
    // An empty value found in the store is a value: the file is not consulted.
    spit(env_file(), "EMPTY=from-file\n");
    store_->put("EMPTY", "");
    EXPECT_TRUE(holds(kv::secret_get("EMPTY"), ""));
    EXPECT_FALSE(kv::secret_present("EMPTY"));
    EXPECT_TRUE(holds(kv::secret_get("ABSENT"), std::nullopt));
    for (const auto& call : store_->calls()) EXPECT_EQ(call.thread, "secrets-store");
    EXPECT_EQ(store_->count(Op::write), 1u);
}

TEST_F(SecretStore, FailingStoreFallsBackToTheFileSilently) {
    for (Behaviour b : {Behaviour::fail, Behaviour::missing, Behaviour::invalid}) {
        SCOPED_TRACE(static_cast<int>(b));
        std::filesystem::remove(env_file());
        store_->set_default({b});
        ::testing::internal::CaptureStderr();
        if (b == Behaviour::fail) {
            ASSERT_TRUE(kv::secret_set("B_KEY", "b-value"));
        } else {
            spit(env_file(), "B_KEY=b-value\n");
        }
        EXPECT_TRUE(holds(kv::secret_get("B_KEY"), "b-value"));
        EXPECT_TRUE(holds(kv::secret_get("OTHER"), std::nullopt));
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
        EXPECT_FALSE(kv::secret_store_file_only());
    }
    EXPECT_EQ(slurp(env_file()), "B_KEY=b-value\n");
}

TEST_F(SecretStore, FileFallbackRewritesTheWholeFilePrivately) {
    store_->set_default({Behaviour::fail});
    spit(env_file(), "\xEF\xBB\xBF# keys\n\nZED=\"quoted\"\r\nALPHA=1\nALPHA=2\n");
    ::chmod(env_file().c_str(), 0644);
    ASSERT_TRUE(kv::secret_set("MID", ""));
    EXPECT_EQ(slurp(env_file()), "ALPHA=2\nMID=\nZED=quoted\n");
    EXPECT_EQ(mode_of(env_file()), 0600u);

    // A state folder that does not exist yet is made private, and the file with it.
    kv::testing::EnvGuard fresh("KORVANE_STATE_DIR", (dir_ / "new" / "state").string());
    ASSERT_TRUE(kv::secret_set("K", " spaced "));
    EXPECT_EQ(slurp(dir_ / "new" / "state" / "secrets.env"), "K=\" spaced \"\n");
    EXPECT_TRUE(holds(kv::secret_get("K"), " spaced "));
    EXPECT_EQ(mode_of(dir_ / "new" / "state"), 0700u);
    EXPECT_EQ(mode_of(dir_ / "new" / "state" / "secrets.env"), 0600u);
}

TEST_F(SecretStore, StoreWriteDropsTheStaleFileCopy) {
    spit(env_file(), "KEEP=1\nNAME=old\n");
    ASSERT_TRUE(kv::secret_set("NAME", "new"));
    EXPECT_EQ(slurp(env_file()), "KEEP=1\n");
    // With the store gone later, the old value does not come back from the file.
    store_->set_default({Behaviour::fail});
    EXPECT_TRUE(holds(kv::secret_get("NAME"), std::nullopt));
}

TEST_F(SecretStore, OlderStoreValueShadowsTheFile) {
    store_->put("NAME", "older");
    store_->script({{Behaviour::fail}});
    ASSERT_TRUE(kv::secret_set("NAME", "newer"));
    EXPECT_EQ(slurp(env_file()), "NAME=newer\n");
    EXPECT_TRUE(holds(kv::secret_get("NAME"), "older"));
}

TEST_F(SecretStore, ValueTooLongForTheStoreGoesToTheFile) {
    std::string fits(1280, 'a');
    std::string too_long(1281, 'a');
    std::string emoji_fits, emoji_too_long;
    for (int i = 0; i < 640; ++i) emoji_fits += "\U0001F600";
    emoji_too_long = emoji_fits + "a";
    EXPECT_TRUE(kv::platform::fits_credential_store(fits));
    EXPECT_FALSE(kv::platform::fits_credential_store(too_long));
    EXPECT_TRUE(kv::platform::fits_credential_store(emoji_fits));
    EXPECT_FALSE(kv::platform::fits_credential_store(emoji_too_long));

    ASSERT_TRUE(kv::secret_set("LONG", too_long));
    EXPECT_EQ(store_->count(Op::write), 0u);
    EXPECT_EQ(slurp(env_file()), "LONG=" + too_long + "\n");
    ASSERT_TRUE(kv::secret_set("FITS", fits));
    EXPECT_EQ(store_->entries().count("FITS"), 1u);
}

TEST_F(SecretStore, DefaultWaitIsThreeSeconds) {
    kv::set_secret_store_wait(3000ms);
    store_->set_default({Behaviour::hang});
    ::testing::internal::CaptureStderr();
    auto first = timed([] { EXPECT_TRUE(holds(kv::secret_get("ANY"), std::nullopt)); });
    EXPECT_GE(first, 2900ms);
    EXPECT_LT(first, 4500ms);
    EXPECT_LT(timed([] { kv::secret_get("ANY"); }), 200ms);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "системное хранилище ключей не отвечает — дальше читаю только файл " + env_file().string() + "\n");
}

TEST_F(SecretStore, HangingStoreLatchesFileOnlyOnce) {
    store_->set_default({Behaviour::hang});
    spit(env_file(), "A=from-file\n");
    ::testing::internal::CaptureStderr();
    auto first = timed([] { EXPECT_TRUE(holds(kv::secret_get("A"), "from-file")); });
    EXPECT_GE(first, 290ms);
    EXPECT_LT(first, 2000ms);
    EXPECT_TRUE(kv::secret_store_file_only());
    auto later = timed([] {
        EXPECT_TRUE(holds(kv::secret_get("A"), "from-file"));
        EXPECT_TRUE(kv::secret_set("B", "hidden-value"));
        EXPECT_EQ(kv::secrets_status_list().size(), 16u);
    });
    EXPECT_LT(later, 250ms);
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "системное хранилище ключей не отвечает — дальше читаю только файл " + env_file().string() + "\n");
    EXPECT_EQ(err.find("hidden-value"), std::string::npos);
    EXPECT_EQ(store_->count(Op::read), 1u);
    EXPECT_EQ(store_->count(Op::write), 0u);
    EXPECT_EQ(slurp(env_file()), "A=from-file\nB=hidden-value\n");
}

TEST_F(SecretStore, UnansweredWriteGoesToTheFile) {
    // A store that answers too late, or whose thread ends without an answer, counts as not answering.
    for (Step step : {Step{Behaviour::late, 700ms}, Step{Behaviour::die}}) {
        SCOPED_TRACE(static_cast<int>(step.behaviour));
        kv::reset_secret_store_file_only();
        std::filesystem::remove(env_file());
        store_->script({step});
        ::testing::internal::CaptureStderr();
        ASSERT_TRUE(kv::secret_set("W", "late-value"));
        std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(err, "системное хранилище ключей не отвечает — пишу в файл " + env_file().string() + "\n");
        EXPECT_EQ(slurp(env_file()), "W=late-value\n");
        EXPECT_TRUE(kv::secret_store_file_only());
    }
    // The late write still reached the store once its answer was dropped.
    for (int i = 0; i < 400 && store_->entries().count("W") == 0; ++i) std::this_thread::sleep_for(25ms);
    EXPECT_EQ(store_->entries().count("W"), 1u);
}

TEST_F(SecretStore, DeleteRemovesFromStoreAndFile) {
    store_->put("GONE", "x");
    spit(env_file(), "GONE=y\nKEEP=z\n");
    ASSERT_TRUE(kv::secret_delete("GONE"));
    EXPECT_EQ(store_->entries().count("GONE"), 0u);
    EXPECT_EQ(slurp(env_file()), "KEEP=z\n");

    // A name the file does not hold leaves it as it was, modification time included.
    ::chmod(env_file().c_str(), 0644);
    auto before = std::filesystem::last_write_time(env_file());
    std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(kv::secret_delete("NOT_THERE"));
    EXPECT_EQ(std::filesystem::last_write_time(env_file()), before);
    EXPECT_EQ(mode_of(env_file()), 0644u);

    std::filesystem::remove(env_file());
    ASSERT_TRUE(kv::secret_delete("KEEP"));
    EXPECT_FALSE(std::filesystem::exists(env_file()));
}

TEST_F(SecretStore, DeleteWithAHangingStoreIsBounded) {
    store_->set_default({Behaviour::hang});
    spit(env_file(), "A=1\nB=2\n");
    ::testing::internal::CaptureStderr();
    auto took = timed([] { ASSERT_TRUE(kv::secret_delete("A")); });
    EXPECT_GE(took, 290ms);
    EXPECT_LT(took, 2000ms);
    EXPECT_EQ(slurp(env_file()), "B=2\n");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_FALSE(kv::secret_store_file_only());

    // In file-only mode the store is still asked, so an old copy there does not come back after a restart.
    ::testing::internal::CaptureStderr();
    kv::secret_get("X");
    ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(kv::secret_store_file_only());
    store_->set_default({Behaviour::answer});
    store_->put("B", "old");
    ASSERT_TRUE(kv::secret_delete("B"));
    EXPECT_EQ(store_->entries().count("B"), 0u);
    EXPECT_EQ(slurp(env_file()), "");
}

TEST_F(SecretStore, UnreadableFileIsNeverOverwritten) {
    store_->set_default({Behaviour::fail});
    struct Case {
        const char* what;
        std::function<void()> make;
    };
    const std::string not_utf8 = "A=1\nB=\xFF\xFE\n";
    const Case cases[] = {
        {"not UTF-8", [&] { spit(env_file(), not_utf8); }},
        {"a folder", [&] { std::filesystem::create_directories(env_file()); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove_all(env_file());
        c.make();
        auto set = kv::secret_set("C", "3");
        ASSERT_FALSE(set);
        EXPECT_FALSE(set.error().message().empty());
        auto del = kv::secret_delete("A");
        ASSERT_FALSE(del);
        EXPECT_EQ(del.error().message(), set.error().message());
        EXPECT_TRUE(holds(kv::secret_get("A"), std::nullopt));
        if (std::filesystem::is_regular_file(env_file())) {
            EXPECT_EQ(slurp(env_file()), not_utf8);
        }
    }
    EXPECT_EQ(kv::secret_set("C", "3").error().message(), "Is a directory (os error 21)");
}

TEST_F(SecretStore, EntriesTheFileCannotHoldAreRefused) {
    store_->set_default({Behaviour::fail});
    spit(env_file(), "KEEP=1\n");
    const std::pair<std::string, std::string> cases[] = {
        {"A\nB", "v"}, {"A=B", "v"}, {"#A", "v"}, {" A", "v"}, {"A\t", "v"}, {"\xFF", "v"},
        {"A", "\xFF"},
    };
    for (const auto& [name, value] : cases) {
        SCOPED_TRACE(name);
        auto r = kv::secret_set(name, value);
        ASSERT_FALSE(r);
        EXPECT_NE(r.error().message().find("нельзя записать в файл " + env_file().string()), std::string::npos);
        EXPECT_EQ(r.error().message().find("injected"), std::string::npos);
        EXPECT_EQ(slurp(env_file()), "KEEP=1\n");
    }
    // A line break in a value is escaped: it comes back whole and starts no entry of its own.
    ASSERT_TRUE(kv::secret_set("A", "line\ninjected=1"));
    EXPECT_EQ(slurp(env_file()), "A=\"line\\ninjected=1\"\nKEEP=1\n");
    EXPECT_TRUE(holds(kv::secret_get("A"), "line\ninjected=1"));
    EXPECT_TRUE(holds(kv::secret_get("injected"), std::nullopt));
    // The store itself takes any name and any value that is text.
    store_->set_default({Behaviour::answer});
    EXPECT_TRUE(kv::secret_set("A=B", "line\nbreak"));
}

TEST_F(SecretStore, ConcurrentFileWritesKeepEveryEntry) {
    store_->set_default({Behaviour::fail});
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < 10; ++i) {
                ASSERT_TRUE(kv::secret_set(fmt::format("K{}_{}", t, i), "v"));
                if (i % 3 == 0) {
                    ASSERT_TRUE(kv::secret_delete(fmt::format("K{}_{}", t, i)));
                }
            }
        });
    }
    for (auto& th : threads) th.join();
    Map entries = kv::read_env_file(slurp(env_file()));
    EXPECT_EQ(entries.size(), 8u * 6u);
    EXPECT_EQ(entries.count("K7_8"), 1u);
    EXPECT_EQ(entries.count("K7_9"), 0u);
}

TEST_F(SecretStore, ImportStoresKnownNonBlankValues) {
    spit(dir_ / "in.env",
         "# import\nOPENAI_API_KEY = \"sk-1\"\nMY_OWN=x\nHF_TOKEN=\nFAL_KEY='  '\nANTHROPIC_API_KEY=  a  \n");
    auto r = kv::import_env_json((dir_ / "in.env").string());
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(kv::json::to_compact(*r).value(),
              R"({"imported":["ANTHROPIC_API_KEY","OPENAI_API_KEY"],"skipped":["FAL_KEY","HF_TOKEN","MY_OWN"]})");
    EXPECT_EQ(store_->entries(), (Map{{"ANTHROPIC_API_KEY", "a"}, {"OPENAI_API_KEY", "sk-1"}}));

    EXPECT_EQ(kv::import_env_json((dir_ / "missing.env").string()).error(), "файла нет");
    spit(dir_ / "bad.env", "OPENAI_API_KEY=\xFF\n");
    EXPECT_EQ(kv::import_env_json((dir_ / "bad.env").string()).error(), "файл не в кодировке UTF-8");
}

// A path typed as in a terminal: "~/old.env" is the file in the home folder, not a folder named "~".
TEST_F(SecretStore, ImportReadsATildePathFromTheHomeFolder) {
    kv::testing::EnvGuard home("HOME", (dir_ / "home").string());
    kv::testing::EnvGuard profile("USERPROFILE", std::nullopt);
    spit(dir_ / "home" / "old.env", "OPENAI_API_KEY=sk-home\n");
    auto r = kv::import_env_json("~/old.env");
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(kv::json::to_compact(*r).value(), R"({"imported":["OPENAI_API_KEY"],"skipped":[]})");
    EXPECT_EQ(kv::secret_get("OPENAI_API_KEY"), "sk-home");
}

TEST_F(SecretStore, ImportStopsAtTheFirstFailedWrite) {
    std::filesystem::create_directories(env_file());  // the fallback cannot be written
    store_->script({{Behaviour::answer}, {Behaviour::fail}});
    spit(dir_ / "in.env", "ANTHROPIC_API_KEY=a\nFAL_KEY=f\nOPENAI_API_KEY=o\n");
    auto r = kv::import_env_json((dir_ / "in.env").string());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Is a directory (os error 21)");
    EXPECT_EQ(store_->entries(), (Map{{"ANTHROPIC_API_KEY", "a"}}));
    EXPECT_EQ(store_->count(Op::write), 2u);
}
