#include "worlds/casting.h"

#include <ctime>
#include <map>

#include <fmt/format.h>

#include "base/local_time.h"
#include "base/files.h"
#include "base/log.h"
#include "base/text.h"
#include "brain/task_budget.h"
#include "settings/http_client.h"
#include "fal/gate.h"
#include "video/paid_request.h"
#include "video/paid_result.h"
#include "fal/fal.h"
#include "base/library_text.h"

namespace kv {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kPortraitModel = "fal-ai/nano-banana-pro";
constexpr std::string_view kSheetModel = "fal-ai/nano-banana-pro/edit";
constexpr double kRequestUsd = 0.15;
constexpr std::string_view kSheetPrompt =
    "Character turnaround reference sheet of this exact person from the image: five views side by side on one "
    "canvas - front, three-quarter, side profile, back, and a large close-up of the face. The same face, hair and "
    "clothes in every view. Plain light grey background, even studio light, photorealistic. No text, no labels, no "
    "numbers.";

const std::vector<std::string_view>& step_names() {
    static const std::vector<std::string_view> names = {"Портрет", "Лист", "Утверждён", "Отменён"};
    return names;
}

ClipError fs_error(const std::error_code& ec) { return ClipError{ClipError::Kind::Fs, russian_error_text(ec), {}}; }

bool unfinished(CastingStep s) { return s == CastingStep::Портрет || s == CastingStep::Лист; }

std::expected<Character, ClipError> hero_card(const World& world, std::string_view hero) {
    auto card = find_character_by_name(world_characters(world), hero);
    if (!card)
        return std::unexpected(ClipError::bad_script(fmt::format(
            "— героя «{}» нет в мире: заведи карточку (korvaned world character) — портрет рисуется по ней", hero)));
    return std::move(*card);
}

}  // namespace

json::Result<CastingStep> casting_step_from_name(std::string_view name) {
    const auto& names = step_names();
    for (std::size_t i = 0; i < names.size(); ++i)
        if (names[i] == name) return static_cast<CastingStep>(i);
    return std::unexpected(json::Error{json::unknown_variant_message(name, names)});
}

std::string_view casting_step_name(CastingStep s) { return step_names()[static_cast<std::size_t>(s)]; }

namespace {

// A step as its name, or as {"<name>": null}.
json::Result<CastingStep> decode_step(const json::Value& v) {
    if (v.is_object() && v.members.size() == 1 && v.members[0].second.is_null()) {
        auto s = casting_step_from_name(v.members[0].first);
        if (!s) return std::unexpected(v.error(s.error().msg));
        return s;
    }
    auto i = json::decode_variant(v, step_names());
    if (!i) return std::unexpected(i.error());
    return static_cast<CastingStep>(*i);
}

}  // namespace

json::Result<Кастинг> Кастинг::decode(const json::Value& v) {
    Кастинг k;
    json::Fields f(v, "struct Кастинг");
    f.required("id", k.id)
        .required("мир", k.мир)
        .required("герой", k.герой)
        .optional("about", k.about)
        .custom("шаг", true,
                [&k](const json::Value& x) -> json::Result<void> {
                    auto s = decode_step(x);
                    if (!s) return std::unexpected(s.error());
                    k.шаг = *s;
                    return {};
                })
        .optional("варианты", k.варианты)
        .optional("пачка", k.пачка)
        .optional("выбран", k.выбран)
        .optional("листы", k.листы)
        .optional("поправка", k.поправка)
        .optional("ещё", k.ещё)
        .optional("вопрос", k.вопрос)
        .optional("ждём", k.ждём)
        .optional("начато", k.начато)
        .optional("владелец", k.владелец);
    if (auto r = f.finish(); !r) return std::unexpected(r.error());
    return k;
}

json::Json to_json(const Кастинг& k) {
    auto pictures = [](const std::vector<Картинка>& list) {
        json::Json a = json::Json::array();
        for (const Картинка& p : list) a.push_back(to_json(p));
        return a;
    };
    return json::Json{{"id", k.id},
                      {"мир", k.мир},
                      {"герой", k.герой},
                      {"about", k.about},
                      {"шаг", casting_step_name(k.шаг)},
                      {"варианты", pictures(k.варианты)},
                      {"пачка", k.пачка},
                      {"выбран", k.выбран ? to_json(*k.выбран) : json::Json(nullptr)},
                      {"листы", pictures(k.листы)},
                      {"поправка", k.поправка},
                      {"ещё", k.ещё},
                      {"вопрос", k.вопрос},
                      {"ждём", k.ждём},
                      {"начато", k.начато},
                      {"владелец", k.владелец}};
}

fs::path castings_dir(const World& world) { return world.folder / "персонажи" / "кастинг"; }

std::expected<Кастинг, ClipError> read_casting(const fs::path& folder) {
    // The agent may write here too: a record past its bound is refused unread, naming it.
    constexpr std::uint64_t kCastingLimit = 1u << 20;
    auto text = files::read(folder / "кастинг.json", kCastingLimit);
    if (!text && text.error().code == EFBIG)
        return std::unexpected(ClipError::other(
            WorldError::too_large("ход кастинга", fs::path("персонажи") / "кастинг" / folder.filename() / "кастинг.json",
                                  kCastingLimit)
                .message()));
    if (!text) return std::unexpected(ClipError::from(text.error()));
    auto record = json::read_text<Кастинг>(*text);
    if (!record)
        return std::unexpected(ClipError::other(fmt::format("ход кастинга не читается: {}", record.error().message())));
    return std::move(*record);
}

std::expected<void, ClipError> save_casting(const Кастинг& record, const fs::path& folder) {
    auto text = json::to_pretty(to_json(record));
    if (!text) return std::unexpected(ClipError::other(fmt::format("ход кастинга не пишется: {}", text.error().message())));
    if (auto w = files::write_atomic(folder / "кастинг.json", folder / "кастинг.json.часть", *text); !w)
        return std::unexpected(ClipError::from(w.error()));
    return {};
}

std::vector<std::pair<fs::path, Кастинг>> list_castings(const World& world) {
    std::vector<std::pair<fs::path, Кастинг>> out;
    std::error_code ec;
    for (fs::directory_iterator it(castings_dir(world), ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code kind;
        if (!it->is_directory(kind)) continue;
        if (auto r = read_casting(it->path())) out.emplace_back(it->path(), std::move(*r));
    }
    return out;
}

std::optional<Character> find_character_by_name(const std::vector<Character>& cast, std::string_view name) {
    for (const Character& c : cast)
        if (text::ascii_iequals(c.name, name)) return c;
    return std::nullopt;
}

PaidWork casting_work(const Кастинг& record) {
    return PaidWork{fmt::format("кастинг героя «{}» мира «{}»", record.герой, record.мир), record.владелец, {}, {}};
}

std::expected<fs::path, ClipError> prepare_casting(const World& world, std::string_view hero,
                                                   std::string_view description) {
    auto card = hero_card(world, hero);
    if (!card) return std::unexpected(card.error());
    const std::string about = text::trim(description);

    for (auto& [folder, record] : list_castings(world)) {
        if (record.герой != card->name || !unfinished(record.шаг)) continue;
        // Whose it is, asked before it is taken up or set aside: one of the folder this one is a copy of is left
        // as it lies; one this folder cannot tell its own stops the request, paying nothing, until the owner says.
        const PaidVerdict v = paid_gate(casting_work(record));
        if (v.kind == PaidVerdict::Kind::foreign) continue;
        if (!v) return std::unexpected(ClipError::other(fmt::format("{}: {}", casting_work(record).label, paid_unsure_text(v))));
        record.ждём = false;
        if (text::trim(record.about) == about) {
            if (auto s = save_casting(record, folder); !s) return std::unexpected(s.error());
            return folder;
        }
        record.шаг = CastingStep::Отменён;
        if (auto s = save_casting(record, folder); !s) return std::unexpected(s.error());
        break;
    }

    const fs::path castings = castings_dir(world);
    Кастинг record;
    record.id = "h" + lock_token(castings).substr(0, 7);
    record.мир = world.settings.name;
    record.герой = card->name;
    record.about = about;
    record.начато = static_cast<std::int64_t>(unix_now_clamped());
    record.владелец = paid_work_owner();
    const fs::path folder = castings / fmt::format("{}-{}", safe_clip_name(card->name), record.id);
    if (auto d = files::create_dirs(folder); !d) return std::unexpected(ClipError::from(d.error()));
    if (auto s = save_casting(record, folder); !s) return std::unexpected(s.error());
    return folder;
}

std::string portrait_prompt(const Character& card, const Кастинг& record) {
    std::string p = fmt::format("Character reference photo of {}: {}.", text::trim(card.name),
                                text::trim(card.appearance));
    if (auto w = text::trim(card.wardrobe); !w.empty()) p += fmt::format(" Wearing {}.", w);
    if (auto a = text::trim(record.about); !a.empty())
        p += fmt::format(" Most important, this overrides the description above: {}.", a);
    if (auto c = text::trim(record.поправка); !c.empty())
        p += fmt::format(" Director's correction, follow it exactly: {}.", c);
    p += " Full body, standing straight, facing the camera, arms relaxed. Plain light grey studio background, soft "
         "even studio light, photorealistic, sharp focus, 50mm lens. No text, no logos, no props.";
    return p;
}

std::expected<std::vector<Картинка>, ClipError> draw_portrait_variants(std::string_view key, const World& world,
                                                                      const Кастинг& record, const fs::path& folder,
                                                                      const HttpClient& download, unsigned count) {
    auto card = find_character_by_name(world_characters(world), record.герой);
    if (!card)
        return std::unexpected(
            ClipError::other(fmt::format("карточки героя «{}» больше нет в мире", record.герой)));
    const std::string prompt = portrait_prompt(*card, record);

    struct Pending {
        std::size_t n;
        std::expected<PaidResult, ClipError> started;
    };
    // Every variant is paid for before the first is awaited, so they are drawn side by side. Their links stay
    // until the record names them (cast_hero), so a run cut off in between takes them up unpaid.
    std::vector<Pending> pending;
    for (unsigned i = 0; i < count; ++i) {
        std::size_t n = record.варианты.size() + 1 + i;
        json::Json params{{"prompt", prompt},
                          {"num_images", 1},
                          {"aspect_ratio", "2:3"},
                          {"resolution", "2K"},
                          {"output_format", "jpeg"}};
        pending.push_back({n, start_paid_result(key, kPortraitModel, std::move(params),
                                                fmt::format("портрет героя «{}», вариант {}", record.герой, n),
                                                kRequestUsd, folder / fmt::format("портрет-{}.jpg", n),
                                                PaidLink::keep, SpendSource::portraits)});
    }

    std::vector<Картинка> arrived;
    std::optional<ClipError> first;
    for (Pending& p : pending) {
        auto url = p.started ? finish_paid_result(key, download, *p.started)
                             : std::expected<std::string, ClipError>(std::unexpected(p.started.error()));
        if (url) {
            arrived.push_back(Картинка{p.started->file, std::move(*url)});
            continue;
        }
        log::info("worlds", fmt::format("портрет, вариант {}, не вышел: {}", p.n, url.error().message()));
        if (!first) first = url.error();
    }
    if (arrived.empty() && first) return std::unexpected(*first);
    return arrived;
}

namespace {

// Beside a sheet's files, the address of the portrait it is drawn from.
fs::path sheet_tie_path(const fs::path& folder, std::size_t n) { return folder / fmt::format("лист-{}.портрет", n); }

// Whether anything of sheet n is left in the folder: its request, its link or its picture.
bool sheet_begun(const fs::path& folder, std::size_t n) {
    std::error_code ec;
    for (const char* ext : {".запрос", ".ссылка", ".jpg"})
        if (fs::exists(folder / fmt::format("лист-{}{}", n, ext), ec)) return true;
    return false;
}

// Whether what is left of sheet n was drawn from the chosen portrait. A sheet begun before sheets were tied to
// their portraits is taken as the chosen one's only while the casting has drawn no other portrait.
bool sheet_of_chosen(const Кастинг& record, const fs::path& folder, std::size_t n) {
    auto tie = files::read(sheet_tie_path(folder, n), kLinkLimit);
    if (tie) return text::trim(*tie) == record.выбран->url;
    // A tie past any address's size names no portrait: the sheet is not the chosen one's.
    if (tie.error().code == EFBIG) return false;
    return record.варианты.size() == 1 && record.варианты.front() == *record.выбран;
}

}  // namespace

std::expected<Картинка, ClipError> draw_sheet(std::string_view key, const Кастинг& record, const fs::path& folder,
                                              const HttpClient& download) {
    if (!record.выбран) return std::unexpected(ClipError::other("портрет не выбран"));
    // A sheet paid for another portrait (one chosen before, whose sheet never arrived) is never this portrait's:
    // it is left as it lies and the sheet takes the next number.
    std::size_t n = record.листы.size() + 1;
    while (sheet_begun(folder, n) && !sheet_of_chosen(record, folder, n)) ++n;
    if (!sheet_begun(folder, n))
        if (auto w = files::write_atomic(sheet_tie_path(folder, n), record.выбран->url); !w)
            return std::unexpected(ClipError::from(w.error()));
    json::Json params{{"prompt", kSheetPrompt},
                      {"image_urls", json::Json::array({record.выбран->url})},
                      {"num_images", 1},
                      {"aspect_ratio", "16:9"},
                      {"resolution", "2K"},
                      {"output_format", "jpeg"}};
    auto started = start_paid_result(key, kSheetModel, std::move(params), fmt::format("лист героя «{}»", record.герой),
                                     kRequestUsd, folder / fmt::format("лист-{}.jpg", n), PaidLink::keep,
                                     SpendSource::portraits);
    if (!started) return std::unexpected(started.error());
    auto url = finish_paid_result(key, download, *started);
    if (!url) return std::unexpected(url.error());
    return Картинка{started->file, std::move(*url)};
}

std::expected<void, ClipError> approve_portrait(const World& world, const Кастинг& record) {
    if (!record.выбран) return std::unexpected(ClipError::other("портрет не выбран"));
    if (record.листы.empty()) return std::unexpected(ClipError::other("листа нет"));
    auto [portrait, portrait_link] = portrait_paths(world, record.герой);
    auto [sheet, sheet_link] = sheet_paths(world, record.герой);
    if (auto r = retire_character_files(world, record.герой, false); !r)
        return std::unexpected(
            ClipError::other(fmt::format("прежний портрет не отложился: {}", r.error().message())));

    std::error_code ec;
    fs::create_directories(portrait.parent_path(), ec);
    if (ec) return std::unexpected(fs_error(ec));
    // The record names its pictures by path: after the state folder moved, a picture is found in its casting folder
    // by its name.
    const fs::path own = castings_dir(world) / fmt::format("{}-{}", safe_clip_name(record.герой), record.id);
    auto copy = [&](const fs::path& recorded, const fs::path& to) -> std::expected<void, ClipError> {
        std::error_code there;
        const fs::path from = fs::exists(recorded, there) || !fs::exists(own / recorded.filename(), there)
                                  ? recorded
                                  : own / recorded.filename();
        fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
        if (ec) return std::unexpected(fs_error(ec));
        return {};
    };
    auto write = [](const fs::path& to, const std::string& url) -> std::expected<void, ClipError> {
        if (auto w = files::write_atomic(to, url); !w) return std::unexpected(ClipError::from(w.error()));
        return {};
    };
    if (auto r = copy(record.выбран->файл, portrait); !r) return r;
    if (auto r = write(portrait_link, record.выбран->url); !r) return r;
    if (auto r = copy(record.листы.back().файл, sheet); !r) return r;
    return write(sheet_link, record.листы.back().url);
}

namespace {

// Which castings of the hero stand where: taken before waiting on another casting of the hero.
std::map<fs::path, CastingStep> hero_castings(const World& world, const std::string& hero) {
    std::map<fs::path, CastingStep> out;
    for (auto& [folder, record] : list_castings(world))
        if (record.герой == hero) out.emplace(folder, record.шаг);
    return out;
}

// The casting of the same hero and description that was approved while this request waited for it: the same
// request made twice, whose answer is already drawn and paid for.
std::optional<Кастинг> approved_meanwhile(const World& world, const std::string& hero, const std::string& about,
                                         const std::map<fs::path, CastingStep>& before) {
    std::optional<Кастинг> found;
    for (auto& [folder, record] : list_castings(world)) {
        if (record.герой != hero || record.шаг != CastingStep::Утверждён || text::trim(record.about) != about) continue;
        if (auto was = before.find(folder); was != before.end() && was->second == CastingStep::Утверждён) continue;
        if (!found || record.начато >= found->начато) found = std::move(record);
    }
    return found;
}

// The records name their pictures now: the links kept until then can go.
void drop_recorded_links(const Кастинг& record) {
    for (const Картинка& p : record.варианты) drop_result_link(p.файл);
    for (const Картинка& p : record.листы) {
        drop_result_link(p.файл);
        std::error_code ec;
        fs::remove(fs::path(p.файл).replace_extension(".портрет"), ec);
    }
}

}  // namespace

std::expected<std::string, ClipError> cast_hero(const World& world, std::string_view hero,
                                                std::string_view description, std::string_view key,
                                                const CastingWaits& waits) {
    if (text::is_blank(key)) return std::unexpected(ClipError::no_fal_key());
    auto card = hero_card(world, hero);
    if (!card) return std::unexpected(card.error());

    // One casting of a hero at a time, and the choice to resume, cancel or create made under that lock: two
    // requests must never both pay, or both approve.
    const fs::path castings = castings_dir(world);
    if (auto d = files::create_dirs(castings); !d) return std::unexpected(ClipError::from(d.error()));
    const std::string hero_lock = ".рисуется-" + safe_clip_name(card->name);
    auto held = busy_lock(castings, hero_lock, std::chrono::milliseconds(0));
    std::optional<std::map<fs::path, CastingStep>> before;
    if (!held && held.error().kind == ClipError::Kind::Busy) {
        before = hero_castings(world, card->name);
        if (waits.on_wait) waits.on_wait();
        held = busy_lock(castings, hero_lock, waits.lock, waits.retry);
    }
    if (!held) return std::unexpected(held.error());
    if (before)
        if (auto done = approved_meanwhile(world, card->name, text::trim(description), *before)) return done->герой;

    auto folder = prepare_casting(world, hero, description);
    if (!folder) return std::unexpected(folder.error());
    auto lock = busy_lock(*folder, ".рисуется", waits.lock, waits.retry);
    if (!lock) return std::unexpected(lock.error());
    auto record = read_casting(*folder);
    if (!record) return std::unexpected(record.error());

    TaskBudgetScope budget(fmt::format("портрет героя «{}»", record->герой), 0.45, 6);
    // Every paid step asks the gate for this casting again.
    PaidWorkScope paid(casting_work(*record));
    auto download = http_client(paid_timing().download_timeout.value_or(std::chrono::seconds(120)));
    if (!download) return std::unexpected(ClipError::from(download.error()));

    // A casting that stopped at its sheet goes on with the portrait it chose: a new portrait would be paid for and
    // approved with a sheet of another face.
    if (record->шаг != CastingStep::Лист || !record->выбран) {
        auto variants = draw_portrait_variants(key, world, *record, *folder, *download, 1);
        if (!variants) return std::unexpected(variants.error());
        record->варианты.push_back(variants->front());
        record->выбран = variants->front();
        record->шаг = CastingStep::Лист;
        if (auto s = save_casting(*record, *folder); !s) return std::unexpected(s.error());
        drop_recorded_links(*record);
    }

    auto sheet = draw_sheet(key, *record, *folder, *download);
    if (!sheet) return std::unexpected(sheet.error());
    record->листы.push_back(std::move(*sheet));
    if (auto a = approve_portrait(world, *record); !a) return std::unexpected(a.error());
    record->шаг = CastingStep::Утверждён;
    if (auto s = save_casting(*record, *folder); !s) return std::unexpected(s.error());
    drop_recorded_links(*record);
    return record->герой;
}

}  // namespace kv
