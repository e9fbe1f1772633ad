#include "processing/crosstalk.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "base/process.h"
#include "base/text.h"
#include "base/ffmpeg_locate.h"
#include "processing/transcriber.h"

namespace kv::processing {

namespace {

constexpr double kNearSeconds = 2.0;
constexpr double kSameWords = 0.7;
constexpr double kQuieterDb = 6.0;

}  // namespace

namespace {

constexpr std::string_view kMarker = "RMS_level=";
constexpr std::string_view kFrameTime = "pts_time:";
// A day of windows: a time beyond it in the output is no time of our tracks.
constexpr double kLongestSeconds = 24 * 3600;

template <class F>
void each_line(std::string_view output, F&& take) {
    for (std::size_t from = 0; from <= output.size();) {
        std::size_t nl = output.find('\n', from);
        take(output.substr(from, nl == std::string_view::npos ? std::string_view::npos : nl - from));
        if (nl == std::string_view::npos) break;
        from = nl + 1;
    }
}

// The level on a line that holds one: the text after the marker, up to a second one; minus infinity when it
// reads as no number.
std::optional<double> rms_value(std::string_view line) {
    auto at = line.find(kMarker);
    if (at == std::string_view::npos) return std::nullopt;
    std::string_view rest = line.substr(at + kMarker.size());
    std::string value = text::trim(rest.substr(0, rest.find(kMarker)));
    return parse_number(value).value_or(-std::numeric_limits<double>::infinity());
}

// The start of a frame on the line ametadata writes before the frame's values ("frame:3 pts:6144 pts_time:0.384").
std::optional<double> frame_time(std::string_view line) {
    if (!line.starts_with("frame:")) return std::nullopt;
    auto at = line.find(kFrameTime);
    if (at == std::string_view::npos) return std::nullopt;
    std::string_view rest = line.substr(at + kFrameTime.size());
    std::string value = text::trim(rest.substr(0, rest.find_first_of(" \t\r")));
    auto t = parse_number(value);
    if (!t || !std::isfinite(*t) || *t < 0 || *t > kLongestSeconds) return std::nullopt;
    return t;
}

}  // namespace

std::vector<double> parse_rms_levels(std::string_view output) {
    std::vector<double> values;
    each_line(output, [&](std::string_view line) {
        if (auto v = rms_value(line)) values.push_back(*v);
    });
    return values;
}

std::vector<double> window_levels(std::string_view output, double window) {
    struct Frame {
        double start;
        double level;
    };
    std::vector<Frame> frames;
    std::optional<double> at;
    bool timed = true;
    each_line(output, [&](std::string_view line) {
        if (auto t = frame_time(line)) {
            at = t;
        } else if (auto v = rms_value(line)) {
            if (at) frames.push_back({*at, *v});
            else if (frames.empty()) timed = false;
            at.reset();
        }
    });
    if (!timed || frames.empty() || !(window > 0)) return parse_rms_levels(output);

    // A frame lasts until the next one starts; the last one as long as the one before it.
    auto length_of = [&](std::size_t i) {
        if (i + 1 < frames.size()) return frames[i + 1].start - frames[i].start;
        return frames.size() > 1 ? frames[i].start - frames[i - 1].start : window;
    };
    double end = 0;
    for (std::size_t i = 0; i < frames.size(); ++i) end = std::max(end, frames[i].start + std::max(0.0, length_of(i)));
    const auto count = static_cast<std::size_t>(std::ceil(std::min(end, kLongestSeconds) / window));
    // Each window's level is the RMS of its samples: the frames' powers, weighted by how much of the window
    // each one covers.
    std::vector<double> power(count, 0.0), covered(count, 0.0);
    for (std::size_t i = 0; i < frames.size(); ++i) {
        const double from = frames[i].start, to = from + length_of(i), level = frames[i].level;
        if (!(to > from) || std::isnan(level)) continue;
        const double p = level == -std::numeric_limits<double>::infinity() ? 0.0 : std::pow(10.0, level / 10.0);
        for (auto k = static_cast<std::size_t>(from / window); k < count && k * window < to; ++k) {
            double overlap = std::min(to, (k + 1) * window) - std::max(from, k * window);
            if (overlap <= 0) continue;
            power[k] += overlap * p;
            covered[k] += overlap;
        }
    }
    std::vector<double> values(count, -std::numeric_limits<double>::infinity());
    for (std::size_t k = 0; k < count; ++k)
        if (covered[k] > 0) values[k] = 10.0 * std::log10(power[k] / covered[k]);
    return values;
}

LevelSeries rms_levels(const std::filesystem::path& file) {
    // The one run started with the default creation flags: nothing asks for a hidden window here.
    process::Command c(find_ffmpeg().string());
    c.arg("-v").arg("error").arg("-i").arg(file.string());
    c.arg("-af").arg("astats=metadata=1:reset=1:length=0.5,ametadata=print:key=lavfi.astats.Overall.RMS_level:file=-");
    c.arg("-f").arg("null").arg("-");
    auto ran = run_to_end(std::move(c));
    if (!ran) return {};
    // The statistics come per decoded frame, not per window: the frames' times place them in the windows.
    return LevelSeries{window_levels(text::from_utf8_lossy(ran->out), 0.5), 0.5};
}

LevelMap measure_speaker_levels(const std::vector<std::pair<std::string, std::filesystem::path>>& inputs) {
    LevelMap levels;
    for (const auto& [label, path] : inputs) levels[label] = rms_levels(path);
    return levels;
}

std::set<std::string> word_set(std::string_view text) {
    std::string lower = text::to_lower(text);
    std::set<std::string> words;
    for (std::string_view piece : text::alphanumeric_runs(lower))
        if (text::char_count(piece) >= 3) words.emplace(piece);
    return words;
}

std::optional<double> mean_level(const Segment& segment, const LevelMap& levels) {
    auto it = levels.find(segment.speaker);
    if (it == levels.end() || it->second.values.empty()) return std::nullopt;
    const LevelSeries& series = it->second;
    const double count = static_cast<double>(series.values.size());
    double k0 = std::max(0.0, std::floor(segment.start / series.window));
    double k1 = std::min(std::max(0.0, std::ceil(segment.end / series.window)), count);
    if (!(k1 >= k0)) return std::nullopt;
    double sum = 0;
    std::size_t used = 0;
    // k0 may lie past the series; the loop then takes nothing.
    for (double k = k0; k < k1; ++k) {
        double v = series.values[static_cast<std::size_t>(k)];
        if (!std::isfinite(v)) continue;
        sum += v;
        ++used;
    }
    if (used == 0) return std::nullopt;
    return sum / static_cast<double>(used);
}

std::vector<Segment> remove_crosstalk(const std::vector<Segment>& segments, const LevelMap& levels) {
    std::vector<bool> removed(segments.size(), false);
    for (std::size_t i = 0; i < segments.size(); ++i) {
        for (std::size_t j = i + 1; j < segments.size(); ++j) {
            const Segment& a = segments[i];
            const Segment& b = segments[j];
            if (a.speaker == b.speaker) continue;
            if (!(a.start <= b.end + kNearSeconds && b.start <= a.end + kNearSeconds)) continue;
            std::set<std::string> wa = word_set(a.text);
            std::set<std::string> wb = word_set(b.text);
            if (wa.empty() || wb.empty()) continue;
            std::size_t shared = 0;
            for (const std::string& w : wa) shared += wb.count(w);
            double similarity = static_cast<double>(shared) / static_cast<double>(std::min(wa.size(), wb.size()));
            if (similarity < kSameWords || levels.empty()) continue;
            auto la = mean_level(a, levels);
            auto lb = mean_level(b, levels);
            if (!la || !lb) continue;
            if (*la - *lb > kQuieterDb) removed[j] = true;
            else if (*lb - *la > kQuieterDb) removed[i] = true;
        }
    }
    std::vector<Segment> kept;
    for (std::size_t i = 0; i < segments.size(); ++i)
        if (!removed[i]) kept.push_back(segments[i]);
    return kept;
}

}  // namespace kv::processing
