#pragma once
// The engine that uses a panel without the brain: fetch its source, find values by dotted paths and turn the
// answer into chart data by the panel's rule.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include <nlohmann/json.hpp>

#include "base/json_index.h"
#include "panels/records.h"

namespace kv::panels {

// A fetched answer: nlohmann's plain json, whose objects keep their keys in byte order; labels and samples
// show that order.
using Answer = nlohmann::json;

struct PanelError {
    enum class Kind { Status, NoData, Network, BadHeader, NotJson, TooLarge };
    Kind kind = Kind::NotJson;
    std::uint16_t status = 0;  // Status
    std::string detail;        // NoData: the path or paths; Network: the client's description; BadHeader: the reason

    static PanelError http_status(std::uint16_t code) { return {Kind::Status, code, {}}; }
    static PanelError no_data(std::string paths) { return {Kind::NoData, 0, std::move(paths)}; }
    static PanelError network(std::string what) { return {Kind::Network, 0, std::move(what)}; }
    static PanelError bad_header(std::string why) { return {Kind::BadHeader, 0, std::move(why)}; }
    static PanelError not_json() { return {Kind::NotJson, 0, {}}; }
    static PanelError too_large() { return {Kind::TooLarge, 0, {}}; }

    std::string message() const;
};

// The most a panel source may answer: far more than any API's figures, and small enough that reading it (the
// index costs many times the text) never crowds the process.
inline constexpr std::uint64_t kSourceBodyLimit = 8ull << 20;

struct FetchOptions {
    std::chrono::milliseconds timeout{std::chrono::seconds(20)};
};

// GETs the panel's url and reads the whole body as one JSON text. The key goes under the panel's header only
// when the panel names both a header and a secret and the secret is stored; nothing follows a redirect.
std::expected<Answer, PanelError> fetch_source(const Panel& panel, const FetchOptions& options = {});

// The header pair for a header name and a key: the trimmed name in lower case and the trimmed key.
std::expected<std::pair<std::string, std::string>, PanelError> check_auth_header(std::string_view name,
                                                                                 std::string_view key);

// The value a dotted path names, copied; none when the walk finds nothing. A piece of digits (one "+" allowed)
// indexes an array only; any other piece is a member key.
std::optional<Answer> json_path(const Answer& value, std::string_view path);

// A value read as a chart number: numbers, booleans as 1 and 0, and decimal text (a comma taken as the point).
std::optional<double> value_number(const Answer& value);

// The rule applied to a fetched answer; only PanelError::NoData comes out of it.
std::expected<Series, PanelError> apply_rule(const Spec& spec, const Answer& value);
// The same over the index of an answer's text, with the same result.
std::expected<Series, PanelError> apply_rule(const Spec& spec, const json::Index& answer);

// fetch_source and apply_rule in one, for the panel list: the answer is checked whole, as fetch_source checks
// it, but only what the rule names is read out of it.
std::expected<Series, PanelError> fetch_series(const Panel& panel, const Spec& spec, const FetchOptions& options = {});

// A value's compact JSON text (objects in key order, numbers as the writers put them).
std::string compact_text(const Answer& value);

}  // namespace kv::panels
