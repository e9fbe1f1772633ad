#include "settings/state_id.h"

#include <algorithm>
#include <cerrno>
#include <map>
#include <mutex>
#include <optional>
#include <string_view>

#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/files.h"
#include "base/text.h"
#include "settings/state.h"

namespace kv {

namespace {

bool is_folder_id(std::string_view s) {
    return s.size() == 32 && s.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

IoResult<std::string> random_hex(std::size_t bytes) {
    std::string raw(bytes, '\0');
    for (std::size_t got = 0; got < raw.size();) {
        ssize_t n = ::getrandom(raw.data() + got, raw.size() - got, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::unexpected(IoError::last());
        got += static_cast<std::size_t>(n);
    }
    std::string hex;
    for (unsigned char c : raw) hex += fmt::format("{:02x}", c);
    return hex;
}

std::optional<std::string> read_id(const fs::path& file) {
    auto held = files::read(file);
    if (!held) return std::nullopt;
    std::string id = text::trim(*held);
    if (!is_folder_id(id)) return std::nullopt;
    return id;
}

// Which folder this is on its disk: a move keeps it, a copy does not.
std::optional<std::string> node_of(const fs::path& folder) {
    struct stat st{};
    if (::stat(folder.c_str(), &st) != 0) return std::nullopt;
    return fmt::format("{}:{}", static_cast<unsigned long long>(st.st_dev), static_cast<unsigned long long>(st.st_ino));
}

// The inode part of a node_of text.
std::string_view inode_of(std::string_view node) {
    const auto colon = node.find(':');
    return colon == std::string_view::npos ? node : node.substr(colon + 1);
}

// Where the id was drawn or last found at home: the id, the state folder's resolved path then, and which folder
// it was (none in a place written before places kept it).
struct Place {
    std::string id;
    fs::path folder;
    std::optional<std::string> node;
};

fs::path place_path() { return state_dir() / "идентификатор.место"; }
fs::path own_path() { return state_dir() / "идентификатор.свои"; }
fs::path doubt_path() { return state_dir() / "идентификатор.сомнения"; }
fs::path foreign_path() { return state_dir() / "идентификатор.чужие"; }
// Ids an earlier version noted as lost: read as doubtful once, then gone.
fs::path lost_path() { return state_dir() / "идентификатор.утерянные"; }

std::optional<Place> read_place() {
    auto held = files::read(place_path());
    if (!held) return std::nullopt;
    std::vector<std::string> lines;
    for (std::string_view rest = *held; !rest.empty();) {
        const auto eol = rest.find('\n');
        lines.push_back(text::trim(rest.substr(0, eol)));
        rest = eol == std::string_view::npos ? std::string_view() : rest.substr(eol + 1);
    }
    if (lines.size() < 2 || !is_folder_id(lines[0]) || lines[1].empty() || !fs::path(lines[1]).is_absolute())
        return std::nullopt;
    Place p{lines[0], fs::path(lines[1]), std::nullopt};
    if (lines.size() >= 3 && !lines[2].empty()) p.node = lines[2];
    return p;
}

// Writes the file unless it already holds the text; an empty text removes it. Best effort: what cannot be written
// only makes the next start look again.
void put_file(const fs::path& file, const std::string& text) {
    std::error_code ec;
    if (text.empty()) {
        fs::remove(file, ec);
        return;
    }
    if (auto held = files::read(file); held && *held == text) return;
    (void)files::write_atomic(file, text, 0600);
}

void write_place(const std::string& id, const fs::path& folder, const std::optional<std::string>& node) {
    put_file(place_path(), fmt::format("{}\n{}\n{}\n", id, folder.string(), node.value_or("")));
}

fs::path resolved_state() {
    std::error_code ec;
    fs::path dir = fs::weakly_canonical(state_dir(), ec);
    return ec ? state_dir() : dir;
}

// Lines of "<id>[ <word>]" in a list file; what is not an id is skipped.
std::vector<std::pair<std::string, std::string>> read_list(const fs::path& file) {
    std::vector<std::pair<std::string, std::string>> out;
    auto held = files::read(file);
    if (!held) return out;
    for (std::string_view rest = *held; !rest.empty();) {
        const auto eol = rest.find('\n');
        const std::string line = text::trim(rest.substr(0, eol));
        rest = eol == std::string_view::npos ? std::string_view() : rest.substr(eol + 1);
        const auto space = line.find(' ');
        std::string id = line.substr(0, space);
        if (!is_folder_id(id)) continue;
        out.emplace_back(std::move(id), space == std::string::npos ? std::string() : text::trim(line.substr(space + 1)));
    }
    return out;
}

std::string_view doubt_word(IdDoubt why) {
    switch (why) {
        case IdDoubt::no_place: return "без-места";
        case IdDoubt::origin_gone: return "место-пусто";
        case IdDoubt::other_folder: return "другая-папка";
        case IdDoubt::id_lost: return "утерян";
    }
    return "без-места";
}

IdDoubt doubt_of_word(std::string_view w) {
    for (IdDoubt d : {IdDoubt::no_place, IdDoubt::origin_gone, IdDoubt::other_folder, IdDoubt::id_lost})
        if (doubt_word(d) == w) return d;
    return IdDoubt::no_place;
}

// How a foreign id the owner named is marked in its list, before the doubt his word settled.
constexpr std::string_view kWord = "слово";

// The three lists as the folder keeps them; the current id is never in them.
struct Lists {
    std::vector<std::string> own, foreign;
    std::vector<DoubtfulId> doubtful;
    std::map<std::string, std::string> origins;  // of foreign ids, where known

    static Lists read() {
        Lists l;
        for (auto& [id, word] : read_list(own_path())) l.add_own(id);
        for (auto& [id, word] : read_list(foreign_path())) l.add_foreign(id, word);
        for (auto& [id, word] : read_list(doubt_path())) l.add_doubt(id, doubt_of_word(word));
        for (auto& [id, word] : read_list(lost_path())) l.add_doubt(id, IdDoubt::id_lost);
        return l;
    }
    void forget(std::string_view id) {
        std::erase(own, id);
        std::erase(foreign, id);
        origins.erase(std::string(id));
        std::erase_if(doubtful, [&](const DoubtfulId& d) { return d.id == id; });
    }
    void add_own(const std::string& id) {
        forget(id);
        own.push_back(id);
    }
    // `origin`: the original's path where this folder found it a copy of it; "слово" where the owner said so.
    void add_foreign(const std::string& id, std::string origin = {}) {
        forget(id);
        foreign.push_back(id);
        if (!origin.empty()) origins[id] = std::move(origin);
    }
    // An original this folder was found a copy of and that is gone from its place (the folder moved to another disk:
    // copied, started, the original deleted): its works may be this folder's now, which only the owner can say. It
    // stands there only while its place holds its id: a link left at the old path to this folder, this folder moved
    // into that place, or a fresh folder made there each hold another id, and the original is gone as surely as
    // when nothing is there. A place that cannot be looked at now (no right to read it) is looked at next time.
    void doubt_gone_origins() {
        for (const std::string& id : std::vector<std::string>(foreign)) {
            auto at = origins.find(id);
            if (at == origins.end() || !fs::path(at->second).is_absolute()) continue;
            auto there = files::read(fs::path(at->second) / "идентификатор", 4096);
            if (there && text::trim(*there) == id) continue;
            const int why = there ? 0 : there.error().code;
            if (!there && why != ENOENT && why != ENOTDIR && why != EISDIR && why != EINVAL && why != EFBIG) continue;
            forget(id);
            add_doubt(id, IdDoubt::origin_gone);
        }
    }
    // A doubt never overrides what is known of the id.
    void add_doubt(const std::string& id, IdDoubt why) {
        const bool known = std::find(own.begin(), own.end(), id) != own.end() ||
                           std::find(foreign.begin(), foreign.end(), id) != foreign.end() ||
                           std::any_of(doubtful.begin(), doubtful.end(), [&](const DoubtfulId& d) { return d.id == id; });
        if (!known) doubtful.push_back({id, why});
    }
    // Written so that a failure loses no more than this one change; the lost-id list of before is folded in.
    void write(const std::string& current) {
        forget(current);
        std::string o, f, d;
        for (const std::string& id : own) o += id + "\n";
        for (const std::string& id : foreign) {
            auto at = origins.find(id);
            f += at == origins.end() ? id + "\n" : fmt::format("{} {}\n", id, at->second);
        }
        for (const DoubtfulId& x : doubtful) d += fmt::format("{} {}\n", x.id, doubt_word(x.why));
        put_file(own_path(), o);
        put_file(foreign_path(), f);
        put_file(doubt_path(), d);
        put_file(lost_path(), "");
    }
};

// A new id under the final name. `over`: replaces the id there; otherwise the first process to make one wins and
// everyone reads the same.
IoResult<std::string> draw(const fs::path& file, bool over, std::optional<std::string> given = std::nullopt) {
    KV_TRY_VOID(create_parent_dirs(file));
    std::string id;
    if (given) {
        id = std::move(*given);
    } else {
        auto drawn = random_hex(16);
        if (!drawn) return std::unexpected(drawn.error());
        id = std::move(*drawn);
    }
    // Flushed under a name of its own, then linked to the final name, which fails when another process made it
    // first: the id is written once, whole, and everyone reads the same one.
    const fs::path tmp = file.string() + fmt::format(".{}.часть", ::getpid());
    if (auto w = files::write_in_place(tmp, id + "\n", 0600); !w) return std::unexpected(w.error());
    auto linked = [&]() -> IoResult<void> {
        KV_TRY_VOID(files::sync(tmp));
        if (!over && ::link(tmp.c_str(), file.c_str()) == 0) return files::sync(file.parent_path());
        if (!over && errno != EEXIST) return std::unexpected(IoError::last());
        if (!over && read_id(file)) return {};
        // Present but no id (emptied, or cut short by a crash of the machine before it reached the disk), or one
        // being replaced.
        if (::rename(tmp.c_str(), file.c_str()) != 0) return std::unexpected(IoError::last());
        return files::sync(file.parent_path());
    }();
    ::unlink(tmp.c_str());
    if (!linked) return std::unexpected(linked.error());
    if (auto made = read_id(file)) return *made;
    return std::unexpected(IoError::custom("идентификатор папки состояния не читается"));
}

// One decision at a time within the process: two threads never draw two ids for one copy.
std::mutex id_mutex;

// The folder the id was drawn in still stands as a folder of its own (not this one reached through a link) and
// holds the same id: this folder is a copy of it.
bool copy_of(const fs::path& origin, const std::string& id) {
    std::error_code ec;
    if (!fs::is_directory(origin, ec)) return false;
    std::error_code same;
    if (fs::equivalent(origin, state_dir(), same) || same) return false;
    return read_id(origin / "идентификатор") == id;
}

bool is_here(const fs::path& folder) {
    std::error_code same;
    return fs::equivalent(folder, state_dir(), same) && !same;
}

IoResult<StateIdentity> identity_locked() {
    const fs::path file = state_folder_id_path();
    const fs::path here = resolved_state();
    const std::optional<std::string> node = node_of(state_dir());
    const std::optional<Place> place = read_place();
    Lists lists = Lists::read();
    lists.doubt_gone_origins();
    auto answer = [&](std::string id) {
        write_place(id, here, node);
        lists.write(id);
        return StateIdentity{std::move(id), lists.own, lists.doubtful, lists.foreign};
    };
    // The id set aside with its doubt, and one of this folder's own drawn in its place.
    auto doubt = [&](const std::string& old, IdDoubt why, bool over) -> IoResult<StateIdentity> {
        auto fresh = draw(file, over);
        if (!fresh) return std::unexpected(fresh.error());
        lists.add_doubt(old, why);
        return answer(std::move(*fresh));
    };
    // The same path with the same inode is this folder even when its device number changed: an overlay, a btrfs
    // subvolume or a network mount gets its number when it is mounted.
    const bool remounted = place && place->node && node && place->folder == here && inode_of(*place->node) == inode_of(*node);
    const bool same_node = place && place->node && node && (*place->node == *node || remounted);
    const bool other_node = place && place->node && node && !same_node;

    if (auto id = read_id(file)) {
        if (!place) {
            // Made before folders kept where they were: this one, or a copy of it, cannot be told apart.
            return doubt(*id, IdDoubt::no_place, true);
        }
        if (place->id != *id) {
            // The owner put an id there himself (one this folder had): it is his word. The id of the place, when
            // it was this very folder's, stays its own too.
            if (place->folder == here || same_node) lists.add_own(place->id);
            return answer(*id);
        }
        if (place->folder == here) {
            // The same path, but not the folder that drew the id (the original moved away and a copy put in its
            // place, or a backup put back): it cannot tell.
            if (other_node) return doubt(*id, IdDoubt::other_folder, true);
            return answer(*id);
        }
        if (copy_of(place->folder, *id)) {
            // The original stands where the id was drawn: this copy gets one of its own.
            auto fresh = draw(file, true);
            if (!fresh) return std::unexpected(fresh.error());
            lists.add_foreign(*id, place->folder.string());
            return answer(std::move(*fresh));
        }
        // Elsewhere than where the id was drawn, the original not there: the same folder when that place leads
        // here (a link left) or this is the very folder that drew it (a move); otherwise it cannot tell.
        if (is_here(place->folder) || same_node) return answer(*id);
        return doubt(*id, IdDoubt::origin_gone, true);
    }
    // No id to read (never made, emptied, unreadable, removed).
    if (place && (same_node || (place->folder == here && !other_node) || is_here(place->folder))) {
        // The place proves the id this folder's own: put back.
        auto back = draw(file, true, place->id);
        if (!back) return std::unexpected(back.error());
        return answer(std::move(*back));
    }
    if (place) return doubt(place->id, IdDoubt::id_lost, false);
    auto made = draw(file, false);
    if (!made) return std::unexpected(made.error());
    return answer(std::move(*made));
}

}  // namespace

std::string_view id_doubt_text(IdDoubt why) {
    switch (why) {
        case IdDoubt::no_place:
            return "папка состояния сделана прежней версией и не помнит, где её идентификатор появился";
        case IdDoubt::origin_gone:
            return "папка состояния найдена не там, где появился её идентификатор, а прежнего места больше нет";
        case IdDoubt::other_folder:
            return "на месте, где появился идентификатор, теперь другая папка";
        case IdDoubt::id_lost:
            return "файл идентификатора пуст или не читается, а его место называет другую папку";
    }
    return "";
}

fs::path state_folder_id_path() { return state_dir() / "идентификатор"; }

IoResult<StateIdentity> state_folder_identity() {
    std::lock_guard l(id_mutex);
    return identity_locked();
}

IoResult<std::string> state_folder_id() {
    auto identity = state_folder_identity();
    if (!identity) return std::unexpected(identity.error());
    return std::move(identity->id);
}

IoResult<void> settle_state_folder_id(std::string_view id_text, bool original) {
    const std::string id(id_text);
    if (!is_folder_id(id)) return std::unexpected(IoError::custom("это не идентификатор папки состояния"));
    std::lock_guard l(id_mutex);
    auto now = identity_locked();
    if (!now) return std::unexpected(now.error());
    if (now->id == id) {
        if (original) return {};
        return std::unexpected(IoError::custom("это идентификатор самой этой папки"));
    }
    Lists lists = Lists::read();
    if (!original) {
        // The owner's word, with the doubt it settled, so that it can be taken back (reopen_state_folder_id).
        std::string word(kWord);
        for (const DoubtfulId& d : lists.doubtful)
            if (d.id == id) word = fmt::format("{}:{}", kWord, doubt_word(d.why));
        lists.add_foreign(id, std::move(word));
        lists.write(now->id);
        return {};
    }
    // The original: its id is this folder's id again, so what is marked under it is found as before; the id drawn
    // meanwhile names works of this folder too.
    auto back = draw(state_folder_id_path(), true, id);
    if (!back) return std::unexpected(back.error());
    lists.add_own(now->id);
    lists.forget(id);
    lists.write(id);
    write_place(id, resolved_state(), node_of(state_dir()));
    return {};
}

IoResult<void> reopen_state_folder_id(std::string_view id_text) {
    const std::string id(id_text);
    if (!is_folder_id(id)) return std::unexpected(IoError::custom("это не идентификатор папки состояния"));
    std::lock_guard l(id_mutex);
    auto now = identity_locked();
    if (!now) return std::unexpected(now.error());
    Lists lists = Lists::read();
    auto at = lists.origins.find(id);
    const std::string origin = at == lists.origins.end() ? std::string() : at->second;
    if (std::find(lists.foreign.begin(), lists.foreign.end(), id) == lists.foreign.end() || !origin.starts_with(kWord))
        return std::unexpected(IoError::custom("эта папка не была названа копией по вашему слову"));
    lists.forget(id);
    // An id the folder never knew before the word is unknown again; one it doubted is doubted as it was.
    if (origin.size() > kWord.size()) lists.add_doubt(id, doubt_of_word(std::string_view(origin).substr(kWord.size() + 1)));
    lists.write(now->id);
    return {};
}

}  // namespace kv
