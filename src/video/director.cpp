#include "video/director.h"

#include <vector>

#include <fmt/format.h>

#include "base/text.h"

namespace kv {

namespace {

// The one-line sample of the answer; its key order is the one the brain is shown, not the record's.
constexpr std::string_view kSample =
    R"({"title":"…","logline":"о чём это одной фразой","style":{"look":"жанр и фактура",)"
    R"("palette":"цвет и свет всего ролика","camera":"оптика: фокусное, глубина, характер съёмки",)"
    R"("avoid":"чего в кадре быть не должно"},"character":{"name":"…","appearance":"внешность подробно",)"
    R"("wardrobe":"одежда"},"shots":[{"beat":"hook|build|turn|payoff|ad","action":"что происходит, с глаголом",)"
    R"("shot_size":"extreme close-up|close-up|medium shot|wide shot|over the shoulder",)"
    R"("camera":"движение: slow push in, handheld follow, static…","light":"свет этой сцены",)"
    R"("eyeline":"куда смотрит герой","who":["кто в кадре, именами из character/characters"],)"
    R"("caption":"титр по-русски","seconds":4,"end":"каким состоянием фрагмент кончается",)"
    R"("continuity":"что совпадает с предыдущим кадром: место, реквизит, время суток"}]})";

struct Scan {
    std::vector<char> stack;           // the open brackets, outermost first
    std::optional<std::size_t> cut;    // the last closing bracket that left fewer than three open
};

// Brackets of a JSON-like text, outside strings; closers pop whatever is on top.
Scan scan_brackets(std::string_view text) {
    Scan s;
    bool in_string = false, escaped = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (in_string) {
            if (escaped) escaped = false;
            else if (c == '\\') escaped = true;
            else if (c == '"') in_string = false;
            continue;
        }
        if (c == '"') in_string = true;
        else if (c == '{' || c == '[') s.stack.push_back(c);
        else if ((c == '}' || c == ']') && !s.stack.empty()) {
            s.stack.pop_back();
            if (s.stack.size() < 3) s.cut = i;
        }
    }
    return s;
}

std::optional<Script> with_shots(std::string_view text) {
    auto s = Script::from_json(text);
    if (!s || s->shots.empty()) return std::nullopt;
    return std::move(*s);
}

}  // namespace

std::string director_prompt(const DirectorBrief& b) {
    std::string ad;
    if (b.ad)
        ad = fmt::format("\nРекламная вставка обязательна: продукт «{}», одно обещание «{}», призыв «{}». Она должна "
                         "быть частью истории, а не приклеена в конец: зритель отматывает ровно то, что выглядит как "
                         "реклама. Кадр с beat=\"ad\".",
                         b.ad->product, b.ad->claim, b.ad->cta);
    std::string world;
    if (std::string w = text::trim(b.world); !w.empty())
        world = fmt::format("\n{}\nЭто серия в существующем мире. Бери героев отсюда и продолжай{}историю, а не "
                            "начинай заново.\n\n",
                            w, std::string(18, ' '));
    const std::string lines[] = {
        "Ты режиссёр коротких вертикальных роликов. Не «опиши картинки» — сними сцену: у тебя есть герой, место, "
        "конфликт и полминуты, чтобы зритель не пролистал.",
        "",
        fmt::format("Тема: {}", b.topic),
        fmt::format("{}Хронометраж: около {} секунд, кадров {}–{}.{}", world, b.seconds, b.shots_min, b.shots_max, ad),
        "",
        "Как думает режиссёр:",
        "— первые полторы секунды решают всё: в кадре-зацепке должно происходить действие, а не стоять красивая "
        "картинка;",
        "— крупности чередуются. Три общих плана подряд усыпляют, три крупных — душат: деталь после общего читается "
        "как акцент, общий после крупного — как выдох;",
        "— движение камеры оправдано событием. Наезд подчёркивает решение, отъезд открывает обстоятельства, статика "
        "даёт рассмотреть; движение «просто чтобы двигалось» выглядит как реклама мебели;",
        "— свет это настроение, а не освещённость: жёсткий контровой и мягкий рассеянный рассказывают разное об одном "
        "и том же лице;",
        "— каждый кадр меняет положение дел. Кадр, после которого ничего не изменилось, вырезают первым.",
        "",
        "Верни только JSON без пояснений:",
        std::string(kSample),
        "",
        "Требования:",
        "— по-русски пиши только caption: это титр на экране. Всё остальное, включая внешность и одежду героя, — "
        "по-английски: эти строки читает видеомодель, и на русском она рисует не то;",
        "— action — действие, а не описание картинки: «she pours coffee, steam rises», а не «кофе на столе»;",
        "— герой один и тот же во всех кадрах, внешность опиши один раз в character и не меняй;",
        "— continuity заполняй у каждого кадра кроме первого: без этого кадры не склеятся;",
        "— первый кадр — beat=\"hook\": он решает, будут ли смотреть дальше;",
        "— end — по желанию: чем кадр кончается, одной фразой по-английски; видеомодель получает его подсказкой к "
        "движению;",
        "— seconds у каждого кадра — от 3 до 10: короче трёх видеомодель не снимает, а один план дольше десяти "
        "зритель доматывает;",
        "— who заполняй, когда героев больше одного: иначе непонятно, кто в кадре;",
        "— история должна разрешаться, а не обрываться.",
    };
    std::string out;
    for (std::size_t i = 0; i < std::size(lines); ++i) {
        if (i) out += '\n';
        out += lines[i];
    }
    return out;
}

std::optional<Script> parse_script_answer(std::string_view answer) {
    std::size_t open = answer.find('{');
    if (open == std::string_view::npos) return std::nullopt;
    std::string_view from = answer.substr(open);
    std::size_t close = from.rfind('}');
    std::string_view candidate = close == std::string_view::npos ? from : from.substr(0, close + 1);
    // A script that reads but has no shots is not repaired into one.
    if (auto s = Script::from_json(candidate)) return s->shots.empty() ? std::nullopt : std::optional(std::move(*s));

    // Cut off mid-way: keep what ends at the last complete top-level value or shot, then close what is open.
    Scan whole = scan_brackets(from);
    if (!whole.cut || whole.stack.empty()) return std::nullopt;
    std::string repaired(from.substr(0, *whole.cut + 1));
    Scan prefix = scan_brackets(repaired);
    for (auto it = prefix.stack.rbegin(); it != prefix.stack.rend(); ++it) repaired += *it == '{' ? '}' : ']';
    return with_shots(repaired);
}

}  // namespace kv
