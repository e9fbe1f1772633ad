#include "video/shoot_record.h"

#include "base/files.h"
#include "base/text.h"

namespace kv {

namespace fs = std::filesystem;

namespace {

const std::vector<std::string_view> kStages{"Сюжет", "Опоры", "Оживление", "Приёмка", "Монтаж", "Готово", "Отменён"};
const std::vector<std::string_view> kModes{"Вручную", "Сам"};
constexpr std::size_t kHodDepth = 128;

json::Json path_json(const fs::path& p) { return p.string(); }

}  // namespace

std::string_view shoot_stage_name(ShootStage s) { return kStages[static_cast<std::size_t>(s)]; }
std::string_view shoot_mode_name(ShootMode m) { return kModes[static_cast<std::size_t>(m)]; }

// A stage or mode read by its exact name.
template <class E, const std::vector<std::string_view>& Names>
struct NamedDecoder {
    static json::Result<E> decode(const json::Value& v) {
        auto i = json::decode_variant(v, Names);
        if (!i) return std::unexpected(i.error());
        return static_cast<E>(*i);
    }
};
template <>
struct json::Decoder<ShootStage> : NamedDecoder<ShootStage, kStages> {};
template <>
struct json::Decoder<ShootMode> : NamedDecoder<ShootMode, kModes> {};

template <>
struct json::Decoder<fs::path> {
    static Result<fs::path> decode(const Value& v) {
        auto s = Decoder<std::string>::decode(v);
        if (!s) return std::unexpected(s.error());
        return fs::path(std::move(*s));
    }
};

json::Result<Ход> Ход::decode(const json::Value& v) {
    Ход h;
    json::Fields f(v, "struct Ход");
    f.required("id", h.id)
        .required("название", h.название)
        .optional("мир", h.мир)
        .optional("режим", h.режим)
        .required("этап", h.этап)
        .optional("кадр", h.кадр)
        .optional("варианты", h.варианты)
        .optional("пачка", h.пачка)
        .optional("выбрано", h.выбрано)
        .optional("поправки", h.поправки)
        .optional("ещё", h.ещё)
        .optional("дубли", h.дубли)
        .optional("принято", h.принято)
        .optional("оживить", h.оживить)
        .optional("озвучено", h.озвучено)
        .optional("вопрос", h.вопрос)
        .optional("ждём", h.ждём)
        .optional("начато", h.начато)
        .optional("состояние", h.состояние);
    if (auto r = f.finish(); !r) return std::unexpected(r.error());
    return h;
}

json::Result<Ход> Ход::from_json(std::string_view text) {
    auto v = json::parse(text, kHodDepth);
    if (!v) return std::unexpected(v.error());
    return decode(*v);
}

json::Result<std::string> Ход::to_json() const {
    json::Json o = json::Json::object();
    o["id"] = id;
    o["название"] = название;
    o["мир"] = мир ? json::Json(*мир) : json::Json(nullptr);
    o["режим"] = режим ? json::Json(std::string(shoot_mode_name(*режим))) : json::Json(nullptr);
    o["этап"] = std::string(shoot_stage_name(этап));
    o["кадр"] = кадр;
    o["варианты"] = json::Json::array();
    for (const auto& shot : варианты) {
        json::Json list = json::Json::array();
        for (const auto& k : shot) list.push_back(kv::to_json(k));
        o["варианты"].push_back(std::move(list));
    }
    o["пачка"] = пачка;
    o["выбрано"] = json::Json::array();
    for (const auto& k : выбрано) o["выбрано"].push_back(k ? kv::to_json(*k) : json::Json(nullptr));
    o["поправки"] = поправки;
    o["ещё"] = ещё;
    o["дубли"] = json::Json::array();
    for (const auto& d : дубли) o["дубли"].push_back(d ? path_json(*d) : json::Json(nullptr));
    o["принято"] = json::Json::array();
    for (bool b : принято) o["принято"].push_back(b);
    o["оживить"] = оживить;
    o["озвучено"] = озвучено;
    o["вопрос"] = вопрос;
    o["ждём"] = ждём;
    o["начато"] = начато;
    if (состояние) o["состояние"] = *состояние;
    return json::to_pretty(o);
}

std::string shot_number(std::size_t index) { return fmt::format("{:02}", index + 1); }

const std::vector<std::string_view>& shoot_items() {
    static const std::vector<std::string_view> items{"ход.json", "сценарий.json", "опоры",     "дубли",
                                                     "кадры",    "герои",         "ролик.mp4", "отчёт.md"};
    return items;
}

fs::path hod_path(const fs::path& clip_folder) { return clip_folder / "ход.json"; }

std::expected<void, ClipError> save_hod(const fs::path& clip_folder, const Ход& record) {
    auto text = record.to_json();
    // Written as it is, a path that is not UTF-8 would make ход.json unreadable and the shoot lost.
    if (!text)
        return std::unexpected(ClipError::from(
            IoError::custom("ход съёмки не записать: путь или текст не в кодировке UTF-8")));
    fs::path file = hod_path(clip_folder);
    auto w = files::write_atomic(file, clip_folder / "ход.json.часть", *text);
    if (!w) return std::unexpected(ClipError::from(w.error()));
    return {};
}

std::expected<Ход, ClipError> load_hod(const fs::path& clip_folder) {
    auto bytes = files::read(hod_path(clip_folder));
    if (!bytes) return std::unexpected(ClipError::from(bytes.error()));
    if (!text::is_valid_utf8(*bytes))
        return std::unexpected(ClipError::from(IoError::custom("ход.json не в кодировке UTF-8")));
    auto h = Ход::from_json(*bytes);
    if (!h) return std::unexpected(ClipError::other("ход съёмки не читается: " + h.error().message()));
    return std::move(*h);
}

}  // namespace kv
