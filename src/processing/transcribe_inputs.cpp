#include "processing/transcribe_inputs.h"

#include <algorithm>
#include <array>
#include <compare>
#include <limits>
#include <system_error>

#include <fmt/format.h>

#include "base/log.h"
#include "base/text.h"

namespace kv::processing {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "korvane_pipeline::transcribe";

constexpr std::array<std::string_view, 12> kArtefactPhrases = {
    "sous-titrage",
    "sous-titres",
    "subtitles by",
    "amara.org",
    "субтитры сделал",
    "субтитры создавал",
    "продолжение следует",
    "редактор субтитров",
    "dimatorzok",
    "thanks for watching",
    "спасибо за просмотр",
    "подписывайтесь на канал",
};

void remove_quietly(const fs::path& p) {
    std::error_code ec;
    fs::remove(p, ec);
}

std::vector<std::string> stderr_lines(std::string_view bytes) {
    process::LineReader reader;
    std::vector<std::string> lines;
    reader.feed(bytes, lines);
    if (auto last = reader.finish()) lines.push_back(std::move(*last));
    return lines;
}

// The first word after the first occurrence of `marker` in the line, parsed; none without one.
std::optional<double> number_after(std::string_view line, std::string_view marker) {
    auto words = text::split_whitespace(line.substr(line.find(marker) + marker.size()));
    if (words.empty()) return std::nullopt;
    return parse_number(words.front());
}

std::optional<std::string> measure(std::string_view filter, const fs::path& chunk) {
    process::Command c = ffmpeg_command();
    c.arg("-v").arg("info").arg("-i").arg(chunk.string()).arg("-af").arg(std::string(filter));
    c.arg("-f").arg("null").arg("-");
    auto ran = run_to_end(std::move(c));
    if (!ran) return std::nullopt;
    return std::move(ran->err);
}

}  // namespace

std::expected<double, TranscribeError> audio_seconds(const fs::path& input) {
    process::Command c = ffmpeg_command();
    c.arg("-i").arg(input.string());
    auto ran = run_to_end(std::move(c));
    if (!ran) return std::unexpected(start_failure(ran.error()));
    auto duration = parse_duration(text::from_utf8_lossy(ran->err));
    if (!duration)
        return std::unexpected(TranscribeError{TranscribeError::Kind::Ffmpeg,
                                               fmt::format("не узнать длительность {}", input.string())});
    return *duration;
}

std::optional<double> parse_duration(std::string_view stderr_text) {
    constexpr std::string_view kMarker = "Duration:";
    auto at = stderr_text.find(kMarker);
    if (at == std::string_view::npos) return std::nullopt;
    std::string_view rest = stderr_text.substr(at + kMarker.size());
    std::string field = text::trim(rest.substr(0, rest.find(',')));
    std::vector<std::string_view> parts;
    std::string_view view = field;
    for (std::size_t from = 0;;) {
        auto colon = view.find(':', from);
        parts.push_back(view.substr(from, colon == std::string_view::npos ? std::string_view::npos : colon - from));
        if (colon == std::string_view::npos) break;
        from = colon + 1;
    }
    if (parts.size() < 3) return std::nullopt;
    auto hours = parse_number(parts[0]);
    auto minutes = parse_number(parts[1]);
    auto seconds = parse_number(parts[2]);
    if (!hours || !minutes || !seconds) return std::nullopt;
    return *hours * 3600 + *minutes * 60 + *seconds;
}

std::optional<double> parse_max_volume(std::string_view stderr_text) {
    constexpr std::string_view kMarker = "max_volume:";
    for (const std::string& line : stderr_lines(stderr_text)) {
        if (line.find(kMarker) == std::string::npos) continue;
        if (auto level = number_after(line, kMarker)) return level;
    }
    return std::nullopt;
}

std::vector<SilenceInterval> parse_silence_intervals(std::string_view stderr_text) {
    constexpr std::string_view kStart = "silence_start:";
    constexpr std::string_view kEnd = "silence_end:";
    std::vector<SilenceInterval> out;
    std::optional<double> open;
    for (const std::string& line : stderr_lines(stderr_text)) {
        if (line.find(kStart) != std::string::npos) {
            open = number_after(line, kStart);
        } else if (line.find(kEnd) != std::string::npos) {
            auto end = number_after(line, kEnd);
            if (end && open) out.push_back({*open, *end});
            open.reset();
        }
    }
    if (open) out.push_back({*open, std::numeric_limits<double>::max()});
    return out;
}

bool is_silent_level(double max_volume_db) { return max_volume_db < -40.0; }

bool lies_on_silence(const TimedPiece& piece, const std::vector<SilenceInterval>& silences) {
    return std::any_of(silences.begin(), silences.end(), [&](const SilenceInterval& s) {
        return piece.start >= s.start - 0.2 && piece.end <= s.end + 0.2;
    });
}

std::span<const std::string_view> artefact_phrases() { return kArtefactPhrases; }

std::vector<AudioChunk> plan_chunks(const fs::path& input, double duration) {
    fs::path base = fs::path(input).replace_extension();
    auto part = [&](unsigned n) { return fs::path(fmt::format("{}.part{}.mp3", base.string(), n)); };
    if (duration <= kChunkSeconds) {
        fs::path whole = fs::path(fmt::format("{}.mp3", base.string()));
        // The mixed recording already is an mp3; cutting onto it would destroy it.
        if (whole == input) whole = part(0);
        return {AudioChunk{whole, 0, true}};
    }
    std::vector<AudioChunk> chunks;
    for (unsigned n = 0; kChunkSeconds * n < duration; ++n) chunks.push_back({part(n), kChunkSeconds * n, true});
    return chunks;
}

std::expected<void, TranscribeError> cut_chunk(const fs::path& input, const fs::path& chunk, std::optional<double> start,
                                               bool limit) {
    process::Command c = ffmpeg_command();
    c.arg("-v").arg("error").arg("-y");
    if (start) c.arg("-ss").arg(shortest_number(*start));
    c.arg("-i").arg(input.string());
    if (limit) c.arg("-t").arg(shortest_number(kChunkSeconds));
    c.arg("-ac").arg("1").arg("-c:a").arg("libmp3lame").arg("-b:a").arg("32k").arg(chunk.string());
    auto ran = run_to_end(std::move(c));
    if (!ran) return std::unexpected(start_failure(ran.error()));
    if (!ran->status.success())
        return std::unexpected(
            TranscribeError{TranscribeError::Kind::Ffmpeg, last_stderr_line(ran->err).value_or("причина неизвестна")});
    return {};
}

std::vector<Segment> order_and_clean(std::vector<Segment> segments) {
    std::stable_sort(segments.begin(), segments.end(), [](const Segment& a, const Segment& b) {
        return std::strong_order(a.start, b.start) < 0;
    });
    std::vector<Segment> result;
    std::string last_text;
    int repeats = 0;
    for (Segment& s : segments) {
        std::string normal = text::to_lower(text::trim(s.text));
        if (normal.empty()) continue;
        bool artefact = std::any_of(kArtefactPhrases.begin(), kArtefactPhrases.end(),
                                    [&](std::string_view phrase) { return normal.find(phrase) != std::string::npos; });
        if (artefact) continue;
        if (!result.empty() && normal == last_text) {
            if (++repeats > 1) continue;
        } else {
            repeats = 0;
        }
        last_text = std::move(normal);
        result.push_back(std::move(s));
    }
    return result;
}

std::expected<std::vector<Segment>, TranscribeError> transcribe_inputs(const std::vector<TrackInput>& inputs,
                                                                      Transcriber& engine) {
    std::vector<Segment> segments;
    for (const TrackInput& input : inputs) {
        auto duration = audio_seconds(input.path);
        if (!duration) return std::unexpected(duration.error());

        std::vector<AudioChunk> chunks = plan_chunks(input.path, *duration);
        bool single = *duration <= kChunkSeconds;
        for (const AudioChunk& chunk : chunks) {
            auto cut = cut_chunk(input.path, chunk.path, single ? std::nullopt : std::optional(chunk.start), !single);
            if (!cut) return std::unexpected(cut.error());
        }

        std::string speaker = speaker_label(input.kind);
        for (const AudioChunk& chunk : chunks) {
            auto loudness = measure("volumedetect", chunk.path);
            auto peak = loudness ? parse_max_volume(*loudness) : std::nullopt;
            if (peak && is_silent_level(*peak)) {
                log::info(kTarget, fmt::format("кусок {} — тишина, не отправляю", chunk.path.string()));
                remove_quietly(chunk.path);
                continue;
            }

            auto pieces = engine.transcribe(chunk.path);
            if (!pieces) return std::unexpected(pieces.error());

            auto silence = measure(fmt::format("silencedetect=n={}dB:d=1.5", -45), chunk.path);
            std::vector<SilenceInterval> silences = silence ? parse_silence_intervals(*silence)
                                                            : std::vector<SilenceInterval>{};
            for (TimedPiece& piece : *pieces) {
                std::string trimmed = text::trim(piece.text);
                if (trimmed.empty()) continue;
                if (lies_on_silence(piece, silences)) {
                    log::info(kTarget, fmt::format("выбрасываю реплику на тишине: {}", trimmed));
                    continue;
                }
                segments.push_back({piece.start + chunk.start, piece.end + chunk.start, speaker, std::move(piece.text)});
            }
            remove_quietly(chunk.path);
        }
    }
    return order_and_clean(std::move(segments));
}

}  // namespace kv::processing
