#include "video/voice.h"


#include "base/files.h"
#include "base/log.h"
#include "base/text.h"
#include "settings/http_client.h"
#include "settings/secrets.h"
#include "settings/service_url.h"
#include "video/assembly.h"
#include "video/shoot_record.h"

namespace kv {

namespace fs = std::filesystem;

std::string VoiceError::message() const {
    switch (kind) {
        case Kind::NoKey: return "ключ ElevenLabs не задан";
        case Kind::Network: return fmt::format("сеть: {}", text);
        case Kind::Status: return fmt::format("ElevenLabs ответил {}: {}", status, text);
        case Kind::Empty: return "ElevenLabs вернул пустой звук";
        case Kind::NotAudio: return fmt::format("вместо звука пришло другое: {}", text);
    }
    return {};
}

bool looks_like_audio(std::string_view b) {
    if (b.starts_with("ID3")) return true;
    return b.size() >= 2 && static_cast<unsigned char>(b[0]) == 0xFF && static_cast<unsigned char>(b[1]) >= 0xE0;
}

std::expected<std::string, VoiceError> elevenlabs_tts(std::string_view speech, std::string_view voice,
                                                      SpendSource source) {
    auto key = secret_get("ELEVENLABS_API_KEY");
    if (!key || text::is_blank(*key)) return std::unexpected(VoiceError{VoiceError::Kind::NoKey, 0, {}});
    std::string voice_id = text::trim(voice);
    if (voice_id.empty()) voice_id = kDefaultVoice;

    auto client = http_client(std::chrono::seconds(120));
    if (!client) return std::unexpected(VoiceError{VoiceError::Kind::Network, 0, client.error().message()});

    json::Json body{{"text", std::string(speech)},
                    {"model_id", std::string(kVoiceModel)},
                    {"voice_settings", json::Json{{"stability", 0.5}, {"similarity_boost", 0.75}}}};
    HttpRequest req;
    req.method = "POST";
    req.url = elevenlabs_base_url() + "/v1/text-to-speech/" + voice_id;
    req.headers = {{"xi-api-key", *key}, {"accept", "audio/mpeg"}, {"content-type", "application/json"}};
    req.body = json::to_compact(body).value_or(std::string());
    auto resp = client->send(req);
    if (!resp) return std::unexpected(VoiceError{VoiceError::Kind::Network, 0, resp.error().message()});
    if (resp->status < 200 || resp->status > 299) {
        std::string answer = text::from_utf8_lossy(resp->body);
        return std::unexpected(
            VoiceError{VoiceError::Kind::Status, resp->status, std::string(text::take_chars(answer, 200))});
    }
    if (resp->body.empty()) return std::unexpected(VoiceError{VoiceError::Kind::Empty, 0, {}});
    if (!looks_like_audio(resp->body)) {
        std::string answer = text::from_utf8_lossy(resp->body);
        return std::unexpected(
            VoiceError{VoiceError::Kind::NotAudio, 0, std::string(text::take_chars(answer, 120))});
    }
    double usd = static_cast<double>(text::char_count(speech)) * 0.1 / 1000.0;
    SpendJournal::record(source, "elevenlabs", kVoiceModel, usd, "озвучка");
    return std::move(resp->body);
}

std::vector<std::string> voice_overruns(const std::vector<LineTiming>& lines, std::uint32_t total) {
    std::vector<std::string> problems;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (!lines[i].seconds) continue;
        double d = *lines[i].seconds;
        double end = lines[i].start + d;
        bool last = i + 1 == lines.size();
        double limit = last ? total : lines[i + 1].start;
        if (end - limit <= 0.25) continue;
        std::string next = last ? "конец ролика" : fmt::format("реплику кадра {}", lines[i + 1].shot + 1);
        problems.push_back(fmt::format(
            "кадр {}: реплика идёт {:.1f} с и заезжает на {} на {:.1f} с — укоротите реплику, удлините кадр или "
            "оставьте следующий кадр без титра",
            lines[i].shot + 1, d, next, end - limit));
    }
    return problems;
}

std::expected<VoicePlan, ClipError> place_voice_lines(const Script& script, const fs::path& clip_folder) {
    struct Line {
        std::string text;
        std::size_t shot;
        std::uint32_t start;
    };
    VoicePlan plan;
    std::vector<Line> lines;
    std::uint32_t start = 0;
    for (std::size_t i = 0; i < script.shots.size(); ++i) {
        if (auto t = caption_text(script, script.shots[i])) lines.push_back({*t, i, start});
        start += script.shots[i].seconds;
    }
    plan.total = start;
    if (lines.empty()) return plan;

    fs::path dir = clip_folder / "голос";
    if (auto d = files::create_dirs(dir); !d) return std::unexpected(ClipError::from(d.error()));

    for (const Line& line : lines) {
        std::string nn = shot_number(line.shot);
        fs::path mp3 = dir / (nn + ".mp3");
        fs::path said = dir / (nn + ".реплика");
        std::string want = text::trim(line.text);
        std::error_code ec;
        if (fs::exists(mp3, ec)) {
            if (auto held = files::read(said); held && text::trim(*held) == want) {
                plan.placed.push_back({mp3, line.start});
                continue;
            }
        }
        auto audio = elevenlabs_tts(line.text, "", SpendSource::video);
        if (!audio) {
            plan.placed.clear();
            if (audio.error().kind == VoiceError::Kind::NoKey) {
                plan.notes.push_back("ролик остался немым: ключа ElevenLabs нет — голос в заказ не входит");
                return plan;
            }
            std::string why = audio.error().message();
            log::info("video", fmt::format("ролик остался немым: {}", why));
            plan.notes.push_back(fmt::format("ролик остался немым: {}", why));
            plan.problems.push_back(fmt::format("голос: {}", why));
            return plan;
        }
        // The audio first and whole: its text is what marks it reusable.
        if (auto w = files::write_atomic(mp3, *audio); !w) return std::unexpected(ClipError::from(w.error()));
        if (auto w = files::write_atomic(said, want); !w) return std::unexpected(ClipError::from(w.error()));
        plan.placed.push_back({mp3, line.start});
    }

    std::vector<LineTiming> timings;
    bool unmeasured = false;
    for (std::size_t i = 0; i < plan.placed.size(); ++i) {
        auto d = media_duration(plan.placed[i].audio);
        unmeasured = unmeasured || !d;
        timings.push_back({lines[i].shot, plan.placed[i].start, d});
    }
    auto problems = voice_overruns(timings, plan.total);
    if (!problems.empty()) return std::unexpected(ClipError::from_problems(problems));
    if (unmeasured)
        plan.notes.push_back(
            "длительность реплик не проверена: ни ffprobe, ни ffmpeg её не назвали — голос разложен по плану, но "
            "наезд реплики на следующую обнаружить нечем");
    return plan;
}

std::string voice_mix_graph(const std::vector<PlacedLine>& placed) {
    std::string graph;
    for (std::size_t k = 0; k < placed.size(); ++k) {
        std::uint64_t ms = static_cast<std::uint64_t>(placed[k].start) * 1000;
        graph += fmt::format("[{}:a]aresample=44100,adelay={}|{}[р{}];", k, ms, ms, k);
    }
    for (std::size_t k = 0; k < placed.size(); ++k) graph += fmt::format("[р{}]", k);
    graph += fmt::format("amix=inputs={}:normalize=0:dropout_transition=0,apad", placed.size());
    return graph;
}

std::expected<void, ClipError> mix_voice(const std::vector<PlacedLine>& placed, std::uint32_t total,
                                         const fs::path& clip_folder, const fs::path& video) {
    fs::path track = clip_folder / "голос" / "дорожка.mp3";
    std::vector<std::string> mix{"-v", "error", "-y"};
    for (const PlacedLine& p : placed) {
        mix.push_back("-i");
        mix.push_back(p.audio.string());
    }
    mix.insert(mix.end(), {"-filter_complex", voice_mix_graph(placed), "-t", std::to_string(total), "-c:a",
                           "libmp3lame", "-b:a", "192k"});
    KV_TRY_VOID(render_ffmpeg(std::move(mix), "mp3", track));

    fs::path voiced = clip_folder / "ролик-с-голосом.mp4";
    KV_TRY_VOID(render_ffmpeg({"-v", "error", "-y", "-i", video.string(), "-i", track.string(), "-map", "0:v:0",
                               "-map", "1:a:0", "-c:v", "copy", "-c:a", "aac", "-b:a", "192k", "-shortest"},
                              "mp4", voiced));
    std::error_code ec;
    fs::rename(voiced, video, ec);
    if (ec) return std::unexpected(ClipError::from(IoError::from_errno(ec.value())));
    return {};
}

}  // namespace kv
