#include "panels/rules.h"

#include <algorithm>
#include <limits>

#include "base/text.h"

namespace kv::panels {

namespace {

constexpr std::size_t kSampleItems = 2;
constexpr std::size_t kSampleChars = 80;
// Members of an object kept, fewest last: a wide object keyed by dates or ids needs only its first few.
constexpr std::size_t kSampleMembers[] = {20, 10, 5, 2, 1};
// With one member each, a value nested deeper than this is cut there, deepest last.
constexpr std::size_t kSampleDepths[] = {16, 8, 4, 2, 1, 0};
constexpr std::string_view kNoteKey = "…";
constexpr std::string_view kDeeper = "… (вложено глубже)";

// One try at a sample: how much of each object is kept, how deep, and the text it has made so far, counted
// below what it will be (no escapes, no commas) so that a try past the limit ends early.
struct Cut {
    std::size_t members = 0;
    std::size_t depth = 0;
    std::size_t limit = 0;
    std::size_t made = 0;
    bool over() const { return made > limit; }
};

Answer shrink(const Answer& value, Cut& cut, std::size_t depth) {
    cut.made += 2 * depth + 1;
    if (cut.over()) return nullptr;
    if ((value.is_array() || value.is_object()) && !value.empty() && depth >= cut.depth) {
        cut.made += kDeeper.size();
        return Answer(std::string(kDeeper));
    }
    if (value.is_string()) {
        const std::string& s = value.get_ref<const std::string&>();
        std::string kept(text::take_chars(s, kSampleChars));
        cut.made += kept.size() + 2;
        return Answer(std::move(kept));
    }
    if (value.is_array()) {
        Answer out = Answer::array();
        for (std::size_t i = 0; i < value.size() && i < kSampleItems && !cut.over(); ++i)
            out.push_back(shrink(value[i], cut, depth + 1));
        return out;
    }
    if (value.is_object()) {
        Answer out = Answer::object();
        std::size_t kept = 0;
        for (const auto& [key, item] : value.items()) {
            if (kept == cut.members || cut.over()) break;
            cut.made += key.size() + 4;
            out[key] = shrink(item, cut, depth + 1);
            ++kept;
        }
        if (kept < value.size() && !out.contains(std::string(kNoteKey))) {
            std::string note = fmt::format("полей всего: {}; остальные не показаны", value.size());
            cut.made += note.size() + kNoteKey.size() + 4;
            out[std::string(kNoteKey)] = std::move(note);
        }
        return out;
    }
    cut.made += 8;
    return value;
}

// The two prompts. Each "{}" is a place (the phrase, then the sample or the blocks); every other brace is text.
constexpr std::string_view kRulePrompt = R"~(Тебе дают ответ API и просьбу человека. Составь правило, по которому из такого ответа строится график. Считать ничего не надо — только указать пути.

Просьба: {}

Ответ API (сокращённый образец):
{}

Верни только JSON без пояснений:
{"shape":"line|bars|number","title":"заголовок по-русски","items":"путь до массива, например stats.daily; для одного числа — пусто","label":"поле подписи внутри элемента","value":"поле значения","unit":"единица, например ₽ или шт"}

Пути пиши через точку, индексы массивов — числом: stats.daily.0.revenue.)~";

constexpr std::string_view kSourcesPrompt = R"~(Человек просит построить график. Есть несколько источников данных — выбери          подходящий и составь правило разбора. Считать ничего не надо, только указать пути.

         Просьба: {}
         {}
         Верни только JSON без пояснений:
         {"source":номер источника,"shape":"line|bars|number","title":"заголовок по-русски",         "items":"путь до массива","label":"поле подписи","value":"поле значения",         "unit":"единица","points":[]}

         Если ни один источник не подходит, верни {"source":-1} — выдумывать пути нельзя,          график с несуществующими данными хуже отсутствующего.)~";

// The template with its two places filled in order.
std::string fill_places(std::string_view tpl, std::string_view first, std::string_view second) {
    const std::size_t a = tpl.find("{}");
    const std::size_t b = tpl.find("{}", a + 2);
    std::string out;
    out.reserve(tpl.size() + first.size() + second.size());
    out.append(tpl.substr(0, a)).append(first).append(tpl.substr(a + 2, b - a - 2)).append(second);
    out.append(tpl.substr(b + 2));
    return out;
}

// From the first "{" to the last "}" after it, both included.
std::optional<std::string_view> object_slice(std::string_view answer) {
    const std::size_t open = answer.find('{');
    if (open == std::string_view::npos) return std::nullopt;
    const std::size_t close = answer.rfind('}');
    if (close == std::string_view::npos || close < open) return std::nullopt;
    return answer.substr(open, close - open + 1);
}

// Replaces every occurrence, left to right, without overlaps.
void replace_all(std::string& s, std::string_view what, std::string_view with) {
    std::string out;
    std::size_t at = 0;
    for (std::size_t hit; (hit = s.find(what, at)) != std::string::npos; at = hit + what.size())
        out.append(s, at, hit - at).append(with);
    out.append(s, at);
    s = std::move(out);
}

constexpr std::string_view kVerbs[] = {"построй", "собери", "добавь", "сделай", "нарисуй", "выведи"};
constexpr std::string_view kNouns[] = {"дашборд", "дэшборд", "панел"};
constexpr std::string_view kFillers[] = {"на ", "в ", "мне ", "пожалуйста"};
constexpr std::size_t kMinPhraseChars = 4;

}  // namespace

Answer shrink_sample(const Answer& value, std::size_t text_limit) {
    // Every try ends once its text passes the limit, so each costs at most the limit whatever the value's size.
    auto attempt = [&](std::size_t members, std::size_t depth) -> std::optional<Answer> {
        Cut cut{members, depth, text_limit, 0};
        Answer out = shrink(value, cut, 0);
        if (cut.over() || sample_text(out).size() > text_limit) return std::nullopt;
        return out;
    };
    constexpr std::size_t kAnyDepth = std::numeric_limits<std::size_t>::max();
    for (std::size_t members : kSampleMembers)
        if (auto out = attempt(members, kAnyDepth)) return std::move(*out);
    for (std::size_t depth : kSampleDepths)
        if (auto out = attempt(1, depth)) return std::move(*out);
    // A string of 80 characters or a lone note: nothing smaller says anything.
    Cut none{1, 0, kAnyDepth, 0};
    return shrink(value, none, 0);
}

std::string sample_text(const Answer& value) {
    auto text = json::to_pretty(json::Json(value));
    return text ? std::move(*text) : value.dump(2);
}

std::string rule_prompt(std::string_view phrase, const Answer& answer) {
    return fill_places(kRulePrompt, phrase, sample_text(shrink_sample(answer)));
}

std::string source_block(std::uint64_t number, const Answer& sample) {
    return fmt::format("\nИсточник {}:\n{}\n", number, sample_text(sample));
}

std::string sources_prompt(std::string_view phrase, const std::vector<NumberedSample>& samples) {
    std::string blocks;
    for (const auto& [number, sample] : samples) blocks += source_block(number, sample);
    return fill_places(kSourcesPrompt, phrase, blocks);
}

SourcesRoom::SourcesRoom(std::size_t sources)
    : share_(std::max(kSampleBytes / std::max<std::size_t>(sources, 1), kSourceSampleFloor)) {}

std::optional<Answer> SourcesRoom::take(std::uint64_t number, const Answer& answer) {
    const std::size_t frame = source_block(number, Answer(nullptr)).size() - sample_text(Answer(nullptr)).size();
    const std::size_t part = std::min(share_, left_);
    if (part <= frame) return std::nullopt;
    Answer sample = shrink_sample(answer, part - frame);
    // The smallest form of a sample (a string of 80 letters) may pass its part: it is taken while the whole holds.
    const std::size_t bytes = source_block(number, sample).size();
    if (bytes > left_) return std::nullopt;
    left_ -= bytes;
    return sample;
}

std::optional<Spec> parse_rule(std::string_view answer) {
    std::optional<std::string_view> slice = object_slice(answer);
    if (!slice) return std::nullopt;
    auto spec = Spec::from_json(*slice);
    if (!spec) return std::nullopt;
    return std::move(*spec);
}

std::optional<SourcedRule> parse_sourced_rule(std::string_view answer) {
    std::optional<std::string_view> slice = object_slice(answer);
    if (!slice) return std::nullopt;
    auto parsed = json::parse(*slice);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    // Read as a plain value: a repeated member keeps its last occurrence, at every depth.
    const json::Value value = json::from_json(json::to_json(*parsed));
    const json::Value* source = value.find("source");
    if (!source) return std::nullopt;
    auto number = json::decode_unsigned(*source, static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()),
                                        "i64");
    if (!number) return std::nullopt;
    auto spec = Spec::from_value(value);
    if (!spec) return std::nullopt;
    return SourcedRule{*number, std::move(*spec)};
}

std::vector<PanelSource> panel_sources(const std::vector<Panel>& panels) {
    std::vector<PanelSource> out;
    for (const Panel& p : panels) {
        PanelSource s = p.source();
        if (std::find(out.begin(), out.end(), s) == out.end()) out.push_back(std::move(s));
    }
    return out;
}

std::optional<std::string> panel_intent(std::string_view message) {
    std::string lower = text::to_lower(message);
    auto contains = [&lower](std::string_view w) { return lower.find(w) != std::string::npos; };
    if (std::none_of(std::begin(kVerbs), std::end(kVerbs), contains) ||
        std::none_of(std::begin(kNouns), std::end(kNouns), contains))
        return std::nullopt;
    for (std::string_view w : kVerbs) replace_all(lower, w, " ");
    for (std::string_view w : kNouns) replace_all(lower, w, " ");
    for (std::string_view w : kFillers) replace_all(lower, w, " ");
    std::string phrase;
    for (std::string_view word : text::split_whitespace(lower)) {
        if (!phrase.empty()) phrase += ' ';
        phrase += word;
    }
    if (text::char_count(phrase) < kMinPhraseChars) return std::nullopt;
    return phrase;
}

}  // namespace kv::panels
