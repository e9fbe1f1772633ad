#include "processing/encode.h"

#include <system_error>

#include <fmt/format.h>

#include "base/files.h"
#include "base/text.h"
#include "base/ffmpeg_locate.h"
#include "processing/transcriber.h"

namespace kv::processing {

using recorder::Meeting;
using recorder::TrackInfo;

namespace {

constexpr std::string_view kPartialMark = ".partial";

EncodeError error(EncodeError::Kind kind, std::string detail = {}) { return EncodeError{kind, std::move(detail)}; }

bool present(const fs::path& p) {
    std::error_code ec;
    return fs::exists(p, ec);
}

// A raw track with at least one byte in it.
bool has_audio(const fs::path& raw) {
    std::error_code ec;
    auto size = fs::file_size(raw, ec);
    return !ec && size > 0;
}

// The encode stage starts the ffmpeg of find_ffmpeg, not the one of transcription.
process::Command encode_ffmpeg() {
    process::Command c(find_ffmpeg().string());
    c.no_window = true;
    c.capture = true;
    return c;
}

// The raw input of one track: format, rate and channels given, since the file has no header.
void add_raw_input(process::Command& c, const Meeting& meeting, const TrackInfo& track, const fs::path& folder) {
    c.arg("-f").arg("f32le");
    c.arg("-ar").arg(std::to_string(meeting.sample_rate));
    c.arg("-ac").arg(std::to_string(track.channels));
    c.arg("-i").arg((folder / track.file).string());
}

// Runs the command whose last argument is the partial name of `final_path`, then moves the result into place.
std::expected<void, EncodeError> run_into(process::Command command, const fs::path& final_path) {
    fs::path partial = partial_path(final_path);
    command.arg(partial.string());
    auto ran = run_ffmpeg(std::move(command));
    std::error_code ec;
    if (!ran) {
        fs::remove(partial, ec);
        return ran;
    }
    // On disk for good before the raw tracks it replaces are deleted.
    if (auto moved = files::rename_durably(partial, final_path); !moved) {
        fs::remove(partial, ec);
        return std::unexpected(error(EncodeError::Kind::Io, moved.error().message()));
    }
    return {};
}

bool ffmpeg_answers() {
    process::Command probe = encode_ffmpeg();
    probe.arg("-version");
    auto child = process::Child::spawn(std::move(probe));
    if (!child) return false;
    process::ExitStatus status = child->wait_blocking();
    (void)child->take_output();
    return status.success();
}

}  // namespace

std::string EncodeError::message() const {
    switch (kind) {
        case Kind::NoFfmpeg: return "ffmpeg не найден: без него запись не превратить в файл";
        case Kind::FfmpegFailed: return fmt::format("ffmpeg не справился: {}", detail);
        case Kind::NoTracks: return "в записи нет дорожек";
        case Kind::EmptyTrack: return fmt::format("файл дорожки пуст: {}", detail);
        case Kind::Io: return fmt::format("файловая система: {}", detail);
    }
    return detail;
}

fs::path track_wav_path(const fs::path& folder, recorder::TrackKind kind) {
    return folder / fmt::format("{}.16k.wav", recorder::track_name(kind));
}

fs::path partial_path(const fs::path& final_path) {
    // The extension stays last: ffmpeg picks the output format from it.
    fs::path name = final_path.stem();
    name += kPartialMark;
    name += final_path.extension();
    return final_path.parent_path() / name;
}

bool is_partial_output(const fs::path& file) {
    return file.stem().string().ends_with(kPartialMark) && (file.extension() == ".mp3" || file.extension() == ".wav");
}

std::string ffmpeg_failure_cause(std::string_view stderr_bytes) {
    auto last = last_stderr_line(stderr_bytes);
    return last ? text::trim(*last) : "причина неизвестна";
}

std::expected<void, EncodeError> run_ffmpeg(process::Command command) {
    auto child = process::Child::spawn(std::move(command));
    if (!child) {
        const auto& e = child.error();
        return std::unexpected(error(EncodeError::Kind::Io, e.detail.empty() ? e.message() : e.detail));
    }
    process::ExitStatus status = child->wait_blocking();
    process::Output output = child->take_output();
    if (status.success()) return {};
    return std::unexpected(error(EncodeError::Kind::FfmpegFailed, ffmpeg_failure_cause(output.err)));
}

std::expected<EncodedAudio, EncodeError> encode_meeting(const fs::path& folder, const Meeting& meeting) {
    if (meeting.tracks.empty()) return std::unexpected(error(EncodeError::Kind::NoTracks));

    EncodedAudio result{folder / "meeting.mp3", {}};

    // A stage that already ran: a track without a WAV counts as done when it never had audio.
    bool finished = present(result.mp3);
    for (const TrackInfo& t : meeting.tracks) {
        fs::path wav = track_wav_path(folder, t.track);
        if (present(wav)) result.wavs.emplace_back(t.track, wav);
        else if (has_audio(folder / t.file)) finished = false;
    }
    if (finished && !result.wavs.empty()) return result;
    result.wavs.clear();

    if (!ffmpeg_answers()) return std::unexpected(error(EncodeError::Kind::NoFfmpeg));

    std::vector<const TrackInfo*> tracks;
    for (const TrackInfo& t : meeting.tracks)
        if (has_audio(folder / t.file)) tracks.push_back(&t);
    if (tracks.empty()) return std::unexpected(error(EncodeError::Kind::EmptyTrack, meeting.tracks.front().file));

    process::Command mix = encode_ffmpeg();
    mix.arg("-v").arg("error").arg("-y");
    for (const TrackInfo* t : tracks) add_raw_input(mix, meeting, *t, folder);
    if (tracks.size() >= 2) {
        std::string labels;
        for (std::size_t i = 0; i < tracks.size(); ++i) labels += fmt::format("[{}:a]", i);
        mix.arg("-filter_complex")
            .arg(fmt::format("{}amix=inputs={}:duration=longest:normalize=0", labels, tracks.size()));
    }
    mix.arg("-c:a").arg("libmp3lame").arg("-q:a").arg("5");
    if (auto ran = run_into(std::move(mix), result.mp3); !ran) return std::unexpected(ran.error());

    for (const TrackInfo* t : tracks) {
        process::Command wav = encode_ffmpeg();
        wav.arg("-v").arg("error").arg("-y");
        add_raw_input(wav, meeting, *t, folder);
        wav.arg("-ar").arg("16000").arg("-ac").arg("1");
        fs::path out = track_wav_path(folder, t->track);
        if (auto ran = run_into(std::move(wav), out); !ran) return std::unexpected(ran.error());
        result.wavs.emplace_back(t->track, out);
    }

    for (const TrackInfo& t : meeting.tracks) {
        std::error_code ec;
        fs::remove(folder / t.file, ec);  // one that stays is only wasted space
    }
    return result;
}

}  // namespace kv::processing
