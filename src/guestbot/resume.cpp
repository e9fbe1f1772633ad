#include "guestbot/resume.h"

#include <algorithm>
#include <system_error>

#include <fmt/format.h>

#include "base/files.h"
#include "base/threads.h"
#include "brain/task_budget.h"
#include "guestbot/delivery.h"
#include "guestbot/guest_job_run.h"
#include "guestbot/kept_steps.h"
#include "settings/state.h"
#include "fal/fal.h"
#include "fal/gate.h"

namespace kv {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kInputsLost =
    "работу не продолжить: её просьба не сохранилась, а по чужой я платить не стану, — пришлите просьбу ещё раз";

constexpr std::string_view kNotStarted =
    "работа не успела начаться до того, как Korvane закрылась, — пришлите просьбу ещё раз";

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
    // Its own request, never the one of a later work of the guest.
    if (auto own = guest_work_input(guest, *id, "просьба.txt"))
        if (auto request = files::read(*own)) {
            u.work.request = *request;
            u.inputs = true;
        }
    if (const std::string* source = text_of(record, "исходник")) u.work.source = kept_source(*source);
    if (const std::string* owner = text_of(record, "владелец")) u.work.owner = *owner;
    u.outputs = std::move(*outputs);
    u.record = file;
    return u;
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

namespace {

// The guest's source as the work's folder keeps it, whole again for the steps still to be paid.
std::optional<std::string> stored_source(const GuestWork& work) {
    if (!work.source) return std::nullopt;
    if (!work.source->ends_with(";base64,")) return work.source;  // whole already
    const bool video = work.source->starts_with("data:video/");
    auto file = guest_work_input(work.guest, work.id, video ? "исходник.mp4" : "исходник.jpg");
    if (!file) return work.source;
    auto bytes = files::read(*file);
    if (!bytes) return work.source;
    return data_url(*bytes, video ? "video/mp4" : "image/jpeg");
}

// A work computed on needs its own request and, when it had one, its own source: without them it would pay for
// something the guest did not ask for.
bool inputs_whole(const UnfinishedWork& u, const GuestWork& work) {
    return u.inputs && (!work.source || !work.source->ends_with(";base64,"));
}

}  // namespace

void resume_guest_work(const TelegramClient& client, GuestBotState& state, const UnfinishedWork& unfinished) {
    GuestWork work = unfinished.work;
    // Asked before anything of it is touched: a work of the folder this one is a copy of is left to it, one this
    // folder cannot tell its own waits for the owner's word (the gate tells him), and a guest who lost the right
    // gets nothing more paid.
    const PaidWork paid = guest_paid_work(work);
    const PaidVerdict verdict = paid_gate(paid);
    if (verdict.kind == PaidVerdict::Kind::foreign || verdict.kind == PaidVerdict::Kind::unsure) return;
    PaidWorkScope scope(paid);
    // The record's calls, so that every record written meanwhile keeps naming them.
    FalOutputsScope calls(unfinished.outputs);
    // What is still paid from here is paid under a budget of its own, as for a fresh work.
    TaskBudgetScope budget(fmt::format("работа {}", work.id), 2.00, 6);
    GuestResult made;
    if (!verdict) {
        made = GuestResult::error(verdict.text);
    } else if (unfinished.state == GuestJobState::Queued) {
        made = GuestResult::error(std::string(kNotStarted));
    } else if (cut_on_held_lead(work, unfinished.outputs)) {
        // Cut off on the way to the result with what it paid still held: the work goes on from there, computed in
        // a slot like every other, so that works taken up together never compute more than the slots allow.
        work.source = stored_source(work);
        if (!inputs_whole(unfinished, work)) made = GuestResult::error(std::string(kInputsLost));
        else made = in_work_slot(state.slots, [&] { return compute_guest_work(state, work); });
    } else {
        made = taken_up_guest_result(state, work, unfinished.outputs);
    }
    // Stopped again: the record, the ticket or the link stay as they were for the next start.
    if (stop_requested()) return;
    carry_guest_work(client, state, work, std::move(made));
}

std::size_t resume_unfinished_works(const std::shared_ptr<GuestBot>& bot, const std::shared_ptr<GuestBotState>& state) {
    std::size_t n = 0;
    for (UnfinishedWork& u : unfinished_guest_works()) {
        // Read now, before the poll begins: a new work of the same guest replaces the source in his folder.
        u.work.source = stored_source(u.work);
        // On a thread of its own, as a held work waits: the guest's worker stays free for what he sends now. The
        // state outlives the thread (its destructor joins it), so the thread holds no share of it.
        auto task = [client = bot->client, &shared = *state, u = std::move(u)] { resume_guest_work(client, shared, u); };
        if (state->held_works.start(bot->stop, std::move(task))) ++n;
    }
    return n;
}

}  // namespace kv
