#include "processing/transcript.h"

#include <cmath>
#include <cstdint>

#include <fmt/format.h>

#include "base/text.h"

namespace kv::processing {

json::Result<Segment> Segment::decode(const json::Value& v) {
    Segment s;
    auto done = json::Fields(v, "struct Segment")
                    .required("start", s.start)
                    .required("end", s.end)
                    .required("speaker", s.speaker)
                    .required("text", s.text)
                    .finish();
    if (!done) return std::unexpected(done.error());
    return s;
}

json::Result<Transcript> Transcript::decode(const json::Value& v) {
    Transcript t;
    auto done = json::Fields(v, "struct Transcript").required("segments", t.segments).finish();
    if (!done) return std::unexpected(done.error());
    return t;
}

std::string Transcript::to_json() const {
    json::Json segs = json::Json::array();
    for (const Segment& s : segments) {
        json::Json o = json::Json::object();
        o["start"] = s.start;
        o["end"] = s.end;
        o["speaker"] = s.speaker;
        o["text"] = s.text;
        segs.push_back(std::move(o));
    }
    json::Json doc = json::Json::object();
    doc["segments"] = std::move(segs);
    // Texts come from our own records (valid UTF-8); should an engine's bytes ever be broken, write them lossily
    // rather than lose the transcript.
    if (auto out = json::to_pretty(doc)) return std::move(*out);
    for (auto& s : doc["segments"]) {
        s["speaker"] = text::from_utf8_lossy(s["speaker"].get<std::string>());
        s["text"] = text::from_utf8_lossy(s["text"].get<std::string>());
    }
    return json::to_pretty(doc).value_or(std::string());
}

json::Result<Transcript> Transcript::from_json(std::string_view text) { return json::read_text<Transcript>(text); }

json::Result<Transcript> Transcript::deserialize(const json::Json& value) { return decode(json::from_json(value)); }

std::string srt_timestamp(double seconds) {
    double t = seconds > 0 ? seconds : 0;
    // An endless time would overflow the count; a day count of this size is as good as any.
    double ms = std::min(std::round(t * 1000.0), 9.0e15);
    auto total = static_cast<std::uint64_t>(ms);
    std::uint64_t h = total / 3'600'000, m = total / 60'000 % 60, s = total / 1000 % 60, rest = total % 1000;
    return fmt::format("{:02}:{:02}:{:02},{:03}", h, m, s, rest);
}

std::string transcript_srt(const std::vector<Segment>& segments) {
    std::string out;
    for (std::size_t i = 0; i < segments.size(); ++i) {
        const Segment& s = segments[i];
        if (i > 0) out += '\n';
        out += fmt::format("{}\n{} --> {}\n{}: {}\n", i + 1, srt_timestamp(s.start), srt_timestamp(s.end), s.speaker,
                           text::trim(s.text));
    }
    return out;
}

std::string transcript_text(const std::vector<Segment>& segments) {
    std::string out;
    for (const Segment& s : segments) {
        std::string body = text::trim(s.text);
        if (body.empty()) continue;
        if (!out.empty()) out += '\n';
        out += fmt::format("[{}] {}", s.speaker, body);
    }
    return out;
}

std::vector<Segment> label_peer_segments(std::vector<Segment> segments, std::string_view label) {
    for (Segment& s : segments) s.speaker = std::string(label);
    return segments;
}

std::vector<Segment> label_mixed_segments(std::vector<Segment> segments) {
    return label_peer_segments(std::move(segments), "запись");
}

json::Result<ResponseSegment> ResponseSegment::decode(const json::Value& v) {
    ResponseSegment s;
    auto done = json::Fields(v, "struct ResponseSegment")
                    .required("start", s.start)
                    .required("end", s.end)
                    .required("text", s.text)
                    .finish();
    if (!done) return std::unexpected(done.error());
    return s;
}

json::Result<Response> Response::decode(const json::Value& v) {
    Response r;
    auto done = json::Fields(v, "struct Response").optional("segments", r.segments).optional("text", r.text).optional("duration", r.duration).finish();
    if (!done) return std::unexpected(done.error());
    return r;
}

json::Result<Response> Response::from_json(std::string_view body) { return json::read_text<Response>(body); }

}  // namespace kv::processing
