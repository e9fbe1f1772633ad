#include "video/paid_request.h"

#include <iostream>
#include <thread>

#include <unistd.h>

#include "base/text.h"
#include "settings/http_client.h"
#include "settings/http_status.h"

namespace kv {

namespace fs = std::filesystem;

std::expected<Ticket, ClipError> resume_paid_request(std::string_view key, std::string_view model, json::Json input,
                                                     std::string_view label, std::optional<double> price,
                                                     const fs::path& marker) {
    if (auto held = files::read(marker)) {
        std::string id = text::trim(*held);
        for (Ticket& t : queue_tickets()) {
            if (t.request_id != id || t.model != model) continue;
            std::cout << fmt::format("{}: досматриваю оплаченный запрос {}\n", label, t.request_id) << std::flush;
            return std::move(t);
        }
    }
    auto ticket = fal_submit(key, model, std::move(input), SpendSource::video, label, price);
    if (!ticket) return std::unexpected(ClipError::from(ticket.error()));
    if (auto w = files::write_atomic(marker, ticket->request_id); !w) return std::unexpected(ClipError::from(w.error()));
    return std::move(*ticket);
}

fs::path download_part_path(const fs::path& dest) {
    std::string ext = dest.extension().string();
    if (!ext.empty()) ext.erase(0, 1);
    if (ext.empty() || !text::is_valid_utf8(ext)) ext = "tmp";
    fs::path part = dest;
    part.replace_extension(ext + ".часть");
    return part;
}

std::expected<void, ClipError> download_file(const HttpClient& client, const std::string& url, const fs::path& dest,
                                             long* status) {
    if (status) *status = 0;
    // Streamed to its part file under the client's download limit, never whole in memory.
    HttpRequest req;
    req.url = url;
    const fs::path part = download_part_path(dest);
    auto resp = client.download(req, dest, DownloadOptions{.part = part, .place = false});
    if (!resp) {
        // The part file could not be made or written (a missing folder, a full disk): the file system's fault.
        if (resp.error().kind == HttpError::File)
            return std::unexpected(ClipError{ClipError::Kind::Fs, resp.error().detail, {}});
        return std::unexpected(ClipError::from(resp.error()));
    }
    if (status) *status = resp->status;
    if (resp->status < 200 || resp->status > 299)
        return std::unexpected(ClipError::network(fmt::format("ответ {}", status_text(resp->status))));
    // Moved here rather than by the client: when the destination cannot be replaced, the paid result stays in its
    // part file. Durable before anyone deletes what names it (its link, its request file).
    if (auto r = files::rename_durably(part, dest); !r) return std::unexpected(ClipError::from(r.error()));
    return {};
}

bool result_gone(long status) { return status == 404 || status == 410; }

namespace {

std::expected<FolderLock, ClipError> lock_in(const fs::path& folder, std::string_view lock_name,
                                             std::optional<std::chrono::milliseconds> wait,
                                             std::chrono::milliseconds retry) {
    auto file = files::LockFile::open(folder / fs::path(std::string(lock_name)));
    if (!file) return std::unexpected(ClipError::from(file.error()));
    const auto deadline = std::chrono::steady_clock::now() + wait.value_or(std::chrono::milliseconds(0));
    for (;;) {
        auto taken = file->try_lock();
        if (!taken) return std::unexpected(ClipError::from(taken.error()));
        if (*taken) return std::move(*file);
        if (!wait || std::chrono::steady_clock::now() >= deadline)
            return std::unexpected(ClipError::busy(folder.string()));
        std::this_thread::sleep_for(retry);
    }
}

}  // namespace

std::expected<FolderLock, ClipError> busy_lock(const fs::path& folder, std::string_view lock_name,
                                               std::chrono::milliseconds wait, std::chrono::milliseconds retry) {
    return lock_in(folder, lock_name, wait, retry);
}

std::expected<FolderLock, ClipError> try_clip_lock(const fs::path& folder) {
    return lock_in(folder, ".снимается", std::nullopt, {});
}

std::uint64_t fnv1a_64(std::string_view bytes) {
    std::uint64_t h = 0xcbf29ce484222325ULL;
    for (unsigned char c : bytes) {
        h ^= c;
        h *= 0x100000001b3ULL;
    }
    return h;
}

std::string lock_token(const fs::path& path) {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch());
    std::uint64_t t = ns.count() > 0 ? static_cast<std::uint64_t>(ns.count()) : 0;
    std::string s = fmt::format("{}:{}:{}", path.string(), t, static_cast<std::uint32_t>(::getpid()));
    return fmt::format("{:08x}", static_cast<std::uint32_t>(fnv1a_64(s)));
}

}  // namespace kv
