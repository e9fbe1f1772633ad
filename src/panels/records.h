#pragma once
// Data panels as records: the stored panel, the parse rule the brain writes for it, the chart data extracted
// with that rule and the per-panel result the interface draws; and panels.json, the one file that holds them.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace kv::panels {

enum class Shape { line, bars, number };
std::string_view shape_name(Shape s);

// A fixed chart point: its label and the path of its number under the rule's node.
struct Point {
    std::string label;
    std::string value;

    static json::Result<Point> decode(const json::Value& v);
    json::Json to_json() const;
    bool operator==(const Point&) const = default;
};

// The parse rule that turns one fetched answer into chart data.
struct Spec {
    Shape shape = Shape::line;
    std::string title;
    std::string items;  // path to the elements ("line", "bars") or to the node of the number; blank: the root
    std::string label;  // path inside each element to its label
    std::string value;  // path inside each element (or under the node) to the number
    std::string unit;
    std::vector<Point> points;  // when not empty, used instead of walking the elements

    // Exactly one JSON object (white space around it allowed); a repeated key is an error.
    static json::Result<Spec> from_json(std::string_view text);
    // An already parsed object; members a rule does not have are skipped.
    static json::Result<Spec> from_value(const json::Value& v);
    static json::Result<Spec> decode(const json::Value& v) { return from_value(v); }
    json::Json to_json() const;
    bool operator==(const Spec&) const = default;
};

// Where a panel's data comes from. Two sources are the same when all three fields are.
struct PanelSource {
    std::string url;
    std::optional<std::string> auth_header;
    std::optional<std::string> secret_name;
    bool operator==(const PanelSource&) const = default;
};

inline constexpr std::uint64_t kDefaultEveryMin = 15;
inline constexpr std::uint8_t kDefaultSpan = 3;

struct Panel {
    std::string id;
    std::string name;
    std::string url;
    std::optional<std::string> auth_header;  // the header that carries the key
    std::optional<std::string> secret_name;  // the secret-store entry holding the key; the key itself never here
    std::string prompt;                      // the phrase the rule was written for
    std::optional<Spec> spec;                // none until the brain has written a rule
    std::uint64_t every_min = kDefaultEveryMin;
    std::uint8_t span = kDefaultSpan;        // card width in columns of the six-column grid

    PanelSource source() const { return {url, auth_header, secret_name}; }
    // A new panel on that source: no id, name, phrase or rule yet, the default period and width.
    static Panel from_source(const PanelSource& source);

    static json::Result<Panel> decode(const json::Value& v);
    json::Json to_json() const;
    bool operator==(const Panel&) const = default;
};

// The chart data of one panel; sent to the interface, never stored.
struct Series {
    std::string title;
    Shape shape = Shape::line;
    std::vector<std::string> labels;
    std::vector<double> values;  // as many as labels
    std::string unit;

    json::Json to_json() const;
};

// One panel as the panel commands return it: the series, or the text saying why there is none.
struct PanelView {
    Panel panel;
    std::optional<Series> series;
    std::optional<std::string> error;

    json::Json to_json() const;
};
json::Json views_to_json(const std::vector<PanelView>& views);
// The compact text of `views_to_json`, byte for byte, written without the tree: a list of a few panels of a
// thousand points each would otherwise be some ten thousand nodes, built only to be written and freed.
json::Result<std::string> views_to_text(const std::vector<PanelView>& views);

// panels.json in the state folder, worked out afresh on every call.
std::filesystem::path panels_path();
// Far more than any list of panels takes; a larger file does not load (and is copied aside before a save).
inline constexpr std::uint64_t kPanelsFileBytes = 4u << 20;

// The saved panels in file order. The file is taken whole or not at all: missing, unreadable, not UTF-8, a
// byte-order mark, one bad entry or anything after the array all give an empty list.
std::vector<Panel> load_panels();
// Replaces the file with the list, written atomically. A file that exists but does not load is first copied
// aside as "panels.json.unreadable-<unix seconds>", so a hand-edit mistake never costs every panel.
IoResult<void> save_panels(const std::vector<Panel>& panels);

// The file form: pretty-printed with a two-space indent, "[]" for an empty list, no final line feed.
std::string panels_file_text(const std::vector<Panel>& panels);

// Serialises every load-change-save of panels.json in this process. Never held across a fetch or a brain wait.
[[nodiscard]] std::unique_lock<std::mutex> lock_panels();

}  // namespace kv::panels
