#include "supervisor/loading.h"

#include <algorithm>

#include "base/files.h"
#include "base/text.h"
#include "supervisor/dependencies.h"

namespace kv {

namespace {

namespace fs = std::filesystem;
namespace se = supervisor_error;

// The text after the last dot; a name whose only dot is its first character has none.
bool is_manifest_name(const std::string& name) {
    std::size_t dot = name.rfind('.');
    return dot != std::string::npos && dot != 0 && name.compare(dot + 1, std::string::npos, "json") == 0;
}

// File names are bytes here; the text goes to the interface as JSON, which must be UTF-8.
std::string display(const fs::path& p) { return text::from_utf8_lossy(p.string()); }

SupervisorError dir_error(const fs::path& dir, std::string source) {
    return SupervisorError{se::ManifestDir{display(dir), std::move(source)}};
}

}  // namespace

std::expected<std::vector<Manifest>, SupervisorError> load_manifests(const fs::path& dir, MissingFolder missing) {
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec == std::errc::no_such_file_or_directory && missing == MissingFolder::empty) return std::vector<Manifest>{};
    if (ec) return std::unexpected(dir_error(dir, IoError::from_errno(ec.value()).message()));
    std::vector<std::string> names;
    for (; it != fs::directory_iterator(); it.increment(ec)) names.push_back(it->path().filename().string());
    // A failed step ends the iteration with the error set.
    if (ec) return std::unexpected(dir_error(dir, IoError::from_errno(ec.value()).message()));
    std::ranges::sort(names);

    std::vector<Manifest> manifests;
    for (const std::string& name : names) {
        if (!is_manifest_name(name)) continue;
        // Not tested for being a file: a folder named like a manifest cannot be read and fails the load.
        fs::path file = dir / name;
        auto bytes = files::read(file);
        if (!bytes) return std::unexpected(dir_error(file, bytes.error().message()));
        if (!text::is_valid_utf8(*bytes)) return std::unexpected(dir_error(file, "stream did not contain valid UTF-8"));
        std::string_view body = text::skip_boms(*bytes);
        auto manifest = parse_manifest(body);
        // Said in Russian, with the field and its allowed values; the position is part of that text.
        if (!manifest)
            return std::unexpected(
                SupervisorError{se::ManifestParse{display(file), json::Error{manifest_error_text(manifest.error(), body), 0, 0}}});
        manifests.push_back(std::move(*manifest));
    }
    return check_manifests(std::move(manifests));
}

}  // namespace kv
