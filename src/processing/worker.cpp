#include "processing/worker.h"

#include <algorithm>
#include <thread>

#include <fmt/format.h>

#include "base/files.h"
#include "base/library_text.h"
#include "base/log.h"
#include "base/text.h"
#include "processing/encode.h"
#include "processing/folder_scan.h"
#include "processing/summary.h"
#include "recorder/meeting.h"

namespace kv::processing {

namespace fs = std::filesystem;
using store::ArtifactKind;
using store::ProcessedMeeting;
using store::Stage;

namespace {

constexpr std::string_view kTarget = "korvane_pipeline::worker";

StageFailure failure(std::string text) { return StageFailure{std::move(text), false}; }

std::optional<ProcessedMeeting> find_meeting(store::MeetingStore& store, std::uint32_t limit, const std::string& id) {
    auto list = store.list_meetings(limit);
    if (!list) return std::nullopt;
    auto it = std::find_if(list->begin(), list->end(), [&](const ProcessedMeeting& m) { return m.id == id; });
    if (it == list->end()) return std::nullopt;
    return std::move(*it);
}

StageResult run_encode_stage(Worker& worker, const std::string& id, const fs::path& folder,
                             const recorder::Meeting& meeting) {
    auto encoded = encode_meeting(folder, meeting);
    if (!encoded) return std::unexpected(failure(encoded.error().message()));
    if (auto saved = worker.store().save_artifact(id, ArtifactKind::audio, encoded->mp3.string()); !saved)
        return std::unexpected(failure(saved.error().message()));
    return {};
}

StageResult run_summarize_stage(Worker& worker, const std::string& id, const fs::path& folder) {
    auto bytes = files::read(folder / "transcript.json");
    if (!bytes) return std::unexpected(failure(fmt::format("нет расшифровки: {}", bytes.error().message())));
    auto transcript = Transcript::from_json(*bytes);
    if (!transcript) return std::unexpected(failure(transcript.error().message()));

    ProviderList providers = summary_providers();
    auto outcome = summarize_transcript(*transcript, providers, summarize_with_providers);
    if (!outcome) return std::unexpected(failure(outcome.error().message()));
    std::string summary = outcome->value_or(std::string(kSilentSummary));

    if (auto title = extract_title(summary)) (void)worker.store().set_title(id, *title);
    fs::path file = folder / "summary.md";
    if (auto w = files::write_in_place(file, summary); !w) return std::unexpected(failure(w.error().message()));
    if (auto saved = worker.store().save_artifact(id, ArtifactKind::summary, file.string()); !saved)
        return std::unexpected(failure(saved.error().message()));
    if (auto hook = worker.hook()) hand_off_meeting(*hook, id, folder, summary, *transcript);
    return {};
}

bool is_raw_leftover(const fs::path& file) {
    std::string name = text::to_lower(text::from_utf8_lossy(file.filename().string()));
    return name.ends_with(".raw") || name.ends_with(".wav") ||
           (name.find(".part") != std::string::npos && name.ends_with(".mp3"));
}

}  // namespace

std::string_view stage_title(Stage stage) {
    switch (stage) {
        case Stage::encode: return "«сведение»";
        case Stage::transcribe: return "«расшифровка»";
        case Stage::summarize: return "«саммари»";
    }
    return "";
}

Worker::Worker(std::shared_ptr<store::MeetingStore> store, WorkerTiming timing)
    : store_(std::move(store)), timing_(std::move(timing)) {}

Worker& Worker::with_data_dir(fs::path folder) {
    data_dir_ = std::move(folder);
    return *this;
}

Worker& Worker::with_hook(std::shared_ptr<PeerHook> hook) {
    hook_ = std::move(hook);
    return *this;
}

std::vector<store::Job> Worker::deferred_jobs() {
    std::lock_guard lock(deferred_mutex_);
    std::vector<store::Job> jobs;
    for (const DeferredJob& d : deferred_) jobs.push_back({d.meeting_id, d.stage});
    return jobs;
}

std::string deferral_note(std::int64_t started_at, std::optional<std::int64_t> finished_at) {
    if (!finished_at) return std::string(kHeldByMacText);
    std::int64_t minutes = (*finished_at - started_at) / 60;
    if (minutes < 2) minutes = 1;
    std::int64_t work = minutes / 4;
    if (work == 0) work = 1;
    return fmt::format("расшифровка идёт на маке: {} мин записи, это примерно {} мин работы", minutes, work);
}

// Attempts of one stage that fail the same way within this are said once.
constexpr auto kSameFailureSaid = std::chrono::seconds(10);

bool run_next_stage(Worker& worker) {
    const WorkerTiming& timing = worker.timing();
    std::vector<store::Job> skipped;
    {
        std::lock_guard lock(worker.deferred_mutex_);
        auto now = timing.now();
        std::erase_if(worker.deferred_, [&](const DeferredJob& d) {
            return std::chrono::duration_cast<std::chrono::seconds>(now - d.since) >= timing.defer_for;
        });
        for (const DeferredJob& d : worker.deferred_) skipped.push_back({d.meeting_id, d.stage});
    }
    auto next = worker.store().next_job(timing.max_attempts, skipped);
    if (!next || !*next) return false;
    const store::Job job = **next;
    if (auto marked = worker.store().mark_stage_running(job.meeting_id, job.stage); !marked) {
        log::warn(kTarget, fmt::format("не отметить начало этапа: {}", marked.error().message()));
        return false;
    }

    auto run = [&]() -> StageResult {
        auto list = worker.store().list_meetings(500);
        if (!list) return std::unexpected(failure(list.error().message()));
        auto entry = std::find_if(list->begin(), list->end(),
                                  [&](const ProcessedMeeting& m) { return m.id == job.meeting_id; });
        if (entry == list->end())
            return std::unexpected(failure(fmt::format("встреча {} пропала из базы", job.meeting_id)));
        fs::path folder = entry->directory;
        auto meeting = recorder::read_meeting(folder);
        if (!meeting)
            return std::unexpected(failure(fmt::format("не прочитать метаданные встречи: {}", meeting.error().message())));
        switch (job.stage) {
            case Stage::encode: return run_encode_stage(worker, job.meeting_id, folder, *meeting);
            case Stage::transcribe: return run_transcribe_stage(worker, *entry, folder, *meeting);
            case Stage::summarize: return run_summarize_stage(worker, job.meeting_id, folder);
        }
        return {};
    };
    StageResult result = run();

    if (!result && stop_requested()) {
        // Quitting killed what the stage ran: it is neither failed nor done, and the next start takes it up again.
        log::info(kTarget, fmt::format("этап {} встречи {} прерван выходом — продолжу при следующем запуске",
                                       stage_title(job.stage), job.meeting_id));
        return true;
    }
    if (result) {
        (void)worker.store().mark_stage_done(job.meeting_id, job.stage);
        if (job.stage == Stage::summarize) free_raw_audio(worker, job.meeting_id);
    } else if (result.error().held_by_mac) {
        auto entry = find_meeting(worker.store(), 200, job.meeting_id);
        std::string note = entry ? deferral_note(entry->started_at, entry->finished_at) : std::string(kHeldByMacText);
        (void)worker.store().defer_stage(job.meeting_id, job.stage, note);
        std::lock_guard lock(worker.deferred_mutex_);
        worker.deferred_.push_back({job.meeting_id, job.stage, timing.now()});
    } else {
        // The recorder screen shows this text; what the system, ffmpeg's launcher or a library said in it is English.
        const std::string shown = russian_library_text(result.error().text);
        // A failed stage is tried again at once, up to its attempts: the same failure is said once, not each time.
        const std::string which = fmt::format("{}/{}", job.meeting_id, stage_title(job.stage));
        const auto now = timing.now();
        if (which != worker.failed_stage_ || shown != worker.failed_text_ || now - worker.failed_at_ > kSameFailureSaid)
            log::warn(kTarget, fmt::format("этап {} встречи {} не вышел: {}", stage_title(job.stage), job.meeting_id, shown));
        worker.failed_stage_ = which;
        worker.failed_text_ = shown;
        worker.failed_at_ = now;
        (void)worker.store().mark_stage_failed(job.meeting_id, job.stage, shown);
    }
    return true;
}

void free_raw_audio(Worker& worker, const std::string& meeting_id) {
    auto entry = find_meeting(worker.store(), 50, meeting_id);
    if (!entry) return;
    auto has = [&](ArtifactKind kind) {
        return std::any_of(entry->artifacts.begin(), entry->artifacts.end(),
                           [&](const store::Artifact& a) { return a.kind == kind; });
    };
    if (!has(ArtifactKind::audio) || !has(ArtifactKind::transcript) || !has(ArtifactKind::summary)) return;
    auto audio = std::find_if(entry->artifacts.begin(), entry->artifacts.end(),
                              [](const store::Artifact& a) { return a.kind == ArtifactKind::audio; });
    fs::path folder = fs::path(audio->path).parent_path();
    if (folder.empty()) return;
    // What the raw audio was turned into is on disk for good before the audio goes.
    for (const store::Artifact& a : entry->artifacts) {
        if (auto synced = files::sync(a.path); !synced) {
            log::warn(kTarget, fmt::format("встреча {}: {} не сброшен на диск ({}) — сырьё остаётся", meeting_id,
                                           a.path, synced.error().message()));
            return;
        }
    }
    (void)files::sync(folder);

    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return;
    std::uintmax_t freed = 0;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        const fs::path file = it->path();
        if (!is_raw_leftover(file)) continue;
        std::error_code size_ec;
        std::uintmax_t size = it->file_size(size_ec);
        std::error_code rm;
        fs::remove(file, rm);
        if (rm) {
            log::warn(kTarget, fmt::format("не убрать {}: {}", file.string(), rm.message()));
            continue;
        }
        if (!size_ec) freed += size;
    }
    if (freed > 0)
        log::info(kTarget, fmt::format("встреча {}: освобождено {} МБ сырья", meeting_id, freed / (1024 * 1024)));
}

void worker_loop(Worker& worker, const fs::path& recordings, const StopFlag& flag) {
    // Every program and request a stage starts on this thread ends when the flag rises.
    StopScope scope(flag);
    auto stop = [&] { return flag->load(); };
    std::optional<files::LockFile> lock;
    bool told = false;
    ScanMemory scanned;
    while (!stop()) {
        if (!lock) {
            std::error_code ec;
            fs::create_directories(recordings, ec);
            if (auto taken = files::LockFile::try_take(recordings / kWorkerLockName)) {
                lock = std::move(*taken);
            } else if (!told) {
                log::warn(kTarget, "каталог записей обрабатывает другая Korvane — здесь встречи не обрабатываются");
                told = true;
            }
        }
        if (lock) {
            (void)scan_meeting_folders(worker, recordings, scanned);
            if (run_next_stage(worker)) continue;
        }
        // The idle pause, which the flag ends so the end of the application is not held up by it.
        (void)sleep_unless(worker.timing().idle, flag);
    }
}

}  // namespace kv::processing
