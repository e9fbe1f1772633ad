#pragma once
// Cross-talk removal: speech heard on both tracks comes out twice, once per track; the copy on the track that
// was more than 6 dB quieter at the time is dropped.
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "processing/transcript.h"

namespace kv::processing {

// One track's RMS level in dB per window of `window` seconds; minus infinity for silence or an unread value.
struct LevelSeries {
    std::vector<double> values;
    double window = 0.5;
    bool operator==(const LevelSeries&) const = default;
};

using LevelMap = std::map<std::string, LevelSeries>;

// Each input: a speaker label and the path of its track's 16 kHz copy. A later input with the same label wins.
LevelMap measure_speaker_levels(const std::vector<std::pair<std::string, std::filesystem::path>>& inputs);
// Never fails: a missing or failing ffmpeg gives an empty series.
LevelSeries rms_levels(const std::filesystem::path& file);
// The levels of the output's lines, one per line that holds one.
std::vector<double> parse_rms_levels(std::string_view output);
// The output read as consecutive windows of `window` seconds: ffmpeg reports one level per decoded frame (a
// wav frame is 2048 samples, 0.128 s at 16 kHz), each after a line naming the frame's start ("pts_time:"); a
// window's level is the RMS over the frames it covers, minus infinity when it covers only silence or no
// reading. Output without frame times is read as one value per window.
std::vector<double> window_levels(std::string_view output, double window);

// Full lower case, split at every character that is not alphanumeric, pieces of 3 characters and more.
std::set<std::string> word_set(std::string_view text);
// The plain mean of the finite levels the segment covers; none when it covers none.
std::optional<double> mean_level(const Segment& segment, const LevelMap& levels);

// The segments left, in their order.
std::vector<Segment> remove_crosstalk(const std::vector<Segment>& segments, const LevelMap& levels);

}  // namespace kv::processing
