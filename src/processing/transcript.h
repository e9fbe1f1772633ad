#pragma once
// A meeting's transcript: transcript.json, transcript.srt, the plain text form, and the cloud service's answer.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace kv::processing {

struct Segment {
    double start = 0;  // seconds from the beginning of the transcribed file
    double end = 0;
    std::string speaker;
    std::string text;  // as the engine returned it, spaces at the ends included

    bool operator==(const Segment&) const = default;
    static json::Result<Segment> decode(const json::Value& v);
};

struct Transcript {
    std::vector<Segment> segments;

    bool operator==(const Transcript&) const = default;
    // The bytes of transcript.json: indented by two spaces, no line break at the end.
    std::string to_json() const;
    // Strict: one document, white space around it only; a byte-order mark is refused.
    static json::Result<Transcript> from_json(std::string_view text);
    // The same record from an already parsed value (the paired machine's answer).
    static json::Result<Transcript> deserialize(const json::Json& value);
    static json::Result<Transcript> decode(const json::Value& v);
};

// "01:02:05,500": negative and NaN times give zero; rounded to the millisecond with carries.
std::string srt_timestamp(double seconds);
// One numbered block per segment, blank texts included; empty for no segments.
std::string transcript_srt(const std::vector<Segment>& segments);
// "[speaker] text" per segment whose trimmed text is not empty, joined by "\n".
std::string transcript_text(const std::vector<Segment>& segments);

// The paired machine's segments of one track carry that track's label, whatever it sent.
std::vector<Segment> label_peer_segments(std::vector<Segment> segments, std::string_view label);
// Segments of the mixed recording all carry "запись".
std::vector<Segment> label_mixed_segments(std::vector<Segment> segments);

struct ResponseSegment {
    double start = 0;  // seconds from the beginning of the uploaded chunk
    double end = 0;
    std::string text;

    bool operator==(const ResponseSegment&) const = default;
    static json::Result<ResponseSegment> decode(const json::Value& v);
};

// The cloud transcription service's answer.
struct Response {
    std::vector<ResponseSegment> segments;
    std::string text;
    std::optional<double> duration;  // seconds of audio heard, what the service bills

    bool operator==(const Response&) const = default;
    static json::Result<Response> from_json(std::string_view body);
    static json::Result<Response> decode(const json::Value& v);
};

}  // namespace kv::processing
