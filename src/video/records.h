#pragma once
// The records clip production shares with worlds and casting: styles, character cards, adverts, generated
// pictures, the clip brief of a scheduled video job, and the file-name form of titles and names.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"

namespace kv {

// How every shot of a clip looks. Read from an object or an array of three or four texts; `avoid` may be absent.
struct Style {
    std::string look;
    std::string palette;
    std::string camera;
    std::string avoid;

    static json::Result<Style> decode(const json::Value& v);
    bool operator==(const Style&) const = default;
};
json::Json to_json(const Style& s);

// The look used where a clip or a world names none; its four texts are never empty.
Style default_style();

// A hero, described once. Read from an object or an array of exactly three texts.
struct Character {
    std::string name;
    std::string appearance;
    std::string wardrobe;

    static json::Result<Character> decode(const json::Value& v);
    bool operator==(const Character&) const = default;
};
json::Json to_json(const Character& c);

// Where the advert sits in the story, as the brain chose; carried along, acted on by nothing.
enum class Placement { AfterHook, Woven, End };
// "after-hook", "woven", "end".
std::string_view placement_name(Placement p);

// The advert insert of a clip. Read from an object or an array of exactly four values.
struct Ad {
    std::string product;
    std::string claim;
    std::string cta;  // shown and spoken in the advert shot
    Placement placement = Placement::End;

    static json::Result<Ad> decode(const json::Value& v);
    bool operator==(const Ad&) const = default;
};
json::Json to_json(const Ad& a);

// One generated picture: the local file and the address the image service serves it at.
struct Картинка {
    std::filesystem::path файл;
    std::string url;

    static json::Result<Картинка> decode(const json::Value& v);
    bool operator==(const Картинка&) const = default;
};
json::Json to_json(const Картинка& k);

// The advert a clip must carry.
struct AdBrief {
    std::string product;
    std::string claim;
    std::string cta;
    bool operator==(const AdBrief&) const = default;
};

// What the director prompt of a clip is written from.
struct DirectorBrief {
    std::string topic;
    std::string world;  // the world's text block; empty outside a world
    std::optional<AdBrief> ad;
    std::uint32_t seconds = 30;
    std::uint32_t shots_min = 5;
    std::uint32_t shots_max = 8;
    bool operator==(const DirectorBrief&) const = default;
};

// Each \ / : * ? " < > | becomes "-", each control character (U+0000–U+001F, U+007F–U+009F) a blank.
std::string sanitize_file_name(std::string_view text);
// sanitize_file_name, then white space, dots and white space again trimmed at both ends, then at most 60
// characters; `fallback` when nothing is left. Byte-exact otherwise: names that differ in case stay different.
std::string safe_file_name(std::string_view name, std::string_view fallback);
// safe_file_name with "ролик".
std::string safe_clip_name(std::string_view title);

}  // namespace kv
