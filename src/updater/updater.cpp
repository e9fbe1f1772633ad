#include "updater/updater.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/files.h"
#include "base/error.h"
#include "base/log.h"
#include "settings/http_client.h"
#include "settings/http_status.h"
#include "updater/minisign.h"
#include "updater/release_marker.h"
#include "base/library_text.h"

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

namespace {

// A new temporary file in the executable's own folder, so the rename never crosses file systems and the
// executable is either the old file or the whole new one.
std::expected<std::pair<std::filesystem::path, int>, std::string> temporary_beside(
    const std::filesystem::path& executable) {
    auto folder = executable.parent_path();
    if (executable.empty() || folder.empty() || !executable.has_filename())
        return std::unexpected(std::string(kNoExtractPath));
    std::string tmpl = (folder / ("." + executable.filename().string() + ".update-XXXXXX")).string();
    int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
    if (fd < 0) return std::unexpected(std::string(kNoTemporary));
    return std::pair{std::filesystem::path(tmpl), fd};
}

struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

// The file behind `fd` in place of the executable, durable before and after the rename.
std::expected<void, std::string> put_in_place(Fd& file, const std::filesystem::path& tmp,
                                              const std::filesystem::path& executable) {
    auto failed = [](std::string_view what) {
        return std::unexpected(fmt::format("the new executable was not written: {}: {}", what, russian_os_error(errno)));
    };
    char head[4] = {};
    if (::pread(file.fd, head, sizeof head, 0) != sizeof head || std::string_view(head, 4) != "\x7f" "ELF")
        return std::unexpected(std::string(kNotExecutable));
    if (::fchmod(file.fd, 0755) != 0) return failed("chmod");
    if (::fsync(file.fd) != 0) return failed("fsync");
    ::close(std::exchange(file.fd, -1));
    if (::rename(tmp.c_str(), executable.c_str()) != 0) return failed("rename");
    Fd folder{::open(executable.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    if (folder.fd >= 0) (void)::fsync(folder.fd);
    return {};
}

}  // namespace

Download::~Download() {
    if (!path_.empty()) ::unlink(path_.c_str());
}

std::expected<Download, std::string> Updater::download(const Update& update,
                                                       const std::filesystem::path& executable) const {
    auto [tmp, descriptor] = KV_TRY(temporary_beside(executable));
    Download file(tmp);
    Fd fd{descriptor};
    auto client = KV_TRY(client_for(settings_));
    HttpRequest r;
    r.url = update.url;
    r.headers.emplace_back("Accept", "application/octet-stream");
    int write_error = 0;
    r.body_to = [&](std::string_view piece) {
        if (files::write_all(fd.fd, piece)) return true;
        write_error = errno ? errno : EIO;
        return false;
    };
    auto answer = client.send(r);
    if (write_error)
        return std::unexpected(fmt::format("загруженный файл не записан: {}", russian_os_error(write_error)));
    if (!answer) return std::unexpected(answer.error().message());
    if (answer->status < 200 || answer->status > 299)
        return std::unexpected(fmt::format("Download request failed with status: {}", status_text(answer->status)));

    // Verified as mapped from the file: the download is never copied into memory.
    struct stat st {};
    if (::fstat(fd.fd, &st) != 0)
        return std::unexpected(fmt::format("загруженный файл не прочитан: {}", russian_os_error(errno)));
    const auto size = static_cast<std::size_t>(st.st_size);
    void* mapped = size > 0 ? ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd.fd, 0) : nullptr;
    if (mapped == MAP_FAILED)
        return std::unexpected(fmt::format("загруженный файл не прочитан: {}", russian_os_error(errno)));
    std::string_view bytes(static_cast<const char*>(mapped), size);
    auto checked = [&]() -> std::expected<void, std::string> {
        KV_TRY_VOID(verify(bytes, update.signature, settings_.pubkey));
        return check_carried_version(bytes, update.version, settings_.current_version);
    }();
    if (mapped) ::munmap(mapped, size);
    if (!checked) return std::unexpected(checked.error());
    return file;
}

std::expected<void, std::string> install(Download file, const std::filesystem::path& executable) {
    if (executable.empty() || executable.parent_path().empty() || !executable.has_filename())
        return std::unexpected(std::string(kNoExtractPath));
    Fd fd{::open(file.path().c_str(), O_RDONLY | O_CLOEXEC)};
    if (fd.fd < 0) return std::unexpected(fmt::format("загруженный файл пропал: {}", russian_os_error(errno)));
    KV_TRY_VOID(put_in_place(fd, file.path(), executable));
    file.path_.clear();
    return {};
}

std::expected<void, std::string> install(std::string_view bytes, const std::filesystem::path& executable) {
    if (!bytes.starts_with("\x7f" "ELF")) return std::unexpected(std::string(kNotExecutable));
    auto [tmp, descriptor] = KV_TRY(temporary_beside(executable));
    Download file(tmp);
    Fd fd{descriptor};
    if (!files::write_all(fd.fd, bytes))
        return std::unexpected(fmt::format("the new executable was not written: {}", russian_os_error(errno)));
    KV_TRY_VOID(put_in_place(fd, tmp, executable));
    file.path_.clear();
    return {};
}

}  // namespace kv::updater
