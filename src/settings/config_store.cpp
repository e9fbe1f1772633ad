#include "settings/config_store.h"

#include <chrono>

#include <fmt/format.h>

#include "base/files.h"
#include "base/library_text.h"
#include "base/log.h"

namespace kv {

namespace {

// A file written this recently may be written again within the same tick of the file times: its bytes tell.
constexpr std::int64_t kRecentNs = 2'000'000'000;

std::int64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

bool recent(const files::FileStamp& stamp) { return now_ns() - stamp.modified_ns < kRecentNs; }

std::string refusal_text(std::string_view why) {
    return fmt::format("Не сохранено: {}, и запись поверх него стёрла бы то, что в нём. Поправьте файл или удалите "
                       "его (тогда начнутся настройки по умолчанию) и повторите.",
                       config_unreadable_text(why));
}

}  // namespace

std::string config_unreadable_why(std::string_view error) {
    // The place first: "строка 3, столбец 14: текст в кавычках не закрыт кавычкой".
    std::string said = russian_library_text(error);
    constexpr std::string_view head = " (строка ";
    const std::size_t at = said.rfind(head);
    if (at == std::string::npos || !said.ends_with(")")) return said;
    return fmt::format("{}: {}", std::string_view(said).substr(at + 2, said.size() - at - 3), said.substr(0, at));
}

std::string config_unreadable_text(std::string_view why) {
    return fmt::format("файл настроек korvane.json не читается ({})", why);
}

ConfigFileRead read_config_file(const fs::path& file) {
    if (!files::file_stamp(file) && !files::exists_no_follow(file)) return {};
    auto bytes = files::read(file);
    if (!bytes) return {ConfigFileRead::Kind::unreadable, std::nullopt, config_unreadable_why(bytes.error().message())};
    auto record = parse_config_text(*bytes);
    if (!record) return {ConfigFileRead::Kind::unreadable, std::nullopt, config_unreadable_why(record.error().message())};
    return {ConfigFileRead::Kind::read, std::move(*record), {}};
}

struct ConfigStore::Shared {
    Where where;
    std::mutex mutex;
    std::optional<Config> record;
    bool given = false;  // begun from a record: a missing file where none was seen keeps it
    // The file at the last look.
    enum class Seen { unknown, missing, present };
    fs::path path;
    Seen seen = Seen::unknown;
    files::FileStamp stamp;
    std::optional<std::string> bytes;  // none: there but could not be read
    std::optional<std::string> unreadable;

    void mark_unreadable(std::string why) {
        if (unreadable != why)
            log::warn("settings", fmt::format("{}. Настройки остаются, какими были прочитаны последний раз, вместе с "
                                              "изменениями программы; ни одно право не снято, и поверх файла ничего "
                                              "не сохраняется, пока его не поправить",
                                              config_unreadable_text(why)));
        unreadable = std::move(why);
    }
    void mark_readable() {
        if (unreadable) log::warn("settings", "файл настроек korvane.json читается снова: настройки взяты из него");
        unreadable.reset();
    }

    // Brings the record up to the file as it now stands. `adopt`: the record was read from the file a moment ago
    // (or given), so the file is only noted, not taken.
    void look(bool adopt = false) {
        const fs::path now = where();
        if (now != path) {
            path = now;
            seen = Seen::unknown;
            bytes.reset();
            if (!given) record.reset();
        }
        const std::optional<files::FileStamp> found = files::file_stamp(path);
        if (!found && !files::exists_no_follow(path)) {
            // Removed since the last look: the defaults, as a start without the file.
            if (seen == Seen::present || !record) record = Config::defaults();
            seen = Seen::missing;
            if (unreadable) log::warn("settings", "файла настроек korvane.json больше нет: взяты настройки по умолчанию");
            unreadable.reset();
            return;
        }
        if (!found) {
            seen = Seen::present;
            bytes.reset();
            mark_unreadable(config_unreadable_why(IoError::last().message()));
            return;
        }
        if (seen == Seen::present && *found == stamp && !recent(*found)) return;
        auto text = files::read(path);
        if (!text) {
            seen = Seen::present;
            stamp = *found;
            bytes.reset();
            mark_unreadable(config_unreadable_why(text.error().message()));
            return;
        }
        const bool same = seen == Seen::present && bytes && *bytes == *text;
        seen = Seen::present;
        stamp = *found;
        if (same) return;
        bytes = *text;
        auto read = parse_config_text(*text);
        if (!read) {
            mark_unreadable(config_unreadable_why(read.error().message()));
            return;
        }
        if (!adopt || !record) record = std::move(*read);
        mark_readable();
    }

    std::expected<void, std::string> save() {
        if (unreadable) return std::unexpected(refusal_text(*unreadable));
        if (!record) record = Config::defaults();
        if (auto r = create_parent_dirs(path); !r) return std::unexpected(r.error().message());
        auto text = config_file_text(*record);
        if (!text) return std::unexpected(text.error().message());
        if (auto r = files::write_atomic(path, *text, 0600); !r) return std::unexpected(r.error().message());
        // Noted as written: the next look takes the file again only once something else changed it.
        if (auto written = files::file_stamp(path)) {
            seen = Seen::present;
            stamp = *written;
            bytes = std::move(*text);
        } else {
            seen = Seen::unknown;
        }
        return {};
    }
};

ConfigStore::ConfigStore(Where file) : s_(std::make_shared<Shared>()) { s_->where = std::move(file); }

ConfigStore::ConfigStore(Config start, Where file) : s_(std::make_shared<Shared>()) {
    s_->where = std::move(file);
    s_->record = std::move(start);
    s_->given = true;
    std::lock_guard l(s_->mutex);
    s_->look(true);
}

ConfigStore::Guard::Guard(std::shared_ptr<Shared> s) : s_(std::move(s)), lock_(s_->mutex) {
    s_->look();
    if (!s_->record) s_->record = Config::defaults();
}

Config& ConfigStore::Guard::operator*() { return *s_->record; }
Config* ConfigStore::Guard::operator->() { return &*s_->record; }
std::expected<void, std::string> ConfigStore::Guard::save() { return s_->save(); }

ConfigStore::Guard ConfigStore::lock() { return Guard(s_); }

std::expected<ConfigStore::Guard, std::string> ConfigStore::change() {
    Guard g(s_);
    if (s_->unreadable) return std::unexpected(refusal_text(*s_->unreadable));
    return g;
}

Config ConfigStore::snapshot() {
    auto g = lock();
    return *g;
}

ConfigStore::View ConfigStore::view() {
    std::lock_guard l(s_->mutex);
    s_->look();
    return {s_->record, s_->unreadable};
}

std::optional<std::string> ConfigStore::unreadable() { return view().unreadable; }

namespace {

std::mutex installed_mutex;
std::optional<ConfigStore> installed;  // under installed_mutex

}  // namespace

ConfigStore config_store() {
    static ConfigStore own;
    std::lock_guard l(installed_mutex);
    return installed ? *installed : own;
}

std::optional<ConfigStore> install_config_store(std::optional<ConfigStore> store) {
    std::lock_guard l(installed_mutex);
    return std::exchange(installed, std::move(store));
}

}  // namespace kv
