#pragma once
// Who the guest bot serves and for what: the kinds of guest work, the skill each needs, and the refusal text.
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "settings/people.h"

namespace kv {

enum class GuestKind { Picture, Footage, Remake, SampleFootage, Text };

// The kinds a menu offers, in its order (a sample footage is reached only by a clip sent for a footage).
inline constexpr std::array<GuestKind, 4> kMenuKinds = {GuestKind::Picture, GuestKind::Footage, GuestKind::Remake,
                                                        GuestKind::Text};

// "картинка", "футаж", "переделка", "футаж в манере образца", "текст".
std::string_view guest_kind_name(GuestKind k);
Skill guest_kind_skill(GuestKind k);
// How the bot names a skill to a guest: "картинки", "правки текста".
std::string_view guest_skill_label(Skill s);

// The first person with exactly this id (no trimming, no numeric comparison); null when none.
const Person* find_guest(const std::vector<Person>& people, std::string_view sender);
bool is_listed(const std::vector<Person>& people, std::string_view sender);
bool person_can(const std::vector<Person>& people, std::string_view sender, Skill skill);
// "Это (<needed>) вам не открыто. Доступно: <labels sorted, or "ничего">."; none when the sender is not listed.
std::optional<std::string> allowed_skills_text(const std::vector<Person>& people, std::string_view sender,
                                               Skill needed);
// What a guest hears of a work stopped because his right went meanwhile, in his own words (never the owner's label
// of the work): "Эту работу я не доделаю: это (<needed>) вам больше не открыто. Доступно: …." or, when he is no
// longer listed, "Эту работу я не доделаю: бот для вас больше не открыт."
std::string right_gone_text(const std::vector<Person>& people, std::string_view guest, Skill needed);
// The menu kinds whose skill the sender holds, in menu order.
std::vector<GuestKind> open_kinds(const std::vector<Person>& people, std::string_view sender);

}  // namespace kv
