#include "brain/spending.h"

#include <cmath>

namespace kv {

namespace {

json::Json number(double d) {
    if (!std::isfinite(d)) return nullptr;
    return d;
}

std::optional<double> read_number(const json::Value& v) {
    switch (v.kind) {
        case json::Value::Kind::Int: return static_cast<double>(v.int_value);
        case json::Value::Kind::Uint: return static_cast<double>(v.uint_value);
        case json::Value::Kind::Float: return v.float_value;
        default: return std::nullopt;
    }
}

std::optional<std::map<std::string, double>> read_sources(const json::Value& v) {
    if (!v.is_object()) return std::nullopt;
    std::map<std::string, double> out;
    for (const auto& [key, item] : v.members) {
        auto d = read_number(item);
        if (!d) return std::nullopt;
        out[key] = *d;
    }
    return out;
}

// One field of either form into `s`; false for a wrong type.
bool read_field(std::size_t index, const json::Value& v, Spending& s) {
    switch (index) {
        case 0: if (auto d = read_number(v)) { s.spent = *d; return true; } return false;
        case 1: if (auto d = read_number(v)) { s.limit = *d; return true; } return false;
        case 2: if (auto d = read_number(v)) { s.share = *d; return true; } return false;
        case 3: if (auto m = read_sources(v)) { s.by_source = std::move(*m); return true; } return false;
        case 4: if (v.kind == json::Value::Kind::Bool) { s.cloud_allowed = v.boolean; return true; } return false;
        case 5:
            if (v.is_null()) { s.warning.reset(); return true; }
            if (v.is_string()) { s.warning = v.string; return true; }
            return false;
    }
    return false;
}

constexpr const char* kKeys[] = {"spent", "limit", "share", "by_source", "cloud_allowed", "warning"};
constexpr std::size_t kRequired = 4;  // spent and by_source are required; an array must reach by_source

}  // namespace

json::Json spending_to_json(const Spending& s) {
    json::Json sources = json::Json::object();
    for (const auto& [k, v] : s.by_source) sources[k] = number(v);
    json::Json j = json::Json::object();
    j["spent"] = number(s.spent);
    j["limit"] = number(s.limit);
    j["share"] = number(s.share);
    j["by_source"] = std::move(sources);
    j["cloud_allowed"] = s.cloud_allowed;
    j["warning"] = s.warning ? json::Json(*s.warning) : json::Json(nullptr);
    return j;
}

std::optional<Spending> spending_from_json(const json::Value& v) {
    Spending s;
    if (v.is_array()) {
        if (v.items.size() < kRequired || v.items.size() > std::size(kKeys)) return std::nullopt;
        for (std::size_t i = 0; i < v.items.size(); ++i)
            if (!read_field(i, v.items[i], s)) return std::nullopt;
        return s;
    }
    if (!v.is_object()) return std::nullopt;
    bool seen[std::size(kKeys)] = {};
    for (const auto& [key, item] : v.members) {
        for (std::size_t i = 0; i < std::size(kKeys); ++i) {
            if (key != kKeys[i]) continue;
            // A repeated field is a fault of the sender, not a value to pick from.
            if (seen[i] || !read_field(i, item, s)) return std::nullopt;
            seen[i] = true;
        }
    }
    if (!seen[0] || !seen[3]) return std::nullopt;
    return s;
}

}  // namespace kv
