#include "guestbot/voice.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "media.h"

namespace kv {
namespace {

namespace fs = std::filesystem;
using kv::testing::EnvGuard;
using kv::testing::slurp;
using kv::testing::spit;

TEST(CleanTranscript, DropsSoundMarksCreditsAndBlankLines) {
    const std::vector<std::pair<std::string, std::string>> rows = {
        {"Привет\n(смех)\nсделай картинку", "Привет сделай картинку"},
        {"Субтитры сделал DimaTorzok\n[музыка]\n", ""},
        {"  сделай\r\n\r\n   футаж  \r\n", "сделай футаж"},
        {"Спасибо, DIMATORZOK!\nещё раз", "ещё раз"},
        {"СУБТИТРЫ создавал кто-то\nпришлите ещё раз", "пришлите ещё раз"},
        {"в скобках (не в начале) остаётся", "в скобках (не в начале) остаётся"},
        {"", ""},
    };
    for (const auto& [raw, clean] : rows) EXPECT_EQ(clean_transcript(raw), clean) << raw;
}

// A runtime with the stand-in recogniser and a dummy model, its starts logged.
class Voice : public guestbot::test::ScratchCheck {
protected:
    // The argument lists of the recogniser's starts.
    std::vector<std::vector<std::string>> starts() const {
        std::vector<std::vector<std::string>> out;
        std::string text = slurp(log);
        for (std::size_t at = 0; at < text.size();) {
            std::size_t nl = text.find('\n', at);
            std::string line = text.substr(at, nl - at);
            at = nl + 1;
            std::vector<std::string> args;
            for (std::size_t a = 0;;) {
                std::size_t sep = line.find('\x1f', a);
                args.push_back(line.substr(a, sep - a));
                if (sep == std::string::npos) break;
                a = sep + 1;
            }
            out.push_back(args);
        }
        return out;
    }
    fs::path model = guestbot::test::install_fake_whisper(runtime);
    fs::path log = dir / "whisper.log";
    EnvGuard log_env{"KV_FAKE_WHISPER_LOG", log.string()};
};

TEST_F(Voice, AVoiceNoteBecomesItsCleanedText) {
    EnvGuard said("KV_FAKE_WHISPER_TEXT", "Привет\\n(смех)\\nсделай картинку\\n");
    EXPECT_EQ(transcribe_voice(guestbot::test::voice_note(), runtime), "Привет сделай картинку");
    auto runs = starts();
    ASSERT_EQ(runs.size(), 1u);
    ASSERT_EQ(runs[0].size(), 9u);
    fs::path folder = fs::path(runs[0][3]).parent_path();
    EXPECT_EQ(folder.parent_path(), tmp);
    EXPECT_TRUE(folder.filename().string().starts_with("голос-" + std::to_string(::getpid()) + "-"));
    EXPECT_EQ(runs[0], (std::vector<std::string>{"-m", model.string(), "-f", (folder / "голос.wav").string(), "-l",
                                                 "ru", "-otxt", "-of", (folder / "расшифровка").string()}));
}

TEST_F(Voice, EveryFailureGivesNothing) {
    struct Row {
        const char* name;
        std::optional<std::string> text;  // what the recogniser writes; none: no file
        int exit = 0;
        std::string audio = guestbot::test::voice_note();
        bool recogniser_starts = true;
    } rows[] = {
        {"only invented lines", "Субтитры сделал DimaTorzok\n[музыка]\n"},
        {"no output file", std::nullopt},
        {"a failing recogniser", "текст", 1},
        {"no audio", "текст", 0, "", false},
        {"audio ffmpeg cannot read", "текст", 0, "not sound", false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        fs::remove(log);
        std::optional<EnvGuard> said;
        if (row.text) said.emplace("KV_FAKE_WHISPER_TEXT", *row.text);
        EnvGuard exit("KV_FAKE_WHISPER_EXIT", std::to_string(row.exit));
        EXPECT_EQ(transcribe_voice(row.audio, runtime), std::nullopt);
        EXPECT_EQ(starts().size(), row.recogniser_starts ? 1u : 0u);
    }
    EnvGuard said("KV_FAKE_WHISPER_TEXT", "текст");
    fs::remove(model);
    EXPECT_EQ(transcribe_voice(guestbot::test::voice_note(), runtime), std::nullopt) << "no model";
    fs::remove_all(runtime / "whisper");
    EXPECT_EQ(transcribe_voice(guestbot::test::voice_note(), runtime), std::nullopt) << "no recogniser";
    EXPECT_TRUE(starts().empty());
}

TEST_F(Voice, APlaylistSentAsAVoiceNoteIsNeverRead) {
    EnvGuard said("KV_FAKE_WHISPER_TEXT", "секрет");
    std::string list = guestbot::test::playlist_naming(guestbot::test::local_secret_clip());
    EXPECT_EQ(transcribe_voice(list, runtime), std::nullopt);
    EXPECT_TRUE(starts().empty());
}

TEST_F(Voice, ATemporaryFolderNamedInNoUnicodeStillGivesTheText) {
    // The recogniser is then told the plain base "out", which it writes in the scratch folder it runs in.
    fs::path odd = tmp / "\xff\xfe";
    fs::create_directories(odd);
    {
        EnvGuard moved("TMPDIR", odd.string());
        EnvGuard said("KV_FAKE_WHISPER_TEXT", "сделай футаж");
        EXPECT_EQ(transcribe_voice(guestbot::test::voice_note(), runtime), "сделай футаж");
        ASSERT_EQ(starts().size(), 1u);
        EXPECT_EQ(starts()[0].back(), "out");
        EXPECT_TRUE(fs::is_empty(odd));
    }
    fs::remove(odd);
}

}  // namespace
}  // namespace kv
