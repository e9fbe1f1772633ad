#pragma once
// The end of a paid generation, kept so that nothing paid is lost: the result's address is written to a ".ссылка"
// file beside the result before the request's marker goes, and that file goes only once the result is durably on
// disk. A run that finds the link but not the file fetches it again without paying; a link the service answers
// 404 or 410 for is dropped, so the next run pays afresh instead of asking for it forever.
//
//   auto take = start_paid_result(key, model, input, label, price, dir / "03.mp4");  // 03.запрос, 03.ссылка
//   … start the others, then for each:
//   auto url = finish_paid_result(key, client, *take);                               // 03.mp4 in place
//
// Every paid wait of the program goes through these two calls.
#include <variant>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "video/clip_error.h"
#include "fal/fal.h"

namespace kv {

class HttpClient;

// What becomes of the link once its file is in place. `drop`: removed at once. `keep`: left as the file's address,
// for a caller that needs the address later or that records the result somewhere else first; a later start then
// takes the file and its link as the result, fetching and paying nothing, until the caller drops the link itself
// (drop_result_link).
enum class PaidLink { drop, keep };

// One paid result on its way to its file, with the marker and the link beside it (the file's name with the
// extensions ".запрос" and ".ссылка").
struct PaidResult {
    std::filesystem::path file, marker, link;
    std::variant<std::string, Ticket> source;  // the address kept by an earlier run, or the request to await
    PaidLink after = PaidLink::drop;
    bool in_place = false;  // kept: the file is already there, nothing is fetched
};

// Takes up the address an earlier run kept, else resumes or submits the request (resume_paid_request).
std::expected<PaidResult, ClipError> start_paid_result(std::string_view key, std::string_view model, json::Json input,
                                                       std::string_view label, std::optional<double> price,
                                                       const std::filesystem::path& file,
                                                       PaidLink after = PaidLink::drop);
// Awaits the request when there is one (await_paid_result), then fetches the file (fetch_paid_result); the
// result's address.
std::expected<std::string, ClipError> finish_paid_result(std::string_view key, const HttpClient& client,
                                                         const PaidResult& result);

// The link beside a result file: "портрет-1.jpg" → "портрет-1.ссылка".
std::filesystem::path result_link_path(const std::filesystem::path& file);
// Removes the kept link of the file (ignoring a failure to): for a caller whose own durable record now names the
// file and its address.
void drop_result_link(const std::filesystem::path& file);

// The address kept in the file, trimmed; none when the file is missing, unreadable or blank.
std::optional<std::string> read_result_link(const std::filesystem::path& link);

// Waits for the ticket, writes its address to `link`, then removes `marker` (ignoring a failure to).
std::expected<std::string, ClipError> await_paid_result(std::string_view key, const Ticket& ticket,
                                                        const std::filesystem::path& marker,
                                                        const std::filesystem::path& link);

// Downloads the address into `dest`; `link` is removed once the file is durably in place (unless it is to be
// kept), and when the service no longer keeps the result.
std::expected<void, ClipError> fetch_paid_result(const HttpClient& client, const std::string& url,
                                                 const std::filesystem::path& dest,
                                                 const std::filesystem::path& link, PaidLink after = PaidLink::drop);

}  // namespace kv
