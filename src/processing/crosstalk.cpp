#include "processing/crosstalk.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "base/process.h"
#include "base/text.h"
#include "processing/ffmpeg_locate.h"
#include "processing/transcriber.h"

namespace kv::processing {

namespace {

constexpr double kNearSeconds = 2.0;
constexpr double kSameWords = 0.7;
constexpr double kQuieterDb = 6.0;

}  // namespace

std::vector<double> parse_rms_levels(std::string_view output) {
    constexpr std::string_view kMarker = "RMS_level=";
    std::vector<double> values;
    std::size_t from = 0;
    while (from <= output.size()) {
        std::size_t nl = output.find('\n', from);
        std::string_view line = output.substr(from, nl == std::string_view::npos ? std::string_view::npos : nl - from);
        if (auto at = line.find(kMarker); at != std::string_view::npos) {
            std::string_view rest = line.substr(at + kMarker.size());
            std::string value = text::trim(rest.substr(0, rest.find(kMarker)));
            values.push_back(parse_number(value).value_or(-std::numeric_limits<double>::infinity()));
        }
        if (nl == std::string_view::npos) break;
        from = nl + 1;
    }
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
    return LevelSeries{parse_rms_levels(text::from_utf8_lossy(ran->out)), 0.5};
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
