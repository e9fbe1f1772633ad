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

TEST(VideoRecords, SafeClipName) {
    const std::pair<std::string, std::string> rows[] = {
        {"Кофе: утро/вечер?", "Кофе- утро-вечер-"},
        {"...", "ролик"},
        {"", "ролик"},
        {"   ", "ролик"},
        {std::string(100, 'a'), std::string(60, 'a')},
        {"a\x7f" "b\\c*d\"e<f>g|h", "a b-c-d-e-f-g-h"},
    };
    for (const auto& [in, out] : rows) EXPECT_EQ(safe_clip_name(in), out) << in;
}
