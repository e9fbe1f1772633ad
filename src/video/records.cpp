#include "video/records.h"

#include <array>
#include <span>

#include "base/text.h"

namespace kv {

namespace {

// A record of text fields, read from an object (unknown keys skipped, repeats refused) or from an array of the
// values in field order, at least `required` of them.
template <std::size_t N>
json::Result<std::array<std::string, N>> read_texts(const json::Value& v, const std::array<std::string_view, N>& keys,
                                                    std::size_t required, std::string_view what) {
    std::array<std::string, N> out;
    if (v.is_array()) {
        if (v.items.size() < required || v.items.size() > N)
            return std::unexpected(v.error(fmt::format("invalid length {}, expected {} with {} elements",
                                                       v.items.size(), what, N)));
        for (std::size_t i = 0; i < v.items.size(); ++i) {
            auto s = json::decode<std::string>(v.items[i]);
            if (!s) return std::unexpected(s.error());
            out[i] = std::move(*s);
        }
        return out;
    }
    json::Fields fields(v, std::string(what));
    for (std::size_t i = 0; i < N; ++i) {
        if (i < required) fields.required(keys[i], out[i]);
        else fields.optional(keys[i], out[i]);
    }
    if (auto r = fields.finish(); !r) return std::unexpected(r.error());
    return out;
}

constexpr std::array<std::string_view, 4> kStyleKeys = {"look", "palette", "camera", "avoid"};
constexpr std::array<std::string_view, 3> kCharacterKeys = {"name", "appearance", "wardrobe"};
constexpr std::array<std::string_view, 2> kPictureKeys = {"файл", "url"};

std::string trim_dots(std::string_view s) {
    while (!s.empty() && s.front() == '.') s.remove_prefix(1);
    while (!s.empty() && s.back() == '.') s.remove_suffix(1);
    return std::string(s);
}

}  // namespace

json::Result<Style> Style::decode(const json::Value& v) {
    auto t = read_texts(v, kStyleKeys, 3, "struct Style");
    if (!t) return std::unexpected(t.error());
    return Style{std::move((*t)[0]), std::move((*t)[1]), std::move((*t)[2]), std::move((*t)[3])};
}

json::Json to_json(const Style& s) {
    return json::Json{{"look", s.look}, {"palette", s.palette}, {"camera", s.camera}, {"avoid", s.avoid}};
}

Style default_style() {
    return {"clean commercial cinematography, natural motion", "soft daylight, warm highlights, muted shadows",
            "35mm lens, shallow depth of field, steady camera",
            "text overlays, watermarks, distorted hands, extra fingers, warped faces"};
}

json::Result<Character> Character::decode(const json::Value& v) {
    auto t = read_texts(v, kCharacterKeys, 3, "struct Character");
    if (!t) return std::unexpected(t.error());
    return Character{std::move((*t)[0]), std::move((*t)[1]), std::move((*t)[2])};
}

json::Json to_json(const Character& c) {
    return json::Json{{"name", c.name}, {"appearance", c.appearance}, {"wardrobe", c.wardrobe}};
}

json::Result<Картинка> Картинка::decode(const json::Value& v) {
    auto t = read_texts(v, kPictureKeys, 2, "struct Картинка");
    if (!t) return std::unexpected(t.error());
    return Картинка{std::filesystem::path(std::move((*t)[0])), std::move((*t)[1])};
}

json::Json to_json(const Картинка& k) { return json::Json{{"файл", k.файл.string()}, {"url", k.url}}; }

std::string sanitize_file_name(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        auto c = static_cast<unsigned char>(text[i]);
        if (std::string_view("\\/:*?\"<>|").find(static_cast<char>(c)) != std::string_view::npos) out += '-';
        else if (c < 0x20 || c == 0x7F) out += ' ';
        // U+0080–U+009F are C2 80 … C2 9F in UTF-8.
        else if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                 static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
            out += ' ';
            ++i;
        } else out += static_cast<char>(c);
    }
    return out;
}

std::string safe_file_name(std::string_view name, std::string_view fallback) {
    std::string s = text::trim(trim_dots(text::trim(sanitize_file_name(name))));
    if (s.empty()) return std::string(fallback);
    return std::string(text::take_chars(s, 60));
}

std::string safe_clip_name(std::string_view title) { return safe_file_name(title, "ролик"); }

}  // namespace kv
