#include "recorder/meeting.h"

#include <gtest/gtest.h>

#include "testing/testing.h"

using namespace kv::recorder;
using kv::testing::slurp;
using kv::testing::spit;
using kv::testing::TempDir;

namespace {

Meeting sample() {
    Meeting m;
    m.id = "1700000000";
    m.started_at = 1700000000;
    m.trigger = Trigger::meeting_app("zoom");
    m.state = MeetingState::recording;
    m.sample_rate = 48000;
    m.tracks = {TrackInfo{TrackKind::system, "system.f32le.raw", 2, "f32le", "Динамики \"HD\"\\ \t", 0},
                TrackInfo{TrackKind::mic, "mic.f32le.raw", 1, "f32le", " микрофон\n", 0}};
    return m;
}

// A valid record with one member replaced (or, with an empty value, removed), as text.
std::string record_with(const std::string& key, const std::string& value) {
    std::string members[][2] = {{"id", R"("86399")"},
                                {"started_at", "86399"},
                                {"finished_at", "86400"},
                                {"trigger", R"("manual")"},
                                {"state", R"("finished")"},
                                {"sample_rate", "48000"},
                                {"tracks", R"([{"track":"mic","file":"mic.f32le.raw","channels":1,"format":"f32le","device":"d","frames":5}])"},
                                {"note", "null"}};
    std::string out = "{";
    for (auto& [k, v] : members) {
        std::string text = k == key ? value : v;
        if (text.empty()) continue;
        if (out.size() > 1) out += ",";
        out += "\"" + k + "\":" + text;
    }
    return out + "}";
}

// A valid record whose one track names this "file" (JSON text).
std::string track_file(const std::string& file) {
    return record_with("tracks", R"([{"track":"mic","file":)" + file + R"(,"channels":1,"format":"f32le","device":"d"}])");
}

}  // namespace

TEST(MeetingFolder, NamesAreUtcSecondsWithAtLeastFourYearDigits) {
    const std::pair<std::uint64_t, const char*> cases[] = {
        {0, "1970-01-01_00-00-00"},
        {86399, "1970-01-01_23-59-59"},
        {951782400, "2000-02-29_00-00-00"},        // a century year divisible by 400 is a leap year
        {4107456000, "2100-02-28_00-00-00"},
        {4107456000 + 86400, "2100-03-01_00-00-00"},  // 2100 is not: the day after 28 February is 1 March
        {1709164800, "2024-02-29_00-00-00"},
        {253402300799, "9999-12-31_23-59-59"},
        {253402300800, "10000-01-01_00-00-00"},
    };
    for (auto [secs, name] : cases) {
        SCOPED_TRACE(secs);
        EXPECT_EQ(folder_name(secs), name);
    }
}

TEST(MeetingFolder, CreationMakesParentsAndAcceptsAnExistingFolder) {
    TempDir dir;
    auto first = create_meeting_folder(dir / "a/b", 0);
    ASSERT_TRUE(first) << first.error().message();
    EXPECT_EQ(*first, dir / "a/b/1970-01-01_00-00-00");
    spit(*first / "keep", "x");
    auto again = create_meeting_folder(dir / "a/b", 0);
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *first);
    EXPECT_EQ(slurp(*first / "keep"), "x");
    EXPECT_EQ(raw_track_path(*first, TrackKind::system), *first / "system.f32le.raw");
    EXPECT_EQ(raw_track_path(*first, TrackKind::mic), *first / "mic.f32le.raw");

    spit(dir / "file/x", "");
    EXPECT_FALSE(create_meeting_folder(dir / "file/x", 0));
}

TEST(MeetingFile, WritesThePrettyFormAndReadsItBack) {
    TempDir dir;
    Meeting m = sample();
    m.note = "заметка \x01 с \"кавычками\"";
    ASSERT_TRUE(write_meeting(dir.path(), m));
    const std::string text = slurp(dir / "meeting.json");
    EXPECT_TRUE(text.starts_with("{\n  \"id\": \"1700000000\",\n  \"started_at\": 1700000000,\n  \"finished_at\": null,\n"
                                 "  \"trigger\": {\n    \"meeting-app\": {\n      \"app\": \"zoom\"\n    }\n  },\n"
                                 "  \"state\": \"recording\",\n  \"sample_rate\": 48000,\n  \"tracks\": [\n    {\n"
                                 "      \"track\": \"system\",\n"))
        << text;
    EXPECT_NE(text.find("\"device\": \"Динамики \\\"HD\\\"\\\\ \\t\""), std::string::npos) << text;
    EXPECT_NE(text.find("\"note\": \"заметка \\u0001 с \\\"кавычками\\\"\"\n}"), std::string::npos) << text;
    EXPECT_TRUE(text.ends_with("}"));
    EXPECT_FALSE(std::filesystem::exists(dir / "meeting.json.tmp"));
    auto back = read_meeting(dir.path());
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(*back, m);

    Meeting empty = sample();
    empty.tracks.clear();
    empty.trigger = Trigger::manual();
    ASSERT_TRUE(write_meeting(dir.path(), empty));
    EXPECT_NE(slurp(dir / "meeting.json").find("\"trigger\": \"manual\",\n"), std::string::npos);
    EXPECT_NE(slurp(dir / "meeting.json").find("\"tracks\": [],\n"), std::string::npos);
    EXPECT_EQ(read_meeting(dir.path()).value(), empty);
}

TEST(MeetingFile, AFailedRenameKeepsThePreviousRecordAndTheTemporaryFile) {
    TempDir dir;
    ASSERT_TRUE(write_meeting(dir.path(), sample()));
    const std::string before = slurp(dir / "meeting.json");
    // A folder in place of the target makes the rename fail.
    std::filesystem::remove(dir / "meeting.json");
    std::filesystem::create_directory(dir / "meeting.json");
    spit(dir / "meeting.json/x", "");
    Meeting other = sample();
    other.state = MeetingState::finished;
    EXPECT_FALSE(write_meeting(dir.path(), other));
    EXPECT_EQ(slurp(dir / "meeting.json.tmp"), other.to_pretty());
}

TEST(MeetingFile, ReadingCases) {
    struct Case {
        std::string text;
        const char* error;  // prefix of the error; nullptr: reads
    };
    const std::string good = record_with("", "");
    const Case cases[] = {
        {good, nullptr},
        {"\xEF\xBB\xBF" + good, nullptr},
        {"\xEF\xBB\xBF\xEF\xBB\xBF\xEF\xBB\xBF" + good, nullptr},
        {good + " \n\r\t", nullptr},
        {good + "{}", "trailing characters at line 1 column "},
        {good + " x", "trailing characters at line 1 column "},
        {record_with("finished_at", ""), nullptr},
        {record_with("note", ""), nullptr},
        {record_with("tracks", ""), "missing field `tracks` at line 1 column "},
        {record_with("id", "86399"), "invalid type: integer `86399`, expected a string at line 1 column "},
        {record_with("sample_rate", "48000.0"), "invalid type: floating point"},
        {record_with("sample_rate", "4294967296"), "invalid value: integer `4294967296`, expected u32"},
        {record_with("started_at", "-1"), "invalid value: integer `-1`, expected u64"},
        {record_with("tracks", R"([{"track":"mic","file":"f","channels":70000,"format":"f32le","device":"d"}])"),
         "invalid value: integer `70000`, expected u16"},
        {record_with("tracks", R"([{"track":"mic","file":"f","channels":1,"format":"f32le","device":"d","frames":null}])"),
         "invalid type: null, expected u64"},
        {record_with("tracks", R"([{"track":"Mic","file":"f","channels":1,"format":"f32le","device":"d"}])"),
         "unknown variant `Mic`, expected `system` or `mic`"},
        {record_with("state", R"("Finished")"), "unknown variant `Finished`, expected one of `recording`, `finished`, `interrupted`"},
        {record_with("trigger", R"("meeting-app")"), "invalid type: unit variant"},
        {record_with("trigger", R"("calendar")"), "invalid type: unit variant"},
        {record_with("trigger", R"("sometimes")"), "unknown variant `sometimes`"},
        {record_with("trigger", R"({"meeting-app":{"app":"zoom"},"calendar":{"title":"x"}})"), "invalid value: map with 2 entries"},
        {record_with("trigger", R"({"meeting-app":{}})"), "missing field `app`"},
        {record_with("trigger", R"({"calendar":{"title":7}})"), "invalid type: integer `7`, expected a string"},
        {record_with("note", "5"), "invalid type: integer `5`, expected a string"},
        {record_with("id", R"("1","id":"2")"), "duplicate field `id`"},
        {R"({"extra":{"a":[1,{"b":null}]},)" + good.substr(1), nullptr},
        {record_with("tracks", R"([{"x":[{}],"track":"mic","file":"f","channels":1,"format":"f32le","device":"d"}])"), nullptr},
        {record_with("trigger", R"({"calendar":{"title":"t","extra":{"k":[1]}}})"), nullptr},
        // A track's file is joined to the meeting folder, read and later deleted: only a plain name inside it.
        {track_file(R"("мик рофон.f32le.raw")"), nullptr},
        {track_file(R"("..x")"), nullptr},
        {track_file(R"("")"), "invalid value: a track file must be one plain name"},
        {track_file(R"(".")"), "invalid value: a track file must be one plain name"},
        {track_file(R"("..")"), "invalid value: a track file must be one plain name"},
        {track_file(R"("../disk.img")"), "invalid value: a track file must be one plain name"},
        {track_file(R"("../1970-01-01_00-00-05/mic.f32le.raw")"), "invalid value: a track file must be one plain name"},
        {track_file(R"("/home/user/disk.img")"), "invalid value: a track file must be one plain name"},
        {track_file(R"("sub/mic.f32le.raw")"), "invalid value: a track file must be one plain name"},
        {track_file(R"("mic\u0000.raw")"), "invalid value: a track file must be one plain name"},
        {track_file("7"), "invalid type: integer `7`, expected a string"},
        {R"({"extra":{"a":[1,}},)" + good.substr(1), "syntax error"},
        {good.substr(0, good.size() - 3), "syntax error"},
        {"", "syntax error"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        TempDir dir;
        spit(dir / "meeting.json", c.text);
        auto r = read_meeting(dir.path());
        if (!c.error) {
            EXPECT_TRUE(r) << r.error().message();
        } else {
            ASSERT_FALSE(r);
            const std::string msg = r.error().message();
            EXPECT_TRUE(msg.starts_with(c.error)) << msg;
            EXPECT_NE(msg.find(" at line "), std::string::npos) << msg;
            EXPECT_NE(msg.find(" column "), std::string::npos) << msg;
        }
    }
}

TEST(MeetingFile, ReadValuesAndPlainFileErrors) {
    TempDir dir;
    spit(dir / "meeting.json", record_with("finished_at", "") );
    auto m = read_meeting(dir.path()).value();
    EXPECT_EQ(m.id, "86399");
    EXPECT_EQ(m.finished_at, std::nullopt);
    EXPECT_EQ(m.note, std::nullopt);
    EXPECT_EQ(m.tracks.at(0).frames, 5u);

    spit(dir / "meeting.json", record_with("tracks", R"([{"track":"mic","file":"f","channels":1,"format":"f32le","device":"d"}])"));
    EXPECT_EQ(read_meeting(dir.path()).value().tracks.at(0).frames, 0u);

    spit(dir / "meeting.json", record_with("trigger", R"({"calendar":{"extra":1,"title":"Планёрка"}})"));
    EXPECT_EQ(read_meeting(dir.path()).value().trigger, Trigger::calendar("Планёрка"));

    spit(dir / "meeting.json", "{\"id\":\"\xC3\x28\"}");
    EXPECT_EQ(read_meeting(dir.path()).error().message(), "stream did not contain valid UTF-8");

    auto missing = read_meeting(dir / "none");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "No such file or directory (os error 2)");
}

TEST(MeetingJson, CompactFormsOfRecordsAndTriggers) {
    EXPECT_EQ(Trigger::manual().to_store_text(), "\"manual\"");
    EXPECT_EQ(Trigger::microphone_in_use().to_store_text(), "\"microphone-in-use\"");
    EXPECT_EQ(Trigger::meeting_app("zoom").to_store_text(), R"({"meeting-app":{"app":"zoom"}})");
    EXPECT_EQ(Trigger::calendar("Пн \"1\"").to_store_text(), R"({"calendar":{"title":"Пн \"1\""}})");

    Meeting a = sample();
    a.tracks.resize(1);
    Meeting b = sample();
    b.id = "5";
    b.started_at = 5;
    b.finished_at = 9;
    b.trigger = Trigger::manual();
    b.state = MeetingState::finished;
    b.tracks.clear();
    b.note = "n";
    EXPECT_EQ(meetings_to_compact({}), "[]");
    EXPECT_EQ(meetings_to_compact({a, b}),
              R"([{"id":"1700000000","started_at":1700000000,"finished_at":null,"trigger":{"meeting-app":{"app":"zoom"}},)"
              R"("state":"recording","sample_rate":48000,"tracks":[{"track":"system","file":"system.f32le.raw","channels":2,)"
              R"("format":"f32le","device":"Динамики \"HD\"\\ \t","frames":0}],"note":null},)"
              R"({"id":"5","started_at":5,"finished_at":9,"trigger":"manual","state":"finished","sample_rate":48000,)"
              R"("tracks":[],"note":"n"}])");
}

TEST(Recovery, InterruptedRecordsGetFramesFromTheirFiles) {
    TempDir dir;
    const auto folder = dir / "1970-01-01_00-00-05";
    Meeting m = sample();
    m.trigger = Trigger::manual();
    m.tracks.push_back(TrackInfo{TrackKind::system, "zero.raw", 0, "f32le", "d", 0});
    m.tracks.push_back(TrackInfo{TrackKind::mic, "gone.raw", 1, "f32le", "d", 77});
    std::filesystem::create_directories(folder);
    ASSERT_TRUE(write_meeting(folder, m));
    spit(folder / "system.f32le.raw", std::string(1000, 'a'));
    spit(folder / "mic.f32le.raw", std::string(999, 'a'));
    spit(folder / "zero.raw", std::string(1000, 'a'));

    Meeting done = sample();
    done.state = MeetingState::finished;
    std::filesystem::create_directories(dir / "finished");
    ASSERT_TRUE(write_meeting(dir / "finished", done));
    const std::string done_text = slurp(dir / "finished/meeting.json");
    std::filesystem::create_directories(dir / "empty");
    spit(dir / "broken/meeting.json", "{\"id\":");
    spit(dir / "plain-file", "{}");

    auto recovered = recover_interrupted_meetings(dir.path());
    ASSERT_EQ(recovered.size(), 1u);
    const Meeting& r = recovered[0];
    EXPECT_EQ(r.state, MeetingState::interrupted);
    EXPECT_EQ(r.note, std::string(kInterruptedNote));
    EXPECT_EQ(r.finished_at, std::nullopt);
    ASSERT_EQ(r.tracks.size(), 4u);
    EXPECT_EQ(r.tracks[0].frames, 125u);
    EXPECT_EQ(r.tracks[1].frames, 249u);
    EXPECT_EQ(r.tracks[2].frames, 250u);
    EXPECT_EQ(r.tracks[3].frames, 77u);
    EXPECT_EQ(read_meeting(folder).value(), r);

    EXPECT_EQ(slurp(dir / "finished/meeting.json"), done_text);
    EXPECT_EQ(slurp(dir / "broken/meeting.json"), "{\"id\":");
    EXPECT_FALSE(std::filesystem::exists(dir / "empty/meeting.json"));
    EXPECT_TRUE(recover_interrupted_meetings(dir.path()).empty());
    EXPECT_TRUE(recover_interrupted_meetings(dir / "missing").empty());
}
