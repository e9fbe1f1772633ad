#include "worlds/commands.h"

#include <sys/stat.h>

#include "base/files.h"
#include "base/text.h"
#include "settings/state.h"

namespace kv {

namespace fs = std::filesystem;

namespace {

constexpr std::uintmax_t kMaxPhoto = 10u * 1024 * 1024;

std::expected<World, std::string> open(std::string_view name) {
    auto w = open_world(worlds_dir(), name);
    if (!w) return std::unexpected(w.error().message());
    return std::move(*w);
}

std::expected<WorldView, std::string> failed(const WorldError& e) { return std::unexpected(e.message()); }

}  // namespace

json::Json to_json(const WorldView& v) {
    json::Json cast = json::Json::array();
    for (const CastMember& c : v.cast)
        cast.push_back(json::Json{{"name", c.name},
                                  {"appearance", c.appearance},
                                  {"wardrobe", c.wardrobe},
                                  {"portrait", c.portrait ? json::Json(*c.portrait) : json::Json(nullptr)}});
    json::Json events = json::Json::array();
    for (const Event& e : v.events) events.push_back(to_json(e));
    return json::Json{{"name", v.name},   {"about", v.about},   {"lore", v.lore},
                      {"cast", std::move(cast)}, {"events", std::move(events)}, {"folder", v.folder}};
}

fs::path worlds_dir() { return state_dir() / "миры"; }

std::vector<std::string> world_names() { return list_worlds(worlds_dir()); }

std::expected<WorldView, std::string> load_world(std::string_view name) {
    World w = KV_TRY(open(name));
    WorldView v;
    v.name = w.settings.name;
    v.about = w.settings.about;
    v.lore = read_lore(w);
    for (Character& c : world_characters(w)) {
        auto portrait = character_thumbnail(w, c.name, thumbnail_limit);
        v.cast.push_back({std::move(c.name), std::move(c.appearance), std::move(c.wardrobe), std::move(portrait)});
    }
    v.events = read_events(w);
    v.folder = w.folder.string();
    return v;
}

std::expected<std::vector<std::string>, std::string> world_create(std::string_view name, std::string_view about) {
    auto w = create_world(worlds_dir(), text::trim(name));
    if (!w) return std::unexpected(w.error().message());
    if (std::string a = text::trim(about); !a.empty()) {
        Settings s = w->settings;
        s.about = std::move(a);
        if (auto r = write_settings(w->folder, s); !r) return std::unexpected(r.error().message());
    }
    return world_names();
}

std::expected<WorldView, std::string> world_add_lore(std::string_view name, std::string_view text) {
    World w = KV_TRY(open(name));
    if (auto r = append_lore(w, text); !r) return failed(r.error());
    return load_world(name);
}

std::expected<WorldView, std::string> world_add_character(std::string_view world, std::string_view name,
                                                          std::string_view appearance, std::string_view wardrobe) {
    std::string hero = text::trim(name);
    if (hero.empty()) return std::unexpected(std::string("у героя должно быть имя"));
    World w = KV_TRY(open(world));
    if (auto r = add_character(w, Character{hero, text::trim(appearance), text::trim(wardrobe)}); !r)
        return failed(r.error());
    return load_world(world);
}

std::expected<WorldView, std::string> world_set_portrait(std::string_view world, std::string_view character,
                                                         const fs::path& path) {
    auto unreadable = [](const IoError& e) { return std::unexpected(fmt::format("файл не прочитался: {}", e.message())); };
    const std::string too_big = "фотография тяжелее 10 МБ — уменьшите её";
    // The size first, so that a huge file is never read into memory.
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return unreadable(IoError::last());
    if (S_ISREG(st.st_mode) && static_cast<std::uintmax_t>(st.st_size) > kMaxPhoto) return std::unexpected(too_big);
    auto bytes = files::read(path);
    if (!bytes) return unreadable(bytes.error());
    if (bytes->empty()) return std::unexpected(std::string("файл пустой"));
    if (bytes->size() > kMaxPhoto) return std::unexpected(too_big);

    World w = KV_TRY(open(world));
    if (auto r = set_portrait(w, character, *bytes); !r) return failed(r.error());
    return load_world(world);
}

std::expected<WorldView, std::string> world_forget_character(std::string_view world, std::string_view character) {
    World w = KV_TRY(open(world));
    if (auto r = forget_character(w, character); !r) return failed(r.error());
    return load_world(world);
}

DirectorBrief world_brief(std::string_view prompt, const std::optional<std::string>& world) {
    DirectorBrief b;
    b.topic = std::string(prompt);
    if (world)
        if (auto w = open_world(worlds_dir(), *world)) b.world = world_context(*w);
    return b;
}

}  // namespace kv
