#pragma once
// The local transcription engine: whisper-cli with a ggml model from the worker's data folder.
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "processing/transcriber.h"

namespace kv::processing {

// The two files the local engine needs.
struct WhisperFiles {
    std::filesystem::path cli, model;
};
// whisper-cli and a model of a data folder, found as WhisperTranscriber::find finds them, without a log line.
std::optional<WhisperFiles> locate_whisper(const std::filesystem::path& data_dir);

class WhisperTranscriber : public Transcriber {
public:
    WhisperTranscriber(std::filesystem::path cli, std::filesystem::path model, unsigned threads);

    // The engine of a data folder that holds whisper-cli and a model; none otherwise.
    static std::unique_ptr<WhisperTranscriber> find(const std::filesystem::path& data_dir);

    Pieces transcribe(const std::filesystem::path& file) override { return transcribe_local(file); }
    std::string name() const override { return "whisper.cpp"; }
    Pieces transcribe_local(const std::filesystem::path& file);

    const std::filesystem::path cli;
    const std::filesystem::path model;
    const unsigned threads;

private:
    // Decided on the first call and kept, so every chunk of one meeting is heard in the same language.
    std::string meeting_language(const std::filesystem::path& wav);

    std::mutex language_mutex_;
    std::optional<std::string> language_;
};

// All logical processors but one, at least one; 4 when the count is unknown.
unsigned whisper_threads(std::optional<unsigned> processors);
// The processors this process may run on, when the system tells.
std::optional<unsigned> available_processors();

// The newest "ggml-silero-*.bin" beside the model (the greatest path), if any.
std::optional<std::filesystem::path> find_vad_model(const std::filesystem::path& model);

// The language of a detection run's output: the first word after "detected language:", when it has 1 to 5
// bytes; "ru" otherwise.
std::string detected_language(std::string_view output);

// The timed pieces of whisper-cli's JSON output; elements without the needed members are skipped.
Pieces read_whisper_json(std::string_view bytes);

}  // namespace kv::processing
