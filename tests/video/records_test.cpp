#include "video/records.h"

#include <gtest/gtest.h>

using namespace kv;

namespace {

template <class T>
std::optional<T> read(std::string_view text) {
    auto v = json::parse(text);
    if (!v) return std::nullopt;
    auto r = T::decode(*v);
    if (!r) return std::nullopt;
    return *r;
}

std::string repeat(std::string_view piece, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += piece;
    return out;
}

}  // namespace

TEST(VideoRecords, StyleAndCharacterForms) {
    const std::pair<const char*, std::optional<Style>> styles[] = {
        {R"({"look":"l","palette":"p","camera":"c"})", Style{"l", "p", "c", ""}},
        {R"({"look":"l","palette":"p","camera":"c","avoid":"a","x":[1]})", Style{"l", "p", "c", "a"}},
        {R"(["l","p","c"])", Style{"l", "p", "c", ""}},
        {R"(["l","p","c","a"])", Style{"l", "p", "c", "a"}},
        {R"(["l","p"])", std::nullopt},
        {R"(["l","p","c","a","e"])", std::nullopt},
        {R"({"look":"l","palette":"p"})", std::nullopt},
        {R"({"look":"l","palette":"p","camera":null})", std::nullopt},
        {R"("l")", std::nullopt},
    };
    for (const auto& [text, want] : styles) EXPECT_EQ(read<Style>(text), want) << text;
    const std::pair<const char*, std::optional<Character>> cards[] = {
        {R"({"name":"n","appearance":"a","wardrobe":"w","age":3})", Character{"n", "a", "w"}},
        {R"(["n","a","w"])", Character{"n", "a", "w"}},
        {R"(["n","a"])", std::nullopt},
        {R"({"name":"n","appearance":"a"})", std::nullopt},
        {R"({"name":"n","name":"m","appearance":"a","wardrobe":"w"})", std::nullopt},
    };
    for (const auto& [text, want] : cards) EXPECT_EQ(read<Character>(text), want) << text;
    EXPECT_EQ(read<Картинка>(R"({"url":"u","файл":"a/b.jpg"})"), (Картинка{"a/b.jpg", "u"}));
    EXPECT_EQ(read<Картинка>(R"({"файл":"a/b.jpg"})"), std::nullopt);
    EXPECT_EQ(json::to_compact(to_json(Картинка{"a/b.jpg", "u"})).value(), R"({"файл":"a/b.jpg","url":"u"})");

    // What is written reads back unchanged, awkward texts included.
    Style awkward{" l ", "\"p\"", "c\nd", "ё"};
    EXPECT_EQ(read<Style>(json::to_pretty(to_json(awkward)).value()), awkward);
    Style d = default_style();
    EXPECT_EQ(d, (Style{"clean commercial cinematography, natural motion", "soft daylight, warm highlights, muted shadows",
                        "35mm lens, shallow depth of field, steady camera",
                        "text overlays, watermarks, distorted hands, extra fingers, warped faces"}));
}

TEST(VideoRecords, AdAndPlacement) {
    const Ad woven{"p", "c", "t", Placement::Woven};
    const std::pair<const char*, std::optional<Ad>> rows[] = {
        {R"({"product":"p","claim":"c","cta":"t","placement":"woven"})", woven},
        {R"({"product":"p","claim":"c","cta":"t","placement":{"woven":null}})", woven},
        {R"(["p","c","t","woven"])", woven},
        {R"({"product":"p","claim":"c","cta":"t","placement":"after-hook","x":1,"x":2})",
         Ad{"p", "c", "t", Placement::AfterHook}},
        {R"({"product":"p","claim":"c","cta":"t","placement":"Woven"})", std::nullopt},
        {R"({"product":"p","claim":"c","cta":"t","placement":{"woven":1}})", std::nullopt},
        {R"({"product":"p","claim":"c","cta":"t","placement":{"woven":null,"end":null}})", std::nullopt},
        {R"({"product":"p","claim":"c","cta":"t"})", std::nullopt},
        {R"(["p","c","t"])", std::nullopt},
        {R"(["p","c","t","end","x"])", std::nullopt},
    };
    for (const auto& [text, want] : rows) EXPECT_EQ(read<Ad>(text), want) << text;

    const Ad end{"p", "c", "t", Placement::End};
    auto written = json::to_compact(to_json(end)).value();
    EXPECT_EQ(written, R"({"product":"p","claim":"c","cta":"t","placement":"end"})");
    EXPECT_EQ(read<Ad>(written), end);

    auto v = json::parse(R"({"product":"p","claim":"c","cta":"t","placement":"Woven"})").value();
    EXPECT_EQ(Ad::decode(v).error().message(),
              "unknown variant `Woven`, expected one of `after-hook`, `woven`, `end` at line 1 column 56");
    v = json::parse("{\n\"claim\": \"c\"}").value();
    EXPECT_EQ(Ad::decode(v).error().message(), "missing field `product` at line 2 column 13");
}

TEST(VideoRecords, SafeClipName) {
    const std::pair<std::string, std::string> rows[] = {
        {"Кофе: утро/вечер?", "Кофе- утро-вечер-"},
        {"...", "ролик"},
        {"", "ролик"},
        {"   ", "ролик"},
        {std::string(100, 'a'), std::string(60, 'a')},
        {"a\x7f" "b\\c*d\"e<f>g|h", "a b-c-d-e-f-g-h"},
        {" \xc2\x85. имя .\t", "имя"},
        {"a\xc2\x9f" "b\xc2\xa0" "c", "a b\xc2\xa0" "c"},
        {"Ж" + repeat("ё", 70), "Ж" + repeat("ё", 59)},
    };
    for (const auto& [in, out] : rows) EXPECT_EQ(safe_clip_name(in), out) << in;
}
