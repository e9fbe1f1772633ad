#include "video/shoot_step.h"

#include <algorithm>
#include <ctime>

#include <fmt/format.h>

#include "base/local_time.h"
#include "base/files.h"
#include "base/text.h"
#include "video/assembly.h"
#include "video/frame_request.h"
#include "video/paid_result.h"
#include "video/script_check.h"
#include "video/shot_prompt.h"
#include "video/voice.h"

namespace kv {

namespace fs = std::filesystem;

namespace {

class SilentMessenger final : public Messenger {
public:
    std::expected<void, ClipError> ask(std::string_view) override { return {}; }
    std::expected<void, ClipError> deliver(const fs::path&, std::string_view) override { return {}; }
};

constexpr std::string_view kNegativeList =
    "morphing, face distortion, identity change, extra fingers, flicker, text, subtitles, watermark, blurry";

std::string nn(std::size_t i) { return fmt::format("{:02}", i + 1); }

bool is_file(const std::optional<fs::path>& p) {
    std::error_code ec;
    return p && fs::is_regular_file(*p, ec);
}

using Step = std::expected<StepOutcome, ClipError>;

StepOutcome go_on() { return StepOutcome{StepOutcome::Kind::Continue, std::nullopt}; }

Step saved(RunningShoot& s) {
    if (auto r = save_hod(s.folder, s.record); !r) return std::unexpected(r.error());
    return go_on();
}

Step frames_step(RunningShoot& s) {
    Ход& r = s.record;
    if (!r.озвучено) {
        // Voiced before any picture is paid for: a line that overruns its shot fails here, for free.
        if (auto plan = place_voice_lines(s.script, s.folder); !plan) return std::unexpected(plan.error());
        r.озвучено = true;
        if (auto w = save_hod(s.folder, r); !w) return std::unexpected(w.error());
    }
    if (r.кадр >= s.script.shots.size()) {
        r.этап = ShootStage::Оживление;
        return saved(s);
    }
    const std::size_t i = r.кадр;
    if (r.выбрано[i]) {
        ++r.кадр;
        return saved(s);
    }
    if (r.варианты[i].empty() || r.ещё) {
        std::size_t count = r.режим == ShootMode::Сам ? 1 : std::max<std::size_t>(s.models.variants, 1);
        // Each variant is recorded as it lands: a stop before the last one loses none that was paid for.
        std::size_t batch = 0;
        auto made = frame_request(s, i, count, [&](const Картинка& picture) {
            r.варианты[i].push_back(picture);
            r.пачка = ++batch;
            return save_hod(s.folder, r);
        });
        if (!made) return std::unexpected(made.error());
        r.ещё = false;
        if (auto w = save_hod(s.folder, r); !w) return std::unexpected(w.error());
    }
    if (r.варианты[i].empty())
        return std::unexpected(
            ClipError::other(fmt::format("кадр {}: модель не вернула ни одного варианта опоры", i + 1)));
    r.выбрано[i] = r.варианты[i].back();
    ++r.кадр;
    return saved(s);
}

json::Json take_request(const RunningShoot& s, std::size_t i) {
    const Shot& shot = s.script.shots[i];
    std::string prompt = shot_motion_prompt(s.script, i);
    if (std::string end = text::trim(shot.end); !end.empty()) prompt += ". The shot ends with: " + end;
    prompt += ". Realistic motion; faces, hair and clothes stay exactly as in the image";
    std::string avoid = text::trim(s.script.style.avoid);
    std::string negative = avoid.empty() ? std::string(kNegativeList) : avoid + ", " + std::string(kNegativeList);
    return json::Json{{"prompt", prompt},
                      {"start_image_url", s.record.выбрано[i]->url},
                      {"duration", std::to_string(std::clamp<std::uint32_t>(shot.seconds, 3, 15))},
                      {"generate_audio", false},
                      {"negative_prompt", negative}};
}

Step takes_step(RunningShoot& s) {
    Ход& r = s.record;
    const fs::path dir = s.folder / "дубли";
    std::vector<std::size_t> pending;
    for (std::size_t i = 0; i < s.script.shots.size(); ++i)
        if (!is_file(r.дубли[i])) pending.push_back(i);
    if (auto d = files::create_dirs(dir); !d) return std::unexpected(ClipError::from(d.error()));

    // A take that reached its name before a stop, but not the record, is done: only recording it is left.
    if (std::erase_if(pending, [&](std::size_t i) {
            fs::path file = dir / (nn(i) + ".mp4");
            if (!is_file(file)) return false;
            r.дубли[i] = file;
            r.принято[i] = true;
            return true;
        }))
        if (auto w = save_hod(s.folder, r); !w) return std::unexpected(w.error());

    std::vector<std::pair<std::size_t, PaidResult>> takes;
    const double per_second = video_second_price(s.models.video_model);
    for (std::size_t i : pending) {
        if (!r.выбрано[i])
            return std::unexpected(ClipError::other(fmt::format("у кадра {} нет опоры — оживлять нечего", i + 1)));
        auto take = start_paid_result(s.fal_key, s.models.video_model, take_request(s, i),
                                      fmt::format("кадр {} ролика «{}»", i + 1, s.script.title),
                                      s.script.shots[i].seconds * per_second, dir / (nn(i) + ".mp4"));
        if (!take) return std::unexpected(take.error());
        takes.emplace_back(i, std::move(*take));
    }
    // Every take stands in the queue before the first wait.
    for (const auto& [i, take] : takes) {
        if (auto got = finish_paid_result(s.fal_key, s.client, take); !got) return std::unexpected(got.error());
        r.дубли[i] = take.file;
        r.принято[i] = true;
        if (auto w = save_hod(s.folder, r); !w) return std::unexpected(w.error());
    }
    r.оживить = false;
    r.этап = ShootStage::Монтаж;
    return saved(s);
}


Step montage_step(RunningShoot& s) {
    Ход& r = s.record;
    const Script& script = s.script;
    auto plan = place_voice_lines(script, s.folder);
    if (!plan) return std::unexpected(plan.error());
    const fs::path frames = s.folder / "кадры";
    if (auto d = files::create_dirs(frames); !d) return std::unexpected(ClipError::from(d.error()));

    ClipResult result;
    result.notes = check_shot(script);
    std::vector<fs::path> parts;
    for (std::size_t i = 0; i < script.shots.size(); ++i) {
        const Shot& shot = script.shots[i];
        if (!is_file(r.дубли[i])) return std::unexpected(ClipError::other(fmt::format("кадр {} не снят", i + 1)));
        fs::path fitted = frames / (nn(i) + "-формат.mp4");
        if (auto f = fit_fragment(*r.дубли[i], shot.seconds, fitted); !f) return std::unexpected(f.error());
        fs::path part = fitted;
        if (auto title = caption_text(script, shot)) {
            part = frames / (nn(i) + "-титр.mp4");
            if (auto b = burn_titles(fitted, *title, shot.beat == Beat::Ad, part); !b)
                return std::unexpected(b.error());
        }
        parts.push_back(part);
        std::vector<std::string> names;
        for (const Character* h : shot_heroes(script, i)) names.push_back(text::trim(h->name));
        result.report.push_back(fmt::format("{}. {} | в кадре: {} | {} с | опора: {}", i + 1, text::trim(shot.action),
                                            names.empty() ? std::string("без героев") : text::join(names, ", "),
                                            shot.seconds, r.выбрано[i] ? r.выбрано[i]->файл.string() : ""));
    }
    const fs::path video = s.folder / "ролик.mp4";
    std::error_code ec;
    fs::remove(video, ec);
    if (auto c = concat_clip(parts, video); !c) return std::unexpected(c.error());

    result.notes.insert(result.notes.end(), plan->notes.begin(), plan->notes.end());
    result.problems = plan->problems;
    if (!plan->placed.empty())
        if (auto m = mix_voice(plan->placed, plan->total, s.folder, video); !m) {
            // Only the voice is lost: the clip goes out mute and says so.
            result.notes.push_back(fmt::format("ролик остался немым: {}", m.error().message()));
            result.problems.push_back(fmt::format("голос: {}", m.error().message()));
        }
    (void)files::write_atomic(s.folder / "отчёт.md", fmt::format("# {}\n\n{}\n\n## Кадры\n\n{}\n", script.title,
                                                                script.logline, text::join(result.report, "\n")));
    for (const Shot& shot : script.shots) result.seconds += shot.seconds;
    result.took_s = std::max<std::int64_t>(static_cast<std::int64_t>(unix_now_clamped()) - r.начато, 0);
    result.video = video;
    result.shots = script.shots.size();

    r.этап = ShootStage::Готово;
    r.ждём = false;
    if (auto w = save_hod(s.folder, r); !w) return std::unexpected(w.error());

    if (s.world) {
        ClipWorldEvent e;
        e.at = static_cast<std::int64_t>(unix_now_clamped());
        e.title = script.title;
        if (!text::is_blank(script.logline)) e.what = script.logline;
        else if (!script.shots.empty()) e.what = script.shots[0].action;
        for (const Character* h : script_heroes(script)) e.who.push_back(h->name);
        (void)s.world->append_event(e);  // the log is a courtesy; the clip is done either way
    }
    if (s.messenger) (void)s.messenger->deliver(video, script.title);
    return StepOutcome{StepOutcome::Kind::Done, std::move(result)};
}

Step ask(RunningShoot& s, std::string question) {
    if (s.messenger)
        if (auto a = s.messenger->ask(question); !a) return std::unexpected(a.error());
    return StepOutcome{StepOutcome::Kind::Wait, std::nullopt};
}

}  // namespace

std::shared_ptr<Messenger> silent_messenger() { return std::make_shared<SilentMessenger>(); }

double video_second_price(std::string_view model) {
    bool seedance = model.find("seedance") != std::string_view::npos;
    if (seedance && model.find("fast") != std::string_view::npos) return 0.2419;
    if (seedance) return 0.3024;
    if (model.find("veo") != std::string_view::npos) return 0.1;
    return 0.112;
}

void fit_shot_lists(Ход& r, std::size_t shots) {
    r.варианты.resize(shots);
    r.выбрано.resize(shots);
    r.поправки.resize(shots);
    r.дубли.resize(shots);
    r.принято.resize(shots, false);
}

PaidWork shoot_paid_work(const Ход& record) {
    // A record of before records named their state folder is taken as this folder's while it never was a copy.
    PaidWork w{fmt::format("съёмка ролика «{}»", record.название), record.состояние.value_or(std::string()), {}, {}};
    w.shared = true;
    return w;
}

std::expected<StepOutcome, ClipError> shoot_step(RunningShoot& s) {
    if (s.record.ждём) return StepOutcome{StepOutcome::Kind::Wait, std::nullopt};
    PaidWorkScope paid(shoot_paid_work(s.record));
    // The lists are sized by whoever prepared the shoot; a record edited by hand must not index past them.
    fit_shot_lists(s.record, s.script.shots.size());
    switch (s.record.этап) {
        case ShootStage::Опоры: return frames_step(s);
        case ShootStage::Оживление: return takes_step(s);
        case ShootStage::Монтаж: return montage_step(s);
        case ShootStage::Готово:
            return std::unexpected(ClipError::other(
                fmt::format("ролик «{}» уже снят: {}", s.script.title, (s.folder / "ролик.mp4").string())));
        case ShootStage::Отменён: return StepOutcome{StepOutcome::Kind::Cancelled, std::nullopt};
        case ShootStage::Сюжет: return ask(s, fmt::format("сценарий «{}» готов — снимаем?", s.script.title));
        case ShootStage::Приёмка:
            for (std::size_t i = 0; i < s.record.принято.size(); ++i)
                if (!s.record.принято[i]) return ask(s, fmt::format("дубль кадра {} готов — принимаем?", i + 1));
            s.record.этап = ShootStage::Монтаж;
            return saved(s);
    }
    return std::unexpected(ClipError::other("неизвестный этап съёмки"));
}

}  // namespace kv
