#include "link/frame.h"

#include <utility>

namespace kv::link {

namespace {

// ---- the fields of each kind, in the order they are written

void declare(json::Fields& f, Frame::Challenge& b) { bytes_field(f, "nonce", b.nonce); }
void declare(json::Fields& f, Frame::Auth& b) {
    bytes_field(bytes_field(f.required("device", b.device), "nonce", b.nonce), "signature", b.signature);
}
void declare(json::Fields& f, Frame::Welcome& b) { bytes_field(f.required("device", b.device), "signature", b.signature); }
void declare(json::Fields& f, Frame::Deliver& b) { f.required("item", b.item); }
void declare(json::Fields& f, Frame::Ack& b) { f.required("id", b.id); }
void declare(json::Fields& f, Frame::Reject& b) { f.required("id", b.id).required("reason", b.reason); }
void declare(json::Fields& f, Frame::Offer& b) { f.required("artifact", b.artifact); }
void declare(json::Fields& f, Frame::Resume& b) { f.required("sha256", b.sha256).required("reply", b.reply); }
void declare(json::Fields& f, Frame::Complete& b) { f.required("sha256", b.sha256); }
void declare(json::Fields& f, Frame::Stored& b) { f.required("sha256", b.sha256).required("outcome", b.outcome); }
void declare(json::Fields& f, Frame::State& b) { f.required("what", b.what); }
void declare(json::Fields& f, Frame::StateIs& b) { payload_field(f.required("what", b.what), "value", b.value); }
void declare(json::Fields& f, Frame::Command& b) { f.required("id", b.id).required("action", b.action); }
void declare(json::Fields& f, Frame::CommandTaken& b) {
    f.required("id", b.id).required("action", b.action).optional("error", b.error);
}
void declare(json::Fields& f, Frame::Answer& b) { f.required("id", b.id).required("text", b.text); }
void declare(json::Fields& f, Frame::AnswerPart& b) { f.required("id", b.id).required("text", b.text); }

void write(json::Json& o, const Frame::Challenge& b) { o["nonce"] = encode_hex(b.nonce); }
void write(json::Json& o, const Frame::Auth& b) {
    o["device"] = to_ordered(b.device);
    o["nonce"] = encode_hex(b.nonce);
    o["signature"] = encode_hex(b.signature);
}
void write(json::Json& o, const Frame::Welcome& b) {
    o["device"] = to_ordered(b.device);
    o["signature"] = encode_hex(b.signature);
}
void write(json::Json& o, const Frame::Deliver& b) { o["item"] = to_ordered(b.item); }
void write(json::Json& o, const Frame::Ack& b) { o["id"] = b.id; }
void write(json::Json& o, const Frame::Reject& b) {
    o["id"] = b.id;
    o["reason"] = b.reason;
}
void write(json::Json& o, const Frame::Offer& b) { o["artifact"] = to_ordered(b.artifact); }
void write(json::Json& o, const Frame::Resume& b) {
    o["sha256"] = b.sha256;
    o["reply"] = to_ordered(b.reply);
}
void write(json::Json& o, const Frame::Complete& b) { o["sha256"] = b.sha256; }
void write(json::Json& o, const Frame::Stored& b) {
    o["sha256"] = b.sha256;
    o["outcome"] = to_ordered(b.outcome);
}
void write(json::Json& o, const Frame::State& b) { o["what"] = b.what; }
void write(json::Json& o, const Frame::StateIs& b) {
    o["what"] = b.what;
    o["value"] = json::Json(b.value);
}
void write(json::Json& o, const Frame::Command& b) {
    o["id"] = b.id;
    o["action"] = b.action;
}
void write(json::Json& o, const Frame::CommandTaken& b) {
    o["id"] = b.id;
    o["action"] = b.action;
    o["error"] = b.error ? json::Json(*b.error) : json::Json(nullptr);
}
void write(json::Json& o, const Frame::Answer& b) {
    o["id"] = b.id;
    o["text"] = b.text;
}
void write(json::Json& o, const Frame::AnswerPart& b) {
    o["id"] = b.id;
    o["text"] = b.text;
}

// Diagnostic names of the kinds, for type errors.
constexpr std::array<std::string_view, 16> kKindNames{
    "Challenge", "Auth",  "Welcome", "Deliver", "Ack",     "Reject",       "Offer",  "Resume",
    "Complete",  "Stored", "State",  "StateIs", "Command", "CommandTaken", "Answer", "AnswerPart"};

template <std::size_t I>
json::Result<Frame> read_kind(const json::Value& v) {
    std::variant_alternative_t<I, Frame::Body> body;
    json::Fields f(v, fmt::format("struct variant Frame::{}", kKindNames[I]));
    declare(f, body);
    KV_TRY_VOID(f.finish());
    return Frame{Frame::Body(std::in_place_index<I>, std::move(body))};
}

template <std::size_t... I>
json::Result<Frame> read_body(std::size_t kind, const json::Value& v, std::index_sequence<I...>) {
    using Reader = json::Result<Frame> (*)(const json::Value&);
    static constexpr Reader readers[] = {&read_kind<I>...};
    return readers[kind](v);
}

}  // namespace

namespace {

// What a text from the brain may cost: its nesting and its number of values.
json::ParseOptions capped() {
    json::ParseOptions options;
    options.max_depth = kFrameMaxDepth;
    options.max_values = kFrameMaxValues;
    return options;
}

}  // namespace

const std::array<std::string_view, 16>& Frame::wire_names() {
    static constexpr std::array<std::string_view, 16> names{
        "challenge", "auth",  "welcome", "deliver",  "ack",           "reject", "offer",       "resume",
        "complete",  "stored", "state",  "state-is", "command",       "command-taken", "answer", "answer-part"};
    return names;
}

json::Result<void> Frame::serialize(std::string& buffer) const {
    json::Json o = json::Json::object();
    o["frame"] = wire_name();
    std::visit([&o](const auto& b) { write(o, b); }, body);
    buffer += KV_TRY(json::to_compact(o));
    return {};
}

json::Result<Frame> Frame::from_text(std::string_view text) {
    static const std::vector<std::string_view> names(wire_names().begin(), wire_names().end());
    std::optional<std::size_t> kind;
    json::ParseOptions options = capped();
    // The kind is judged the moment it is read, so a frame of an unknown kind is refused as such even when the
    // rest of its text is broken.
    options.on_member = [&kind](std::string_view key, const json::Value& v) -> json::Result<void> {
        if (key != "frame") return {};
        if (kind) return std::unexpected(v.error("duplicate field `frame`"));
        kind = KV_TRY(json::decode_variant(v, names));
        return {};
    };
    options.on_value = [&kind](const json::Value& v) -> json::Result<void> {
        if (!v.is_object()) return std::unexpected(v.invalid_type("internally tagged enum Frame"));
        if (!kind) return std::unexpected(v.error("missing field `frame`"));
        return {};
    };
    json::Value root = KV_TRY(json::parse(text, options));
    return read_body(*kind, root, std::make_index_sequence<std::variant_size_v<Body>>{});
}

json::Result<json::Value> parse_brain_value(std::string_view text) { return json::parse(text, capped()); }

std::optional<nlohmann::json> parse_brain_json(std::string_view text) {
    auto value = parse_brain_value(text);
    if (!value) return std::nullopt;
    return nlohmann::json(json::to_json(*value));
}

}  // namespace kv::link
