#pragma once
// The one message type of the link connection, in both directions: a JSON object that names its kind under
// "frame" and carries the kind's fields beside it. Nested records stay objects of their own.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "link/records.h"

namespace kv::link {

struct Frame {
    struct Challenge {
        Bytes32 nonce{};
        bool operator==(const Challenge&) const = default;
    };
    struct Auth {
        Device device;
        Bytes32 nonce{};
        Bytes64 signature{};
        bool operator==(const Auth&) const = default;
    };
    struct Welcome {
        Device device;
        Bytes64 signature{};
        bool operator==(const Welcome&) const = default;
    };
    struct Deliver {
        Item item;
        bool operator==(const Deliver&) const = default;
    };
    struct Ack {
        std::string id;
        bool operator==(const Ack&) const = default;
    };
    struct Reject {
        std::string id;
        std::string reason;
        bool operator==(const Reject&) const = default;
    };
    struct Offer {
        Artifact artifact;
        bool operator==(const Offer&) const = default;
    };
    struct Resume {
        std::string sha256;
        Reply reply;
        bool operator==(const Resume&) const = default;
    };
    struct Complete {
        std::string sha256;
        bool operator==(const Complete&) const = default;
    };
    struct Stored {
        std::string sha256;
        Outcome outcome;
        bool operator==(const Stored&) const = default;
    };
    struct State {
        std::string what;
        bool operator==(const State&) const = default;
    };
    struct StateIs {
        std::string what;
        nlohmann::json value;  // objects are maps, as in an item's payload
        bool operator==(const StateIs&) const = default;
    };
    struct Command {
        std::string id;
        std::string action;
        bool operator==(const Command&) const = default;
    };
    struct CommandTaken {
        std::string id;
        std::string action;
        std::optional<std::string> error;
        bool operator==(const CommandTaken&) const = default;
    };
    struct Answer {
        std::string id;
        std::string text;
        bool operator==(const Answer&) const = default;
    };
    struct AnswerPart {
        std::string id;
        std::string text;
        bool operator==(const AnswerPart&) const = default;
    };

    // In declaration order, which is also the order of the wire names.
    using Body = std::variant<Challenge, Auth, Welcome, Deliver, Ack, Reject, Offer, Resume, Complete, Stored, State,
                              StateIs, Command, CommandTaken, Answer, AnswerPart>;
    Body body;

    // The sixteen wire names, in declaration order.
    static const std::array<std::string_view, 16>& wire_names();
    std::string_view wire_name() const { return wire_names()[body.index()]; }

    // Appends the compact text: "frame" first, then the kind's fields in order. Fails only when a text in the
    // frame is not valid UTF-8; nothing is appended then.
    json::Result<void> serialize(std::string& buffer) const;
    // One whole text message. The kind is checked as soon as it is read; nesting is capped at 127 levels,
    // the frame object counting as the first, and the values at kFrameMaxValues.
    static json::Result<Frame> from_text(std::string_view text);

    bool operator==(const Frame&) const = default;
};

inline constexpr std::size_t kFrameMaxDepth = 127;
// About 32 MiB of parsed tree at most, whatever the message's length: far more values than any state, answer or
// item holds (a transcript is one text).
inline constexpr std::size_t kFrameMaxValues = 1u << 18;

// A JSON text that came from the brain inside a frame (an answer, a state's value), read with the frame's caps.
json::Result<json::Value> parse_brain_value(std::string_view text);
// The same as a DOM: none when it is no JSON.
std::optional<nlohmann::json> parse_brain_json(std::string_view text);

}  // namespace kv::link
