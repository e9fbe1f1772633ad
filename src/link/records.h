#pragma once
// The records the link exchanges with the brain and keeps in its files, and their JSON forms. The brain reads
// and writes the same forms, so member names, order and types are a wire contract.
//
// Writers give the compact form, members in declared order. Readers take members in any order, skip unknown
// ones, refuse a known one given twice and name the first required one that is missing.
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/json.h"
#include "link/hex.h"

namespace kv::link {

enum class DeviceRole { Brain, Node };
std::string_view role_name(DeviceRole role);

struct Device {
    std::string name;
    Bytes32 key{};  // Ed25519 public key
    DeviceRole role = DeviceRole::Node;

    static json::Result<Device> decode(const json::Value& v);
    bool operator==(const Device&) const = default;
};

// First pairing message: the sender's SPAKE2 message, any length.
struct Hello {
    std::vector<std::uint8_t> spake;

    static json::Result<Hello> decode(const json::Value& v);
    bool operator==(const Hello&) const = default;
};

// Second pairing message: the sender's device and its key-confirmation tag.
struct Confirm {
    Device device;
    Bytes32 tag{};

    static json::Result<Confirm> decode(const json::Value& v);
    bool operator==(const Confirm&) const = default;
};

enum class ItemClass { Durable, Perishable };
std::string_view class_name(ItemClass c);

// One unit of work for the brain. The payload is general JSON whose objects are maps: written in byte order of
// their keys, the last of a repeated key kept, unsigned, negative and floating numbers kept apart.
struct Item {
    std::string id;
    std::uint64_t seq = 0;
    std::string kind;
    ItemClass item_class = ItemClass::Durable;
    nlohmann::json payload;
    std::uint64_t queued_at = 0;
    std::uint32_t attempts = 0;

    static json::Result<Item> decode(const json::Value& v);
    bool operator==(const Item&) const = default;
};

// A file offered to the brain; sha256 is carried as plain text.
struct Artifact {
    std::string sha256;
    std::string name;
    std::uint64_t size = 0;

    static json::Result<Artifact> decode(const json::Value& v);
    bool operator==(const Artifact&) const = default;
};
// The artifact as a payload value (an object, so its members come out in key order: name, sha256, size).
nlohmann::json to_payload(const Artifact& a);

// The brain's answer to an offer.
struct Reply {
    enum class Kind { Have, Need };
    Kind kind = Kind::Have;
    std::uint64_t from = 0;  // Need: the byte offset the brain wants the file from

    static json::Result<Reply> decode(const json::Value& v);
    bool operator==(const Reply&) const = default;
};

// The brain's verdict after an upload.
struct Outcome {
    enum class Kind { Stored, Corrupt };
    Kind kind = Kind::Corrupt;
    std::string path;  // Stored: where the file lies on the brain

    static json::Result<Outcome> decode(const json::Value& v);
    bool operator==(const Outcome&) const = default;
};

// Records nested deeper than this fail when read from text.
inline constexpr std::size_t kRecordMaxDepth = 128;

// The record from a parsed value.
template <class T>
json::Result<T> from_value(const json::Value& v) {
    return T::decode(v);
}

// The record from a whole text: exactly one JSON value, white space around it, at most 128 levels deep.
json::Result<json::Value> parse_record_text(std::string_view text);
template <class T>
json::Result<T> from_text(std::string_view text) {
    auto v = parse_record_text(text);
    if (!v) return std::unexpected(v.error());
    return T::decode(*v);
}

// Ordered JSON of each record, members in declared order; the frame and file writers embed these.
json::Json to_ordered(const Device& d);
json::Json to_ordered(const Hello& h);
json::Json to_ordered(const Confirm& c);
json::Json to_ordered(const Item& i);
json::Json to_ordered(const Artifact& a);
json::Json to_ordered(const Reply& r);
json::Json to_ordered(const Outcome& o);

// The compact text. Fails only on text that is not valid UTF-8, which no JSON can carry.
template <class T>
json::Result<std::string> to_json(const T& record) {
    return json::to_compact(to_ordered(record));
}

// Required members read by the link's own rules: a JSON string of hex digits that decodes to exactly 32 (64)
// bytes, and a general JSON value held as a payload.
json::Fields& bytes_field(json::Fields& f, std::string_view key, Bytes32& out);
json::Fields& bytes_field(json::Fields& f, std::string_view key, Bytes64& out);
json::Fields& role_field(json::Fields& f, std::string_view key, DeviceRole& out);
json::Fields& payload_field(json::Fields& f, std::string_view key, nlohmann::json& out);

// A parsed value as a payload: objects become maps (last repeated key wins). A number too large for a double
// fails, since no JSON text could carry it back.
json::Result<nlohmann::json> to_payload_value(const json::Value& v);

}  // namespace kv::link
