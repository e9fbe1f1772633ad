#include "video/script_check.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "base/text.h"

namespace kv {

namespace {

constexpr std::size_t kMaxShots = 15;
constexpr std::uint64_t kMaxSeconds = 90;

// Only the basic Russian alphabet counts: А–я, Ё, ё.
bool has_cyrillic(std::string_view s) {
    for (std::size_t i = 0; i + 1 < s.size(); ++i) {
        auto a = static_cast<unsigned char>(s[i]), b = static_cast<unsigned char>(s[i + 1]);
        // U+0410–U+043F are D0 90–D0 BF, U+0440–U+044F are D1 80–D1 8F, U+0401 is D0 81, U+0451 is D1 91.
        if (a == 0xD0 && ((b >= 0x90 && b <= 0xBF) || b == 0x81)) return true;
        if (a == 0xD1 && ((b >= 0x80 && b <= 0x8F) || b == 0x91)) return true;
    }
    return false;
}

struct Placeholders {
    std::vector<std::pair<std::string, std::string>> found;  // label, trimmed text

    void test(std::string_view field, std::string_view sample, std::string label) {
        std::string t = text::trim(field);
        if (!t.empty() && t == text::trim(sample)) found.emplace_back(std::move(label), std::move(t));
    }
};

}  // namespace

Script sample_script() {
    Script s;
    s.title = "Название ролика";
    s.logline = "Одна фраза: о чём это";
    s.style = Style{"the look of this series: genre, place, time of day", "the palette in words, not hex codes",
                    "the lens and the depth of field", ""};
    s.characters = {
        Character{"Имя героя", "внешность: возраст, лицо, приметы", "во что одет"},
        Character{"Имя второго", "внешность второго", "во что одет второй"},
    };
    Shot first;
    first.beat = Beat::Hook;
    first.action = "what happens, in English and with a verb";
    first.end = "what the fragment ends on";
    first.caption = "Титр по-русски: его читает зритель";
    first.light = "where the light comes from and what kind";
    first.eyeline = "who looks where";
    first.continuity = "what matches the neighbouring shot";
    Shot second;
    second.beat = Beat::Payoff;
    second.action = "what changes, again with a verb";
    second.end = "what the second fragment ends on";
    second.caption = "Второй титр";
    second.light = "the light of the second shot";
    second.eyeline = "where the second one looks";
    second.continuity = "what matches the first shot";
    s.shots = {std::move(first), std::move(second)};
    return s;
}

std::vector<std::string> check_script(const Script& s, const std::vector<std::string>& world_names) {
    std::vector<std::string> out;
    const std::size_t n = s.shots.size();
    if (n == 0) out.push_back("в сценарии нет ни одного кадра");
    if (n < 2)
        out.push_back(fmt::format(
            "кадров всего {} — это открытка, а не ролик: истории нужны хотя бы начало, поворот и развязка", n));
    if (n > kMaxShots)
        out.push_back(fmt::format(
            "кадров {} — вертикальный ролик держит до {}: больше — это уже серия, снимай её несколькими роликами", n,
            kMaxShots));
    if (n >= 1) {
        std::uint64_t total = 0;
        for (const Shot& shot : s.shots) total += shot.seconds;
        if (total > kMaxSeconds)
            out.push_back(fmt::format("ролик на {} с — вертикальный ролик держит до {} с: сократи план", total,
                                      kMaxSeconds));
    }

    const auto heroes = script_heroes(s);
    if (heroes.empty() && !world_names.empty()) out.push_back("в сценарии нет героев, хотя в мире они есть");
    if (!world_names.empty())
        for (const Character* h : heroes) {
            bool known = std::ranges::any_of(world_names, [&](const auto& w) { return same_hero_name(w, h->name); });
            if (!known)
                out.push_back(fmt::format(
                    "героя «{}» нет в мире: заведи карточку (korvaned world character) и позови съёмку снова. "
                    "Убирать героя из кадра, если он нужен по сюжету, нельзя — это будет другой ролик",
                    h->name));
        }

    for (std::size_t i = 0; i < n; ++i) {
        const Shot& shot = s.shots[i];
        const std::size_t number = i + 1;
        if (heroes.size() > 1 && shot.who.empty())
            out.push_back(fmt::format("кадр {}: героев несколько, а кто в кадре — не сказано", number));
        for (const auto& name : shot.who)
            if (!find_character(heroes, name))
                out.push_back(fmt::format("кадр {}: «{}» не из этого ролика", number, name));
        if (shot.seconds < 3 || shot.seconds > 10)
            out.push_back(fmt::format("кадр {}: {} с — кадр идёт от трёх до десяти секунд: короче видеомодель не "
                                      "снимает, а один план дольше десяти зритель доматывает",
                                      number, shot.seconds));
        const std::pair<const std::string*, std::string_view> english[] = {
            {&shot.action, "действие"}, {&shot.camera, "камера"}, {&shot.shot_size, "крупность"},
            {&shot.light, "свет"},      {&shot.eyeline, "взгляд"}, {&shot.end, "конец"},
        };
        for (const auto& [field, label] : english)
            if (has_cyrillic(*field))
                out.push_back(fmt::format("кадр {}: {} по-русски — модель кадра понимает английский", number, label));
    }
    const std::pair<const std::string*, std::string_view> style[] = {
        {&s.style.look, "вид"}, {&s.style.palette, "палитра"}, {&s.style.camera, "оптика"}};
    for (const auto& [field, label] : style)
        if (has_cyrillic(*field))
            out.push_back(fmt::format("стиль, {}: по-русски — модель кадра понимает английский", label));

    const Script sample = sample_script();
    Placeholders p;
    p.test(s.title, sample.title, "название");
    p.test(s.logline, sample.logline, "логлайн");
    p.test(s.style.look, sample.style.look, "стиль, вид");
    p.test(s.style.palette, sample.style.palette, "стиль, палитра");
    p.test(s.style.camera, sample.style.camera, "стиль, оптика");
    for (const Character* h : heroes)
        for (const Character& c : sample.characters) {
            p.test(h->name, c.name, "герой, имя");
            p.test(h->appearance, c.appearance, "герой, внешность");
            p.test(h->wardrobe, c.wardrobe, "герой, одежда");
        }
    for (std::size_t i = 0; i < n; ++i) {
        const Shot& shot = s.shots[i];
        const std::size_t number = i + 1;
        for (const Shot& model : sample.shots) {
            p.test(shot.action, model.action, fmt::format("кадр {}, действие", number));
            p.test(shot.end, model.end, fmt::format("кадр {}, конец", number));
            p.test(shot.caption, model.caption, fmt::format("кадр {}, титр", number));
            p.test(shot.light, model.light, fmt::format("кадр {}, свет", number));
            p.test(shot.eyeline, model.eyeline, fmt::format("кадр {}, взгляд", number));
            p.test(shot.continuity, model.continuity, fmt::format("кадр {}, continuity", number));
        }
    }
    for (const auto& [label, found] : p.found)
        out.push_back(fmt::format("{}: «{}» — это заполнитель из образца, а не сценарий. Образец показывает поля, а "
                                  "не содержание: напиши своё",
                                  label, found));
    return out;
}

std::vector<std::string> check_shot(const Script& s) {
    std::vector<std::string> out;
    auto has_beat = [&](Beat b) { return std::ranges::any_of(s.shots, [b](const Shot& x) { return x.beat == b; }); };
    if (s.shots.empty()) out.push_back("в сценарии нет кадров");
    if (!has_beat(Beat::Hook)) out.push_back("нет кадра-зацепки: первые секунды не удержат");
    if (s.ad && !has_beat(Beat::Ad)) out.push_back("реклама заявлена, но рекламного кадра нет");
    for (std::size_t i = 0; i < s.shots.size(); ++i) {
        const Shot& shot = s.shots[i];
        if (text::split_whitespace(shot.action).size() <= 3)
            out.push_back(fmt::format("кадр {}: описание слишком куцее, модель дорисует что угодно", i + 1));
        if (shot.seconds < 1 || shot.seconds > 12)
            out.push_back(fmt::format("кадр {}: длительность {} с — вне разумного", i + 1, shot.seconds));
    }
    return out;
}

}  // namespace kv
