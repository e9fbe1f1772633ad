#include "link/frame.h"

#include <gtest/gtest.h>

#include <string>

using namespace kv::link;

namespace {

const std::string N = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
const std::string S = N + "202122232425262728292a2b2c2d2e2f303132333435363738393a3b3c3d3e3f";

// One compact text of every kind, in declaration order: what the writer gives and the reader takes.
const std::string kGolden[16] = {
    R"({"frame":"challenge","nonce":")" + N + "\"}",
    R"({"frame":"auth","device":{"name":"Рабочий ноутбук","key":")" + N + R"(","role":"node"},"nonce":")" + N +
        R"(","signature":")" + S + "\"}",
    R"({"frame":"welcome","device":{"name":"mac","key":")" + N + R"(","role":"brain"},"signature":")" + S + "\"}",
    R"({"frame":"deliver","item":{"id":"0123456789abcdef0123456789abcdef","seq":12,"kind":"guests.set",)"
    R"("class":"durable","payload":{"a":[1,-2,2.5,null,true,"x"],"b":{}},"queued_at":1700000000,"attempts":1}})",
    R"({"frame":"ack","id":"i1"})",
    R"({"frame":"reject","id":"i1","reason":"нет места"})",
    R"({"frame":"offer","artifact":{"sha256":"ab","name":"встреча.mp3","size":1048576}})",
    R"({"frame":"resume","sha256":"ab","reply":{"reply":"need","from":4096}})",
    R"({"frame":"complete","sha256":"ab"})",
    R"({"frame":"stored","sha256":"ab","outcome":{"outcome":"stored","path":"/Users/x/in/a.mp3"}})",
    R"({"frame":"state","what":"components"})",
    R"({"frame":"state-is","what":"components","value":[{"name":"agent","up":true}]})",
    R"({"frame":"command","id":"job-1","action":"run"})",
    R"({"frame":"command-taken","id":"job-1","action":"run","error":null})",
    R"({"frame":"answer","id":"i1","text":"Готово.\nДа \"так\""})",
    R"({"frame":"answer-part","id":"i1","text":"Гото"})",
};

std::string serialized(const Frame& f) {
    std::string out;
    auto r = f.serialize(out);
    EXPECT_TRUE(r.has_value()) << r.error().message();
    return out;
}

void expect_error(const std::string& text, const std::string& start) {
    SCOPED_TRACE(text.substr(0, 200));
    auto r = Frame::from_text(text);
    ASSERT_FALSE(r.has_value()) << "parsed as " << serialized(*r);
    EXPECT_TRUE(r.error().message().starts_with(start)) << r.error().message();
}

const std::string kAllNames =
    "`challenge`, `auth`, `welcome`, `deliver`, `ack`, `reject`, `offer`, `resume`, `complete`, `stored`, "
    "`state`, `state-is`, `command`, `command-taken`, `answer`, `answer-part`";

}  // namespace

TEST(LinkFrame, GoldenTextOfEveryKindReadsAndWritesBack) {
    for (std::size_t i = 0; i < 16; ++i) {
        SCOPED_TRACE(kGolden[i]);
        auto f = Frame::from_text(kGolden[i]);
        ASSERT_TRUE(f.has_value()) << f.error().message();
        EXPECT_EQ(f->body.index(), i);
        EXPECT_EQ(f->wire_name(), Frame::wire_names()[i]);
        EXPECT_EQ(serialized(*f), kGolden[i]);
        EXPECT_EQ(*Frame::from_text(serialized(*f)), *f);
    }
    // serialize appends.
    std::string buffer = "x";
    ASSERT_TRUE(Frame{Frame::Ack{"a"}}.serialize(buffer).has_value());
    EXPECT_EQ(buffer, R"(x{"frame":"ack","id":"a"})");
}

TEST(LinkFrame, MembersInAnyOrderAndUnknownOnesIgnored) {
    auto last = Frame::from_text(R"({"id":"i1","reason":"нет места","frame":"reject"})");
    ASSERT_TRUE(last.has_value());
    EXPECT_EQ(serialized(*last), kGolden[5]);
    auto extra = Frame::from_text(
        R"({"zz":[1,{"a":[]}],"frame":"ack","ID":"x","id":"i1","reason":{"deep":{"er":null}},"id2":"y"})");
    ASSERT_TRUE(extra.has_value());
    EXPECT_EQ(*extra, *Frame::from_text(kGolden[4]));
    auto spaced = Frame::from_text(" \r\n{ \"frame\" : \"ack\" ,\t\"id\" : \"i1\" } \n\n ");
    ASSERT_TRUE(spaced.has_value());
    EXPECT_EQ(serialized(*spaced), kGolden[4]);
    // Every kind parses, whoever normally sends it.
    auto deliver = Frame::from_text(kGolden[3]);
    ASSERT_TRUE(deliver.has_value());
    EXPECT_TRUE(std::holds_alternative<Frame::Deliver>(deliver->body));
}

TEST(LinkFrame, RefusedTexts) {
    const std::pair<std::string, std::string> cases[] = {
        {R"({"frame":"Ack","id":"i"})", "unknown variant `Ack`, expected one of " + kAllNames + " at line 1 column 14"},
        {R"({"frame":"state_is","what":"w","value":1})", "unknown variant `state_is`"},
        {R"({"frame":"","id":"i"})", "unknown variant ``"},
        // The kind is refused as soon as it is read, however broken the rest is.
        {R"({"frame":"nope",,, ]]] "oops)", "unknown variant `nope`, expected one of " + kAllNames},
        {"{\"frame\":\"nope\"\xFF\xFE", "unknown variant `nope`"},
        {R"({"frame":7,"id":"i"})", "invalid type: integer `7`, expected a string"},
        {R"({"frame":"ack","frame":"ack","id":"i"})", "duplicate field `frame`"},
        {R"({"id":"i"})", "missing field `frame`"},
        {R"({"id":"i"} x)", "missing field `frame`"},
        {"", "parse error"},
        {"   ", "parse error"},
        {R"("ack")", "invalid type: string \"ack\", expected internally tagged enum Frame"},
        {"[]", "invalid type: sequence"},
        {"null", "invalid type: null"},
        {R"({"frame":"ack","id":"i"}{"frame":"ack","id":"i"})", "parse error"},
        {R"({"frame":"ack","id":"i"} x)", "parse error"},
        {R"({"frame":"ack","id":"i")", "parse error"},
        {R"({"frame":"ack","id":1})", "invalid type: integer `1`, expected a string"},
        {R"({"frame":"ack","id":"a","id":"b"})", "duplicate field `id`"},
        {R"({"frame":"reject"})", "missing field `id`"},
        {R"({"frame":"auth","signature":")" + S + R"("})", "missing field `device`"},
        {R"({"frame":"state-is","what":"w"})", "missing field `value`"},
        {R"({"frame":"resume","sha256":"ab","reply":"have"})", "invalid type: string \"have\""},
        {R"({"frame":"resume","sha256":"ab","reply":"need","from":1})", "invalid type: string \"need\""},
        {R"({"frame":"stored","sha256":"ab","outcome":{"outcome":"stored"}})", "missing field `path`"},
        {R"({"frame":"deliver","item":{"id":"i"}})", "missing field `seq`"},
        {R"({"frame":"command-taken","id":"i","action":"a","error":5})", "invalid type: integer `5`"},
        {R"({"frame":"challenge","nonce":")" + N.substr(0, 63) + "\"}", "odd number of digits"},
        {R"({"frame":"challenge","nonce":")" + N.substr(0, 62) + "\"}", "ожидались 32 байта at line 1 column"},
        {R"({"frame":"challenge","nonce":")" + S + "\"}", "ожидались 32 байта"},
        {R"({"frame":"welcome","device":{"name":"m","key":")" + N + R"(","role":"brain"},"signature":")" +
             S.substr(0, 126) + "\"}",
         "ожидались 64 байта"},
        {R"({"frame":"welcome","device":{"name":"m","key":")" + N + R"(","role":"brain"},"signature":")" + N + "\"}",
         "ожидались 64 байта"},
        {R"({"frame":"challenge","nonce":"zz)" + N.substr(2) + "\"}", "invalid character `z` at position 0"},
        {"{\"frame\":\"answer\",\"id\":\"i\",\"text\":\"\xC3\x28\"}", "parse error"},
    };
    for (const auto& [text, error] : cases) expect_error(text, error);
}

TEST(LinkFrame, OptionalErrorAndNullValue) {
    auto absent = Frame::from_text(R"({"frame":"command-taken","id":"j","action":"run"})");
    auto null = Frame::from_text(R"({"frame":"command-taken","id":"j","action":"run","error":null})");
    auto text = Frame::from_text(R"({"frame":"command-taken","id":"j","action":"run","error":"занято"})");
    ASSERT_TRUE(absent && null && text);
    EXPECT_FALSE(std::get<Frame::CommandTaken>(absent->body).error.has_value());
    EXPECT_EQ(*absent, *null);
    EXPECT_EQ(std::get<Frame::CommandTaken>(text->body).error, "занято");
    EXPECT_EQ(serialized(*absent), R"({"frame":"command-taken","id":"j","action":"run","error":null})");

    auto state = Frame::from_text(R"({"frame":"state-is","what":"w","value":null})");
    ASSERT_TRUE(state.has_value());
    EXPECT_TRUE(std::get<Frame::StateIs>(state->body).value.is_null());
}

TEST(LinkFrame, HexCaseAndValueMaps) {
    std::string upper = N;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    auto a = Frame::from_text(R"({"frame":"challenge","nonce":")" + upper + "\"}");
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ(*a, *Frame::from_text(kGolden[0]));

    auto v = Frame::from_text(R"({"frame":"state-is","what":"w","value":{"b":1,"a":2,"b":{"y":0,"x":[]}}})");
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(serialized(*v), R"({"frame":"state-is","what":"w","value":{"a":2,"b":{"x":[],"y":0}}})");

    // An offer writes its artifact in declared order; the same artifact in a payload comes out in key order.
    Artifact art{"ab", "встреча.mp3", 7};
    Item offer_item = Item{"ab", 1, "artifact.offer", ItemClass::Durable, to_payload(art), 0, 0};
    EXPECT_EQ(serialized(Frame{Frame::Offer{art}}),
              R"({"frame":"offer","artifact":{"sha256":"ab","name":"встреча.mp3","size":7}})");
    EXPECT_EQ(serialized(Frame{Frame::Deliver{offer_item}}),
              R"({"frame":"deliver","item":{"id":"ab","seq":1,"kind":"artifact.offer","class":"durable",)"
              R"("payload":{"name":"встреча.mp3","sha256":"ab","size":7},"queued_at":0,"attempts":0}})");
}

TEST(LinkFrame, NestingIsCappedWhileReading) {
    auto with_value = [](std::size_t levels) {
        return R"({"frame":"state-is","what":"w","value":)" + std::string(levels, '[') + std::string(levels, ']') +
               "}";
    };
    EXPECT_TRUE(Frame::from_text(with_value(126)).has_value());  // 127 levels with the frame object
    expect_error(with_value(127), "nesting deeper than 127 levels at line 1 column");
    // A hostile depth in an ignored member is refused without building it.
    expect_error(R"({"frame":"ack","id":"i","x":)" + std::string(1'000'000, '['), "nesting deeper than 127 levels");
    expect_error(std::string(1'000'000, '{'), "parse error");
    expect_error(std::string(1'000'000, '['), "nesting deeper than 127 levels");
}

TEST(LinkFrame, ValuesAreCappedWhileReadingButALongTextIsOne) {
    // The frame object, its two texts and the array: four values beside the array's items.
    auto with_items = [](std::size_t n) {
        std::string items = "0";
        for (std::size_t i = 1; i < n; ++i) items += ",0";
        return R"({"frame":"state-is","what":"w","value":[)" + items + "]}";
    };
    EXPECT_TRUE(Frame::from_text(with_items(kFrameMaxValues - 4)).has_value());
    expect_error(with_items(kFrameMaxValues - 3), fmt::format("more than {} values", kFrameMaxValues));
    const std::string transcript(64u << 20, 'a');
    EXPECT_TRUE(Frame::from_text(R"({"frame":"answer","id":"i","text":")" + transcript + R"("})").has_value());
    // The brain's texts inside frames are read with the same caps.
    EXPECT_FALSE(parse_brain_json(with_items(kFrameMaxValues)));
    EXPECT_EQ(parse_brain_json(R"({"a":[1,2]})"), nlohmann::json::parse(R"({"a":[1,2]})"));
    EXPECT_FALSE(parse_brain_json(std::string(200, '[') + std::string(200, ']')));
}

TEST(LinkFrame, WritingRefusesTextThatIsNotUtf8) {
    std::string out = "keep";
    auto r = Frame{Frame::Answer{"i", "bad\xC3"}}.serialize(out);
    EXPECT_FALSE(r.has_value());
    EXPECT_EQ(out, "keep");
}
