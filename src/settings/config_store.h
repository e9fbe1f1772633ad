#pragma once
// The one record of the settings every road of the process reads: korvane.json as it now stands plus the
// program's own changes.
//
// Every look brings the record up to the file first, by the file's stamp (device, inode, size, times; a file
// written in the last two seconds is compared by its bytes, since its times may not yet tell a second write from
// the first). A file that does not read leaves the last record — the program's own changes included — and the owner
// is told once on stderr (and by unreadable(), which the access screen shows). A change starts from the file as it
// now stands, so a hand edit since the last look is kept and the change lands on top; the whole record then
// replaces the file in one step. Where the file is there but does not read, a change is refused and nothing is
// written over it; a missing file starts from the defaults.
//
//   auto g = KV_TRY(state.config.change());   // refused while korvane.json does not read
//   g->channel = Channel::beta;
//   KV_TRY_VOID(g.save());
//
// The lock is held for a look and for a change with its save: never across a network wait or a child process.
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "settings/config.h"

namespace kv {

// The settings file as it stands: its record, or that there is none, or why it does not read.
struct ConfigFileRead {
    enum class Kind { read, missing, unreadable };
    Kind kind = Kind::missing;
    std::optional<Config> record;  // read
    std::string why;               // unreadable: where and what, in our words ("строка 3, столбец 14: …")
};
// Reads the file once: a missing file is told from one that is there but does not read (unreadable also when it
// cannot be looked at or opened).
ConfigFileRead read_config_file(const fs::path& file);
// What does not read in a settings file's text, in our words with line and column.
std::string config_unreadable_why(std::string_view error);
// The owner's line for an unreadable settings file: "файл настроек korvane.json не читается (…)".
std::string config_unreadable_text(std::string_view why);

class ConfigStore {
    struct Shared;

public:
    using Where = std::function<fs::path()>;

    // A store that reads the file at its first look: with no record read yet, view() answers none.
    explicit ConfigStore(Where file = config_path);
    // A store that begins from a record read from the file as it stands now (the start-up read), or given.
    explicit ConfigStore(Config start, Where file = config_path);

    // The record under the settings lock. From change() it may be saved; a change made through a guard from lock()
    // stays in memory only.
    class Guard {
    public:
        Config& operator*();
        Config* operator->();
        // Writes the whole record over the file in one step. A write that fails leaves the change in memory, and
        // the next save writes it; a file that does not read is never written over.
        std::expected<void, std::string> save();

    private:
        friend class ConfigStore;
        explicit Guard(std::shared_ptr<Shared> s);
        std::shared_ptr<Shared> s_;
        std::unique_lock<std::mutex> lock_;
    };

    // The record brought up to the file, held under the lock.
    Guard lock();
    // The record brought up to the file as it now stands, to change and save; refused while the file is there but
    // does not read.
    std::expected<Guard, std::string> change();
    // A copy of the record brought up to the file.
    Config snapshot();

    struct View {
        std::optional<Config> record;            // none: no record read yet, and none given
        std::optional<std::string> unreadable;   // why the file did not read at this look
    };
    View view();
    // Why the file does not read; none while it reads or is missing.
    std::optional<std::string> unreadable();

private:
    std::shared_ptr<Shared> s_;
};

// The store every road of the process reads: the application's once it installed its own, else one of the process
// over config_path().
ConfigStore config_store();
// Installs the application's store (none: back to the process's own); gives back the one installed before.
std::optional<ConfigStore> install_config_store(std::optional<ConfigStore> store);

}  // namespace kv
