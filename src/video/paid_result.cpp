#include "video/paid_result.h"

#include "base/files.h"
#include "base/text.h"
#include "video/paid_request.h"

namespace kv {

namespace fs = std::filesystem;

namespace {

void remove_quietly(const fs::path& p) {
    std::error_code ec;
    fs::remove(p, ec);
}

}  // namespace

fs::path result_link_path(const fs::path& file) { return fs::path(file).replace_extension(".ссылка"); }

void drop_result_link(const fs::path& file) { remove_quietly(result_link_path(file)); }

std::optional<std::string> read_result_link(const fs::path& link) {
    auto held = files::read(link);
    if (!held) return std::nullopt;
    std::string url = text::trim(*held);
    if (url.empty()) return std::nullopt;
    return url;
}

std::expected<std::string, ClipError> await_paid_result(std::string_view key, const Ticket& ticket,
                                                        const fs::path& marker, const fs::path& link) {
    auto url = fal_wait(key, ticket);
    if (!url) return std::unexpected(ClipError::from(url.error()));
    // The ticket is gone by now: from here on the link is all that names what was paid.
    if (auto w = files::write_atomic(link, *url); !w) return std::unexpected(ClipError::from(w.error()));
    remove_quietly(marker);
    return std::move(*url);
}

std::expected<void, ClipError> fetch_paid_result(const HttpClient& client, const std::string& url,
                                                 const fs::path& dest, const fs::path& link, PaidLink after) {
    long status = 0;
    auto got = download_file(client, url, dest, &status);
    if (!got) {
        if (result_gone(status)) remove_quietly(link);
        return got;
    }
    if (after == PaidLink::drop) remove_quietly(link);
    return {};
}

std::expected<PaidResult, ClipError> start_paid_result(std::string_view key, std::string_view model, json::Json input,
                                                       std::string_view label, std::optional<double> price,
                                                       const fs::path& file, PaidLink after) {
    PaidResult r{file, fs::path(file).replace_extension(".запрос"), result_link_path(file), std::string(), after};
    if (auto kept = read_result_link(r.link)) {
        // A kept link outlives its download only in the keep form: the file beside it is that result.
        std::error_code ec;
        r.in_place = after == PaidLink::keep && fs::is_regular_file(file, ec);
        r.source = std::move(*kept);
        return r;
    }
    auto ticket = resume_paid_request(key, model, std::move(input), label, price, r.marker);
    if (!ticket) return std::unexpected(ticket.error());
    r.source = std::move(*ticket);
    return r;
}

std::expected<std::string, ClipError> finish_paid_result(std::string_view key, const HttpClient& client,
                                                         const PaidResult& result) {
    std::string url;
    if (const auto* kept = std::get_if<std::string>(&result.source)) {
        url = *kept;
        if (result.in_place) return url;
    } else {
        auto got = await_paid_result(key, std::get<Ticket>(result.source), result.marker, result.link);
        if (!got) return std::unexpected(got.error());
        url = std::move(*got);
    }
    if (auto d = fetch_paid_result(client, url, result.file, result.link, result.after); !d)
        return std::unexpected(d.error());
    return url;
}

}  // namespace kv
