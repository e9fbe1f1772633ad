#include "guestbot/access.h"

#include <algorithm>

#include <fmt/format.h>

namespace kv {

std::string_view guest_kind_name(GuestKind k) {
    switch (k) {
        case GuestKind::Picture: return "картинка";
        case GuestKind::Footage: return "футаж";
        case GuestKind::Remake: return "переделка";
        case GuestKind::SampleFootage: return "футаж в манере образца";
        case GuestKind::Text: return "текст";
    }
    return "";
}

Skill guest_kind_skill(GuestKind k) {
    switch (k) {
        case GuestKind::Picture: return Skill::images;
        case GuestKind::Text: return Skill::text;
        default: return Skill::video;
    }
}

std::string_view guest_skill_label(Skill s) {
    switch (s) {
        case Skill::chat: return "разговор";
        case Skill::meetings: return "встречи";
        case Skill::images: return "картинки";
        case Skill::video: return "ролики";
        case Skill::text: return "правки текста";
        case Skill::dashboards: return "панели";
        case Skill::machine: return "управление машиной";
    }
    return "";
}

const Person* find_guest(const std::vector<Person>& people, std::string_view sender) {
    for (const Person& p : people)
        if (p.id == sender) return &p;
    return nullptr;
}

bool is_listed(const std::vector<Person>& people, std::string_view sender) { return find_guest(people, sender); }

bool person_can(const std::vector<Person>& people, std::string_view sender, Skill skill) {
    const Person* p = find_guest(people, sender);
    return p && std::find(p->can.begin(), p->can.end(), skill) != p->can.end();
}

namespace {

// "картинки, ролики" (sorted), or "ничего".
std::string open_labels(const Person& p) {
    std::vector<std::string_view> labels;
    for (Skill s : p.can) labels.push_back(guest_skill_label(s));
    std::sort(labels.begin(), labels.end());
    return labels.empty() ? "ничего" : fmt::format("{}", fmt::join(labels, ", "));
}

}  // namespace

std::optional<std::string> allowed_skills_text(const std::vector<Person>& people, std::string_view sender,
                                               Skill needed) {
    const Person* p = find_guest(people, sender);
    if (!p) return std::nullopt;
    return fmt::format("Это ({}) вам не открыто. Доступно: {}.", guest_skill_label(needed), open_labels(*p));
}

std::string right_gone_text(const std::vector<Person>& people, std::string_view guest, Skill needed) {
    const Person* p = find_guest(people, guest);
    if (!p) return "Эту работу я не доделаю: бот для вас больше не открыт.";
    return fmt::format("Эту работу я не доделаю: это ({}) вам больше не открыто. Доступно: {}.",
                       guest_skill_label(needed), open_labels(*p));
}

std::vector<GuestKind> open_kinds(const std::vector<Person>& people, std::string_view sender) {
    std::vector<GuestKind> out;
    for (GuestKind k : kMenuKinds)
        if (person_can(people, sender, guest_kind_skill(k))) out.push_back(k);
    return out;
}

}  // namespace kv
