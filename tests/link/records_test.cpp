#include "link/records.h"

#include <gtest/gtest.h>

#include <string>

using namespace kv::link;

namespace {

const std::string kKeyHex = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";

Bytes32 counting_key() {
    Bytes32 k{};
    for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(i);
    return k;
}

std::string device_text(const std::string& key) { return R"({"name":"mac","key":")" + key + R"(","role":"brain"})"; }

std::string nested(std::size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); }

// Reads `text` as T; with an expected error, checks the message starts with it.
template <class T>
void expect_read(const std::string& text, const char* error) {
    SCOPED_TRACE(text.substr(0, 200));
    auto r = from_text<T>(text);
    if (!error) {
        EXPECT_TRUE(r.has_value()) << r.error().message();
    } else {
        ASSERT_FALSE(r.has_value());
        EXPECT_TRUE(r.error().message().starts_with(error)) << r.error().message();
    }
}

}  // namespace

TEST(LinkHex, DecodeOrderOfFaults) {
    struct Case {
        std::string text;
        const char* error;  // nullptr: 32 bytes read
    };
    std::string upper = kKeyHex;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    std::string g_at_4 = kKeyHex;
    g_at_4[4] = 'g';
    const Case cases[] = {
        {upper, nullptr},
        {"000102030405060708090A0b0C0d0e0f101112131415161718191a1b1c1d1e1f", nullptr},
        {kKeyHex.substr(0, 62), "ожидались 32 байта"},
        {kKeyHex.substr(0, 63), "odd number of digits"},
        {g_at_4, "invalid character `g` at position 4"},
        {kKeyHex + "\n", "odd number of digits"},
        {" " + kKeyHex.substr(0, 63), "invalid character ` ` at position 0"},
        {"", "ожидались 32 байта"},
        {"0x" + kKeyHex.substr(0, 62), "invalid character `x` at position 1"},
        // The position counts bytes; a Cyrillic letter is named whole.
        {"00я" + kKeyHex.substr(0, 60), "invalid character `я` at position 2"},
        // Length is counted in bytes, and looked at before any character: 1 + 63 characters are 65 bytes.
        {"я" + kKeyHex.substr(0, 63), "odd number of digits"},
        {"я" + kKeyHex.substr(0, 62), "invalid character `я` at position 0"},
        {"00\t" + kKeyHex.substr(0, 61), "invalid character `\\u{9}` at position 2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        auto r = decode_hex_exact<32>(c.text);
        if (!c.error) {
            ASSERT_TRUE(r.has_value()) << r.error();
            EXPECT_EQ(*r, counting_key());
        } else {
            ASSERT_FALSE(r.has_value());
            EXPECT_EQ(r.error(), c.error);
        }
    }
    EXPECT_EQ(decode_hex_exact<64>(kKeyHex).error(), "ожидались 64 байта");
    EXPECT_EQ(decode_hex("")->size(), 0u);
    EXPECT_EQ(encode_hex(counting_key()), kKeyHex);
    EXPECT_EQ(encode_hex(std::vector<std::uint8_t>{}), "");
}

TEST(LinkRecords, DeviceReading) {
    std::string g_at_4 = kKeyHex;
    g_at_4[4] = 'g';
    expect_read<Device>(device_text(kKeyHex), nullptr);
    expect_read<Device>(device_text(kKeyHex.substr(0, 62)), "ожидались 32 байта at line 1 column");
    expect_read<Device>(device_text(kKeyHex.substr(0, 63)), "odd number of digits at line 1");
    expect_read<Device>(device_text(g_at_4), "invalid character `g` at position 4 at line 1");
    expect_read<Device>(device_text(""), "ожидались 32 байта");
    expect_read<Device>(R"({"name":"mac","key":")" + kKeyHex + R"(","role":"Brain"})",
                        "unknown variant `Brain`, expected `brain` or `node`");
    expect_read<Device>(R"({"name":"mac","key":")" + kKeyHex + R"(","role":"NODE"})", "unknown variant `NODE`");
    expect_read<Device>(R"({"name":"mac","key":")" + kKeyHex + R"("})", "missing field `role`");
    expect_read<Device>(R"({"name":"a","name":"b","key":")" + kKeyHex + R"(","role":"node"})",
                        "duplicate field `name`");
    expect_read<Device>(R"({"key":")" + kKeyHex + R"(","role":"node","name":""})", nullptr);
    expect_read<Device>(R"({"name":1,"key":")" + kKeyHex + R"(","role":"node"})",
                        "invalid type: integer `1`, expected a string");
    expect_read<Device>(R"(["mac"])", "invalid type: sequence, expected struct Device");

    // Upper-case key reads as the same key and writes back in lower case; unknown members are gone.
    std::string upper = kKeyHex;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    auto d = from_text<Device>(R"({"x":{"y":[1,{"z":null}]},"name":"mac","key":")" + upper +
                               R"(","role":"brain","x":2})");
    ASSERT_TRUE(d.has_value()) << d.error().message();
    EXPECT_EQ(d->key, counting_key());
    EXPECT_EQ(*to_json(*d), device_text(kKeyHex));
}

TEST(LinkRecords, ItemReading) {
    const std::string base = R"("id":"a1","seq":3,"kind":"agent.message","class":"durable","queued_at":7)";
    expect_read<Item>("{" + base + R"(,"payload":null})", nullptr);
    expect_read<Item>("{" + base + "}", "missing field `payload`");
    expect_read<Item>(R"({"seq":3,"class":"durable","payload":1,"queued_at":7})", "missing field `id`");
    expect_read<Item>(R"({"id":"a","seq":-1,"kind":"k","class":"durable","payload":1,"queued_at":7})",
                      "invalid value: integer `-1`, expected u64");
    expect_read<Item>(R"({"id":"a","seq":1.5,"kind":"k","class":"durable","payload":1,"queued_at":7})",
                      "invalid type: floating point `1.5`, expected u64");
    expect_read<Item>("{" + base + R"(,"payload":1,"attempts":4294967296})",
                      "invalid value: integer `4294967296`, expected u32");
    expect_read<Item>("{" + base + R"(,"payload":1,"attempts":4294967295})", nullptr);
    expect_read<Item>(R"({"id":"a","seq":18446744073709551616,"kind":"k","class":"durable","payload":1,"queued_at":7})",
                      "invalid type: floating point");
    expect_read<Item>(R"({"id":"a","seq":1,"kind":"k","class":"Durable","payload":1,"queued_at":7})",
                      "unknown variant `Durable`, expected `durable` or `perishable`");
    expect_read<Item>("{" + base + R"(,"payload":[1e400]})", "number overflow at line 1");

    auto item = from_text<Item>("{" + base + R"(,"payload":null})");
    ASSERT_TRUE(item.has_value());
    EXPECT_EQ(item->attempts, 0u);
    EXPECT_EQ(*to_json(*item), "{" + std::string(R"("id":"a1","seq":3,"kind":"agent.message","class":"durable",)") +
                                   R"("payload":null,"queued_at":7,"attempts":0})");
}

TEST(LinkRecords, PayloadObjectsAreMaps) {
    auto item = from_text<Item>(
        R"({"id":"i","seq":1,"kind":"k","class":"perishable","queued_at":0,"attempts":2,)"
        R"("payload":{"b":1,"a":{"z":true,"y":null},"b":[18446744073709551615,-9223372036854775808,1.5,-0.25,"é"]}})");
    ASSERT_TRUE(item.has_value()) << item.error().message();
    EXPECT_TRUE(item->payload["b"][0].is_number_unsigned());
    EXPECT_TRUE(item->payload["b"][1].is_number_integer());
    EXPECT_TRUE(item->payload["b"][2].is_number_float());
    EXPECT_EQ(*to_json(*item),
              R"({"id":"i","seq":1,"kind":"k","class":"perishable",)"
              R"("payload":{"a":{"y":null,"z":true},"b":[18446744073709551615,-9223372036854775808,1.5,-0.25,"é"]},)"
              R"("queued_at":0,"attempts":2})");
    // Keys in byte order, not by any locale: upper case before lower, ASCII before UTF-8.
    auto order = from_text<Item>(
        R"({"id":"i","seq":1,"kind":"k","class":"durable","queued_at":0,"payload":{"я":1,"b":2,"B":3,"_":4}})");
    ASSERT_TRUE(order.has_value());
    EXPECT_EQ(order->payload.dump(), R"({"B":3,"_":4,"b":2,"я":1})");
}

TEST(LinkRecords, ArtifactAndTaggedRecords) {
    expect_read<Artifact>(R"({"sha256":"0123456789","name":"a.mp3","size":5})", nullptr);
    expect_read<Artifact>(R"({"sha256":"0123456789","name":"a.mp3"})", "missing field `size`");
    expect_read<Reply>(R"({"reply":"need"})", "missing field `from`");
    expect_read<Reply>(R"({"from":3})", "missing field `reply`");
    expect_read<Reply>(R"({"reply":"Need","from":3})", "unknown variant `Need`, expected `have` or `need`");
    expect_read<Reply>(R"({"reply":"have","reply":"have"})", "duplicate field `reply`");
    expect_read<Reply>(R"({"reply":3})", "invalid type: integer `3`, expected a string");
    expect_read<Reply>(R"("have")", "invalid type: string \"have\", expected internally tagged enum Reply");
    expect_read<Outcome>(R"({"outcome":"stored"})", "missing field `path`");
    expect_read<Outcome>(R"({"outcome":"bad"})", "unknown variant `bad`, expected `stored` or `corrupt`");

    auto have = from_text<Reply>(R"({"from":9,"reply":"have"})");
    ASSERT_TRUE(have.has_value());
    EXPECT_EQ(*have, (Reply{Reply::Kind::Have, 0}));
    EXPECT_EQ(*to_json(*have), R"({"reply":"have"})");
    auto need = from_text<Reply>(R"({"from":9,"reply":"need"})");
    ASSERT_TRUE(need.has_value());
    EXPECT_EQ(*to_json(*need), R"({"reply":"need","from":9})");
    auto corrupt = from_text<Outcome>(R"({"outcome":"corrupt","path":"/x"})");
    ASSERT_TRUE(corrupt.has_value());
    EXPECT_EQ(*to_json(*corrupt), R"({"outcome":"corrupt"})");
    EXPECT_EQ(*to_json(Outcome{Outcome::Kind::Stored, "/a/b"}), R"({"outcome":"stored","path":"/a/b"})");
    // The one writing failure: a path that no JSON text can carry.
    EXPECT_FALSE(to_json(Outcome{Outcome::Kind::Stored, "bad\xFF"}).has_value());

    Artifact a{"ab12", "запись.mp3", 42};
    EXPECT_EQ(*to_json(a), R"({"sha256":"ab12","name":"запись.mp3","size":42})");
    EXPECT_EQ(to_payload(a).dump(-1, ' ', false), R"({"name":"запись.mp3","sha256":"ab12","size":42})");
}

TEST(LinkRecords, PairingMessages) {
    expect_read<Hello>(R"({"spake":""})", nullptr);
    expect_read<Hello>(R"({"spake":"abc"})", "odd number of digits");
    expect_read<Hello>(R"({"spake":"ab"} {"spake":"ab"})", "parse error");
    expect_read<Hello>("{\"spake\":\"ab\"}\r\n\t ", nullptr);
    expect_read<Hello>(R"({"spake":"ab"} x)", "parse error");
    expect_read<Confirm>(R"({"device":)" + device_text(kKeyHex) + R"(,"tag":")" + kKeyHex.substr(2) + "\"}",
                         "ожидались 32 байта");
    expect_read<Confirm>(R"({"device":{"name":"m","key":")" + kKeyHex + R"("},"tag":")" + kKeyHex + "\"}",
                         "missing field `role`");

    Hello h{{0x00, 0xab, 0xff}};
    EXPECT_EQ(*to_json(h), R"({"spake":"00abff"})");
    EXPECT_EQ(*from_text<Hello>(*to_json(h)), h);
    Confirm c{Device{"mac", counting_key(), DeviceRole::Brain}, counting_key()};
    EXPECT_EQ(*to_json(c), R"({"device":)" + device_text(kKeyHex) + R"(,"tag":")" + kKeyHex + "\"}");
    EXPECT_EQ(*from_text<Confirm>(*to_json(c)), c);
}

TEST(LinkRecords, TextsAreEscapedMinimallyAndReadBack) {
    const std::string awkward[] = {" padded ", "quote\" back\\slash /", "\b\t\n\f\r\x01\x1f\x7f", "Привет, мир",
                                   "", "emoji \xF0\x9F\x98\x80"};
    for (const std::string& name : awkward) {
        SCOPED_TRACE(name);
        Device d{name, counting_key(), DeviceRole::Node};
        auto text = to_json(d);
        ASSERT_TRUE(text.has_value());
        auto back = from_text<Device>(*text);
        ASSERT_TRUE(back.has_value()) << back.error().message();
        EXPECT_EQ(*back, d);
    }
    Device d{"q\"b\\s/\b\t\n\f\r\x01\x7fй", counting_key(), DeviceRole::Node};
    EXPECT_EQ(*to_json(d), R"({"name":"q\"b\\s/\b\t\n\f\r\u0001)" "\x7f" R"(й","key":")" + kKeyHex +
                               R"(","role":"node"})");
}

TEST(LinkRecords, DepthLimit) {
    auto payload = [](std::size_t levels) {
        return R"({"id":"i","seq":1,"kind":"k","class":"durable","queued_at":0,"payload":)" + nested(levels) + "}";
    };
    expect_read<Item>(payload(127), nullptr);  // the item object is the first level
    expect_read<Item>(payload(128), "nesting deeper than 128 levels at line 1 column");
    expect_read<Item>(payload(100000), "nesting deeper than 128 levels");
    expect_read<Device>(R"({"extra":)" + nested(200) + "}", "nesting deeper than 128 levels");
}
