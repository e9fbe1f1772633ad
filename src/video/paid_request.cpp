#include "video/paid_request.h"

#include <thread>

#include <unistd.h>

#include <fmt/format.h>

namespace kv {

namespace fs = std::filesystem;

std::expected<Ticket, ClipError> resume_paid_request(std::string_view key, std::string_view model, json::Json input,
                                                     std::string_view label, std::optional<double> price,
                                                     const fs::path& marker) {
    auto ticket = paid::resume_request(key, model, std::move(input), SpendSource::video, label, price, marker);
    if (!ticket) return std::unexpected(ClipError::from(ticket.error()));
    return std::move(*ticket);
}

std::expected<void, ClipError> download_file(const HttpClient& client, const std::string& url, const fs::path& dest,
                                             long* status) {
    auto got = paid::download_file(client, url, dest, status);
    if (!got) return std::unexpected(ClipError::from(got.error()));
    return {};
}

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
