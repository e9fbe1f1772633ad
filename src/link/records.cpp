#include "link/records.h"

#include <cmath>

#include "base/json_tag.h"

namespace kv::link {

namespace {

const std::vector<std::string_view> kRoleNames{"brain", "node"};
const std::vector<std::string_view> kClassNames{"durable", "perishable"};
const std::vector<std::string_view> kReplyNames{"have", "need"};
const std::vector<std::string_view> kOutcomeNames{"stored", "corrupt"};

template <std::size_t N>
json::Result<std::array<std::uint8_t, N>> read_bytes(const json::Value& v) {
    auto text = json::decode<std::string>(v);
    if (!text) return std::unexpected(text.error());
    auto bytes = decode_hex_exact<N>(*text);
    if (!bytes) return std::unexpected(v.error(bytes.error()));
    return *bytes;
}

}  // namespace

std::string_view role_name(DeviceRole role) { return kRoleNames[static_cast<std::size_t>(role)]; }
std::string_view class_name(ItemClass c) { return kClassNames[static_cast<std::size_t>(c)]; }

json::Fields& bytes_field(json::Fields& f, std::string_view key, Bytes32& out) {
    return f.custom(key, true, [&out](const json::Value& m) -> json::Result<void> {
        out = KV_TRY(read_bytes<32>(m));
        return {};
    });
}

json::Fields& bytes_field(json::Fields& f, std::string_view key, Bytes64& out) {
    return f.custom(key, true, [&out](const json::Value& m) -> json::Result<void> {
        out = KV_TRY(read_bytes<64>(m));
        return {};
    });
}

json::Fields& role_field(json::Fields& f, std::string_view key, DeviceRole& out) {
    return f.custom(key, true, [&out](const json::Value& m) -> json::Result<void> {
        out = static_cast<DeviceRole>(KV_TRY(json::decode_variant(m, kRoleNames)));
        return {};
    });
}

json::Fields& payload_field(json::Fields& f, std::string_view key, nlohmann::json& out) {
    return f.custom(key, true, [&out](const json::Value& m) -> json::Result<void> {
        out = KV_TRY(to_payload_value(m));
        return {};
    });
}

json::Result<nlohmann::json> to_payload_value(const json::Value& v) { return json::to_sorted(v); }

json::Result<json::Value> parse_record_text(std::string_view text) {
    json::ParseOptions options;
    options.max_depth = kRecordMaxDepth;
    return json::parse(text, options);
}

// ---- reading

json::Result<Device> Device::decode(const json::Value& v) {
    Device d;
    json::Fields f(v, "struct Device");
    f.required("name", d.name);
    role_field(bytes_field(f, "key", d.key), "role", d.role);
    KV_TRY_VOID(f.finish());
    return d;
}

json::Result<Hello> Hello::decode(const json::Value& v) {
    Hello h;
    json::Fields f(v, "struct Hello");
    f.custom("spake", true, [&](const json::Value& m) -> json::Result<void> {
        auto text = KV_TRY(json::decode<std::string>(m));
        auto bytes = decode_hex(text);
        if (!bytes) return std::unexpected(m.error(bytes.error()));
        h.spake = std::move(*bytes);
        return {};
    });
    KV_TRY_VOID(f.finish());
    return h;
}

json::Result<Confirm> Confirm::decode(const json::Value& v) {
    Confirm c;
    json::Fields f(v, "struct Confirm");
    bytes_field(f.required("device", c.device), "tag", c.tag);
    KV_TRY_VOID(f.finish());
    return c;
}

json::Result<Item> Item::decode(const json::Value& v) {
    Item i;
    json::Fields f(v, "struct Item");
    f.required("id", i.id)
        .required("seq", i.seq)
        .required("kind", i.kind)
        .custom("class", true,
                [&](const json::Value& m) -> json::Result<void> {
                    i.item_class = static_cast<ItemClass>(KV_TRY(json::decode_variant(m, kClassNames)));
                    return {};
                });
    payload_field(f, "payload", i.payload)
        .required("queued_at", i.queued_at)
        .optional("attempts", i.attempts);
    KV_TRY_VOID(f.finish());
    return i;
}

json::Result<Artifact> Artifact::decode(const json::Value& v) {
    Artifact a;
    json::Fields f(v, "struct Artifact");
    f.required("sha256", a.sha256).required("name", a.name).required("size", a.size);
    KV_TRY_VOID(f.finish());
    return a;
}

json::Result<Reply> Reply::decode(const json::Value& v) {
    Reply r;
    r.kind = static_cast<Reply::Kind>(KV_TRY(json::read_tag(v, "reply", "internally tagged enum Reply", kReplyNames)));
    if (r.kind == Kind::Need) {
        json::Fields f(v, "struct variant Reply::Need");
        f.required("from", r.from);
        KV_TRY_VOID(f.finish());
    }
    return r;
}

json::Result<Outcome> Outcome::decode(const json::Value& v) {
    Outcome o;
    o.kind =
        static_cast<Outcome::Kind>(KV_TRY(json::read_tag(v, "outcome", "internally tagged enum Outcome", kOutcomeNames)));
    if (o.kind == Kind::Stored) {
        json::Fields f(v, "struct variant Outcome::Stored");
        f.required("path", o.path);
        KV_TRY_VOID(f.finish());
    }
    return o;
}

// ---- writing

json::Json to_ordered(const Device& d) {
    json::Json o = json::Json::object();
    o["name"] = d.name;
    o["key"] = encode_hex(d.key);
    o["role"] = role_name(d.role);
    return o;
}

json::Json to_ordered(const Hello& h) {
    json::Json o = json::Json::object();
    o["spake"] = encode_hex(h.spake);
    return o;
}

json::Json to_ordered(const Confirm& c) {
    json::Json o = json::Json::object();
    o["device"] = to_ordered(c.device);
    o["tag"] = encode_hex(c.tag);
    return o;
}

json::Json to_ordered(const Item& i) {
    json::Json o = json::Json::object();
    o["id"] = i.id;
    o["seq"] = i.seq;
    o["kind"] = i.kind;
    o["class"] = class_name(i.item_class);
    // The payload's maps iterate in key order, so the ordered copy keeps that order.
    o["payload"] = json::Json(i.payload);
    o["queued_at"] = i.queued_at;
    o["attempts"] = i.attempts;
    return o;
}

json::Json to_ordered(const Artifact& a) {
    json::Json o = json::Json::object();
    o["sha256"] = a.sha256;
    o["name"] = a.name;
    o["size"] = a.size;
    return o;
}

nlohmann::json to_payload(const Artifact& a) {
    return nlohmann::json{{"sha256", a.sha256}, {"name", a.name}, {"size", a.size}};
}

json::Json to_ordered(const Reply& r) {
    json::Json o = json::Json::object();
    o["reply"] = kReplyNames[static_cast<std::size_t>(r.kind)];
    if (r.kind == Reply::Kind::Need) o["from"] = r.from;
    return o;
}

json::Json to_ordered(const Outcome& out) {
    json::Json o = json::Json::object();
    o["outcome"] = kOutcomeNames[static_cast<std::size_t>(out.kind)];
    if (out.kind == Outcome::Kind::Stored) o["path"] = out.path;
    return o;
}

}  // namespace kv::link
