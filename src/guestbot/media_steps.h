#pragma once
// The small ffmpeg steps around a guest's paid generations: the dark-frame test of a picture, the sample clip
// made into a motion reference, the sample's manner described from three frames, and the source's sound put back
// under a remade clip. Each step works in a scratch folder of its own and removes it; none reports to the guest
// except through its error text.
#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kv::guestbot {

// Every ffmpeg run of a guest work is bounded: a stuck one ends like a failed run instead of holding one of the
// bot's two computing slots until the next start.
inline constexpr std::chrono::milliseconds kMediaRunLimit = std::chrono::minutes(15);

// Given before every "-i" of a file a guest sent: ffmpeg then opens only plain media containers, never a playlist
// or a concat list that would make it read (and send back) local files that the list names.
inline constexpr std::string_view kGuestFormats = "mov,mp4,m4a,3gp,3g2,mj2,matroska,webm,ogg,mp3,wav,aac,flac";

// "<temp>/<name>-<pid>-<nanoseconds>-<counter>": never shared by two works of one process, even within one clock
// tick. Only the path; the caller creates it.
std::filesystem::path scratch_folder(std::string_view name);

// A scratch folder created on construction (with its parents) and removed with its contents on destruction.
class Scratch {
public:
    explicit Scratch(std::string_view name);
    ~Scratch();
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;
    // False when the folder could not be created; error() then tells why.
    bool ok() const { return error_.empty(); }
    const std::string& error() const { return error_; }
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(std::string_view file) const { return path_ / std::filesystem::path(file); }

private:
    std::filesystem::path path_;
    std::string error_;
};

// True for a dark picture: no bytes, or the last average luma ffmpeg reports below 16. A test that cannot be
// made counts as not dark, so a broken ffmpeg never blocks delivery.
bool frame_brightness(std::string_view picture, const std::filesystem::path& runtime,
                      std::chrono::milliseconds limit = kMediaRunLimit);

// The sample cut to its first 15 seconds, at most 720 lines high, without sound, as an H.264 data URL.
std::expected<std::string, std::string> prepare_sample_motion(std::string_view sample,
                                                              const std::filesystem::path& runtime,
                                                              std::chrono::milliseconds limit = kMediaRunLimit);

// How the sample is shot, in the vision model's words, from its first, middle and last frames.
std::expected<std::string, std::string> describe_sample_manner(std::string_view sample,
                                                               const std::filesystem::path& runtime,
                                                               std::chrono::milliseconds limit = kMediaRunLimit);

// The remade clip with the source's first sound stream under it; the remade clip unchanged whenever that cannot
// be done or is not needed.
std::string restore_source_audio(std::string_view source, std::string remade, const std::filesystem::path& runtime,
                                 std::chrono::milliseconds limit = kMediaRunLimit);

// Whether ffmpeg sees a sound stream in the file; false when it cannot tell.
bool has_audio(const std::filesystem::path& file, const std::filesystem::path& runtime,
               std::chrono::milliseconds limit = kMediaRunLimit);

// Pieces of the steps above, kept apart because they decide on text and counts alone.
// The number after the last "YAVG" (spaces, ":" and "=" skipped); none when it is missing or does not read.
std::optional<double> last_yavg(std::string_view log);
// Seconds of the first "Duration: h:m:s" of ffmpeg's report; none when it is missing or a part does not read.
std::optional<double> reported_duration(std::string_view log);
// Which of n frames (sorted) describe a clip: none, the only one, both, or first, middle (n / 2) and last.
std::vector<std::size_t> chosen_frames(std::size_t n);
// The decoded payload after the first "base64,"; none without the marker or with invalid base64.
std::optional<std::string> data_url_payload(std::string_view url);

}  // namespace kv::guestbot
