#include "video/paid_result.h"

namespace kv {

namespace fs = std::filesystem;

std::expected<PaidResult, ClipError> start_paid_result(std::string_view key, std::string_view model, json::Json input,
                                                       std::string_view label, std::optional<double> price,
                                                       const fs::path& file, PaidLink after, SpendSource source) {
    auto r = paid::start_result(key, model, std::move(input), source, label, price, file, after);
    if (!r) return std::unexpected(ClipError::from(r.error()));
    return std::move(*r);
}

std::expected<std::string, ClipError> finish_paid_result(std::string_view key, const HttpClient& client,
                                                         const PaidResult& result) {
    auto url = paid::finish_result(key, client, result);
    if (!url) return std::unexpected(ClipError::from(url.error()));
    return std::move(*url);
}

std::expected<std::string, ClipError> await_paid_result(std::string_view key, const Ticket& ticket,
                                                        const fs::path& marker, const fs::path& link) {
    auto url = paid::await_result(key, ticket, marker, link);
    if (!url) return std::unexpected(ClipError::from(url.error()));
    return std::move(*url);
}

std::expected<void, ClipError> fetch_paid_result(const HttpClient& client, const std::string& url,
                                                 const fs::path& dest, const fs::path& link, PaidLink after) {
    auto got = paid::fetch_result(client, url, dest, link, after);
    if (!got) return std::unexpected(ClipError::from(got.error()));
    return {};
}

}  // namespace kv
