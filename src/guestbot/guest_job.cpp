#include "guestbot/guest_job.h"

#include <atomic>
#include <chrono>
#include <system_error>

#include <fmt/format.h>

#include "base/local_time.h"
#include "base/files.h"
#include "base/text.h"
#include "settings/state.h"
#include "fal/fal.h"

namespace kv {

namespace {


bool is_video_source(std::string_view source) { return source.size() > 9 && source.starts_with("data:video"); }

std::string_view source_word(const std::optional<std::string>& source) {
    if (!source) return "нет";
    return is_video_source(*source) ? "видео" : "картинка";
}

bool ascii_alnum(char32_t c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

}  // namespace

std::string_view guest_job_state_text(GuestJobState s) {
    switch (s) {
        case GuestJobState::Queued: return "queued";
        case GuestJobState::Running: return "running";
        case GuestJobState::Failed: return "failed";
        case GuestJobState::Ready: return "ready";
        case GuestJobState::Delivered: return "delivered";
        case GuestJobState::DeliveryFailed: return "delivery_failed";
    }
    return "";
}

std::string_view guest_kind_label(GuestKind k) {
    switch (k) {
        case GuestKind::Picture: return "картинку";
        case GuestKind::Footage: return "футаж";
        case GuestKind::Remake: return "переделанное видео";
        case GuestKind::SampleFootage: return "футаж в манере образца";
        case GuestKind::Text: return "текст";
    }
    return "";
}

std::string work_id(std::uint64_t unix_seconds, std::uint64_t counter) {
    return fmt::format("{}-{:03}", unix_seconds, counter % 1000);
}

namespace {
std::atomic<std::uint64_t> g_work_counter{0};
}  // namespace

std::string next_work_id() { return work_id(unix_now_clamped(), g_work_counter.fetch_add(1)); }

std::string next_work_id(std::string_view guest_id) {
    return unused_work_id(guest_id, unix_now_clamped(), [] { return g_work_counter.fetch_add(1); });
}

std::string unused_work_id(std::string_view guest_id, std::uint64_t unix_seconds,
                           const std::function<std::uint64_t()>& next) {
    // A guest's works never overlap (one worker per sender), so an id found free here stays free until its first
    // record is written.
    std::string id;
    for (int tries = 0; tries < 1000; ++tries) {
        id = work_id(unix_seconds, next());
        std::error_code ec;
        if (!std::filesystem::exists(guest_job_path(guest_id, id), ec) && !ec) break;
    }
    return id;
}

std::string guest_key(std::string_view guest_id) {
    std::string key = text::replace_unless(text::take_chars(guest_id, 64), ascii_alnum, "_");
    return key.empty() ? std::string("неизвестный") : key;
}

std::filesystem::path guest_work_folder(std::string_view guest_id) {
    return state_dir() / "последняя-правка" / guest_key(guest_id);
}

PaidWork guest_paid_work(const GuestWork& work) {
    return PaidWork{fmt::format("работа {} гостя {}", work.id, work.guest), work.owner, work.guest,
                    guest_kind_skill(work.kind)};
}

namespace {

// The bytes of a data URL's payload; none when it is no data URL.
std::optional<std::string> payload_bytes(const std::string& source) {
    auto comma = source.find(',');
    if (comma == std::string::npos) return std::nullopt;
    auto bytes = base64_decode(std::string_view(source).substr(comma + 1));
    if (!bytes) return std::nullopt;
    return std::move(*bytes);
}

}  // namespace

void keep_work_inputs(const GuestWork& work) {
    const auto steps = guest_work_steps(work.guest, work.id);
    if (!files::create_dirs(steps)) return;
    (void)files::write_atomic(steps / "просьба.txt", work.request);
    if (!work.source) return;
    if (auto bytes = payload_bytes(*work.source))
        (void)files::write_atomic(steps / (is_video_source(*work.source) ? "исходник.mp4" : "исходник.jpg"), *bytes);
}

std::optional<std::filesystem::path> guest_work_input(std::string_view guest_id, std::string_view work_id,
                                                      std::string_view name) {
    namespace fs = std::filesystem;
    const fs::path steps = guest_work_steps(guest_id, work_id);
    std::error_code ec;
    if (fs::exists(steps / "просьба.txt", ec)) {
        if (fs::exists(steps / name, ec)) return steps / name;
        return std::nullopt;  // the work kept its inputs, and this one it had not
    }
    // Recorded before works kept their inputs: the guest folder's are its own only while it is his latest work.
    const std::string mine = std::string(work_id) + ".json";
    for (fs::directory_iterator it(guest_work_folder(guest_id) / "задачи", ec), end; !ec && it != end; it.increment(ec)) {
        const std::string other = it->path().filename().string();
        if (it->path().extension() == ".json" && other > mine) return std::nullopt;
    }
    const fs::path shared = guest_work_folder(guest_id) / name;
    if (fs::exists(shared, ec)) return shared;
    return std::nullopt;
}

void prepare_guest_folder(std::string_view guest_id, std::string_view request, const std::optional<std::string>& source) {
    auto folder = guest_work_folder(guest_id);
    if (!files::create_dirs(folder)) return;
    (void)files::write_atomic(folder / "просьба.txt", request);
    if (!source) {
        std::error_code ec;
        std::filesystem::remove(folder / "исходник.jpg", ec);
        return;
    }
    auto bytes = payload_bytes(*source);
    if (!bytes) return;
    (void)files::write_atomic(folder / (is_video_source(*source) ? "исходник.mp4" : "исходник.jpg"), *bytes);
}

json::Json guest_job_record(GuestJobState state, const GuestWork& work) {
    return guest_job_record(state, work, fal_outputs());
}

json::Json guest_job_record(GuestJobState state, const GuestWork& work, const std::vector<FalOutput>& outputs) {
    json::Json prompts = json::Json::array(), models = json::Json::array(), requests = json::Json::array(),
               seeds = json::Json::array();
    double usd = 0;
    for (const FalOutput& o : outputs) {
        if (!text::is_blank(o.prompt)) prompts.push_back(o.prompt);
        models.push_back(o.model);
        requests.push_back(o.request_id);
        if (o.seed) seeds.push_back(*o.seed);
        usd += o.usd;
    }
    bool failed = state == GuestJobState::Failed || state == GuestJobState::DeliveryFailed;
    return json::Json{
        {"id", work.id},
        {"at", unix_now_clamped()},
        {"job", guest_kind_label(work.kind)},
        {"состояние", guest_job_state_text(state)},
        {"исходник", source_word(work.source)},
        {"промпты", std::move(prompts)},
        {"модели", std::move(models)},
        {"запросы", std::move(requests)},
        {"семена", std::move(seeds)},
        {"usd", usd},
        {"беда", failed ? json::Json(work.error) : json::Json(nullptr)},
        {"владелец", work.owner},
    };
}

std::filesystem::path guest_job_path(std::string_view guest_id, std::string_view work_id) {
    return guest_work_folder(guest_id) / "задачи" / (std::string(work_id) + ".json");
}

std::filesystem::path guest_work_steps(std::string_view guest_id, std::string_view work_id) {
    return guest_work_folder(guest_id) / "задачи" / std::string(work_id);
}

void forget_guest_steps(std::string_view guest_id, std::string_view work_id) {
    // A work id is a file name only when it is what next_work_id makes: nothing else is removed.
    if (work_id.empty() || work_id.find('/') != std::string_view::npos || work_id == "." || work_id == "..") return;
    std::error_code ec;
    std::filesystem::remove_all(guest_work_steps(guest_id, work_id), ec);
}

void save_guest_job(GuestJobState state, const GuestWork& work) { save_guest_job(state, work, fal_outputs()); }

void save_guest_job(GuestJobState state, const GuestWork& work, const std::vector<FalOutput>& outputs) {
    auto record = json::to_pretty(guest_job_record(state, work, outputs));
    auto tasks = guest_work_folder(work.guest) / "задачи";
    if (!record || !files::create_dirs(tasks)) return;
    (void)files::write_atomic(tasks / (work.id + ".json"), *record);
}

void save_guest_result(std::string_view guest_id, std::string_view bytes, std::string_view ext) {
    auto folder = guest_work_folder(guest_id);
    if (!files::create_dirs(folder)) return;
    (void)files::write_atomic(folder / fmt::format("результат.{}", ext), bytes);
}

std::optional<std::filesystem::path> latest_guest_result(std::string_view guest_id) {
    auto folder = guest_work_folder(guest_id);
    std::optional<std::filesystem::path> best;
    std::filesystem::file_time_type best_time{};
    // The picture is looked at last and wins a tie.
    for (const char* name : {"результат.mp4", "результат.jpg"}) {
        std::error_code ec;
        auto path = folder / name;
        auto t = std::filesystem::last_write_time(path, ec);
        if (ec) continue;
        if (!best || t >= best_time) best = path, best_time = t;
    }
    return best;
}

}  // namespace kv
