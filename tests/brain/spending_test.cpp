#include "brain/spending.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

using namespace kv;

TEST(Spending, WrittenInTableOrderWithZeroAsADouble) {
    EXPECT_EQ(spending_to_json(Spending{}).dump(),
              R"({"spent":0.0,"limit":0.0,"share":0.0,"by_source":{},"cloud_allowed":true,"warning":null})");
    Spending s;
    s.spent = std::numeric_limits<double>::quiet_NaN();
    s.limit = std::numeric_limits<double>::infinity();
    s.share = 0.1;
    s.by_source = {{"transcription", 2.0}, {"chat", 1.5}, {"Я", 0.0}};
    s.cloud_allowed = false;
    s.warning = "лимит близко";
    EXPECT_EQ(spending_to_json(s).dump(),
              R"({"spent":null,"limit":null,"share":0.1,"by_source":{"chat":1.5,"transcription":2.0,"Я":0.0},)"
              R"("cloud_allowed":false,"warning":"лимит близко"})");
}

TEST(Spending, ReaderTakesAnyNumberAndRefusesWrongTypes) {
    Spending brain;
    brain.spent = 1.5;
    brain.by_source = {{"chat", 1.5}};
    Spending full;
    full.spent = 3;
    full.limit = 10;
    full.share = 0.25;
    full.by_source = {{"a", -1}, {"b", 2}};
    full.cloud_allowed = false;
    full.warning = "w";
    const std::pair<const char*, std::optional<Spending>> cases[] = {
        {R"({"spent":1.5,"by_source":{"chat":1.5}})", brain},
        {R"({"spent":1.5,"by_source":{"chat":1.5},"warning":null,"extra":[1]})", brain},
        {R"({"spent":3,"limit":10,"share":0.25,"by_source":{"b":2,"a":-1},"cloud_allowed":false,"warning":"w"})", full},
        {R"([3,10,0.25,{"a":-1,"b":2},false,"w"])", full},
        {R"([1.5,0,0,{"chat":1.5}])", brain},
        {R"([1.5,0,0,{"chat":1.5},true,null])", brain},
        {R"({"spent":1.5})", std::nullopt},
        {R"({"spent":"1.5","by_source":{}})", std::nullopt},
        {R"({"spent":1,"by_source":{"chat":"1"}})", std::nullopt},
        {R"({"spent":1,"by_source":{},"limit":null})", std::nullopt},
        {R"({"spent":1,"by_source":{},"cloud_allowed":1})", std::nullopt},
        {R"({"spent":1,"by_source":{},"warning":5})", std::nullopt},
        {R"([1,0,0])", std::nullopt},
        {R"([1,0,0,{},true,null,7])", std::nullopt},
        {R"("spent")", std::nullopt},
    };
    for (const auto& [text, want] : cases) {
        SCOPED_TRACE(text);
        auto v = json::parse(text);
        ASSERT_TRUE(v);
        EXPECT_EQ(spending_from_json(*v), want);
    }
}

TEST(Spending, EveryWrittenValueReadsBack) {
    Spending s;
    s.spent = 0.0027;
    s.limit = 1e16;
    s.share = -0.0;
    s.by_source = {{" пробел ", 1e-7}, {"\"кавычки\"\n", 5}};
    s.warning = "строка\nвторая";
    auto v = json::parse(spending_to_json(s).dump());
    ASSERT_TRUE(v);
    EXPECT_EQ(spending_from_json(*v), s);
}
