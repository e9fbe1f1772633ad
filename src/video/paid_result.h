#pragma once
// The paid-result road of fal/paid_result.h with clip production's error, for takes, frames and castings: a
// result's address is written to a ".ссылка" file beside the result before the request's marker goes, and that
// file goes only once the result is durably on disk.
//
//   auto take = start_paid_result(key, model, input, label, price, dir / "03.mp4");  // 03.запрос, 03.ссылка
//   … start the others, then for each:
//   auto url = finish_paid_result(key, client, *take);                               // 03.mp4 in place
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "fal/paid_result.h"
#include "video/clip_error.h"

namespace kv {

class HttpClient;

// paid::start_result of a request booked under `source` (a clip's: "video").
std::expected<PaidResult, ClipError> start_paid_result(std::string_view key, std::string_view model, json::Json input,
                                                       std::string_view label, std::optional<double> price,
                                                       const std::filesystem::path& file,
                                                       PaidLink after = PaidLink::drop,
                                                       SpendSource source = SpendSource::video);
// paid::finish_result.
std::expected<std::string, ClipError> finish_paid_result(std::string_view key, const HttpClient& client,
                                                         const PaidResult& result);
// paid::await_result.
std::expected<std::string, ClipError> await_paid_result(std::string_view key, const Ticket& ticket,
                                                        const std::filesystem::path& marker,
                                                        const std::filesystem::path& link);
// paid::fetch_result.
std::expected<void, ClipError> fetch_paid_result(const HttpClient& client, const std::string& url,
                                                 const std::filesystem::path& dest,
                                                 const std::filesystem::path& link, PaidLink after = PaidLink::drop);

}  // namespace kv
