#include "guestbot/kept_steps.h"

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>

#include <fmt/format.h>

#include "base/files.h"
#include "base/text.h"
#include "base/threads.h"
#include "guestbot/media_steps.h"
#include "settings/http_client.h"
#include "settings/paths.h"
#include "fal/paid_result.h"

namespace kv {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kNothingPaidLeft =
    "работа прервалась, когда Korvane закрылась, и её запрос к модели не сохранился — пришлите просьбу ещё раз";
constexpr std::string_view kCutMidway =
    "работа прервалась, когда Korvane закрылась, на промежуточном шаге — пришлите просьбу ещё раз";

// The number of the latest paid step in a work's folder, and whether its file is the work's result.
struct LatestStep {
    unsigned n = 0;
    bool result = true;
};

std::optional<LatestStep> latest_step(const fs::path& steps) {
    std::optional<LatestStep> latest;
    std::error_code ec;
    for (fs::directory_iterator it(steps, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        std::size_t digits = 0;
        while (digits < name.size() && digits < 6 && name[digits] >= '0' && name[digits] <= '9') ++digits;
        if (digits == 0 || digits >= name.size() || name[digits] != '.') continue;
        unsigned n = static_cast<unsigned>(std::stoul(name.substr(0, digits)));
        bool result = !std::string_view(name).substr(digits).starts_with(".шаг.");
        if (!latest || n > latest->n) latest = LatestStep{n, result};
        else if (n == latest->n && !result) latest->result = false;
    }
    return latest;
}

// What is left of the result step whose file this is: its kept link (with the file when it is in place), or its
// request still queued, as the step's request file names it; none when neither is left.
std::optional<PaidResult> kept_step(const fs::path& file, const std::vector<Ticket>& mine) {
    PaidResult r{file, fs::path(file).replace_extension(".запрос"), result_link_path(file), std::string(),
                 PaidLink::keep};
    if (auto url = read_result_link(r.link)) {
        std::error_code ec;
        r.in_place = fs::is_regular_file(file, ec);
        r.source = std::move(*url);
        return r;
    }
    auto id = files::read(r.marker);
    if (!id) return std::nullopt;
    for (const Ticket& t : mine)
        if (t.request_id == text::trim(*id)) {
            r.source = t;
            return r;
        }
    return std::nullopt;
}

// The remade clip with the sound of the guest's clip, as a fresh work would deliver it.
std::string with_source_sound(const GuestWork& work, std::string clip) {
    auto file = guest_work_input(work.guest, work.id, "исходник.mp4");
    if (!file) return clip;
    auto source = files::read(*file);
    if (!source) return clip;
    return guestbot::restore_source_audio(data_url(*source, "video/mp4"), std::move(clip), runtime_dir());
}

}  // namespace

bool latest_step_is_result(const fs::path& steps) {
    auto latest = latest_step(steps);
    return latest && latest->result;
}

std::optional<unsigned> latest_step_number(const fs::path& steps) {
    auto latest = latest_step(steps);
    if (!latest) return std::nullopt;
    return latest->n;
}

GuestResult take_up_guest_result(const GuestWork& work, const std::vector<FalOutput>& outputs) {
    const fs::path steps = guest_work_steps(work.guest, work.id);
    auto fail = [](std::string_view why) { return GuestResult::error(std::string(why)); };
    if (work.kind == GuestKind::Text) return fail(kNothingPaidLeft);  // a text is never paid through the queue

    // The work's requests that the service accepted and that have not ended, in the order they were made.
    std::vector<Ticket> tickets = queue_tickets();
    std::vector<Ticket> mine;
    for (const FalOutput& o : outputs)
        for (const Ticket& t : tickets)
            if (t.request_id == o.request_id) {
                mine.push_back(t);
                break;
            }
    const std::string_view ext = guest_result_ext(work.kind);
    // The work's latest paid step, as its folder tells; a work of an earlier version has no folder, and its last
    // request is its result when that request is still queued and is a result's.
    std::optional<LatestStep> latest = latest_step(steps);
    std::optional<PaidResult> result;
    if (latest) {
        if (latest->result) result = kept_step(guest_step_file(steps, latest->n, true, ext), mine);
    } else if (!mine.empty() && mine.back().request_id == outputs.back().request_id &&
               guest_final_request(mine.back())) {
        fs::path file = guest_step_file(steps, static_cast<unsigned>(outputs.size()), true, ext);
        result = PaidResult{file, fs::path(file).replace_extension(".запрос"), result_link_path(file), mine.back(),
                            PaidLink::keep};
    }
    if (mine.empty() && !result) return fail(kNothingPaidLeft);
    // A kept link is fetched without the key; only a request still queued needs it.
    auto key = fal_key();
    if (!key && !mine.empty()) return fail(key.error().message());
    const std::string key_text = key ? *key : std::string();

    // Every other ticket is awaited too, so that nothing paid is left hanging.
    const Ticket* awaited = result ? std::get_if<Ticket>(&result->source) : nullptr;
    for (const Ticket& t : mine) {
        if (awaited && t.request_id == awaited->request_id) continue;
        (void)fal_wait(key_text, t, paid_timing().poll);
        if (stop_requested()) return fail(FalError::stopped().message());
    }
    // Nothing left of the result: cut off on a step that only leads to it, or its paid request is gone.
    if (!result) return fail((latest ? !latest->result : !mine.empty()) ? kCutMidway : kNothingPaidLeft);
    auto download = http_client(paid_timing().download_timeout.value_or(std::chrono::seconds(300)));
    if (!download) return GuestResult::held_back(fmt::format("сеть: {}", download.error().message()));
    if (auto made = files::create_dirs(steps); !made)
        return GuestResult::held_back(fmt::format("файловая система: {}", made.error().message()));
    auto url = paid::finish_result(key_text, *download, *result);
    if (!url) {
        if (url.error().held) return GuestResult::held_back(url.error().message());
        return fail(url.error().message());
    }
    auto bytes = files::read(result->file);
    if (!bytes) return GuestResult::held_back(fmt::format("файловая система: {}", bytes.error().message()));

    switch (work.kind) {
        case GuestKind::Picture: return GuestResult::picture(std::move(*bytes));
        case GuestKind::Remake: return GuestResult::video(with_source_sound(work, std::move(*bytes)));
        case GuestKind::Footage:
        case GuestKind::SampleFootage: return GuestResult::video(std::move(*bytes));
        case GuestKind::Text: break;
    }
    return fail(kNothingPaidLeft);
}

bool cut_on_held_lead(const GuestWork& work, const std::vector<FalOutput>& outputs) {
    const fs::path steps = guest_work_steps(work.guest, work.id);
    auto latest = latest_step(steps);
    if (!latest || latest->result) return false;
    std::vector<Ticket> mine;
    for (const Ticket& t : queue_tickets())
        for (const FalOutput& o : outputs)
            if (t.request_id == o.request_id) mine.push_back(t);
    return kept_step(guest_step_file(steps, latest->n, false, "jpg"), mine).has_value();
}

std::optional<HeldStep> held_step(const GuestWork& work, const std::vector<FalOutput>& outputs) {
    const fs::path steps = guest_work_steps(work.guest, work.id);
    auto latest = latest_step(steps);
    if (!latest) return std::nullopt;
    const fs::path file = guest_step_file(steps, latest->n, latest->result,
                                          latest->result ? guest_result_ext(work.kind) : std::string_view("jpg"));
    HeldStep held;
    if (!outputs.empty()) held.request = outputs.back().request_id;
    const fs::path link = result_link_path(file);
    if (read_result_link(link)) {
        held.ready = true;
        held.kept = link;
        return held;
    }
    const fs::path marker = fs::path(file).replace_extension(".запрос");
    auto id = files::read(marker);
    if (!id) return std::nullopt;
    held.request = text::trim(*id);
    std::error_code ec;
    const fs::path ticket = queue_ticket_path(held.request);
    held.kept = fs::exists(ticket, ec) ? ticket : marker;
    return held;
}

}  // namespace kv
