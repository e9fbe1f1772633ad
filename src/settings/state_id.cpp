#include "settings/state_id.h"

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <string_view>

#include <sys/random.h>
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

// Where the id was drawn or last found at home: the id, and the state folder's resolved path then.
struct Place {
    std::string id;
    fs::path folder;
};

fs::path place_path() { return state_dir() / "идентификатор.место"; }
fs::path lost_path() { return state_dir() / "идентификатор.утерянные"; }

std::optional<Place> read_place() {
    auto held = files::read(place_path());
    if (!held) return std::nullopt;
    const std::string_view text = *held;
    const auto eol = text.find('\n');
    if (eol == std::string_view::npos) return std::nullopt;
    std::string id = text::trim(text.substr(0, eol));
    std::string folder = text::trim(text.substr(eol + 1));
    if (!is_folder_id(id) || folder.empty() || !fs::path(folder).is_absolute()) return std::nullopt;
    return Place{std::move(id), fs::path(folder)};
}

// Best effort: a place that cannot be written only makes the next start look again.
void write_place(const std::string& id, const fs::path& folder) {
    (void)files::write_atomic(place_path(), fmt::format("{}\n{}\n", id, folder.string()), 0600);
}

fs::path resolved_state() {
    std::error_code ec;
    fs::path dir = fs::weakly_canonical(state_dir(), ec);
    return ec ? state_dir() : dir;
}

// The folder the id was drawn in still stands as a folder of its own (not this one reached through a link) and
// holds the same id: this folder is a copy of it.
bool copy_of(const fs::path& origin, const std::string& id) {
    std::error_code ec;
    if (!fs::is_directory(origin, ec)) return false;
    std::error_code same;
    if (fs::equivalent(origin, state_dir(), same) || same) return false;
    return read_id(origin / "идентификатор") == id;
}

// Notes an id this folder had and lost, once.
void note_lost(const std::string& id) {
    std::vector<std::string> lost = state_folder_lost_ids();
    if (std::find(lost.begin(), lost.end(), id) != lost.end()) return;
    lost.push_back(id);
    std::string text;
    for (const std::string& l : lost) text += l + "\n";
    (void)files::write_atomic(lost_path(), text, 0600);
}

// A new id under the final name. `over`: replaces the id there (a copy's, which is the original's); otherwise the
// first process to make one wins and everyone reads the same.
IoResult<std::string> draw(const fs::path& file, bool over) {
    KV_TRY_VOID(create_parent_dirs(file));
    auto id = random_hex(16);
    if (!id) return std::unexpected(id.error());
    // Flushed under a name of its own, then linked to the final name, which fails when another process made it
    // first: the id is written once, whole, and everyone reads the same one.
    const fs::path tmp = file.string() + fmt::format(".{}.часть", ::getpid());
    if (auto w = files::write_in_place(tmp, *id + "\n", 0600); !w) return std::unexpected(w.error());
    auto linked = [&]() -> IoResult<void> {
        KV_TRY_VOID(files::sync(tmp));
        if (!over && ::link(tmp.c_str(), file.c_str()) == 0) return files::sync(file.parent_path());
        if (!over && errno != EEXIST) return std::unexpected(IoError::last());
        if (!over && read_id(file)) return {};
        // Present but no id (emptied, or cut short by a crash of the machine before it reached the disk), or a
        // copy's: replaced.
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

}  // namespace

fs::path state_folder_id_path() { return state_dir() / "идентификатор"; }

IoResult<std::string> state_folder_id() {
    std::lock_guard l(id_mutex);
    const fs::path file = state_folder_id_path();
    const fs::path here = resolved_state();
    const std::optional<Place> place = read_place();
    if (auto id = read_id(file)) {
        if (place && place->id == *id) {
            if (place->folder == here) return *id;
            // Elsewhere than where the id was drawn: a copy when that folder still stands with the same id, a
            // move (with or without a link left there) otherwise.
            if (copy_of(place->folder, *id)) {
                auto fresh = draw(file, true);
                if (!fresh) return std::unexpected(fresh.error());
                write_place(*fresh, here);
                return *fresh;
            }
        }
        // Moved, or an id kept before its place was: this is its home now.
        write_place(*id, here);
        return *id;
    }
    // No id to read (never made, emptied, unreadable, removed): a new one, and the one it had, when known, is noted as lost,
    // so that what was marked under it is reported rather than silently orphaned.
    if (place) note_lost(place->id);
    auto made = draw(file, false);
    if (!made) return std::unexpected(made.error());
    write_place(*made, here);
    return *made;
}

std::vector<std::string> state_folder_lost_ids() {
    std::vector<std::string> out;
    auto held = files::read(lost_path());
    if (!held) return out;
    for (std::string_view word : text::split_whitespace(*held)) {
        std::string id(word);
        if (is_folder_id(id) && std::find(out.begin(), out.end(), id) == out.end()) out.push_back(std::move(id));
    }
    return out;
}

void forget_state_folder_lost_ids() {
    std::error_code ec;
    fs::remove(lost_path(), ec);
}

}  // namespace kv
