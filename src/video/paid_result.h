#pragma once
// The end of a paid generation, kept so that nothing paid is lost: the result's address is written to a ".ссылка"
// file beside the result before the request's marker goes, and that file goes only once the result is on disk.
// A run that finds the link but not the file fetches it again without paying; a link the service answers 404 or
// 410 for is dropped, so the next run pays afresh instead of asking for it forever.
//
//   auto url = await_paid_result(key, ticket, dir / "03.запрос", dir / "03.ссылка");
//   fetch_paid_result(client, *url, dir / "03.mp4", dir / "03.ссылка");
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "video/clip_error.h"
#include "worlds/fal.h"

namespace kv {

class HttpClient;

// The address kept in the file, trimmed; none when the file is missing, unreadable or blank.
std::optional<std::string> read_result_link(const std::filesystem::path& link);

// Waits for the ticket, writes its address to `link`, then removes `marker` (ignoring a failure to).
std::expected<std::string, ClipError> await_paid_result(std::string_view key, const Ticket& ticket,
                                                        const std::filesystem::path& marker,
                                                        const std::filesystem::path& link);

// Downloads the address into `dest`; `link` is removed once the file is in place, and when the service no
// longer keeps the result.
std::expected<void, ClipError> fetch_paid_result(const HttpClient& client, const std::string& url,
                                                 const std::filesystem::path& dest,
                                                 const std::filesystem::path& link);

}  // namespace kv
