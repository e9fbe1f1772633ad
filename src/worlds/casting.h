#pragma once
// Casting: one character gets an approved portrait and turnaround sheet drawn by fal image models, without a
// question asked. Progress lives in a casting folder (<world>/персонажи/кастинг/<name>-<id>) in кастинг.json,
// so a casting cut off by a failure or a restart is picked up by the next request with the same description,
// and a request already paid for is awaited rather than paid again.
//
// Everything blocks on the calling thread, which must be one thread from start to end (the task budget and
// the fal calls live in its slots).
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.h"
#include "video/clip_error.h"
#include "video/records.h"
#include "worlds/store.h"

namespace kv {

class HttpClient;

enum class CastingStep { Портрет, Лист, Утверждён, Отменён };

json::Result<CastingStep> casting_step_from_name(std::string_view name);
std::string_view casting_step_name(CastingStep s);

struct Кастинг {
    std::string id;
    std::string мир;
    std::string герой;  // the card's name, exactly
    std::string about;  // the user's description, trimmed
    CastingStep шаг = CastingStep::Портрет;
    std::vector<Картинка> варианты;
    std::uint64_t пачка = 0;
    std::optional<Картинка> выбран;
    std::vector<Картинка> листы;
    std::string поправка;
    bool ещё = false;
    std::uint32_t вопрос = 0;
    bool ждём = false;
    std::int64_t начато = 0;
    // The state folder id it was begun under (paid_work_owner); empty in a record written before records named it.
    std::string владелец;

    // Strict: id, мир, герой and шаг required, a repeated key or a wrong type refused, unknown keys skipped.
    static json::Result<Кастинг> decode(const json::Value& v);
    bool operator==(const Кастинг&) const = default;
};
json::Json to_json(const Кастинг& k);

// How long a run waits for another casting of the same hero (or another holder of the casting folder), and how
// often it tries again.
struct CastingWaits {
    std::chrono::milliseconds lock{120'000};
    std::chrono::milliseconds retry{500};
    std::function<void()> on_wait{};  // told once when the run finds another casting of the hero running
};

// A whole casting; the card's name (as written on the card) when it ends approved. Castings of one hero run one
// at a time (the lock file .рисуется-<safe name> in the castings folder): a request that had to wait for a casting
// of the same description which then ended approved takes that result and pays nothing; a request made after a
// casting ended draws anew. Each picture's address stays in its ".ссылка" until the record names the picture, so
// a failed download or a cut-off run is taken up unpaid by the next run; a casting that stopped at its sheet with
// a portrait chosen goes on with that sheet and that portrait.
std::expected<std::string, ClipError> cast_hero(const World& world, std::string_view hero,
                                                std::string_view description, std::string_view key,
                                                const CastingWaits& waits = {});

// Resumes the unfinished casting of the same description, cancels one of another, or creates a new one; the
// casting folder. cast_hero calls it under the hero's lock.
std::expected<std::filesystem::path, ClipError> prepare_casting(const World& world, std::string_view hero,
                                                                std::string_view description);

// The casting as the paid-work gate asks for it: the owner's work, begun under the record's state folder.
struct PaidWork;
PaidWork casting_work(const Кастинг& record);

std::expected<Кастинг, ClipError> read_casting(const std::filesystem::path& folder);
// Through кастинг.json.часть and a rename onto кастинг.json.
std::expected<void, ClipError> save_casting(const Кастинг& record, const std::filesystem::path& folder);
// <world>/персонажи/кастинг
std::filesystem::path castings_dir(const World& world);
// Every readable casting, in listing order.
std::vector<std::pair<std::filesystem::path, Кастинг>> list_castings(const World& world);

// The prompt of the record's portrait, from the card.
std::string portrait_prompt(const Character& card, const Кастинг& record);

std::expected<std::vector<Картинка>, ClipError> draw_portrait_variants(std::string_view key, const World& world,
                                                                      const Кастинг& record,
                                                                      const std::filesystem::path& folder,
                                                                      const HttpClient& download, unsigned count);
// The sheet of the chosen portrait: лист-<n>.портрет holds the address of the portrait each sheet is drawn from,
// so what is left of a sheet of another portrait is never taken up for this one (the sheet takes the next number).
std::expected<Картинка, ClipError> draw_sheet(std::string_view key, const Кастинг& record,
                                              const std::filesystem::path& folder, const HttpClient& download);
// Puts the character's old files aside, then makes the chosen portrait and the last sheet its files.
std::expected<void, ClipError> approve_portrait(const World& world, const Кастинг& record);

// Same byte length, equal once ASCII A–Z are folded; every other character must be identical.
std::optional<Character> find_character_by_name(const std::vector<Character>& cast, std::string_view name);

}  // namespace kv
