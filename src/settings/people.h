#pragma once
// The guests the owner opened parts of the assistant to, and what each of them may use.
#include <array>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace kv {

struct Config;

enum class Skill { chat, meetings, images, video, text, dashboards, machine };

inline constexpr std::array<Skill, 7> kAllSkills = {Skill::chat,   Skill::meetings,   Skill::images, Skill::video,
                                                    Skill::text,   Skill::dashboards, Skill::machine};

// JSON name of a skill ("meetings").
std::string_view skill_name(Skill s);
// How the interface offers a skill: label "Встречи", hint "саммари и расшифровки".
std::string_view skill_label(Skill s);
std::string_view skill_hint(Skill s);
// What a guest gets unless the owner says otherwise: images, video, text.
std::vector<Skill> default_guest_skills();

struct Person {
    std::string id;    // Telegram user id as decimal text; compared byte for byte
    std::string name;  // may be empty
    std::vector<Skill> can;

    bool operator==(const Person&) const = default;
    static json::Result<Person> decode(const json::Value& v);
};

// The settings file and command results write a person with the keys in the order id, name, can.
json::Json person_to_json(const Person& p);
json::Json people_to_json(const std::vector<Person>& people);

// The people list of the settings, folding the older id list into persons while `people` is empty.
std::vector<Person> people_of(const Config& config);
// The owner's entry of a folded list: name "хозяин", every skill.
Person default_owner_person(std::string id);
// The name that labels the microphone track of a meeting, if the first holder of `meetings` has a real one.
std::optional<std::string> person_with_skill(const std::vector<Person>& people);
// The first person in list order who holds `skill`: whom the owner's own work of that kind goes to (the owner, or
// whom he gave it). None when nobody holds it: such work then goes to no one, never to a guest without the right.
const Person* first_with_skill(const std::vector<Person>& people, Skill skill);
// The list as a general JSON value (what the paired machine receives): keys in alphabetical order.
json::Json people_to_json_value(const std::vector<Person>& people);

// The list with the person of this id (trimmed) saved: the first one of that id gets the name and skills as given
// and keeps its place, else the person is appended. A blank id is refused: "нужен идентификатор в телеграме".
std::expected<std::vector<Person>, std::string> people_with_saved(std::vector<Person> people, std::string_view id,
                                                                  std::string name, std::vector<Skill> can);
// The list without every person of exactly this id (not trimmed). Refused when nobody would be left, since the
// bot could then be reached by no one: "нельзя убрать последнего: до бота станет не достучаться".
std::expected<std::vector<Person>, std::string> people_without(std::vector<Person> people, std::string_view id);
// Stores the list in the settings, the older id list following it in the same order.
void store_people(Config& config, std::vector<Person> people);

}  // namespace kv

template <>
struct kv::json::Decoder<kv::Skill> {
    static kv::json::Result<kv::Skill> decode(const kv::json::Value& v);
};
