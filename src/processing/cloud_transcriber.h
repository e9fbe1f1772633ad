#pragma once
// The cloud transcription engine: the OpenAI audio transcription service, one multipart request per file.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "processing/transcriber.h"

namespace kv::processing {

// Files up to this size go in one request; larger ones are cut first.
inline constexpr std::uintmax_t kCloudWholeFileLimit = 24u << 20;
// Chunks of a cut file sent at most (87000 s of audio).
inline constexpr unsigned kCloudMaxChunks = 145;

// What a minute heard by a cloud model is booked at: its price in the catalogue, else (a model chosen by hand that
// the catalogue does not price) the price of the role's default model, never nothing; `priced_by` names the model
// whose price it is.
struct CloudMinutePrice {
    double usd = 0;
    std::string priced_by;
};
CloudMinutePrice cloud_minute_price(std::string_view model);

class CloudTranscriber : public Transcriber {
public:
    CloudTranscriber(std::string key, std::string model, std::chrono::milliseconds timeout = std::chrono::seconds(600));

    // With the stored OPENAI_API_KEY and the model of the cloud meeting role; NoKey without a usable key.
    static std::expected<std::unique_ptr<CloudTranscriber>, TranscribeError> create();

    Pieces transcribe(const std::filesystem::path& file) override { return transcribe_cloud(file); }
    std::string name() const override { return "OpenAI"; }
    Pieces transcribe_cloud(const std::filesystem::path& file);
    // One request; the file's length is measured first and booked once the service answers, whatever the answer
    // says of it. A file whose length ffmpeg cannot tell is not sent.
    Pieces transcribe_cloud_chunk(const std::filesystem::path& file);

    const std::string key;
    const std::string model;
    const std::chrono::milliseconds timeout;
};

}  // namespace kv::processing
