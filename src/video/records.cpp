#include "video/records.h"

#include <vector>

#include "base/text.h"

namespace kv {

namespace {

const std::vector<std::string_view> kPlacements = {"after-hook", "woven", "end"};

std::string trim_dots(std::string_view s) {
    while (!s.empty() && s.front() == '.') s.remove_prefix(1);
    while (!s.empty() && s.back() == '.') s.remove_suffix(1);
    return std::string(s);
}

}  // namespace

json::Result<Style> Style::decode(const json::Value& v) {
    Style s;
    json::Fields f(v, "struct Style");
    f.or_array().required("look", s.look).required("palette", s.palette).required("camera", s.camera);
    f.optional("avoid", s.avoid);
    if (auto r = f.finish(); !r) return std::unexpected(r.error());
    return s;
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
    Character c;
    json::Fields f(v, "struct Character");
    f.or_array().required("name", c.name).required("appearance", c.appearance).required("wardrobe", c.wardrobe);
    if (auto r = f.finish(); !r) return std::unexpected(r.error());
    return c;
}

json::Json to_json(const Character& c) {
    return json::Json{{"name", c.name}, {"appearance", c.appearance}, {"wardrobe", c.wardrobe}};
}

std::string_view placement_name(Placement p) { return kPlacements[static_cast<std::size_t>(p)]; }

json::Result<Ad> Ad::decode(const json::Value& v) {
    Ad a;
    json::Fields f(v, "struct Ad");
    f.or_array().required("product", a.product).required("claim", a.claim).required("cta", a.cta);
    f.custom("placement", true, [&a](const json::Value& p) -> json::Result<void> {
        auto i = json::decode_unit_variant(p, kPlacements);
        if (!i) return std::unexpected(i.error());
        a.placement = static_cast<Placement>(*i);
        return {};
    });
    if (auto r = f.finish(); !r) return std::unexpected(r.error());
    return a;
}

json::Json to_json(const Ad& a) {
    return json::Json{{"product", a.product},
                      {"claim", a.claim},
                      {"cta", a.cta},
                      {"placement", std::string(placement_name(a.placement))}};
}

json::Result<Картинка> Картинка::decode(const json::Value& v) {
    Картинка k;
    std::string файл;
    json::Fields f(v, "struct Картинка");
    f.or_array().required("файл", файл).required("url", k.url);
    if (auto r = f.finish(); !r) return std::unexpected(r.error());
    k.файл = std::filesystem::path(std::move(файл));
    return k;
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
