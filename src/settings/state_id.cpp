#include "settings/state_id.h"

#include <cerrno>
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

}  // namespace

fs::path state_folder_id_path() { return state_dir() / "идентификатор"; }

IoResult<std::string> state_folder_id() {
    const fs::path file = state_folder_id_path();
    if (auto id = read_id(file)) return *id;
    KV_TRY_VOID(create_parent_dirs(file));
    auto id = random_hex(16);
    if (!id) return std::unexpected(id.error());
    // Flushed under a name of its own, then linked to the final name, which fails when another process made it
    // first: the id is written once, whole, and everyone reads the same one.
    const fs::path tmp = file.string() + fmt::format(".{}.часть", ::getpid());
    if (auto w = files::write_in_place(tmp, *id + "\n", 0600); !w) return std::unexpected(w.error());
    auto linked = [&]() -> IoResult<void> {
        KV_TRY_VOID(files::sync(tmp));
        if (::link(tmp.c_str(), file.c_str()) == 0) return files::sync(file.parent_path());
        if (errno != EEXIST) return std::unexpected(IoError::last());
        if (read_id(file)) return {};
        // Present but no id (cut short by a crash of the machine before it reached the disk): replaced.
        if (::rename(tmp.c_str(), file.c_str()) != 0) return std::unexpected(IoError::last());
        return files::sync(file.parent_path());
    }();
    ::unlink(tmp.c_str());
    if (!linked) return std::unexpected(linked.error());
    if (auto made = read_id(file)) return *made;
    return std::unexpected(IoError::custom("идентификатор папки состояния не читается"));
}

}  // namespace kv
