#include "video/script.h"

#include "base/text.h"

namespace kv {

namespace {

const std::vector<std::string_view> kBeats = {"hook", "build", "turn", "payoff", "ad"};

constexpr std::size_t kScriptDepth = 127;

}  // namespace

std::string_view beat_name(Beat b) { return kBeats[static_cast<std::size_t>(b)]; }

json::Result<Shot> Shot::decode(const json::Value& v) {
    Shot s;
    json::Fields f(v, "struct Shot");
    f.or_array();
    f.custom("beat", true, [&s](const json::Value& b) -> json::Result<void> {
        auto i = json::decode_unit_variant(b, kBeats);
        if (!i) return std::unexpected(i.error());
        s.beat = static_cast<Beat>(*i);
        return {};
    });
    f.required("action", s.action).optional("camera", s.camera).optional("shot_size", s.shot_size);
    f.optional("light", s.light).optional("caption", s.caption).optional("seconds", s.seconds);
    f.optional("continuity", s.continuity).optional("who", s.who).optional("end", s.end);
    f.optional("eyeline", s.eyeline);
    if (auto r = f.finish(); !r) return std::unexpected(r.error());
    return s;
}

json::Json to_json(const Shot& s) {
    json::Json out = json::Json::object();
    out["beat"] = std::string(beat_name(s.beat));
    out["action"] = s.action;
    out["camera"] = s.camera;
    out["shot_size"] = s.shot_size;
    out["light"] = s.light;
    out["caption"] = s.caption;
    out["seconds"] = s.seconds;
    out["continuity"] = s.continuity;
    out["who"] = json::Json::array();
    for (const auto& name : s.who) out["who"].push_back(name);
    out["end"] = s.end;
    out["eyeline"] = s.eyeline;
    return out;
}

json::Result<Script> Script::decode(const json::Value& v) {
    Script s;
    json::Fields f(v, "struct Script");
    f.or_array().required("title", s.title).optional("logline", s.logline).optional("style", s.style);
    // An explicit null is no main hero or no advert, as absence is.
    f.optional("character", s.character).optional("characters", s.characters).optional("ad", s.ad);
    f.required("shots", s.shots).optional("aspect", s.aspect);
    if (auto r = f.finish(); !r) return std::unexpected(r.error());
    return s;
}

json::Result<Script> Script::from_json(std::string_view text) {
    auto v = json::parse(text, kScriptDepth);
    if (!v) return std::unexpected(v.error());
    return decode(*v);
}

json::Json to_json(const Script& s) {
    json::Json out = json::Json::object();
    out["title"] = s.title;
    out["logline"] = s.logline;
    out["style"] = to_json(s.style);
    out["character"] = s.character ? to_json(*s.character) : json::Json(nullptr);
    out["characters"] = json::Json::array();
    for (const auto& c : s.characters) out["characters"].push_back(to_json(c));
    out["ad"] = s.ad ? to_json(*s.ad) : json::Json(nullptr);
    out["shots"] = json::Json::array();
    for (const auto& shot : s.shots) out["shots"].push_back(to_json(shot));
    out["aspect"] = s.aspect;
    return out;
}

json::Result<std::string> Script::to_json() const { return json::to_pretty(kv::to_json(*this)); }

std::vector<const Character*> script_heroes(const Script& s) {
    std::vector<const Character*> out;
    if (s.character) out.push_back(&*s.character);
    for (const auto& c : s.characters) {
        bool taken = false;
        for (const Character* h : out) taken = taken || h->name == c.name;
        if (!taken) out.push_back(&c);
    }
    return out;
}

bool same_hero_name(std::string_view a, std::string_view b) { return text::ascii_iequals(text::trim(a), text::trim(b)); }

const Character* find_character(const std::vector<const Character*>& heroes, std::string_view name) {
    for (const Character* h : heroes)
        if (same_hero_name(h->name, name)) return h;
    return nullptr;
}

std::vector<const Character*> shot_heroes(const Script& s, std::size_t index) {
    if (index >= s.shots.size()) return {};
    auto heroes = script_heroes(s);
    const Shot& shot = s.shots[index];
    if (shot.who.empty()) return heroes.size() == 1 ? heroes : std::vector<const Character*>{};
    std::vector<const Character*> out;
    for (const auto& name : shot.who)
        if (const Character* h = find_character(heroes, name)) out.push_back(h);
    return out;
}

}  // namespace kv
