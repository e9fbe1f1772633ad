#include "worlds/commands.h"

#include <algorithm>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/files.h"
#include "base/library_text.h"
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

template <class T>
std::expected<T, std::string> checked(std::expected<T, WorldError> r) {
    if (!r) return std::unexpected(r.error().message());
    return std::move(*r);
}

// The file's bytes, or none once it proves longer than `limit`, whatever kind it is: no more than limit + 1 bytes
// are read, so a device or a pipe that never ends costs no more than a large photo. A pipe without a writer reads
// as empty instead of waiting for one.
IoResult<std::optional<std::string>> read_at_most(const fs::path& path, std::size_t limit) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return std::unexpected(IoError::last());
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    if (int flags = ::fcntl(fd, F_GETFL); flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) < 0)
        return std::unexpected(IoError::last());
    struct stat st {};
    if (::fstat(fd, &st) != 0) return std::unexpected(IoError::last());
    // A regular file tells its size: one larger than the limit is not read at all.
    if (S_ISREG(st.st_mode) && static_cast<std::uintmax_t>(st.st_size) > limit) return std::nullopt;
    std::string out;
    char buf[64 * 1024];
    while (out.size() <= limit) {
        ssize_t n = ::read(fd, buf, std::min(sizeof buf, limit + 1 - out.size()));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::unexpected(IoError::last());
        if (n == 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    if (out.size() > limit) return std::nullopt;
    return out;
}

// JPEG, PNG or WebP by the first bytes: a name ending in .jpg says nothing about what the file holds.
bool is_photo(std::string_view bytes) {
    static constexpr std::string_view jpeg = "\xFF\xD8\xFF";
    static constexpr std::string_view png = "\x89PNG\r\n\x1A\n";
    if (bytes.starts_with(jpeg) || bytes.starts_with(png)) return true;
    return bytes.size() >= 12 && bytes.starts_with("RIFF") && bytes.substr(8, 4) == "WEBP";
}

}  // namespace

json::Json to_json(const WorldView& v) {
    json::Json cast = json::Json::array();
    for (const CastMember& c : v.cast)
        cast.push_back(json::Json{{"name", c.name},
                                  {"appearance", c.appearance},
                                  {"wardrobe", c.wardrobe},
                                  {"portrait", c.portrait ? json::Json(*c.portrait) : json::Json(nullptr)},
                                  {"portrait_file", c.portrait_file}});
    json::Json events = json::Json::array();
    for (const Event& e : v.events) events.push_back(to_json(e));
    return json::Json{{"name", v.name},   {"about", v.about},   {"lore", v.lore},
                      {"cast", std::move(cast)}, {"events", std::move(events)}, {"folder", v.folder}};
}

namespace {

// One walk over the view for both its size and its text, so the two never differ.
template <class Out>
bool write_view(const WorldView& v, Out& out) {
    auto field = [&](std::string_view key, std::string_view value, bool first = false) {
        out.raw(first ? "\"" : ",\"");
        out.raw(key);
        out.raw("\":");
        return out.str(value);
    };
    bool ok = field("name", v.name, true) && field("about", v.about) && field("lore", v.lore);
    out.raw(",\"cast\":[");
    for (std::size_t i = 0; ok && i < v.cast.size(); ++i) {
        const CastMember& c = v.cast[i];
        out.raw(i ? ",{" : "{");
        ok = field("name", c.name, true) && field("appearance", c.appearance) && field("wardrobe", c.wardrobe);
        if (c.portrait) ok = ok && field("portrait", *c.portrait);
        else out.raw(",\"portrait\":null");
        ok = ok && field("portrait_file", c.portrait_file);
        out.raw("}");
    }
    out.raw("],\"events\":[");
    for (std::size_t i = 0; ok && i < v.events.size(); ++i) {
        const Event& e = v.events[i];
        out.raw(i ? ",{\"at\":" : "{\"at\":");
        out.raw(fmt::format("{}", e.at));
        ok = field("title", e.title) && field("what", e.what);
        out.raw(",\"who\":[");
        for (std::size_t k = 0; ok && k < e.who.size(); ++k) {
            if (k) out.raw(",");
            ok = out.str(e.who[k]);
        }
        out.raw("]}");
    }
    out.raw("]");
    ok = ok && field("folder", v.folder);
    out.raw("}");
    return ok;
}

struct Counter {
    std::size_t bytes = 1;  // the opening brace
    void raw(std::string_view s) { bytes += s.size(); }
    bool str(std::string_view s) {
        bytes += json::string_size(s);
        return true;
    }
};

struct Writer {
    std::string& out;
    void raw(std::string_view s) { out += s; }
    bool str(std::string_view s) { return json::append_string(out, s); }
};

}  // namespace

std::size_t world_view_size(const WorldView& v) {
    Counter c;
    write_view(v, c);
    return c.bytes;
}

std::expected<std::string, std::string> world_view_text(const WorldView& v) {
    std::string out;
    out.reserve(world_view_size(v));
    out += '{';
    Writer w{out};
    if (!write_view(v, w)) return std::unexpected(std::string(json::kInvalidUtf8));
    return out;
}

fs::path worlds_dir() { return state_dir() / "миры"; }

std::vector<std::string> world_names() { return list_worlds(worlds_dir()); }

std::expected<WorldView, std::string> load_world(std::string_view name) {
    World w = KV_TRY(open(name));
    WorldView v;
    std::size_t carried = 0;
    auto within = [&](std::size_t bytes) {
        carried += bytes;
        return carried <= kViewLimit;
    };
    v.name = w.settings.name;
    v.about = w.settings.about;
    v.lore = KV_TRY(checked(read_lore_checked(w)));
    v.events = KV_TRY(checked(read_events_checked(w)));
    if (!within(v.name.size() + v.about.size() + v.lore.size())) return std::unexpected(std::string(kViewTooLarge));
    for (const Event& e : v.events) {
        std::size_t bytes = e.title.size() + e.what.size() + 32;
        for (const std::string& who : e.who) bytes += who.size() + 3;
        if (!within(bytes)) return std::unexpected(std::string(kViewTooLarge));
    }
    for (Character& c : KV_TRY(checked(world_characters_checked(w)))) {
        auto portrait = KV_TRY(checked(character_thumbnail_checked(w, c.name, thumbnail_limit)));
        std::string file = portrait_paths(w, c.name).image.string();
        if (!within(c.name.size() + c.appearance.size() + c.wardrobe.size() + file.size() +
                    (portrait ? portrait->size() : 0)))
            return std::unexpected(std::string(kViewTooLarge));
        v.cast.push_back({std::move(c.name), std::move(c.appearance), std::move(c.wardrobe), std::move(portrait),
                          std::move(file)});
    }
    v.folder = w.folder.string();
    return v;
}

std::expected<std::vector<std::string>, std::string> world_create(std::string_view name, std::string_view about) {
    std::string wanted = text::trim(name);
    // A world already there is never made over: its about stays what its author wrote.
    if (auto existing = open_world(worlds_dir(), wanted))
        return std::unexpected(fmt::format("мир «{}» уже есть — его описание не тронуто; откройте его, чтобы дописать",
                                           existing->settings.name));
    else if (existing.error().kind != WorldError::Kind::NotFound)
        return std::unexpected(existing.error().message());
    auto w = create_world(worlds_dir(), wanted);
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
    auto unreadable = [](const IoError& e) { return std::unexpected(fmt::format("файл не прочитался: {}", russian_library_text(e.message()))); };
    const std::string too_big = "фотография тяжелее 10 МБ — уменьшите её";
    auto read = read_at_most(path, kMaxPhoto);
    if (!read) return unreadable(read.error());
    if (!*read) return std::unexpected(too_big);
    const std::optional<std::string>& bytes = *read;
    if (bytes->empty()) return std::unexpected(std::string("файл пустой"));
    if (!is_photo(*bytes))
        return std::unexpected(std::string("это не фотография: подходят только файлы JPEG, PNG и WebP"));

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
