#include "processing/transcript.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace kv::processing {
namespace {

TEST(SrtTimestamp, RoundsToTheMillisecondWithCarries) {
    struct Case {
        double seconds;
        const char* expected;
    };
    const Case cases[] = {
        {0, "00:00:00,000"},
        {3600 + 120 + 5.5, "01:02:05,500"},
        {59.9996, "00:01:00,000"},
        {99 * 3600 + 59 * 60 + 59.9, "99:59:59,900"},
        {100 * 3600, "100:00:00,000"},
        {0.0025, "00:00:00,003"},  // half away from zero, not to even
        {-4, "00:00:00,000"},
        {std::nan(""), "00:00:00,000"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.seconds);
        EXPECT_EQ(srt_timestamp(c.seconds), c.expected);
    }
}

TEST(TranscriptForms, EmptyTranscript) {
    Transcript t;
    EXPECT_EQ(t.to_json(), "{\n  \"segments\": []\n}");
    EXPECT_EQ(transcript_srt(t.segments), "");
    EXPECT_EQ(transcript_text(t.segments), "");
}

TEST(TranscriptForms, BlankSegmentIsInJsonAndSrtButNotInText) {
    Transcript t{{
        {0.0, 2.25, "собеседники", " Добрый день "},
        {3, 4.5, "Анна", "   "},
        {5, 6, "Анна", "Кавычки \" и \\ и\nперенос"},
    }};
    EXPECT_EQ(t.to_json(),
              "{\n"
              "  \"segments\": [\n"
              "    {\n"
              "      \"start\": 0.0,\n"
              "      \"end\": 2.25,\n"
              "      \"speaker\": \"собеседники\",\n"
              "      \"text\": \" Добрый день \"\n"
              "    },\n"
              "    {\n"
              "      \"start\": 3.0,\n"
              "      \"end\": 4.5,\n"
              "      \"speaker\": \"Анна\",\n"
              "      \"text\": \"   \"\n"
              "    },\n"
              "    {\n"
              "      \"start\": 5.0,\n"
              "      \"end\": 6.0,\n"
              "      \"speaker\": \"Анна\",\n"
              "      \"text\": \"Кавычки \\\" и \\\\ и\\nперенос\"\n"
              "    }\n"
              "  ]\n"
              "}");
    EXPECT_EQ(transcript_srt(t.segments),
              "1\n00:00:00,000 --> 00:00:02,250\nсобеседники: Добрый день\n"
              "\n"
              "2\n00:00:03,000 --> 00:00:04,500\nАнна: \n"
              "\n"
              "3\n00:00:05,000 --> 00:00:06,000\nАнна: Кавычки \" и \\ и\nперенос\n");
    EXPECT_EQ(transcript_text(t.segments), "[собеседники] Добрый день\n[Анна] Кавычки \" и \\ и\nперенос");

    auto back = Transcript::from_json(t.to_json());
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(*back, t);
}

TEST(TranscriptForms, IntegerTimeReadsAsFloatAndIsWrittenBackSo) {
    auto t = Transcript::from_json(
        R"({"segments":[{"start":3,"end":4,"speaker":"s","text":"t","extra":[1]}],"version":{"x":null}})");
    ASSERT_TRUE(t) << t.error().message();
    ASSERT_EQ(t->segments.size(), 1u);
    EXPECT_EQ(t->segments[0].start, 3.0);
    EXPECT_NE(t->to_json().find("\"start\": 3.0,"), std::string::npos);
}

TEST(TranscriptForms, ReaderRefusals) {
    const char* bad[] = {
        "\xEF\xBB\xBF{\"segments\":[]}",                                                 // byte-order mark
        R"({"segments":[{"start":1,"end":2,"text":"t"}]})",                              // no speaker
        R"({"segments":[{"start":null,"end":2,"speaker":"s","text":"t"}]})",             // null time
        R"({"segments":[{"start":1,"end":2,"speaker":5,"text":"t"}]})",                  // number as speaker
        R"({"segments":[{"start":1,"start":1,"end":2,"speaker":"s","text":"t"}]})",      // repeated key
        R"({"segments":[],"segments":[]})",                                              // repeated key
        R"({"Segments":[]})",                                                            // case matters
        R"({"segments":[{"start":1e400,"end":2,"speaker":"s","text":"t"}]})",            // overflowing time
        "{\"segments\":[]} x",                                                           // trailing text
    };
    for (const char* text : bad) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(Transcript::from_json(text));
    }
    EXPECT_TRUE(Transcript::from_json(" \r\n\t{\"segments\":[]}\n\t "));
}

TEST(TranscriptForms, DeserializeFromParsedValue) {
    json::Json v = json::Json::parse(R"({"segments":[{"start":1,"end":2.5,"speaker":"мак","text":"привет"}]})");
    auto t = Transcript::deserialize(v);
    ASSERT_TRUE(t) << t.error().message();
    EXPECT_EQ(t->segments, (std::vector<Segment>{{1.0, 2.5, "мак", "привет"}}));
    EXPECT_FALSE(Transcript::deserialize(json::Json::parse(R"({"segments":[{"start":"1"}]})")));

    EXPECT_EQ(label_peer_segments(t->segments, "собеседники")[0].speaker, "собеседники");
    EXPECT_EQ(label_mixed_segments(t->segments)[0].speaker, "запись");
}

TEST(CloudResponse, OptionalFieldsAndStrictSegments) {
    auto empty = Response::from_json("{}");
    ASSERT_TRUE(empty);
    EXPECT_EQ(*empty, Response{});

    auto full = Response::from_json(R"({"task":"transcribe","text":" всё ","segments":[{"id":0,"start":0,"end":1.5,"text":"всё"}]})");
    ASSERT_TRUE(full) << full.error().message();
    EXPECT_EQ(*full, (Response{{{0.0, 1.5, "всё"}}, " всё "}));

    EXPECT_FALSE(Response::from_json(R"({"segments":[{"start":0,"end":1}]})"));
    EXPECT_FALSE(Response::from_json(R"({"text":"a","text":"b"})"));
    EXPECT_FALSE(Response::from_json("\xEF\xBB\xBF{}"));
}

}  // namespace
}  // namespace kv::processing
