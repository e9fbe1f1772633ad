#include "guestbot/voice.h"

#include <algorithm>

#include "base/ffmpeg_locate.h"
#include "base/files.h"
#include "base/process.h"
#include "base/text.h"
#include "guestbot/media_steps.h"
#include "supervisor/tool_paths.h"

namespace kv {

namespace {

namespace fs = std::filesystem;

bool dropped(const std::string& line) {
    if (line.starts_with('(') || line.starts_with('[')) return true;
    std::string lower = text::to_lower(line);
    if (lower.find("субтитры") != std::string::npos) return true;
    return std::ranges::any_of(kInventedCreditHandles,
                               [&](std::string_view handle) { return lower.find(handle) != std::string::npos; });
}

}  // namespace

std::string clean_transcript(std::string_view raw) {
    std::string joined;
    while (!raw.empty()) {
        std::size_t nl = raw.find('\n');
        std::string_view line = raw.substr(0, nl);
        raw = nl == std::string_view::npos ? std::string_view{} : raw.substr(nl + 1);
        if (line.ends_with('\r')) line.remove_suffix(1);
        std::string trimmed = text::trim(line);
        if (trimmed.empty() || dropped(trimmed)) continue;
        if (!joined.empty()) joined += ' ';
        joined += trimmed;
    }
    return text::trim(joined);
}

std::optional<std::string> transcribe_voice(std::string_view audio, const fs::path& runtime) {
    return transcribe_voice_within(audio, runtime, guestbot::kMediaRunLimit);
}

std::optional<std::string> transcribe_voice_within(std::string_view audio, const fs::path& runtime,
                                                   std::chrono::milliseconds limit) {
    if (audio.empty()) return std::nullopt;
    auto whisper = whisper_cli_path(runtime);
    if (!whisper) return std::nullopt;
    fs::path model = whisper_model_path(runtime);
    std::error_code ec;
    if (!fs::exists(model, ec)) return std::nullopt;

    // Removed on every way out, a program that could not start included: a folder per transcription is never
    // reused, so nothing is gained by keeping it.
    guestbot::Scratch scratch("голос");
    if (!scratch.ok()) return std::nullopt;
    fs::path source = scratch / "исходник";
    fs::path wav = scratch / "голос.wav";
    if (!files::write_in_place(source, audio)) return std::nullopt;

    process::Command convert(find_ffmpeg(runtime).string());
    convert.args = {"-v", "error", "-y", "-format_whitelist", std::string(guestbot::kGuestFormats), "-i", source.string(),
                    "-ar", "16000", "-ac", "1", wav.string()};
    auto converted = process::run(std::move(convert), limit);
    if (!converted || !converted->status.success()) return std::nullopt;

    // whisper-cli adds ".txt" to the base it is given. A base that is no valid UTF-8 becomes "out", which the
    // recogniser, started inside the scratch folder, writes there too.
    fs::path base = scratch / "расшифровка";
    std::string base_arg = base.string();
    fs::path written = scratch / "расшифровка.txt";
    if (!text::is_valid_utf8(base_arg)) {
        base_arg = "out";
        written = scratch / "out.txt";
    }
    process::Command recognise(whisper->string());
    recognise.args = {"-m", model.string(), "-f", wav.string(), "-l", "ru", "-otxt", "-of", base_arg};
    recognise.cwd = scratch.path();
    auto recognised = process::run(std::move(recognise), limit);
    if (!recognised || !recognised->status.success()) return std::nullopt;
    auto raw = files::read(written);
    if (!raw) return std::nullopt;
    std::string text = clean_transcript(*raw);
    if (text.empty()) return std::nullopt;
    return text;
}

}  // namespace kv
