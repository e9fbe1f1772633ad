#include "fal/paid_result.h"

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "base/files.h"
#include "base/log.h"
#include "base/text.h"
#include "base/threads.h"
#include "fal/gate.h"
#include "settings/http_client.h"
#include "settings/http_status.h"
#include "settings/state.h"

namespace kv {

namespace fs = std::filesystem;

namespace {

void remove_quietly(const fs::path& p) {
    std::error_code ec;
    fs::remove(p, ec);
}

bool stand_in_queue() {
    const char* v = std::getenv("KORVANE_FAL_QUEUE");
    return v != nullptr && *v != '\0';
}

// A download that may well work on the next try: no answer at all, or an answer that says "later".
bool passing_status(long status) { return status >= 500 || status == 408 || status == 429; }

bool passing_transfer(const HttpError& e) {
    return e.kind == HttpError::Timeout || e.kind == HttpError::Connect || e.kind == HttpError::Transfer;
}

// One download; `passing` tells a fault that the next try may not meet.
std::expected<void, PaidError> download_once(const HttpClient& client, const std::string& url, const fs::path& dest,
                                             long* status, bool& passing) {
    passing = false;
    if (status) *status = 0;
    // Streamed to its part file under the client's download limit, never whole in memory.
    HttpRequest req;
    req.url = url;
    const fs::path part = download_part_path(dest);
    auto resp = client.download(req, dest, DownloadOptions{.part = part, .place = false});
    if (!resp) {
        // The part file could not be made or written (a missing folder, a full disk): the file system's fault.
        if (resp.error().kind == HttpError::File) return std::unexpected(PaidError::fs(resp.error().detail));
        passing = passing_transfer(resp.error());
        return std::unexpected(PaidError::network(resp.error().message()));
    }
    if (status) *status = resp->status;
    if (resp->status < 200 || resp->status > 299) {
        passing = passing_status(resp->status);
        return std::unexpected(PaidError::network(fmt::format("ответ {}", status_text(resp->status))));
    }
    // Moved here rather than by the client: when the destination cannot be replaced, the paid result stays in its
    // part file. Durable before anyone deletes what names it (its link, its request file).
    if (auto r = files::rename_durably(part, dest); !r) return std::unexpected(PaidError::fs(r.error().message()));
    return {};
}

std::mutex timing_mutex;
PaidTiming timing_now;

}  // namespace

PaidTiming paid_timing() {
    std::lock_guard l(timing_mutex);
    return timing_now;
}

PaidTiming set_paid_timing(PaidTiming timing) {
    std::lock_guard l(timing_mutex);
    return std::exchange(timing_now, timing);
}

std::string PaidError::message() const {
    switch (kind) {
        case Kind::Fal: return fal.message();
        case Kind::Network: return fmt::format("сеть: {}", text);
        case Kind::Fs: return fmt::format("файловая система: {}", text);
        case Kind::Other: return text;
    }
    return text;
}

fs::path result_link_path(const fs::path& file) { return fs::path(file).replace_extension(".ссылка"); }

void drop_result_link(const fs::path& file) { remove_quietly(result_link_path(file)); }

std::optional<std::string> read_result_link(const fs::path& link) {
    auto held = files::read(link);
    if (!held) return std::nullopt;
    std::string url = text::trim(*held);
    if (url.empty()) return std::nullopt;
    return url;
}

fs::path download_part_path(const fs::path& dest) {
    std::string ext = dest.extension().string();
    if (!ext.empty()) ext.erase(0, 1);
    if (ext.empty() || !text::is_valid_utf8(ext)) ext = "tmp";
    fs::path part = dest;
    part.replace_extension(ext + ".часть");
    return part;
}

bool result_gone(long status) { return status == 404 || status == 410; }

bool paid_here(std::string_view request_id) {
    for (const Entry& e : read_spend_journal(0))
        if (e.provider == "fal" && e.request && *e.request == request_id) return true;
    return false;
}

bool paid_here(std::string_view request_id, const fs::path& marker) {
    if (paid_here(request_id)) return true;
    // Both resolved, so a state folder reached through a link still holds what lies beneath it.
    std::error_code ec;
    const fs::path file = fs::weakly_canonical(marker, ec);
    if (ec) return false;
    // Only the folders where this state folder alone keeps request files: a videos folder is shared by every state
    // folder of the user, and may lie inside this one or another.
    for (const char* own : {"последняя-правка", "миры"}) {
        const fs::path folder = fs::weakly_canonical(state_dir() / own, ec);
        if (ec) continue;
        auto [end, at] = std::mismatch(folder.begin(), folder.end(), file.begin(), file.end());
        if (end == folder.end() && at != file.end()) return true;
    }
    return false;
}

namespace {

// The gate for the thread's work, asked before anything is paid or a kept request taken up.
std::optional<PaidError> gate_refuses(std::string_view label) {
    // No work named: nothing is paid, rather than taking it for the owner's own.
    const std::optional<PaidWork> work = current_paid_work();
    if (!work) return PaidError::other(unnamed_paid_work_text(label));
    const PaidVerdict v = paid_gate(*work);
    if (v) return std::nullopt;
    return PaidError::other(v.kind == PaidVerdict::Kind::unsure ? fmt::format("{}: {}", label, paid_unsure_text(v))
                                                                : v.text);
}

}  // namespace

namespace paid {

std::expected<Ticket, PaidError> resume_request(std::string_view key, std::string_view model, json::Json input,
                                                SpendSource source, std::string_view label,
                                                std::optional<double> price, const fs::path& marker) {
    if (auto refused = gate_refuses(label)) return std::unexpected(std::move(*refused));
    if (auto held = files::read(marker)) {
        std::string id = text::trim(*held);
        for (Ticket& t : queue_tickets()) {
            if (t.request_id != id || t.model != model) continue;
            log::info("fal", fmt::format("{}: досматриваю оплаченный запрос {}", label, t.request_id));
            return std::move(t);
        }
        // Not ours to pay for again: the folder is shared with another state folder, whose request this is.
        if (!id.empty() && !paid_here(id, marker))
            return std::unexpected(PaidError::other(fmt::format(
                "{}: файл {} называет запрос {}, который оплачен не из этой папки состояния; заново не заказываю — "
                "уберите этот файл, если тот результат не нужен",
                label, marker.filename().string(), fal_short_body(id))));
    }
    auto ticket = fal_submit(key, model, std::move(input), source, label, price);
    if (!ticket) return std::unexpected(PaidError::from(ticket.error()));
    if (auto w = files::write_atomic(marker, ticket->request_id); !w) return std::unexpected(PaidError::fs(w.error().message()));
    return std::move(*ticket);
}

std::expected<void, PaidError> download_file(const HttpClient& client, const std::string& url, const fs::path& dest,
                                             long* status) {
    bool passing = false;
    return download_once(client, url, dest, status, passing);
}

std::expected<std::string, PaidError> await_result(std::string_view key, const Ticket& ticket, const fs::path& marker,
                                                   const fs::path& link) {
    auto url = fal_wait(key, ticket, paid_timing().poll);
    if (!url) {
        PaidError e = PaidError::from(url.error());
        // Only an ending the service reported (a failure, a refused request) takes the ticket away.
        e.held = url.error().kind != FalError::Kind::Status && fs::exists(queue_ticket_path(ticket.request_id));
        return std::unexpected(std::move(e));
    }
    // The ticket is gone by now: from here on the link is all that names what was paid.
    if (auto w = files::write_atomic(link, *url); !w) return std::unexpected(PaidError::fs(w.error().message()));
    remove_quietly(marker);
    return std::move(*url);
}

std::expected<void, PaidError> fetch_result(const HttpClient& client, const std::string& url, const fs::path& dest,
                                            const fs::path& link, PaidLink after,
                                            const std::optional<PaidFetchTiming>& given) {
    const PaidFetchTiming timing = given.value_or(paid_timing().fetch);
    std::chrono::milliseconds pause = stand_in_queue() ? timing.fake_pause : timing.pause;
    for (unsigned attempt = 1;; ++attempt) {
        long status = 0;
        bool passing = false;
        auto got = download_once(client, url, dest, &status, passing);
        if (got) break;
        if (result_gone(status)) {
            remove_quietly(link);
            return got;
        }
        got.error().held = true;
        // The link stays whatever ends the tries: the next run fetches the result without paying.
        if (!passing || stop_requested() || attempt >= timing.attempts) return got;
        log::warn("fal", fmt::format("результат {} не скачался ({}); пробую ещё раз", dest.filename().string(),
                                     got.error().message()));
        if (!sleep_unless_stopped(pause)) return got;
        pause *= 2;
    }
    if (after == PaidLink::drop) remove_quietly(link);
    return {};
}

std::expected<PaidResult, PaidError> start_result(std::string_view key, std::string_view model, json::Json input,
                                                  SpendSource source, std::string_view label,
                                                  std::optional<double> price, const fs::path& file, PaidLink after) {
    PaidResult r{file, fs::path(file).replace_extension(".запрос"), result_link_path(file), std::string(), after};
    if (auto refused = gate_refuses(label)) return std::unexpected(std::move(*refused));
    if (auto kept = read_result_link(r.link)) {
        // A kept link outlives its download only in the keep form: the file beside it is that result.
        std::error_code ec;
        r.in_place = after == PaidLink::keep && fs::is_regular_file(file, ec);
        r.source = std::move(*kept);
        return r;
    }
    auto ticket = resume_request(key, model, std::move(input), source, label, price, r.marker);
    if (!ticket) return std::unexpected(ticket.error());
    r.source = std::move(*ticket);
    return r;
}

std::expected<std::string, PaidError> finish_result(std::string_view key, const HttpClient& client,
                                                    const PaidResult& result,
                                                    const std::optional<PaidFetchTiming>& timing) {
    std::string url;
    if (const auto* kept = std::get_if<std::string>(&result.source)) {
        url = *kept;
        if (result.in_place) return url;
    } else {
        auto got = await_result(key, std::get<Ticket>(result.source), result.marker, result.link);
        if (!got) return std::unexpected(got.error());
        url = std::move(*got);
    }
    if (auto d = fetch_result(client, url, result.file, result.link, result.after, timing); !d)
        return std::unexpected(d.error());
    return url;
}

}  // namespace paid

}  // namespace kv
