#include "video/assembly.h"

#include <atomic>
#include <charconv>
#include <cmath>
#include <system_error>

#include "base/files.h"
#include "base/text.h"
#include "base/ffmpeg_locate.h"
#include "video/paid_request.h"

namespace kv {

namespace fs = std::filesystem;

namespace {

std::atomic<std::int64_t> g_run_limit_ms{15 * 60 * 1000};
std::atomic<ClipFrame> g_frame{ClipFrame{}};

process::Command ffmpeg_command(std::vector<std::string> args) {
    process::Command cmd(find_ffmpeg().string());
    cmd.args = std::move(args);
    cmd.no_window = false;
    return cmd;
}

const std::vector<std::string> kEncode{"-c:v", "libx264", "-preset", "veryfast", "-crf", "20", "-pix_fmt", "yuv420p",
                                       "-an"};

std::optional<double> read_decimal(std::string_view s) {
    std::string t = text::trim(s);
    if (t.empty()) return std::nullopt;
    double d = 0;
    auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), d);
    if (ec != std::errc() || end != t.data() + t.size() || !std::isfinite(d)) return std::nullopt;
    return d;
}

}  // namespace

std::chrono::milliseconds ffmpeg_run_limit() { return std::chrono::milliseconds(g_run_limit_ms.load()); }
void set_ffmpeg_run_limit(std::chrono::milliseconds limit) { g_run_limit_ms.store(limit.count()); }
ClipFrame clip_frame() { return g_frame.load(); }
ClipFrame set_clip_frame(ClipFrame frame) { return g_frame.exchange(frame); }

std::string ffmpeg_failure_line(std::string_view stderr_bytes) {
    std::string err = text::from_utf8_lossy(stderr_bytes);
    if (err.ends_with('\n')) err.pop_back();
    if (err.ends_with('\r')) err.pop_back();
    if (err.empty()) return "причина неизвестна";
    std::size_t nl = err.rfind('\n');
    std::string last = nl == std::string::npos ? err : err.substr(nl + 1);
    return text::trim(last);
}

std::expected<void, ClipError> run_ffmpeg(process::Command cmd) {
    auto out = process::run(std::move(cmd), ffmpeg_run_limit());
    if (!out) {
        const process::ProcessError& e = out.error();
        if (e.kind == process::ProcessError::TimedOut || e.kind == process::ProcessError::Stopped)
            return std::unexpected(ClipError::ffmpeg(e.message()));
        return std::unexpected(ClipError::from(IoError::custom(e.message())));
    }
    if (!out->status.success()) return std::unexpected(ClipError::ffmpeg(ffmpeg_failure_line(out->err)));
    return {};
}

// The format is named because the part's extension no longer tells ffmpeg what to write.
std::expected<void, ClipError> render_ffmpeg(std::vector<std::string> args, std::string_view format,
                                             const fs::path& out) {
    fs::path part = download_part_path(out);
    args.push_back("-f");
    args.push_back(std::string(format));
    args.push_back(part.string());
    KV_TRY_VOID(run_ffmpeg(ffmpeg_command(std::move(args))));
    // On disk before it stands under its name: the shoot record moves on as soon as this returns.
    if (auto moved = files::rename_durably(part, out); !moved) return std::unexpected(ClipError::from(moved.error()));
    return {};
}

std::string fit_filter(std::uint32_t seconds) {
    const ClipFrame f = clip_frame();
    return fmt::format("scale={}:{}:force_original_aspect_ratio=increase,         crop={}:{},fps=30,setsar=1", f.width,
                       f.height, f.width, f.height) +
           fmt::format(",tpad=stop_mode=clone:stop_duration={}", seconds);
}

std::expected<void, ClipError> fit_fragment(const fs::path& take, std::uint32_t seconds, const fs::path& out) {
    std::vector<std::string> args{"-v", "error", "-y", "-i", take.string(), "-vf", fit_filter(seconds),
                                  "-t", std::to_string(seconds)};
    args.insert(args.end(), kEncode.begin(), kEncode.end());
    return render_ffmpeg(std::move(args), "mp4", out);
}

std::optional<std::string> caption_text(const Script& script, const Shot& shot) {
    if (shot.beat == Beat::Ad && script.ad && !text::is_blank(script.ad->cta)) return text::trim(script.ad->cta);
    if (!text::is_blank(shot.caption)) return text::trim(shot.caption);
    return std::nullopt;
}

std::string escape_drawtext(std::string_view in) {
    std::string out;
    out.reserve(in.size());
    for (char c : in) {
        switch (c) {
            case '\\': out += "\\\\"; break;
            case '\'': out += "\u2019"; break;
            case ':': out += "\\:"; break;
            case '%': out += "\\%"; break;
            default: out += c;
        }
    }
    return out;
}

std::vector<std::string> wrap_words(std::string_view in, std::size_t limit) {
    std::vector<std::string> lines;
    std::string line;
    std::size_t length = 0;
    bool open = false;
    for (std::string_view word : text::split_whitespace(in)) {
        std::size_t n = text::char_count(word);
        if (open && length + 1 + n <= limit) {
            line += ' ';
            line += word;
            length += 1 + n;
            continue;
        }
        if (open) lines.push_back(std::move(line));
        line = std::string(word);
        length = n;
        open = true;
    }
    if (open) lines.push_back(std::move(line));
    return lines;
}

std::size_t title_line_limit(int font_size) {
    float limit = std::floor(936.0f / (static_cast<float>(font_size) * 0.55f));
    return std::max<std::size_t>(8, static_cast<std::size_t>(limit));
}

TitleLayout layout_title(std::string_view in, bool advert) {
    TitleLayout t;
    t.font_size = advert ? 64 : 52;
    for (;;) {
        t.lines = wrap_words(in, title_line_limit(t.font_size));
        if (t.lines.size() < 4 || t.font_size == 34) return t;
        t.font_size = std::max(34, t.font_size - 4);
    }
}

const std::vector<fs::path>& title_font_candidates() {
    static const std::vector<fs::path> fonts{
        "C:/Windows/Fonts/segoeui.ttf", "C:/Windows/Fonts/arial.ttf", "/System/Library/Fonts/Supplemental/Arial.ttf",
        "/System/Library/Fonts/Helvetica.ttc", "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf"};
    return fonts;
}

std::optional<fs::path> title_font(const std::vector<fs::path>& candidates) {
    for (const fs::path& f : candidates) {
        std::error_code ec;
        if (fs::exists(f, ec)) return f;
    }
    return std::nullopt;
}

std::string drawtext_filter(std::string_view in, bool advert, const std::optional<fs::path>& font) {
    TitleLayout t = layout_title(in, advert);
    std::string joined;
    for (std::size_t i = 0; i < t.lines.size(); ++i) {
        if (i) joined += '\n';
        joined += escape_drawtext(t.lines[i]);
    }
    std::string font_part;
    if (font) {
        std::string p;
        for (char c : font->string()) {
            if (c == ':') p += "\\:";
            else p += c;
        }
        font_part = fmt::format("fontfile='{}':", p);
    }
    // Without expansion=none drawtext reads the unquoted "%" as the start of an expansion and draws nothing
    // (the quoting has already eaten its backslash), and a backslash vanishes the same way.
    return fmt::format(
        "drawtext={}text='{}':fontcolor=white:fontsize={}:line_spacing=12:box=1:boxcolor=black@0.55:boxborderw=22:"
        "x=(w-text_w)/2:y={}:expansion=none",
        font_part, joined, t.font_size, advert ? "h-th-220" : "h-th-160");
}

std::expected<void, ClipError> burn_titles(const fs::path& input, std::string_view in, bool advert,
                                           const fs::path& out) {
    std::vector<std::string> args{"-v", "error", "-y", "-i", input.string(), "-vf",
                                  drawtext_filter(in, advert, title_font())};
    args.insert(args.end(), kEncode.begin(), kEncode.end());
    return render_ffmpeg(std::move(args), "mp4", out);
}

std::string concat_list(const std::vector<fs::path>& parts) {
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i) out += '\n';
        out += "file '";
        // The demuxer's quoting: close the quote, an escaped apostrophe, open it again.
        for (char c : parts[i].string()) {
            if (c == '\'') out += "'\\''";
            else out += c;
        }
        out += '\'';
    }
    return out;
}

std::expected<void, ClipError> concat_clip(const std::vector<fs::path>& parts, const fs::path& out) {
    if (parts.size() == 1) {
        // Through the part file too, so that an interrupted copy never stands under the clip's name.
        fs::path part = download_part_path(out);
        std::error_code ec;
        fs::copy_file(parts.front(), part, fs::copy_options::overwrite_existing, ec);
        if (ec) return std::unexpected(ClipError::from(IoError::from_errno(ec.value())));
        if (auto moved = files::rename_durably(part, out); !moved) return std::unexpected(ClipError::from(moved.error()));
        return {};
    }
    // The demuxer skips a part it cannot open and still exits 0: a clip short of shots would pass for finished.
    for (const fs::path& part : parts) {
        std::error_code ec;
        if (!fs::is_regular_file(part, ec))
            return std::unexpected(ClipError::from(IoError::custom("нет части ролика " + part.string())));
    }
    fs::path list = out.parent_path() / "кадры.txt";
    if (auto w = files::write_in_place(list, concat_list(parts)); !w) return std::unexpected(ClipError::from(w.error()));
    auto r = render_ffmpeg({"-v", "error", "-y", "-f", "concat", "-safe", "0", "-i", list.string(), "-c", "copy"}, "mp4",
                       out);
    std::error_code ec;
    fs::remove(list, ec);
    return r;
}

std::optional<double> parse_ffmpeg_duration(std::string_view err) {
    std::size_t at = err.find("Duration:");
    if (at == std::string_view::npos) return std::nullopt;
    std::string_view rest = err.substr(at + 9);
    rest = rest.substr(0, rest.find(','));
    std::string value = text::trim(rest);
    std::vector<double> pieces;
    std::size_t from = 0;
    for (;;) {
        std::size_t colon = value.find(':', from);
        auto d = read_decimal(std::string_view(value).substr(from, colon == std::string::npos ? std::string::npos
                                                                                               : colon - from));
        if (!d) return std::nullopt;
        pieces.push_back(*d);
        if (colon == std::string::npos) break;
        from = colon + 1;
    }
    if (pieces.size() != 3) return std::nullopt;
    return pieces[0] * 3600 + pieces[1] * 60 + pieces[2];
}

std::optional<double> media_duration(const fs::path& file) {
    process::Command probe(find_ffprobe().string());
    probe.args = {"-v", "error", "-show_entries", "format=duration", "-of", "default=noprint_wrappers=1:nokey=1",
                  file.string()};
    if (auto out = process::run(probe, ffmpeg_run_limit()); out && out->status.success())
        if (auto d = read_decimal(text::from_utf8_lossy(out->out))) return d;

    process::Command banner(find_ffmpeg().string());
    banner.args = {"-i", file.string()};
    auto out = process::run(banner, ffmpeg_run_limit());
    if (!out) return std::nullopt;
    return parse_ffmpeg_duration(text::from_utf8_lossy(out->err));
}

}  // namespace kv
