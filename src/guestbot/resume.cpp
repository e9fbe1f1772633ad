#include "guestbot/resume.h"

#include <algorithm>
#include <system_error>

#include <fmt/format.h>

#include "base/files.h"
#include "base/text.h"
#include "base/threads.h"
#include "brain/task_budget.h"
#include "guestbot/delivery.h"
#include "guestbot/guest_job_run.h"
#include "guestbot/media_steps.h"
#include "settings/http_client.h"
#include "settings/paths.h"
#include "settings/state.h"
#include "fal/fal.h"
#include "fal/paid_result.h"

namespace kv {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kNotStarted =
    "работа не успела начаться до того, как Korvane закрылась, — пришлите просьбу ещё раз";
constexpr std::string_view kNothingPaidLeft =
    "работа прервалась, когда Korvane закрылась, и её запрос к модели не сохранился — пришлите просьбу ещё раз";
constexpr std::string_view kCutMidway =
    "работа прервалась, когда Korvane закрылась, на промежуточном шаге — пришлите просьбу ещё раз";

std::optional<GuestKind> kind_of_label(std::string_view label) {
    for (GuestKind k : {GuestKind::Picture, GuestKind::Footage, GuestKind::Remake, GuestKind::SampleFootage,
                        GuestKind::Text})
        if (guest_kind_label(k) == label) return k;
    return std::nullopt;
}

bool is_sender_id(std::string_view name) {
    return !name.empty() && name.size() <= 20 && std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; });
}

const std::string* text_of(const json::Json& j, const char* key) {
    auto it = j.find(key);
    return it != j.end() && it->is_string() ? it->get_ptr<const std::string*>() : nullptr;
}

// The strings of an array member; none when it is missing or holds anything else.
std::optional<std::vector<std::string>> texts_of(const json::Json& j, const char* key) {
    auto it = j.find(key);
    if (it == j.end() || !it->is_array()) return std::nullopt;
    std::vector<std::string> out;
    for (const auto& v : *it) {
        if (!v.is_string()) return std::nullopt;
        out.push_back(v.get<std::string>());
    }
    return out;
}

// The record's calls as a collector list that writes back the same arrays and sum: the prompts, seeds and price
// cannot be matched to their calls one by one, so they are laid on the first calls in their order.
std::optional<std::vector<FalOutput>> outputs_of(const json::Json& record) {
    auto models = texts_of(record, "модели");
    auto requests = texts_of(record, "запросы");
    auto prompts = texts_of(record, "промпты");
    auto seeds = record.find("семена");
    auto usd = record.find("usd");
    if (!models || !requests || !prompts || models->size() != requests->size() || seeds == record.end() ||
        !seeds->is_array() || usd == record.end() || !usd->is_number())
        return std::nullopt;
    if (prompts->size() > requests->size() || seeds->size() > requests->size()) return std::nullopt;
    std::vector<FalOutput> out(requests->size());
    for (std::size_t i = 0; i < out.size(); ++i) {
        out[i].model = (*models)[i];
        out[i].request_id = (*requests)[i];
        if (i < prompts->size()) out[i].prompt = (*prompts)[i];
        if (i < seeds->size()) {
            if (!(*seeds)[i].is_number_unsigned()) return std::nullopt;
            out[i].seed = (*seeds)[i].get<std::uint64_t>();
        }
    }
    if (!out.empty()) out[0].usd = usd->get<double>();
    return out;
}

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

// The work's source as far as the records written from now on need it: of the kind the record names ("картинка",
// "видео"), without its bytes, which a resumed work never sends anywhere (a remake's sound is read from
// исходник.mp4 itself).
std::optional<std::string> kept_source(std::string_view word) {
    if (word == "видео") return std::string("data:video/mp4;base64,");
    if (word == "картинка") return std::string("data:image/jpeg;base64,");
    return std::nullopt;
}

std::optional<UnfinishedWork> read_unfinished(const fs::path& file, const std::string& guest) {
    auto text = files::read(file);
    if (!text) return std::nullopt;
    json::Json record = json::Json::parse(*text, nullptr, false);
    if (record.is_discarded() || !record.is_object()) return std::nullopt;
    const std::string* id = text_of(record, "id");
    const std::string* state = text_of(record, "состояние");
    const std::string* job = text_of(record, "job");
    // The id names the file it is in, so what is written back goes to the same record and nowhere else.
    if (!id || !state || !job || *id + ".json" != file.filename().string()) return std::nullopt;
    UnfinishedWork u;
    if (*state == guest_job_state_text(GuestJobState::Queued)) u.state = GuestJobState::Queued;
    else if (*state == guest_job_state_text(GuestJobState::Running)) u.state = GuestJobState::Running;
    else return std::nullopt;
    auto kind = kind_of_label(*job);
    auto outputs = outputs_of(record);
    if (!kind || !outputs) return std::nullopt;
    u.work.id = *id;
    u.work.guest = guest;
    u.work.chat = guest;
    u.work.kind = *kind;
    if (auto request = files::read(file.parent_path().parent_path() / "просьба.txt")) u.work.request = *request;
    if (const std::string* source = text_of(record, "исходник")) u.work.source = kept_source(*source);
    u.outputs = std::move(*outputs);
    u.record = file;
    return u;
}

// The thread's collector holds the record's calls for the length of the resumed work, so every record written
// meanwhile keeps naming them; the previous state is put back at the end.
class RecordedCalls {
public:
    explicit RecordedCalls(std::vector<FalOutput> outputs) : previous_(fal_outputs_begin()) {
        fal_outputs_take(std::move(outputs));
    }
    ~RecordedCalls() { fal_outputs_take(std::move(previous_)); }
    RecordedCalls(const RecordedCalls&) = delete;
    RecordedCalls& operator=(const RecordedCalls&) = delete;

private:
    FalCollector previous_;
};

// The remade clip with the sound of the guest's clip, as a fresh work would deliver it.
std::string with_source_sound(const std::string& guest, std::string clip) {
    auto source = files::read(guest_work_folder(guest) / "исходник.mp4");
    if (!source) return clip;
    return guestbot::restore_source_audio(data_url(*source, "video/mp4"), std::move(clip), runtime_dir());
}


}  // namespace

std::vector<UnfinishedWork> unfinished_guest_works() {
    std::vector<UnfinishedWork> out;
    std::error_code ec;
    fs::path root = state_dir() / "последняя-правка";
    std::vector<fs::path> records;
    for (fs::directory_iterator guests(root, ec), end; !ec && guests != end; guests.increment(ec)) {
        std::string guest = guests->path().filename().string();
        if (!is_sender_id(guest)) continue;
        std::error_code inner;
        for (fs::directory_iterator it(guests->path() / "задачи", inner), stop; !inner && it != stop; it.increment(inner))
            if (it->path().extension() == ".json" && it->is_regular_file(inner)) records.push_back(it->path());
    }
    std::sort(records.begin(), records.end());
    for (const fs::path& file : records)
        if (auto u = read_unfinished(file, file.parent_path().parent_path().filename().string())) out.push_back(std::move(*u));
    return out;
}

bool latest_step_is_result(const fs::path& steps) {
    auto latest = latest_step(steps);
    return latest && latest->result;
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
        case GuestKind::Remake: return GuestResult::video(with_source_sound(work.guest, std::move(*bytes)));
        case GuestKind::Footage:
        case GuestKind::SampleFootage: return GuestResult::video(std::move(*bytes));
        case GuestKind::Text: break;
    }
    return fail(kNothingPaidLeft);
}

namespace {

// Whether the work was cut off on a step that only leads to its result while that step's paid result is still
// held (its link, or its request in the queue): the work can go on from it.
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

// The guest's source as the work's folder keeps it, whole again for the steps still to be paid.
std::optional<std::string> stored_source(const GuestWork& work) {
    if (!work.source) return std::nullopt;
    const bool video = work.source->starts_with("data:video/");
    auto bytes = files::read(guest_work_folder(work.guest) / (video ? "исходник.mp4" : "исходник.jpg"));
    if (!bytes) return work.source;
    return data_url(*bytes, video ? "video/mp4" : "image/jpeg");
}

}  // namespace

void resume_guest_work(const TelegramClient& client, GuestBotState& state, const UnfinishedWork& unfinished) {
    RecordedCalls calls(unfinished.outputs);
    GuestWork work = unfinished.work;
    // What is still paid from here is paid under a budget of its own, as for a fresh work.
    TaskBudgetScope budget(fmt::format("работа {}", work.id), 2.00, 6);
    GuestResult made;
    if (unfinished.state == GuestJobState::Queued) {
        made = GuestResult::error(std::string(kNotStarted));
    } else if (cut_on_held_lead(work, unfinished.outputs)) {
        // Cut off on the way to the result with what it paid still held: the work goes on from there.
        work.source = stored_source(work);
        made = compute_guest_work(state, work);
    } else {
        made = take_up_guest_result(work, unfinished.outputs);
    }
    // Stopped again: the record, the ticket or the link stay as they were for the next start.
    if (stop_requested()) return;
    end_guest_work(client, state, work, std::move(made), [&] { return retry_held_guest_work(state, work); });
}

std::size_t resume_unfinished_works(const std::shared_ptr<GuestBot>& bot, const std::shared_ptr<GuestBotState>& state) {
    std::size_t n = 0;
    for (UnfinishedWork& u : unfinished_guest_works()) {
        std::string guest = u.work.guest;
        auto task = [state, u = std::move(u)](const TelegramClient& client) { resume_guest_work(client, *state, u); };
        if (dispatch_task(bot, guest, std::move(task))) ++n;
    }
    return n;
}

}  // namespace kv
