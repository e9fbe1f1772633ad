#pragma once
// A stand-in Telegram Bot API server on loopback: every call recorded, multipart uploads taken apart into their
// parts in order, answers scripted one per call (then {"ok":true}).
#include <optional>
#include <string>
#include <vector>

#include "testing/fake_http.h"

namespace kv::testing {

struct UploadPart {
    std::string name;
    std::optional<std::string> filename;
    std::optional<std::string> content_type;
    std::string bytes;
    bool operator==(const UploadPart&) const = default;
};

struct BotCall {
    std::string token;   // the path segment after "/bot", as sent
    std::string method;  // "sendPhoto"
    std::vector<UploadPart> parts;  // empty unless the body was multipart/form-data
    RecordedRequest request;
};

class FakeBotApi {
public:
    FakeBotApi();
    // The base address to put into KORVANE_TELEGRAM_URL.
    std::string base() const { return http_.url(""); }
    // The next call gets this status and body.
    void answer(int status, std::string body);
    // The next call gets this answer as it stands (a delay, a reset, other headers).
    void respond(FakeResponse r) { http_.enqueue(std::move(r)); }
    // Calls after the scripted ones are answered by this (a long poll held for its delay, say).
    void set_handler(std::function<FakeResponse(const RecordedRequest&)> h) { http_.set_handler(std::move(h)); }
    std::vector<BotCall> calls() const;
    bool wait_for_calls(std::size_t n) const { return http_.wait_for_requests(n, std::chrono::seconds(60)); }

private:
    FakeHttpServer http_;
};

// The parts of a multipart/form-data body with the boundary of its Content-Type; none when it is not one.
std::vector<UploadPart> multipart_parts(const RecordedRequest& r);

}  // namespace kv::testing
