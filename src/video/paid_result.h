#pragma once
// The end of a paid generation, kept so that nothing paid is lost: the result's address is written to a ".ссылка"
// file beside the result before the request's marker goes, and that file goes only once the result is on disk.
// A run that finds the link but not the file fetches it again without paying; a link the service answers 404 or
// 410 for is dropped, so the next run pays afresh instead of asking for it forever.
//
//   auto take = start_paid_result(key, model, input, label, price, dir / "03.mp4");  // 03.запрос, 03.ссылка
//   … start the others, then for each:
//   auto url = finish_paid_result(key, client, *take);                               // 03.mp4 in place
#include <variant>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "video/clip_error.h"
#include "worlds/fal.h"

namespace kv {

class HttpClient;

// One paid result on its way to its file, with the marker and the link beside it (the file's name with the
// extensions ".запрос" and ".ссылка").
struct PaidResult {
    std::filesystem::path file, marker, link;
    std::variant<std::string, Ticket> source;  // the address kept by an earlier run, or the request to await
};

// Takes up the address an earlier run kept, else resumes or submits the request (resume_paid_request).
std::expected<PaidResult, ClipError> start_paid_result(std::string_view key, std::string_view model, json::Json input,
                                                       std::string_view label, std::optional<double> price,
                                                       const std::filesystem::path& file);
// Awaits the request when there is one (await_paid_result), then fetches the file (fetch_paid_result); the
// result's address.
std::expected<std::string, ClipError> finish_paid_result(std::string_view key, const HttpClient& client,
                                                         const PaidResult& result);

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
