#include "link/handshake.h"

#include <gtest/gtest.h>

#include "link/constants.h"
#include "link/key.h"

using namespace kv::link;

namespace {

// A decimal number as a 32-byte little-endian scalar.
Bytes32 scalar(std::string_view decimal) {
    Bytes32 out{};
    for (char d : decimal) {
        unsigned carry = static_cast<unsigned>(d - '0');
        for (auto& byte : out) {
            unsigned v = byte * 10u + carry;
            byte = static_cast<std::uint8_t>(v & 0xff);
            carry = v >> 8;
        }
    }
    return out;
}

const Bytes32 kX = scalar("2611694063369306139794446498317402240796898290761098242657700742213257926693");
const Bytes32 kY = scalar("7002393159576182977806091886122272758628412261510164356026361256515836884383");

Bytes32 seed_from(std::uint8_t first) {
    Bytes32 s{};
    for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<std::uint8_t>(first + i);
    return s;
}

Device device(const std::string& name, std::uint8_t seed_first, DeviceRole role) {
    return Device{name, signing_key_from_seed(seed_from(seed_first)).public_key(), role};
}

const Device kNode = device("NODE-1", 0x00, DeviceRole::Node);
const Device kBrain = device("Studio Mac", 0x20, DeviceRole::Brain);

// The brain's side of one exchange, as the brain computes it.
struct BrainSide {
    Hello hello;
    Confirm confirm;
};
BrainSide brain_answer(const Hello& node_hello, const std::string& code, const Device& brain = kBrain,
                       const std::optional<Bytes32>& x = kX) {
    auto a = Spake2::start(SpakeSide::A, code, BRAIN_IDENTITY, NODE_IDENTITY, x);
    auto key = a.finish(node_hello.spake);
    std::vector<std::uint8_t> transcript(node_hello.spake.begin(), node_hello.spake.end());
    transcript.insert(transcript.end(), a.message().begin(), a.message().end());
    Bytes32 shared = key ? *key : Bytes32{};
    return {Hello{{a.message().begin(), a.message().end()}}, Confirm{brain, confirm_tag(shared, transcript, BRAIN_IDENTITY, brain)}};
}

}  // namespace

TEST(Spake2, TheCommonGroupsVector) {
    auto a = Spake2::start(SpakeSide::A, "password", "idA", "idB", kX);
    auto b = Spake2::start(SpakeSide::B, "password", "idA", "idB", kY);
    auto ka = a.finish(b.message());
    auto kb = b.finish(a.message());
    ASSERT_TRUE(ka && kb);
    EXPECT_EQ(encode_hex(*ka), "712295de7219c675ddd31942184aa26e0a957cf216bc230d165b215047b520c1");
    EXPECT_EQ(*ka, *kb);
    auto wrong = Spake2::start(SpakeSide::A, "passwort", "idA", "idB", kX);
    EXPECT_NE(*wrong.finish(b.message()), *kb);
}

TEST(Pairing, TagsOfTheFixedExchange) {
    auto started = pair_start_with(kNode, "123456", kY);
    ASSERT_TRUE(started);
    auto brain = brain_answer(started->second, "123456");
    EXPECT_EQ(encode_hex(brain.confirm.tag), "7debd320264387b79e74902663db1da3e84206003ebadbd6f3fc8db55dff574e");
    auto finished = pair_finish(std::move(started->first), brain.hello, brain.confirm);
    ASSERT_TRUE(finished) << finished.error().message();
    EXPECT_EQ(finished->first, kBrain);
    EXPECT_EQ(finished->second.device, kNode);
    EXPECT_EQ(encode_hex(finished->second.tag), "4acbc3bdb18eb3555eaa5851faba354970acb3abf8ebf4b1a6359dac741ede99");
}

TEST(Pairing, NormalizingTheCode) {
    const std::pair<std::string, const char*> cases[] = {
        {"123 456", "123456"},
        {"123-456", "123456"},
        {" 1 2 3 4 5 6 ", "123456"},
        {"12-34-56", "123456"},
        {"123456\n", "123456"},
        {"123\u00a0456", "123456"},
        {"\u3000123\u2028456\t", "123456"},
        {"12345", nullptr},
        {"1234567", nullptr},
        {"12a456", nullptr},
        {"", nullptr},
        {"123\u2013456", nullptr},  // en dash stays
        {"\uff11\uff12\uff13\uff14\uff15\uff16", nullptr},
        {"١٢٣٤٥٦", nullptr},
    };
    for (const auto& [typed, want] : cases) {
        SCOPED_TRACE(typed);
        auto code = normalize_code(typed);
        if (want) {
            ASSERT_TRUE(code);
            EXPECT_EQ(*code, want);
        } else {
            ASSERT_FALSE(code);
            EXPECT_EQ(code.error().kind, PairError::Kind::BadFormat);
            EXPECT_EQ(code.error().message(), "нужно 6 цифр, а введено: " + typed);
        }
    }
}

TEST(Pairing, ErrorTexts) {
    using K = PairError::Kind;
    const std::pair<PairError, const char*> cases[] = {
        {{K::Expired, {}, {}}, "код просрочен — сгенерируйте новый"},
        {{K::Exhausted, {}, {}}, "код исчерпан: 5 попыток израсходованы, сгенерируйте новый"},
        {{K::Spent, {}, {}}, "код уже использован: одним кодом подключается одно устройство"},
        {{K::BadCode, {}, {}}, "код не подошёл"},
        {{K::BadFormat, "12 3", {}}, "нужно 6 цифр, а введено: 12 3"},
        {{K::Malformed, {}, {}}, "сообщение сопряжения испорчено"},
        {{K::OutOfOrder, {}, {}}, "шаги сопряжения идут не в том порядке"},
        {{K::WrongRole, {}, DeviceRole::Brain}, "мозг в системе один: это устройство представилось как Brain"},
        {{K::WrongRole, {}, DeviceRole::Node}, "мозг в системе один: это устройство представилось как Node"},
        {{K::NoRandom, "нет /dev/urandom", {}}, "системный источник случайных чисел недоступен: нет /dev/urandom"},
    };
    for (const auto& [e, text] : cases) EXPECT_EQ(e.message(), text);
    EXPECT_EQ((PairError{K::WrongRole, {}, DeviceRole::Node}).debug(), "WrongRole(Node)");
    EXPECT_EQ((PairError{K::BadCode, {}, {}}).debug(), "BadCode");
}

TEST(Pairing, AnOwnBrainDeviceCannotStart) {
    auto started = pair_start(device("me", 0, DeviceRole::Brain), "123456");
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error(), (PairError{PairError::Kind::WrongRole, {}, DeviceRole::Brain}));
}

TEST(Pairing, WhatTheBrainSendsDecidesTheOutcome) {
    using K = PairError::Kind;
    auto bytes = [](std::initializer_list<std::uint8_t> head, std::size_t size, std::uint8_t fill) {
        std::vector<std::uint8_t> v(head);
        v.resize(size, fill);
        return v;
    };
    std::vector<std::uint8_t> identity_point = bytes({0x41, 0x01}, 33, 0);  // decodes, but small order
    std::vector<std::uint8_t> not_a_point = bytes({0x41, 0x02}, 33, 0);
    std::vector<std::uint8_t> good;
    struct Case {
        const char* what;
        std::function<void(BrainSide&)> change;
        std::string brain_code = "123456";
        K want;
    };
    const Case cases[] = {
        {"32 bytes", [&](BrainSide& b) { b.hello.spake.resize(32); }, "123456", K::Malformed},
        {"34 bytes", [&](BrainSide& b) { b.hello.spake.push_back(0); }, "123456", K::Malformed},
        {"node side byte", [&](BrainSide& b) { b.hello.spake[0] = 0x42; }, "123456", K::Malformed},
        {"no point", [&](BrainSide& b) { b.hello.spake = not_a_point; }, "123456", K::Malformed},
        {"small order point", [&](BrainSide& b) { b.hello.spake = identity_point; }, "123456", K::BadCode},
        {"other code", [](BrainSide&) {}, "654321", K::BadCode},
        {"changed name", [](BrainSide& b) { b.confirm.device.name = "Studio Mac 2"; }, "123456", K::BadCode},
        {"changed key", [](BrainSide& b) { b.confirm.device.key[0] ^= 1; }, "123456", K::BadCode},
        {"changed tag", [](BrainSide& b) { b.confirm.tag[31] ^= 1; }, "123456", K::BadCode},
        {"role node, before the hello is looked at",
         [](BrainSide& b) {
             b.confirm.device.role = DeviceRole::Node;
             b.hello.spake.clear();
         },
         "123456", K::WrongRole},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto started = pair_start(kNode, "123456");
        ASSERT_TRUE(started);
        auto brain = brain_answer(started->second, c.brain_code, kBrain, std::nullopt);
        c.change(brain);
        auto finished = pair_finish(std::move(started->first), brain.hello, brain.confirm);
        ASSERT_FALSE(finished);
        EXPECT_EQ(finished.error().kind, c.want);
        if (c.want == K::WrongRole) { EXPECT_EQ(finished.error().role, DeviceRole::Node); }
    }
}

TEST(Pairing, TheTranscriptPutsTheNodeFirstOnBothSides) {
    auto started = pair_start_with(kNode, "123456", kY);
    ASSERT_TRUE(started);
    auto a = Spake2::start(SpakeSide::A, "123456", BRAIN_IDENTITY, NODE_IDENTITY, kX);
    auto shared = *a.finish(started->second.spake);
    std::vector<std::uint8_t> swapped(a.message().begin(), a.message().end());
    swapped.insert(swapped.end(), started->second.spake.begin(), started->second.spake.end());
    Confirm confirm{kBrain, confirm_tag(shared, swapped, BRAIN_IDENTITY, kBrain)};
    Hello hello{{a.message().begin(), a.message().end()}};
    auto finished = pair_finish(std::move(started->first), hello, confirm);
    ASSERT_FALSE(finished);
    EXPECT_EQ(finished.error().kind, PairError::Kind::BadCode);
}
