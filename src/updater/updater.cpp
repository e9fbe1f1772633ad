#include "updater/updater.h"

#include <fcntl.h>
#include <unistd.h>

#include "base/files.h"
#include "base/log.h"
#include "settings/http_client.h"
#include "settings/http_status.h"
#include "updater/minisign.h"

namespace kv::updater {

namespace {

bool is_https(std::string_view url) {
    auto colon = url.find("://");
    if (colon == std::string_view::npos || colon != 5) return false;
    std::string scheme(url.substr(0, colon));
    for (auto& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return scheme == "https" && url.size() > 8;
}

std::expected<HttpClient, std::string> client_for(const Settings& s) {
    HttpClientBuilder b;
    b.connect_timeout = s.connect_timeout;
    b.stall_limit = s.stall_limit;
    b.ca_file = s.ca_file;
    b.default_headers.emplace_back("User-Agent", user_agent(s.current_version));
    auto c = HttpClient::build(std::move(b));
    if (!c) return std::unexpected(c.error().message());
    return std::move(*c);
}

std::expected<HttpResponse, std::string> fetch(const Settings& s, const std::string& url, std::string_view accept) {
    auto client = client_for(s);
    if (!client) return std::unexpected(client.error());
    HttpRequest r;
    r.url = url;
    r.headers.emplace_back("Accept", std::string(accept));
    auto answer = client->send(r);
    if (!answer) return std::unexpected(answer.error().message());
    return std::move(*answer);
}

}  // namespace

std::string user_agent(std::string_view current_version) { return fmt::format("korvane-updater/{}", current_version); }

std::expected<Updater, std::string> Updater::build(Settings settings) {
    if (settings.endpoints.empty()) return std::unexpected(std::string("no update endpoint is set"));
    for (const auto& e : settings.endpoints)
        if (!is_https(e)) return std::unexpected(fmt::format("the update endpoint must use https: {}", e));
    if (auto v = parse_semver(settings.current_version); !v)
        return std::unexpected(fmt::format("the current version `{}`: {}", settings.current_version, v.error()));
    return Updater(std::move(settings));
}

std::expected<std::optional<Update>, std::string> Updater::check() const {
    SemVer current = *parse_semver(settings_.current_version);
    std::optional<Release> release;
    for (const auto& endpoint : settings_.endpoints) {
        auto answer = fetch(settings_, endpoint, "application/json");
        if (!answer) {
            log::warn("korvane::updater", fmt::format("{}: {}", endpoint, answer.error()));
            continue;
        }
        if (answer->status == 204) return std::optional<Update>{};
        if (answer->status < 200 || answer->status > 299) {
            log::warn("korvane::updater", fmt::format("{} ответил {}", endpoint, answer->status));
            continue;
        }
        auto r = read_release(answer->body, settings_.target);
        if (!r) {
            log::warn("korvane::updater", fmt::format("{}: {}", endpoint, r.error()));
            continue;
        }
        release = std::move(*r);
        break;
    }
    if (!release) return std::unexpected(std::string(kNoReleaseJson));
    if (release->version <= current) return std::optional<Update>{};
    Update u;
    u.version = release->version_text;
    u.current_version = settings_.current_version;
    u.notes = release->notes;
    if (release->pub_date) u.date = *format_release_date(*release->pub_date);
    u.url = release->url;
    u.signature = release->signature;
    return std::optional<Update>(std::move(u));
}

std::expected<std::string, std::string> Updater::download(const Update& update) const {
    auto answer = fetch(settings_, update.url, "application/octet-stream");
    if (!answer) return std::unexpected(answer.error());
    if (answer->status < 200 || answer->status > 299)
        return std::unexpected(fmt::format("Download request failed with status: {}", status_text(answer->status)));
    KV_TRY_VOID(verify(answer->body, update.signature, settings_.pubkey));
    return std::move(answer->body);
}

std::expected<void, std::string> install(std::string_view bytes, const std::filesystem::path& executable) {
    if (!bytes.starts_with("\x7f" "ELF")) return std::unexpected(std::string(kNotExecutable));
    auto folder = executable.parent_path();
    if (executable.empty() || folder.empty() || !executable.has_filename())
        return std::unexpected(std::string(kNoExtractPath));
    // The new file is made in the executable's own folder, so the rename never crosses file systems and the
    // executable is either the old file or the whole new one.
    std::string tmpl = (folder / ("." + executable.filename().string() + ".update-XXXXXX")).string();
    int fd = ::mkstemp(tmpl.data());
    if (fd < 0) return std::unexpected(std::string(kNoTemporary));
    ::close(fd);
    std::filesystem::path tmp = tmpl;
    if (auto written = files::write_atomic(executable, tmp, bytes, 0755); !written) {
        ::unlink(tmp.c_str());
        return std::unexpected(fmt::format("the new executable was not written: {}", written.error().message()));
    }
    return {};
}

}  // namespace kv::updater
