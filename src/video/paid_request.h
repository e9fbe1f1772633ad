#pragma once
// Paid generations that are never paid twice, and the folder locks that keep two runs out of one folder.
//
//   auto ticket = resume_paid_request(key, model, input, label, price, dir / "03.запрос");
//   auto url = fal_wait(key, *ticket);          // then remove the marker, ignoring a failure
//   download_file(client, *url, dir / "03.png");
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/files.h"
#include "base/json.h"
#include "fal/paid_result.h"
#include "video/clip_error.h"

namespace kv {

class HttpClient;

// The held lock of a folder: released when destroyed.
using FolderLock = files::LockFile;

// paid::resume_request of a request booked under "video".
std::expected<Ticket, ClipError> resume_paid_request(std::string_view key, std::string_view model, json::Json input,
                                                     std::string_view label, std::optional<double> price,
                                                     const std::filesystem::path& marker);

// paid::download_file. `status`, when given, gets the answer's HTTP status (0 when none came), so a caller can
// tell a result the service no longer keeps (404, 410, result_gone) from a passing fault.
std::expected<void, ClipError> download_file(const HttpClient& client, const std::string& url,
                                             const std::filesystem::path& dest, long* status = nullptr);

// An exclusive lock on the named file of the folder, tried again every `retry` while another holder has it and
// given up with Busy (naming the folder) once `wait` has passed.
std::expected<FolderLock, ClipError> busy_lock(const std::filesystem::path& folder, std::string_view lock_name,
                                               std::chrono::milliseconds wait,
                                               std::chrono::milliseconds retry = std::chrono::milliseconds(500));
// One attempt on ".снимается" of a clip folder.
std::expected<FolderLock, ClipError> try_clip_lock(const std::filesystem::path& folder);

// The 64-bit FNV-1a hash of the bytes: stable across runs and machines, so seeds and tokens derived from it are.
std::uint64_t fnv1a_64(std::string_view bytes);

// Eight lower-case hex digits that change from call to call: a hash of the path, the time and the process id.
std::string lock_token(const std::filesystem::path& path);

}  // namespace kv
