#include "processing/track_inputs.h"

#include <gtest/gtest.h>

#include "testing/testing.h"

namespace kv::processing {
namespace {

using recorder::TrackKind;

std::string settings_with(const std::string& extra) {
    return R"({"mode":"recorder","workspace":"/w","data_dir":"/d")" + extra + "}";
}

TEST(SpeakerLabel, MicrophoneFollowsTheSettingsFileOnEveryCall) {
    testing::TempDir dir;
    testing::EnvGuard state("KORVANE_STATE_DIR", dir.path().string());
    const std::string bom = "\xEF\xBB\xBF";
    struct Case {
        const char* name;
        std::optional<std::string> file;  // nullopt: no settings file
        const char* mic;
    };
    const Case cases[] = {
        {"trimmed name", settings_with(R"(,"people":[{"id":"1","name":"Ира","can":["chat"]},)"
                                       R"({"id":"2","name":"  Анна  ","can":["meetings"]}])"),
         "Анна"},
        {"two byte-order marks", bom + bom + settings_with(R"(,"people":[{"id":"2","name":"Анна","can":["meetings"]}])"),
         "Анна"},
        {"owner's placeholder name", settings_with(R"(,"people":[{"id":"1","name":"хозяин","can":["meetings"]},)"
                                                   R"({"id":"2","name":"Борис","can":["meetings"]}])"),
         "микрофон"},
        {"blank name", settings_with(R"(,"people":[{"id":"1","name":"  ","can":["meetings"]},)"
                                     R"({"id":"2","name":"Борис","can":["meetings"]}])"),
         "микрофон"},
        {"legacy chat ids", settings_with(R"(,"people":[],"telegram_allow_from":["123"])"), "микрофон"},
        {"nobody with meetings", settings_with(R"(,"people":[{"id":"1","name":"Ира","can":["chat"]}])"), "микрофон"},
        {"not JSON", std::string("{\"mode\":"), "микрофон"},
        {"missing file", std::nullopt, "микрофон"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(config_path());
        if (c.file) testing::spit(config_path(), *c.file);
        EXPECT_EQ(speaker_label(TrackKind::mic), c.mic);
        EXPECT_EQ(speaker_label(TrackKind::system), "собеседники");
    }
    // A file cut by an edit leaves the name last read: the meeting's speaker does not turn into «микрофон».
    testing::spit(config_path(), settings_with(R"(,"people":[{"id":"2","name":"Анна","can":["meetings"]}])"));
    EXPECT_EQ(speaker_label(TrackKind::mic), "Анна");
    testing::spit(config_path(), "{\"mode\":");
    EXPECT_EQ(speaker_label(TrackKind::mic), "Анна");
}

TEST(SettingsFile, NoFallbackToDefaults) {
    testing::TempDir dir;
    EXPECT_FALSE(Config::load(dir / "korvane.json"));
    testing::spit(dir / "korvane.json", "\xEF\xBB\xBF" + settings_with(R"(,"meetings_language":"auto")"));
    auto c = Config::load(dir / "korvane.json");
    ASSERT_TRUE(c) << c.error().message();
    EXPECT_EQ(c->meetings_language, "auto");
}

}  // namespace
}  // namespace kv::processing
