#include "updater/release_marker.h"

#include <optional>

#include <fmt/format.h>

#include "base/semver.h"

namespace kv::updater {

namespace {

// The prefix alone (as this reader's own constant, followed by its NUL) names no version and is passed over.
constexpr std::string_view kPrefix = KV_RELEASE_MARKER_PREFIX;
// Longer than any version a release names; a longer run is no marker.
constexpr std::size_t kMaxVersion = 128;

}  // namespace

std::expected<std::string, std::string> carried_version(std::string_view file) {
    std::optional<std::string> found;
    for (std::size_t at = file.find(kPrefix); at != std::string_view::npos; at = file.find(kPrefix, at + 1)) {
        std::string_view rest = file.substr(at + kPrefix.size());
        auto end = rest.find('\0');
        if (end == std::string_view::npos || end == 0 || end > kMaxVersion) continue;
        std::string version(rest.substr(0, end));
        if (!parse_semver(version)) continue;
        if (found && *found != version) return std::unexpected(std::string("markers of two versions"));
        found = std::move(version);
    }
    if (!found) return std::unexpected(std::string("no version marker"));
    return *found;
}

std::expected<void, std::string> check_carried_version(std::string_view file, std::string_view offered,
                                                       std::string_view running) {
    auto carried = carried_version(file);
    if (!carried)
        return std::unexpected(std::string("Загруженный файл не называет своей версии — обновление не установлено"));
    if (*carried != offered)
        return std::unexpected(fmt::format(
            "Загруженный файл — версия {}, а предложена {}: обновление не установлено", *carried, offered));
    auto version = parse_semver(*carried);
    auto current = parse_semver(running);
    if (!current || !(*version > *current))
        return std::unexpected(fmt::format(
            "Загруженный файл — версия {}, не новее установленной {}: обновление не установлено", *carried, running));
    return {};
}

}  // namespace kv::updater
