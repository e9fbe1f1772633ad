#pragma once
// The shoot record ход.json of a clip folder: everything the shoot has decided or made so far, so that a shoot
// cut off by a restart, a crash or an error continues where it stopped.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "video/clip_error.h"
#include "video/records.h"

namespace kv {

enum class ShootStage { Сюжет, Опоры, Оживление, Приёмка, Монтаж, Готово, Отменён };
// The stage's own name, as stored.
std::string_view shoot_stage_name(ShootStage s);

enum class ShootMode { Вручную, Сам };
std::string_view shoot_mode_name(ShootMode m);

// The models every shoot works with.
struct ShootModels {
    std::string edit_model = "fal-ai/bytedance/seedream/v4/edit";
    std::string image_model = "fal-ai/bytedance/seedream/v4/text-to-image";
    std::string video_model = "fal-ai/kling-video/v3/pro/image-to-video";
    std::uint32_t variants = 3;
    bool operator==(const ShootModels&) const = default;
};

// The per-shot lists hold one entry per shot once the shoot is prepared.
struct Ход {
    std::string id;
    std::string название;
    std::optional<std::string> мир;
    std::optional<ShootMode> режим;
    ShootStage этап = ShootStage::Сюжет;
    std::uint64_t кадр = 0;
    std::vector<std::vector<Картинка>> варианты;
    std::uint64_t пачка = 0;
    std::vector<std::optional<Картинка>> выбрано;
    std::vector<std::string> поправки;
    bool ещё = false;
    std::vector<std::optional<std::filesystem::path>> дубли;
    std::vector<bool> принято;
    bool оживить = false;
    bool озвучено = false;
    std::uint32_t вопрос = 0;
    bool ждём = false;
    std::int64_t начато = 0;
    // The id of the state folder the shoot was begun under (the videos folder is every state folder's); none in a
    // record of before records named it. Written after the 18 keys, and only when known.
    std::optional<std::string> состояние;

    // One JSON value (nested at most 128 levels) holding the record; unknown keys skipped, repeats refused.
    static json::Result<Ход> from_json(std::string_view text);
    static json::Result<Ход> decode(const json::Value& v);
    // The pretty form of ход.json, 18 keys in order, no final line break. Fails on a text or path that is not
    // UTF-8.
    json::Result<std::string> to_json() const;
    bool operator==(const Ход&) const = default;
};

// The clip folder's name of a shot, from its 0-based index: "01", "09", "12", "100".
std::string shot_number(std::size_t index);
// What belongs to one shoot of a clip folder, in the order a new shoot moves it aside: ход.json, сценарий.json,
// опоры, дубли, кадры, герои, ролик.mp4, отчёт.md.
const std::vector<std::string_view>& shoot_items();

// ход.json in the folder.
std::filesystem::path hod_path(const std::filesystem::path& clip_folder);
// Through ход.json.часть and a rename: a reader finds the old record or the new one, never half of one. Fs also
// for a record that cannot be written as UTF-8, before anything is written.
std::expected<void, ClipError> save_hod(const std::filesystem::path& clip_folder, const Ход& record);
// Fs when ход.json cannot be read or is not UTF-8 (a byte-order mark is not skipped); Other "ход съёмки не
// читается: …" when its content is no record.
std::expected<Ход, ClipError> load_hod(const std::filesystem::path& clip_folder);

}  // namespace kv
