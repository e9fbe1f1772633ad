#include "guestbot/dialog.h"

#include <fmt/format.h>

#include "base/text.h"

namespace kv {

namespace {

// The menu table, in its order.
struct MenuRow {
    GuestKind kind;
    std::string_view label;
    std::string_view data;
};
constexpr MenuRow kMenu[] = {
    {GuestKind::Picture, "🖼 Сгенерировать картинку", "job:картинка"},
    {GuestKind::Footage, "🎬 Сгенерировать футаж", "job:футаж"},
    {GuestKind::Remake, "🎞 Переделать видео", "job:переделка"},
    {GuestKind::Text, "✍️ Улучшить текст", "job:текст"},
};

// Two of the texts keep a run of 22 spaces where a line once broke; guests have seen them so.
const std::string kGap(22, ' ');

const std::string kWhat = "Что делаем?";

bool filled(std::string_view s) { return !text::is_blank(s); }

std::optional<std::string> source_or_none(const std::string& s) {
    if (s.empty()) return std::nullopt;
    return s;
}

// Stores the step and hands back the outcome, so a row reads as one statement.
struct Rows {
    GuestStepTable& table;
    const std::vector<Person>& people;
    std::string_view sender;

    // The right of the kind, asked wherever a paid work would be made or offered: a right taken after the menu
    // button ends the dialog's way to the work.
    std::optional<DialogOutcome> refused(GuestKind kind) const {
        const Skill needed = guest_kind_skill(kind);
        if (person_can(people, sender, needed)) return std::nullopt;
        guest_steps_set(table, sender, Idle{});
        return TextReply{allowed_skills_text(people, sender, needed).value_or("Это вам не открыто.")};
    }

    DialogOutcome to(GuestSteps step, DialogOutcome outcome) const {
        guest_steps_set(table, sender, std::move(step));
        return outcome;
    }
    DialogOutcome work(GuestKind kind, std::string source, std::string request) const {
        if (auto no = refused(kind)) return *no;
        auto src = source_or_none(source);
        guest_steps_set(table, sender, LastWork{kind, std::move(source), request, {}});
        return NewWork{kind, std::move(request), std::move(src)};
    }
};

DialogOutcome on_text(const Rows& r, const GuestSteps& step, std::string text) {
    if (auto* s = std::get_if<WaitingSource>(&step))
        return TextReply{s->kind == GuestKind::Remake ? "Жду видео." : "Жду картинку-исходник."};
    if (auto* s = std::get_if<WaitingRequest>(&step)) return r.work(s->kind, s->source, std::move(text));
    if (auto* s = std::get_if<WaitingCorrection>(&step)) {
        std::string request = filled(s->request) ? fmt::format("{}. {}", s->request, text) : std::move(text);
        return r.work(s->kind, s->source, std::move(request));
    }
    return MenuReply{kWhat};
}

DialogOutcome on_picture(const Rows& r, const GuestSteps& step, PictureMessage in) {
    if (auto* s = std::get_if<WaitingSource>(&step)) {
        if (s->kind == GuestKind::Remake) return TextReply{"Для переделки нужно видео, а не картинка."};
        if (filled(in.caption)) return r.work(s->kind, std::move(in.source), std::move(in.caption));
        return r.to(WaitingRequest{s->kind, std::move(in.source)}, TextReply{"Теперь опишите, что сделать."});
    }
    if (auto* s = std::get_if<WaitingRequest>(&step); s && s->source.empty()) {
        if (filled(in.caption)) return r.work(s->kind, std::move(in.source), std::move(in.caption));
        return r.to(WaitingRequest{s->kind, std::move(in.source)},
                    TextReply{"Приняла картинку. Теперь опишите, что с ней должно происходить."});
    }
    return MenuReply{"Сначала выберите, что делаем."};
}

DialogOutcome on_clip(const Rows& r, const GuestSteps& step, ClipMessage in) {
    const auto* source = std::get_if<WaitingSource>(&step);
    const auto* request = std::get_if<WaitingRequest>(&step);
    if (!source && !request) return MenuReply{kWhat};
    GuestKind kind = source ? source->kind : request->kind;
    if (kind == GuestKind::Footage)
        return r.to(ClipChoice{std::move(in.source), std::move(in.caption)},
                    ChoiceReply{"Приняла ролик. Переделать именно его — или снять новое?",
                                {{"🎞 Переделать этот ролик", "video:remake"}, {"🎬 Снять новое", "video:new"}}});
    if (source && kind == GuestKind::Remake) {
        if (filled(in.caption)) return r.work(GuestKind::Remake, std::move(in.source), std::move(in.caption));
        return r.to(WaitingRequest{GuestKind::Remake, std::move(in.source)},
                    TextReply{"Теперь опишите, во что переделать."});
    }
    // A clip sent again while the description is awaited replaces the earlier one; its caption is not used.
    if (request && kind == GuestKind::Remake)
        return r.to(WaitingRequest{GuestKind::Remake, std::move(in.source)},
                    TextReply{"Теперь опишите, во что переделать."});
    if (request && kind == GuestKind::SampleFootage)
        return r.to(WaitingRequest{GuestKind::SampleFootage, std::move(in.source)},
                    TextReply{"Взяла этот ролик образцом вместо прежнего. Опишите, что должно быть в кадре."});
    return TextReply{"Здесь нужна картинка. Видео принимает «Переделать видео»."};
}

DialogOutcome on_job_button(const Rows& r, const std::vector<Person>& people, GuestKind kind) {
    Skill needed = guest_kind_skill(kind);
    if (!person_can(people, r.sender, needed))
        return TextReply{allowed_skills_text(people, r.sender, needed).value_or("Это вам не открыто.")};
    switch (kind) {
        case GuestKind::Picture: return r.to(WaitingSource{kind}, TextReply{"Пришлите исходник — картинку."});
        case GuestKind::Footage:
            return r.to(WaitingRequest{kind, {}},
                        TextReply{"Опишите, что снять. Картинка не нужна — сниму по описанию." + kGap +
                                  "Если хотите оживить свою, пришлите её с подписью."});
        case GuestKind::Remake:
            return r.to(WaitingSource{kind}, TextReply{"Пришлите видео, которое переделать. Движение возьмётся из "
                                                       "него —" + kGap + "словами такое не задать."});
        case GuestKind::Text: return r.to(WaitingRequest{kind, {}}, TextReply{"Пришлите текст — верну причёсанным."});
        case GuestKind::SampleFootage: break;
    }
    return MenuReply{kWhat};
}

DialogOutcome on_button(const Rows& r, const std::vector<Person>& people, const GuestSteps& step,
                        const std::string& data) {
    if (data == "done") return r.to(Idle{}, MenuReply{"Готово. Что дальше?"});
    if (const auto* last = std::get_if<LastWork>(&step)) {
        if (data.starts_with("edit"))
            if (auto no = r.refused(last->kind)) return *no;
        if (data == "edit" && !last->result.empty())
            return ChoiceReply{"Поправить то, что получилось, или собрать заново от исходника?",
                               {{"✏️ Поправить эту версию", "edit:version"}, {"↩️ Заново от исходника", "edit:original"}}};
        if (data == "edit")
            return r.to(WaitingCorrection{last->kind, last->source, last->request}, TextReply{"Что поправить?"});
        if (data == "edit:version" && !last->result.empty())
            return r.to(WaitingCorrection{last->kind, last->result, {}}, TextReply{"Что поправить в этой версии?"});
        if (data == "edit:original")
            return r.to(WaitingCorrection{last->kind, last->source, last->request},
                        TextReply{"Что сделать иначе? Соберу заново от исходника."});
    }
    if (const auto* choice = std::get_if<ClipChoice>(&step)) {
        if (data == "video:remake") {
            if (auto no = r.refused(GuestKind::Remake)) return *no;
            if (filled(choice->caption)) return r.work(GuestKind::Remake, choice->clip, choice->caption);
            return r.to(WaitingRequest{GuestKind::Remake, choice->clip},
                        TextReply{"Переделаю этот ролик: движение возьму из него. Опишите, во что переделать."});
        }
        if (data == "video:new") {
            if (auto no = r.refused(GuestKind::SampleFootage)) return *no;
            if (filled(choice->caption)) return r.work(GuestKind::SampleFootage, choice->clip, choice->caption);
            return r.to(WaitingRequest{GuestKind::SampleFootage, choice->clip},
                        TextReply{"Сниму новое в манере этого ролика: свет, цвет, фактуру и движение возьму из "
                                  "него. Опишите, что должно быть в кадре."});
        }
    }
    // Old buttons stay in guests' chats: only these exact strings start a kind.
    for (const MenuRow& row : kMenu)
        if (data == row.data) return on_job_button(r, people, row.kind);
    return MenuReply{kWhat};
}

}  // namespace

GuestSteps guest_steps_get(GuestStepTable& table, std::string_view sender) {
    std::lock_guard l(table.mutex);
    auto at = table.entries.find(sender);
    return at == table.entries.end() ? GuestSteps{Idle{}} : at->second;
}

void guest_steps_set(GuestStepTable& table, std::string_view sender, GuestSteps step) {
    std::lock_guard l(table.mutex);
    auto at = table.entries.find(sender);
    if (at == table.entries.end()) table.entries.emplace(std::string(sender), std::move(step));
    else at->second = std::move(step);
}

void guest_steps_update(GuestStepTable& table, std::string_view sender, std::string result) {
    std::lock_guard l(table.mutex);
    auto at = table.entries.find(sender);
    if (at == table.entries.end()) return;
    if (auto* last = std::get_if<LastWork>(&at->second)) last->result = std::move(result);
}

std::vector<Button> guest_menu(const std::vector<Person>& people, std::string_view sender) {
    std::vector<Button> out;
    for (const MenuRow& row : kMenu)
        if (person_can(people, sender, guest_kind_skill(row.kind)))
            out.push_back(Button{std::string(row.label), std::string(row.data)});
    return out;
}

DialogOutcome guest_dialog(GuestStepTable& table, const std::vector<Person>& people, std::string_view sender,
                           GuestInput input) {
    if (!is_listed(people, sender)) return NoReply{};
    Rows r{table, people, sender};
    if (std::holds_alternative<StartCommand>(input)) return r.to(Idle{}, MenuReply{kWhat});
    GuestSteps step = guest_steps_get(table, sender);
    if (auto* in = std::get_if<TextMessage>(&input)) return on_text(r, step, std::move(in->text));
    if (auto* in = std::get_if<PictureMessage>(&input)) return on_picture(r, step, std::move(*in));
    if (auto* in = std::get_if<ClipMessage>(&input)) return on_clip(r, step, std::move(*in));
    return on_button(r, people, step, std::get<ButtonPress>(input).data);
}

}  // namespace kv
