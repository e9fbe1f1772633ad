#include "settings/people.h"

#include "base/text.h"
#include "settings/config.h"

namespace kv {

namespace {

struct SkillInfo {
    std::string_view name, label, hint;
};

constexpr std::array<SkillInfo, 7> kSkillInfo = {{
    {"chat", "Разговор", "свободный диалог с агентом"},
    {"meetings", "Встречи", "саммари и расшифровки"},
    {"images", "Картинки", "генерация по исходнику и описанию"},
    {"video", "Футажи", "пятисекундное видео из картинки"},
    {"text", "Правки текста", "причесать текст, не меняя смысла"},
    {"dashboards", "Панели", "данные и графики"},
    {"machine", "Машина", "компоненты, установки, настройки"},
}};

json::Json skills_to_json(const std::vector<Skill>& can) {
    json::Json a = json::Json::array();
    for (Skill s : can) a.push_back(std::string(skill_name(s)));
    return a;
}

}  // namespace

std::string_view skill_name(Skill s) { return kSkillInfo[static_cast<std::size_t>(s)].name; }
std::string_view skill_label(Skill s) { return kSkillInfo[static_cast<std::size_t>(s)].label; }
std::string_view skill_hint(Skill s) { return kSkillInfo[static_cast<std::size_t>(s)].hint; }

std::vector<Skill> default_guest_skills() { return {Skill::images, Skill::video, Skill::text}; }

json::Result<Person> Person::decode(const json::Value& v) {
    Person p;
    json::Fields f(v, "struct Person");
    f.required("id", p.id).optional("name", p.name).required("can", p.can);
    if (auto r = f.finish(); !r) return std::unexpected(r.error());
    return p;
}

json::Json person_to_json(const Person& p) {
    json::Json o = json::Json::object();
    o["id"] = p.id;
    o["name"] = p.name;
    o["can"] = skills_to_json(p.can);
    return o;
}

json::Json people_to_json(const std::vector<Person>& people) {
    json::Json a = json::Json::array();
    for (const Person& p : people) a.push_back(person_to_json(p));
    return a;
}

std::vector<Person> people_of(const Config& config) {
    if (!config.people.empty()) return config.people;
    std::vector<Person> out;
    for (std::size_t k = 0; k < config.telegram_allow_from.size(); ++k) {
        const std::string& id = config.telegram_allow_from[k];
        if (k == 0) out.push_back(default_owner_person(id));
        else out.push_back(Person{id, fmt::format("гость {}", k), default_guest_skills()});
    }
    return out;
}

Person default_owner_person(std::string id) {
    return Person{std::move(id), "хозяин", std::vector<Skill>(kAllSkills.begin(), kAllSkills.end())};
}

std::optional<std::string> person_with_skill(const std::vector<Person>& people) {
    for (const Person& p : people) {
        if (std::find(p.can.begin(), p.can.end(), Skill::meetings) == p.can.end()) continue;
        std::string name = text::trim(p.name);
        if (name.empty() || name == "хозяин") return std::nullopt;
        return name;
    }
    return std::nullopt;
}

const Person* first_with_skill(const std::vector<Person>& people, Skill skill) {
    for (const Person& p : people)
        if (std::find(p.can.begin(), p.can.end(), skill) != p.can.end()) return &p;
    return nullptr;
}

json::Json people_to_json_value(const std::vector<Person>& people) {
    json::Json a = json::Json::array();
    for (const Person& p : people) {
        json::Json o = json::Json::object();
        o["can"] = skills_to_json(p.can);
        o["id"] = p.id;
        o["name"] = p.name;
        a.push_back(std::move(o));
    }
    return a;
}

std::expected<std::vector<Person>, std::string> people_with_saved(std::vector<Person> people, std::string_view id,
                                                                  std::string name, std::vector<Skill> can) {
    std::string key = text::trim(id);
    if (key.empty()) return std::unexpected(std::string("нужен идентификатор в телеграме"));
    auto at = std::find_if(people.begin(), people.end(), [&](const Person& p) { return p.id == key; });
    if (at != people.end()) {
        at->name = std::move(name);
        at->can = std::move(can);
    } else {
        people.push_back(Person{std::move(key), std::move(name), std::move(can)});
    }
    return people;
}

std::expected<std::vector<Person>, std::string> people_without(std::vector<Person> people, std::string_view id) {
    std::erase_if(people, [&](const Person& p) { return p.id == id; });
    if (people.empty()) return std::unexpected(std::string("нельзя убрать последнего: до бота станет не достучаться"));
    return people;
}

void store_people(Config& config, std::vector<Person> people) {
    config.telegram_allow_from.clear();
    for (const Person& p : people) config.telegram_allow_from.push_back(p.id);
    config.people = std::move(people);
}

}  // namespace kv

kv::json::Result<kv::Skill> kv::json::Decoder<kv::Skill>::decode(const kv::json::Value& v) {
    std::vector<std::string_view> names;
    for (kv::Skill s : kv::kAllSkills) names.push_back(kv::skill_name(s));
    auto i = decode_variant(v, names);
    if (!i) return std::unexpected(i.error());
    return static_cast<kv::Skill>(*i);
}
