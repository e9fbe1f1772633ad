#include "guestbot/media_steps.h"

#include <algorithm>
#include <atomic>
#include <charconv>

#include <fmt/format.h>
#include <unistd.h>

#include "base/ffmpeg_locate.h"
#include "base/files.h"
#include "base/log.h"
#include "base/process.h"
#include "base/text.h"
#include "guestbot/model_calls.h"
#include "settings/prompts.h"
#include "fal/fal.h"

namespace kv::guestbot {

namespace {

namespace fs = std::filesystem;

// How one ffmpeg run ended. A run past its bound is killed and counts as a failed run: started, not ok, and
// the bound's text in place of the error output that was cut off.
struct Run {
    std::optional<std::string> start_error;  // set when ffmpeg could not be started at all
    bool timed_out = false;
    bool ok = false;
    std::string err;  // the error output, decoded lossily
};

Run run_ffmpeg(const fs::path& runtime, std::vector<std::string> args, std::chrono::milliseconds limit) {
    process::Command cmd(find_ffmpeg(runtime).string());
    cmd.args = std::move(args);
    cmd.no_window = true;
    Run run;
    auto out = process::run(std::move(cmd), limit);
    if (!out) {
        if (out.error().kind == process::ProcessError::TimedOut) {
            // Named plainly: the text may reach a guest, who has no use for the runtime's path.
            process::ProcessError stuck = out.error();
            stuck.program = "ffmpeg";
            run.timed_out = true;
            run.err = stuck.message();
        } else {
            run.start_error = out.error().message();
        }
        return run;
    }
    run.ok = out->status.success();
    run.err = text::from_utf8_lossy(out->err);
    return run;
}

// "-format_whitelist <containers> -i <file>": the input of a file that came from a guest.
void guest_input(std::vector<std::string>& args, const fs::path& file) {
    args.insert(args.end(), {"-format_whitelist", std::string(kGuestFormats), "-i", file.string()});
}

bool put(const fs::path& file, std::string_view bytes) { return files::write_in_place(file, bytes).has_value(); }

bool is_number_char(char c) { return (c >= '0' && c <= '9') || c == '.'; }

std::optional<double> read_decimal(std::string_view s) {
    double v = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, std::chars_format::fixed);
    if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return v;
}

}  // namespace

fs::path scratch_folder(std::string_view name) {
    static std::atomic<std::uint64_t> counter{0};
    auto since = std::chrono::system_clock::now().time_since_epoch();
    long long nanos = std::max<long long>(0, std::chrono::duration_cast<std::chrono::nanoseconds>(since).count());
    std::error_code ec;
    fs::path temp = fs::temp_directory_path(ec);
    if (ec) temp = "/tmp";
    return temp / fs::path(fmt::format("{}-{}-{}-{}", name, ::getpid(), nanos, counter.fetch_add(1)));
}

Scratch::Scratch(std::string_view name) : path_(scratch_folder(name)) {
    if (auto made = files::create_dirs(path_); !made) error_ = made.error().message();
}

Scratch::~Scratch() {
    std::error_code ec;
    fs::remove_all(path_, ec);
}

std::optional<double> last_yavg(std::string_view log) {
    std::size_t at = log.rfind("YAVG");
    if (at == std::string_view::npos) return std::nullopt;
    std::size_t i = at + 4;
    while (i < log.size() && (log[i] == ' ' || log[i] == ':' || log[i] == '=')) ++i;
    std::size_t j = i;
    while (j < log.size() && is_number_char(log[j])) ++j;
    return read_decimal(log.substr(i, j - i));
}

std::optional<double> reported_duration(std::string_view log) {
    constexpr std::string_view kMarker = "Duration: ";
    std::size_t at = log.find(kMarker);
    if (at == std::string_view::npos) return std::nullopt;
    std::string_view rest = log.substr(at + kMarker.size());
    std::string value = text::trim(rest.substr(0, rest.find(',')));
    std::string_view v = value;
    double parts[3];
    for (int k = 0; k < 3; ++k) {
        std::size_t colon = k < 2 ? v.find(':') : v.size();
        if (colon == std::string_view::npos) return std::nullopt;
        auto part = read_decimal(v.substr(0, colon));
        if (!part) return std::nullopt;
        parts[k] = *part;
        v = colon < v.size() ? v.substr(colon + 1) : std::string_view{};
    }
    return parts[0] * 3600 + parts[1] * 60 + parts[2];
}

std::vector<std::size_t> chosen_frames(std::size_t n) {
    if (n == 0) return {};
    if (n == 1) return {0};
    if (n == 2) return {0, 1};
    return {0, n / 2, n - 1};
}

std::optional<std::string> data_url_payload(std::string_view url) {
    std::size_t at = url.find("base64,");
    if (at == std::string_view::npos) return std::nullopt;
    auto bytes = base64_decode(url.substr(at + 7));
    if (!bytes) return std::nullopt;
    return std::move(*bytes);
}

bool frame_brightness(std::string_view picture, const fs::path& runtime, std::chrono::milliseconds limit) {
    if (picture.empty()) return true;
    Run run;
    {
        Scratch scratch("проверка-кадра");
        if (!scratch.ok() || !put(scratch / "кадр.jpg", picture)) return false;
        run = run_ffmpeg(runtime,
                         {"-v", "info", "-i", (scratch / "кадр.jpg").string(), "-vf",
                          "signalstats,metadata=print:key=lavfi.signalstats.YAVG", "-f", "null", "-"},
                         limit);
    }
    if (run.start_error) return false;
    auto yavg = last_yavg(run.err);
    return yavg && *yavg < 16;
}

std::expected<std::string, std::string> prepare_sample_motion(std::string_view sample, const fs::path& runtime,
                                                              std::chrono::milliseconds limit) {
    auto bytes = data_url_payload(sample);
    if (!bytes) return std::unexpected("образец пришёл не файлом — взять движение не из чего");
    Scratch scratch("образец-движения");
    if (!scratch.ok()) return std::unexpected(scratch.error());
    fs::path input = scratch / "образец.mp4";
    fs::path output = scratch / "движение.mp4";
    if (auto w = files::write_in_place(input, *bytes); !w) return std::unexpected(w.error().message());

    std::vector<std::string> probe;
    guest_input(probe, input);
    Run measured = run_ffmpeg(runtime, std::move(probe), limit);
    auto length = measured.start_error ? std::nullopt : reported_duration(measured.err);
    if (!length) return std::unexpected("не удалось узнать длину ролика-образца");
    if (*length < 2)
        return std::unexpected(
            fmt::format("ролик-образец короче двух секунд ({:.1f} с) — движения в нём не разглядеть", *length));

    std::vector<std::string> args = {"-v", "error", "-y"};
    guest_input(args, input);
    args.insert(args.end(), {"-t", "15", "-vf", "scale=-2:'min(720,ih)'", "-an", "-c:v", "libx264", "-preset",
                             "veryfast", "-crf", "26", "-pix_fmt", "yuv420p", output.string()});
    Run encoded = run_ffmpeg(runtime, std::move(args), limit);
    if (encoded.start_error) return std::unexpected(fmt::format("ffmpeg не запустился: {}", *encoded.start_error));
    // A run cut off at its bound leaves a clip without its index: it must not pass for a prepared one.
    if (encoded.timed_out) {
        std::error_code ec;
        fs::remove(output, ec);
    }
    auto clip = files::read(output);
    if (!clip) return std::unexpected(fmt::format("ffmpeg не подготовил образец: {}", text::trim(encoded.err)));
    return data_url(*clip, "video/mp4");
}

std::expected<std::string, std::string> describe_sample_manner(std::string_view sample, const fs::path& runtime,
                                                               std::chrono::milliseconds limit) {
    auto bytes = data_url_payload(sample);
    if (!bytes) return std::unexpected("образец пришёл не файлом — разбирать нечего");
    Run run;
    std::vector<std::string> frames;
    {
        Scratch scratch("образец");
        if (!scratch.ok()) return std::unexpected(scratch.error());
        fs::path input = scratch / "образец.mp4";
        if (auto w = files::write_in_place(input, *bytes); !w) return std::unexpected(w.error().message());
        std::vector<std::string> args = {"-v", "error", "-y"};
        guest_input(args, input);
        args.insert(args.end(),
                    {"-vf", "fps=1,scale=768:-2", "-frames:v", "12", (scratch / "кадр-%02d.jpg").string()});
        run = run_ffmpeg(runtime, std::move(args), limit);
        // Frames of a run cut off at its bound are not trusted: the last one may be half written.
        if (!run.timed_out) {
            std::vector<fs::path> found;
            std::error_code ec;
            for (fs::directory_iterator it(scratch.path(), ec), end; !ec && it != end; it.increment(ec))
                if (it->path().extension() == ".jpg") found.push_back(it->path());
            std::ranges::sort(found);
            for (std::size_t i : chosen_frames(found.size()))
                if (auto frame = files::read(found[i])) frames.push_back(std::move(*frame));
        }
    }
    if (run.start_error) return std::unexpected(fmt::format("ffmpeg не запустился: {}", *run.start_error));
    if (frames.empty()) return std::unexpected(fmt::format("ffmpeg не вынул кадров: {}", text::trim(run.err)));
    auto manner = vision_call(prompt_text("образец.разбор"), "Опиши манеру этого ролика по кадрам.", frames);
    if (!manner) return std::unexpected(fmt::format("манеру образца разобрать не вышло: {}", manner.error()));
    return std::move(*manner);
}

bool has_audio(const fs::path& file, const fs::path& runtime, std::chrono::milliseconds limit) {
    std::vector<std::string> args;
    guest_input(args, file);
    Run run = run_ffmpeg(runtime, std::move(args), limit);
    return !run.start_error && run.err.find("Audio:") != std::string::npos;
}

std::string restore_source_audio(std::string_view source, std::string remade, const fs::path& runtime,
                                 std::chrono::milliseconds limit) {
    auto original = data_url_payload(source);
    if (!original) return remade;
    Scratch scratch("звук");
    if (!scratch.ok()) return remade;
    fs::path before = scratch / "до.mp4";
    fs::path after = scratch / "после.mp4";
    fs::path result = scratch / "итог.mp4";
    if (!put(before, *original) || !put(after, remade)) return remade;
    if (has_audio(after, runtime, limit) || !has_audio(before, runtime, limit)) return remade;

    std::vector<std::string> args = {"-v", "error", "-y", "-i", after.string()};
    guest_input(args, before);
    args.insert(args.end(),
                {"-map", "0:v:0", "-map", "1:a:0", "-c:v", "copy", "-c:a", "aac", "-shortest", result.string()});
    Run run = run_ffmpeg(runtime, std::move(args), limit);
    if (run.start_error) {
        log::info("guestbot", fmt::format("звук исходника вернуть не вышло: {}", *run.start_error));
        return remade;
    }
    if (!run.ok) {
        log::info("guestbot", fmt::format("звук исходника вернуть не вышло: {}", text::trim(run.err)));
        return remade;
    }
    auto mixed = files::read(result);
    if (!mixed) return remade;
    return std::move(*mixed);
}

}  // namespace kv::guestbot
