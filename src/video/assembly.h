#pragma once
// Turning the takes of a clip into one vertical clip with ffmpeg: every take fitted to 1080 × 1920 at 30 frames
// per second and to its shot's length, titles burnt in, the parts joined in shot order; and the duration probe
// the voice-over measures its lines with.
//
// Every render is written to "<output>.часть" and renamed onto the output only when ffmpeg exits 0, so a killed
// render never leaves a half file under a final name.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/process.h"
#include "video/clip_error.h"
#include "video/records.h"
#include "video/script.h"

namespace kv {

// How long one ffmpeg or ffprobe run may take before its group is killed and the run fails as Ffmpeg: 15 minutes
// unless changed (tests shorten it).
std::chrono::milliseconds ffmpeg_run_limit();
void set_ffmpeg_run_limit(std::chrono::milliseconds limit);

// The frame every take is fitted to: 1080 × 1920 unless changed. Tests whose subject is not the picture make it
// small, since the fit and the titles encode every frame of it.
struct ClipFrame {
    int width = 1080, height = 1920;
};
ClipFrame clip_frame();
// Sets the frame for the whole process, handing back the one it replaces.
ClipFrame set_clip_frame(ClipFrame frame);

// Runs the command to its end within ffmpeg_run_limit(): Fs when it cannot be started, Ffmpeg with the last line
// of its standard error (or "причина неизвестна") when it exits otherwise than with 0 or runs out of time.
std::expected<void, ClipError> run_ffmpeg(process::Command cmd);
// The last line of an error output, trimmed; "причина неизвестна" when there is none.
std::string ffmpeg_failure_line(std::string_view stderr_bytes);
// run_ffmpeg of ffmpeg with the arguments, then "-f", the format and "<out>.часть", renamed onto `out` once ffmpeg
// has exited 0.
std::expected<void, ClipError> render_ffmpeg(std::vector<std::string> args, std::string_view format,
                                             const std::filesystem::path& out);

// "scale=1080:1920:force_original_aspect_ratio=increase,         crop=1080:1920,fps=30,setsar=1,tpad=…" (of
// clip_frame()).
std::string fit_filter(std::uint32_t seconds);
// The take scaled to cover the frame, cropped to its centre, cut or padded (last frame repeated) to `seconds`.
std::expected<void, ClipError> fit_fragment(const std::filesystem::path& take, std::uint32_t seconds,
                                            const std::filesystem::path& out);

// The title of a shot: the advert's call to action in the advert shot, else the caption; none when blank.
std::optional<std::string> caption_text(const Script& script, const Shot& shot);

// Four replacements in this order: \ → \\, ' → ’, : → \:, % → \%.
std::string escape_drawtext(std::string_view text);
// Lines of at most `limit` characters (code points) built word by word; a longer word stands alone.
std::vector<std::string> wrap_words(std::string_view text, std::size_t limit);
// floor(936 / (size × 0.55)) in single precision, at least 8.
std::size_t title_line_limit(int font_size);

struct TitleLayout {
    int font_size = 52;
    std::vector<std::string> lines;  // not yet escaped
};
// Shrinks the style's starting size (52, or 64 for the advert) by 4 down to 34 while the text needs 4 lines or more.
TitleLayout layout_title(std::string_view text, bool advert);

// The title font files, in the order they are tried.
const std::vector<std::filesystem::path>& title_font_candidates();
// The first candidate that exists; none when none does (ffmpeg's own font is used then).
std::optional<std::filesystem::path> title_font(const std::vector<std::filesystem::path>& candidates =
                                                    title_font_candidates());
// The whole drawtext filter of a title, with the given font (none: no fontfile part).
std::string drawtext_filter(std::string_view text, bool advert, const std::optional<std::filesystem::path>& font);
std::expected<void, ClipError> burn_titles(const std::filesystem::path& input, std::string_view text, bool advert,
                                           const std::filesystem::path& out);

// The concat demuxer's list: one "file '…'" line per part, each "'" of a path written as '\'' , no final line feed.
std::string concat_list(const std::vector<std::filesystem::path>& parts);
// Joins the parts without re-encoding through кадры.txt beside the output (removed afterwards); a single part is
// copied.
std::expected<void, ClipError> concat_clip(const std::vector<std::filesystem::path>& parts,
                                           const std::filesystem::path& out);

// The duration in seconds by ffprobe, else from ffmpeg's "Duration:" line; none when neither tells it.
std::optional<double> media_duration(const std::filesystem::path& file);
// The "Duration: h:m:s" of ffmpeg's banner as seconds.
std::optional<double> parse_ffmpeg_duration(std::string_view stderr_text);

}  // namespace kv
