#include "guestbot/guest_job_run.h"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string_view>

#include <fmt/format.h>
#include <sodium.h>

#include "base/files.h"
#include "base/log.h"
#include "base/text.h"
#include "brain/spend_journal.h"
#include "guestbot/analysis.h"
#include "guestbot/media_steps.h"
#include "guestbot/model_calls.h"
#include "guestbot/prompts.h"
#include "settings/http_client.h"
#include "settings/media_params.h"
#include "settings/models.h"
#include "settings/paths.h"
#include "settings/prompts.h"
#include "fal/fal.h"
#include "fal/paid_result.h"

namespace kv {

namespace {

namespace fs = std::filesystem;
using namespace guestbot;

constexpr std::string_view kTextInstruction =
    "Ты редактор. Тебе дают текст, написанный не носителем языка.\n\n"
    "Верни тот же текст по-русски: грамотно, связно, с абзацами и без канцелярита.\n\n"
    "Правила:\n"
    "— смысл не меняй и ничего не добавляй от себя;\n"
    "— если в тексте список — оставь списком;\n"
    "— не объясняй, что ты сделал, и не здоровайся: в ответе только готовый текст.";

constexpr std::string_view kFrameRefused =
    "модель отказалась рисовать этот кадр даже мягкими словами. Попробуйте описать иначе";
constexpr std::string_view kAnimationRefused =
    "модель отказалась оживлять этот кадр даже мягкими словами. Кадр готов — попробуйте описать движение иначе";
constexpr std::string_view kTwiceEmpty =
    "Модель дважды вернула пустой кадр — так у неё выглядит отказ. Попробуйте сказать то же самое другими словами.";

// The notes of the paid steps that only lead to the result.
constexpr std::string_view kFigureNote = "фигура гостю";
constexpr std::string_view kFrameNote = "кадр футажа";
constexpr std::string_view kSampleFrameNote = "кадр футажа по образцу";

// Whether the figure picture already is the result: a figure model of this family keeps the face itself.
bool figure_keeps_face(std::string_view figure_model) { return figure_model.find("seedream") != std::string_view::npos; }

// A paid call's outcome: the produced file's address (or its bytes), or the error text.
using Made = std::expected<std::string, std::string>;

bool refused_for_content(const std::string& error) { return error.find("content_policy") != std::string::npos; }

std::uint32_t random_seed() {
    static const int ready = sodium_init();
    (void)ready;
    std::uint32_t seed = 0;
    randombytes_buf(&seed, sizeof seed);
    return seed;
}

// Which paid steps give the work's result file, and which only lead to it.
enum class Step { Result, Lead };

// One work on one thread: the fal key, the runtime folder its media steps find ffmpeg in, the work's folder of
// paid steps and the client their files are fetched with.
struct Job {
    std::string key;
    fs::path runtime;
    fs::path steps;
    HttpClient download;
    mutable unsigned begun = 0;       // paid steps begun, which numbers their files
    mutable fs::path last_result;     // the file of the latest result step
    mutable bool held = false;        // the step that failed left its paid result held for a later try

    // The step's error text, noting whether what it paid for is still held.
    std::string failed(const PaidError& e) const {
        held = held || e.held;
        return e.message();
    }

    // Submits the step, or takes up what an earlier run of the work left of it.
    std::expected<PaidResult, std::string> begin(std::string_view model, json::Json params, SpendSource source,
                                                 std::string_view note, Step step, std::string_view ext) const {
        fs::path file = guest_step_file(steps, ++begun, step == Step::Result, ext);
        if (step == Step::Result) last_result = file;
        // The result's link stays until the work is over; a step that only leads to it needs its file no longer.
        auto started = paid::start_result(key, model, std::move(params), source, note, std::nullopt, file,
                                          step == Step::Result ? PaidLink::keep : PaidLink::drop);
        if (!started) return std::unexpected(started.error().message());
        return std::move(*started);
    }
    // The address of a produced file that is handed on rather than fetched (a first frame).
    Made submit(std::string_view model, json::Json params, SpendSource source, std::string_view note) const {
        auto started = begin(model, std::move(params), source, note, Step::Lead, "jpg");
        if (!started) return std::unexpected(started.error());
        if (const auto* kept = std::get_if<std::string>(&started->source)) return *kept;
        auto url = paid::await_result(key, std::get<Ticket>(started->source), started->marker, started->link);
        if (!url) return std::unexpected(failed(url.error()));
        return std::move(*url);
    }
    // The produced file's bytes, awaited and fetched into the work's folder.
    Made produce(std::string_view model, json::Json params, SpendSource source, std::string_view note, Step step,
                 std::string_view ext) const {
        auto started = begin(model, std::move(params), source, note, step, ext);
        if (!started) return std::unexpected(started.error());
        if (auto url = paid::finish_result(key, download, *started); !url) return std::unexpected(failed(url.error()));
        auto bytes = files::read(started->file);
        if (!bytes) return std::unexpected(fmt::format("файловая система: {}", bytes.error().message()));
        return std::move(*bytes);
    }

    // The members of an edit for these image addresses, after the prompt.
    static std::expected<json::Json, std::string> edit_params(const std::string& model, std::string prompt,
                                                              std::span<const std::string> images) {
        auto members = edit_model_check(model, images);
        if (!members) return std::unexpected(members.error());
        json::Json params = {{"prompt", std::move(prompt)}};
        params.update(*members);
        return params;
    }

    Made edit(const std::string& model, std::string prompt, std::span<const std::string> images,
              std::string_view note, Step step = Step::Result) const {
        auto params = edit_params(model, std::move(prompt), images);
        if (!params) return std::unexpected(params.error());
        return produce(model, std::move(*params), SpendSource::images, note, step, "jpg");
    }

    GuestResult picture(const std::optional<std::string>& source, const std::string& request) const {
        if (!source) {
            std::string model = model_for_role("картинка.рисование");
            json::Json params = {{"prompt", request}, {"negative_prompt", prompt_text("картинка.избегать")}};
            return as_picture(produce(model, std::move(params), SpendSource::images, "картинка гостю", Step::Result, "jpg"));
        }
        const std::string one[] = {*source};
        PictureBrief brief = picture_brief(request, data_url_payload(*source));
        if (brief.other) {
            std::string model = model_for_role("картинка.правка");
            return as_picture(edit(model, other_edit_prompt(brief.instruction), one, "картинка гостю"));
        }
        if (!brief.body) {
            std::string model = model_for_role("картинка.правка");
            if (!brief.from_model)
                log::info("guestbot",
                          fmt::format("просьба «{}» разобрана запасным путём: модель разбора не ответила", request));
            std::string prompt = fmt::format("{}. Avoid: {}", person_change_prompt(brief.instruction),
                                             prompt_text("картинка.избегать"));
            return as_picture(edit(model, std::move(prompt), one, "картинка гостю"));
        }
        std::string figure_model = model_for_role("картинка.фигура");
        bool face_back = !figure_keeps_face(figure_model);
        std::string face_model = model_for_role("картинка.лицо-обратно");
        // A face model that takes one picture would refuse the second pass: said before the figure is paid for.
        if (face_back) {
            const std::string two[] = {"", *source};
            if (auto check = edit_model_check(face_model, two); !check) return GuestResult::error(check.error());
        }
        Made figure = edit(figure_model, person_change_prompt(brief.instruction), one, kFigureNote,
                           face_back ? Step::Lead : Step::Result);
        if (!figure || !face_back) return as_picture(std::move(figure));
        const std::string two[] = {data_url(*figure, "image/jpeg"), *source};
        return as_picture(edit(face_model, face_back_prompt(brief.instruction, brief.body), two, "лицо обратно"));
    }

    // The address of a generated first frame; a content refusal is tried once more in softened words.
    Made frame(const FootagePlan& plan, std::string_view note) const {
        std::string model = model_for_role("футаж.кадр");
        auto draw = [&](const std::string& scene) {
            json::Json params = {{"prompt", frame_prompt(scene, plan.style)}, {"num_images", 1}};
            return submit(model, std::move(params), SpendSource::footage, note);
        };
        Made first = draw(plan.scene);
        if (first || !refused_for_content(first.error())) return first;
        Made softer = draw(soften_prompt(plan.scene));
        if (!softer) return std::unexpected(std::string(kFrameRefused));
        return softer;
    }

    GuestResult footage(const std::optional<std::string>& source, const std::string& request) const {
        FootagePlan plan;
        std::string frame_url;
        if (source) {
            auto picture = data_url_payload(*source);
            plan = picture ? footage_plan_from_frame(request, *picture) : footage_plan_from_text(request);
            frame_url = *source;
        } else {
            plan = footage_plan_from_text(request);
            Made made = frame(plan, kFrameNote);
            if (!made) return GuestResult::error(made.error());
            frame_url = std::move(*made);
        }
        std::string model = model_for_role("футаж.оживление");
        std::uint32_t seed = random_seed();
        auto params = [&](const std::string& motion) {
            json::Json p = {{"prompt", source ? own_frame_motion_prompt(motion) : footage_prompt(motion)},
                            {"negative_prompt", footage_avoid(motion, plan.avoid)}};
            p.update(video_request_params(model, frame_url, 5, "720p"));
            fal_params_seed(model, p, seed);
            return p;
        };
        Made clip = produce(model, params(plan.motion), SpendSource::footage, "футаж гостю", Step::Result, "mp4");
        if (!clip && refused_for_content(clip.error())) {
            clip = produce(model, params(soften_prompt(plan.motion)), SpendSource::footage,
                           "футаж гостю, мягкими словами", Step::Result, "mp4");
            if (!clip) return GuestResult::error(std::string(kAnimationRefused));
        }
        return as_video(std::move(clip));
    }

    GuestResult remake(const std::optional<std::string>& source, const std::string& request) const {
        if (!source) return GuestResult::error("для переделки нужно само видео");
        std::string model = model_for_role("переделка.видео");
        json::Json params = {{"prompt", remake_prompt(remake_instruction(request))}, {"video_url", *source}};
        Made clip = produce(model, std::move(params), SpendSource::footage, "переделка видео гостю", Step::Result, "mp4");
        if (!clip) return GuestResult::error(clip.error());
        return GuestResult::video(restore_source_audio(*source, std::move(*clip), runtime));
    }

    GuestResult sample_footage(const std::optional<std::string>& source, const std::string& request) const {
        if (!source) return GuestResult::error("для съёмки в манере нужен сам ролик-образец");
        std::string model = model_for_role("футаж.по-образцу");
        if (model.find("reference-to-video") == std::string::npos) {
            auto manner = describe_sample_manner(*source, runtime);
            if (!manner) return GuestResult::error(manner.error());
            return footage(std::nullopt,
                           fmt::format("{}\n\nСними в манере образца: бери из неё только свет, палитру, фактуру, вид "
                                       "изображения и работу камеры — они главнее общих правил съёмки. Что "
                                       "происходит в кадре — только из просьбы выше: одна сцена, одно состояние, без "
                                       "переходов и склеек. Манера образца: {}",
                                       text::trim(request), text::trim(*manner)));
        }
        auto motion = prepare_sample_motion(*source, runtime);
        if (!motion) return GuestResult::error(motion.error());
        FootagePlan plan = footage_plan_from_text(
            fmt::format("{}\n\n{}", text::trim(request),
                        "Движение и работа камеры будут взяты из присланного ролика-образца. В motion опиши только, "
                        "что именно движется и как это выглядит, без слов о камере."));
        Made frame_url = frame(plan, kSampleFrameNote);
        if (!frame_url) return GuestResult::error(frame_url.error());
        json::Json params = {{"prompt", sample_reference_prompt(plan.scene, plan.motion)},
                             {"duration", 5},
                             {"resolution", "768P"},
                             {"prompt_expansion_mode", "disabled"},
                             {"aspect_ratio", "adaptive"},
                             {"seed", random_seed() & 0x7fffffffu},
                             {"reference_image_urls", json::Json::array({*frame_url})},
                             {"reference_video_urls", json::Json::array({*motion})}};
        return as_video(produce(model, std::move(params), SpendSource::footage, "футаж по образцу", Step::Result, "mp4"));
    }

    static GuestResult polished_text(const std::string& request) {
        auto answer = text_call(kTextInstruction, request);
        // No language model's key is the owner's to set: the guest only hears it cannot be done now.
        if (!answer && answer.error() == kNoTextKey)
            return GuestResult::unavailable(answer.error(), std::string(kTextKeySetup),
                                            {"ANTHROPIC_API_KEY", "OPENAI_API_KEY"});
        if (!answer) return GuestResult::error(answer.error());
        return GuestResult::text(std::move(*answer));
    }

    GuestResult run(GuestKind kind, const std::optional<std::string>& source, const std::string& request) const {
        switch (kind) {
            case GuestKind::Picture: return picture(source, request);
            case GuestKind::Footage: return footage(source, request);
            case GuestKind::Remake: return remake(source, request);
            case GuestKind::SampleFootage: return sample_footage(source, request);
            case GuestKind::Text: return polished_text(request);
        }
        return GuestResult::error("неизвестный вид работы");
    }

    static GuestResult as_picture(Made made) {
        return made ? GuestResult::picture(std::move(*made)) : GuestResult::error(made.error());
    }
    static GuestResult as_video(Made made) {
        return made ? GuestResult::video(std::move(*made)) : GuestResult::error(made.error());
    }
};

// The number of steps the first run began, when it gave a dark frame.
std::optional<unsigned> read_dark_mark(const fs::path& steps) {
    auto held = files::read(guest_dark_mark(steps));
    if (!held) return std::nullopt;
    const std::string n = text::trim(*held);
    if (n.empty() || n.size() > 6 || n.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
    return static_cast<unsigned>(std::stoul(n));
}

// The second run's outcome: a second dark frame (or an error) is taken for the refusal it is.
GuestResult second_run_result(GuestResult again, const fs::path& runtime) {
    if (again.held) return again;
    if (again.kind == GuestResult::Kind::Picture && !frame_brightness(again.content, runtime)) return again;
    return GuestResult::error(std::string(kTwiceEmpty));
}

}  // namespace

bool guest_final_request(const Ticket& ticket) {
    if (ticket.note == kFrameNote || ticket.note == kSampleFrameNote) return false;
    if (ticket.note == kFigureNote) return figure_keeps_face(ticket.model);
    return true;
}

fs::path guest_step_file(const fs::path& steps, unsigned n, bool result, std::string_view ext) {
    return steps / (result ? fmt::format("{:02}.{}", n, ext) : fmt::format("{:02}.шаг.{}", n, ext));
}

std::string_view guest_result_ext(GuestKind kind) { return kind == GuestKind::Picture ? "jpg" : "mp4"; }

GuestResult run_guest_job(GuestKind kind, const std::optional<std::string>& source, const std::string& request,
                          const fs::path& steps) {
    auto key = fal_key();
    if (!key) return GuestResult::unavailable(key.error().message(), std::string(kFalKeySetup), {"FAL_KEY"});
    auto download = http_client(paid_timing().download_timeout.value_or(std::chrono::seconds(300)));
    if (!download) return GuestResult::error(fmt::format("сеть: {}", download.error().message()));
    std::optional<Scratch> scratch;
    if (steps.empty()) {
        scratch.emplace("шаги-работы");
        if (!scratch->ok()) return GuestResult::error(fmt::format("файловая система: {}", scratch->error()));
    } else if (auto made = files::create_dirs(steps); !made) {
        return GuestResult::error(fmt::format("файловая система: {}", made.error().message()));
    }
    Job job{std::move(*key), runtime_dir(), scratch ? scratch->path() : steps, std::move(*download)};
    // A result still held is no failure of the work while its folder keeps it; a scratch folder goes at the return.
    auto held_or = [&](GuestResult r) {
        if (r.kind == GuestResult::Kind::Error && job.held && !scratch) r.held = true;
        return r;
    };
    // A first run that gave a dark frame (in this process or before a restart): this is the second one.
    if (!scratch)
        if (auto first = read_dark_mark(steps)) {
            job.begun = *first;
            GuestResult again = held_or(job.run(kind, source, request));
            return second_run_result(std::move(again), job.runtime);
        }
    GuestResult result = held_or(job.run(kind, source, request));
    // An image model that refuses often answers with a black frame: one more run, and a second dark frame (or an
    // error) is taken for the refusal it is.
    if (result.kind != GuestResult::Kind::Picture || !frame_brightness(result.content, job.runtime)) return result;
    // The dark frame is no result to take up after a restart.
    drop_result_link(job.last_result);
    if (!scratch) (void)files::write_atomic(guest_dark_mark(steps), std::to_string(job.begun));
    job.held = false;
    GuestResult again = held_or(job.run(kind, source, request));
    return second_run_result(std::move(again), job.runtime);
}

fs::path guest_dark_mark(const fs::path& steps) { return steps / "тёмный-кадр"; }

GuestResult dark_frame_rule(GuestResult picture, const fs::path& steps, unsigned step,
                            const std::function<GuestResult()>& rerun) {
    if (picture.kind != GuestResult::Kind::Picture || !frame_brightness(picture.content, runtime_dir())) return picture;
    drop_result_link(guest_step_file(steps, step, true, "jpg"));
    if (read_dark_mark(steps)) return GuestResult::error(std::string(kTwiceEmpty));
    (void)files::write_atomic(guest_dark_mark(steps), std::to_string(step));
    return rerun();
}

}  // namespace kv