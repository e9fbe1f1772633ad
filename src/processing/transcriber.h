#pragma once
// What both transcription engines share: the interface, their error, and how their helper programs are run.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/process.h"

namespace kv::processing {

// One timed piece of one file, as the engine gave it (the text untrimmed: whisper-cli puts a space in front).
struct TimedPiece {
    double start = 0;  // seconds from the beginning of the transcribed file
    double end = 0;
    std::string text;
    bool operator==(const TimedPiece&) const = default;
};

struct TranscribeError {
    enum class Kind { NoKey, Ffmpeg, Service, Io };
    Kind kind = Kind::Io;
    std::string detail;  // NoKey: the secret's name; Io: the system's text
    std::string message() const;
    bool operator==(const TranscribeError&) const = default;
};

using Pieces = std::expected<std::vector<TimedPiece>, TranscribeError>;

class Transcriber {
public:
    virtual ~Transcriber() = default;
    virtual Pieces transcribe(const std::filesystem::path& file) = 0;
    // "whisper.cpp" or "OpenAI".
    virtual std::string name() const = 0;
};

// ffmpeg for transcription: the runtime of the state folder, so the stand-ins a test puts there are found.
// Not yet started; outputs captured.
process::Command ffmpeg_command();

// Runs a prepared command to its end, no time limit, both outputs captured whole.
std::expected<process::Output, process::ProcessError> run_to_end(process::Command command);
// The error of a program that could not be started.
TranscribeError start_failure(const process::ProcessError& e);

// The last line of a program's standard error, decoded lossily, only the line break removed (no trimming);
// none for empty output.
std::optional<std::string> last_stderr_line(std::string_view bytes);

// A number as ffmpeg's arguments get it: the shortest decimal that reads back the same ("0", "600", "1200").
std::string shortest_number(double value);
// A word read as a decimal floating-point number: optional sign, fraction and exponent, or inf, infinity or
// nan in any letter case; the whole word must be the number.
std::optional<double> parse_number(std::string_view word);

}  // namespace kv::processing
