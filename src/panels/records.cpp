#include "panels/records.h"

#include <chrono>

#include "base/local_time.h"
#include "base/files.h"
#include "base/text.h"
#include "settings/state.h"

namespace kv::panels {

namespace {

const std::vector<std::string_view> kShapeNames{"line", "bars", "number"};

json::Fields& shape_field(json::Fields& f, Shape& out) {
    return f.custom("shape", true, [&out](const json::Value& v) -> json::Result<void> {
        out = static_cast<Shape>(KV_TRY(json::decode_variant(v, kShapeNames)));
        return {};
    });
}

json::Json optional_text(const std::optional<std::string>& s) { return s ? json::Json(*s) : json::Json(nullptr); }

// The panels of a file's text, or the reason they do not read.
json::Result<std::vector<Panel>> read_panels_text(std::string_view text) {
    if (!text::is_valid_utf8(text)) return std::unexpected(json::Error{"stream did not contain valid UTF-8"});
    return json::read_text<std::vector<Panel>>(text);
}

}  // namespace

std::string_view shape_name(Shape s) { return kShapeNames[static_cast<std::size_t>(s)]; }

json::Result<Point> Point::decode(const json::Value& v) {
    Point p;
    json::Fields f(v, "struct Point");
    f.required("label", p.label).required("value", p.value);
    KV_TRY_VOID(f.finish());
    return p;
}

json::Json Point::to_json() const { return json::Json{{"label", label}, {"value", value}}; }

json::Result<Spec> Spec::from_value(const json::Value& v) {
    Spec s;
    json::Fields f(v, "struct Spec");
    shape_field(f, s.shape);
    f.required("title", s.title)
        .optional("items", s.items)
        .optional("label", s.label)
        .required("value", s.value)
        .optional("unit", s.unit)
        .optional("points", s.points);
    KV_TRY_VOID(f.finish());
    return s;
}

json::Result<Spec> Spec::from_json(std::string_view text) { return json::read_text<Spec>(text); }

json::Json Spec::to_json() const {
    json::Json pts = json::Json::array();
    for (const Point& p : points) pts.push_back(p.to_json());
    json::Json j = json::Json::object();
    j["shape"] = shape_name(shape);
    j["title"] = title;
    j["items"] = items;
    j["label"] = label;
    j["value"] = value;
    j["unit"] = unit;
    j["points"] = std::move(pts);
    return j;
}

Panel Panel::from_source(const PanelSource& source) {
    Panel p;
    p.url = source.url;
    p.auth_header = source.auth_header;
    p.secret_name = source.secret_name;
    return p;
}

json::Result<Panel> Panel::decode(const json::Value& v) {
    Panel p;
    json::Fields f(v, "struct Panel");
    f.required("id", p.id)
        .required("name", p.name)
        .required("url", p.url)
        .optional("auth_header", p.auth_header)
        .optional("secret_name", p.secret_name)
        .required("prompt", p.prompt)
        .optional("spec", p.spec)
        .optional("every_min", p.every_min)
        .optional("span", p.span);
    KV_TRY_VOID(f.finish());
    return p;
}

json::Json Panel::to_json() const {
    json::Json j = json::Json::object();
    j["id"] = id;
    j["name"] = name;
    j["url"] = url;
    j["auth_header"] = optional_text(auth_header);
    j["secret_name"] = optional_text(secret_name);
    j["prompt"] = prompt;
    j["spec"] = spec ? spec->to_json() : json::Json(nullptr);
    j["every_min"] = every_min;
    j["span"] = span;
    return j;
}

json::Json Series::to_json() const {
    json::Json j = json::Json::object();
    j["title"] = title;
    j["shape"] = shape_name(shape);
    j["labels"] = labels;
    json::Json vals = json::Json::array();
    auto& out = vals.get_ref<json::Json::array_t&>();
    out.reserve(values.size());
    for (double d : values) out.emplace_back(d);  // the writer puts a non-finite number as null
    j["values"] = std::move(vals);
    j["unit"] = unit;
    return j;
}

json::Json PanelView::to_json() const {
    json::Json j = json::Json::object();
    j["panel"] = panel.to_json();
    j["series"] = series ? series->to_json() : json::Json(nullptr);
    j["error"] = optional_text(error);
    return j;
}

json::Json views_to_json(const std::vector<PanelView>& views) {
    json::Json out = json::Json::array();
    for (const PanelView& v : views) out.push_back(v.to_json());
    return out;
}

json::Result<std::string> views_to_text(const std::vector<PanelView>& views) {
    std::string out;
    std::size_t room = 2;
    for (const PanelView& v : views)
        if (v.series) room += v.series->labels.size() * 32;  // a label and a number with their quotes and commas
    out.reserve(room);
    bool ok = true;
    auto text = [&](std::string_view s) { ok = json::append_string(out, s) && ok; };
    auto list = [&](const auto& items, auto put) {
        out += '[';
        for (std::size_t i = 0; i < items.size(); ++i) {
            if (i) out += ',';
            put(items[i]);
        }
        out += ']';
    };
    out += '[';
    for (std::size_t i = 0; i < views.size(); ++i) {
        const PanelView& v = views[i];
        if (i) out += ',';
        // The panel is a few fields: its tree costs nothing beside the series.
        auto panel = json::to_compact(v.panel.to_json());
        if (!panel) return std::unexpected(panel.error());
        out += R"({"panel":)";
        out += *panel;
        out += R"(,"series":)";
        if (const auto& s = v.series) {
            out += R"({"title":)";
            text(s->title);
            out += R"(,"shape":)";
            text(shape_name(s->shape));
            out += R"(,"labels":)";
            list(s->labels, text);
            out += R"(,"values":)";
            list(s->values, [&](double d) { json::append_number(out, d); });
            out += R"(,"unit":)";
            text(s->unit);
            out += '}';
        } else {
            out += "null";
        }
        out += R"(,"error":)";
        if (v.error) text(*v.error);
        else out += "null";
        out += '}';
    }
    out += ']';
    if (!ok) return std::unexpected(json::Error{std::string(json::kInvalidUtf8)});
    return out;
}

std::filesystem::path panels_path() { return state_dir() / "panels.json"; }

std::vector<Panel> load_panels() {
    auto bytes = files::read(panels_path(), kPanelsFileBytes);
    if (!bytes) return {};
    auto panels = read_panels_text(*bytes);
    if (!panels) return {};
    return std::move(*panels);
}

std::string panels_file_text(const std::vector<Panel>& panels) {
    json::Json list = json::Json::array();
    for (const Panel& p : panels) list.push_back(p.to_json());
    // Every text of a panel came in as valid UTF-8 (a JSON text or a command argument), so this cannot fail.
    auto text = json::to_pretty(list);
    return text ? std::move(*text) : std::string("[]");
}

IoResult<void> save_panels(const std::vector<Panel>& panels) {
    const std::filesystem::path file = panels_path();
    KV_TRY_VOID(create_parent_dirs(file));
    if (files::exists_no_follow(file)) {
        auto bytes = files::read(file, kPanelsFileBytes);
        if (!bytes || !read_panels_text(*bytes))
            KV_TRY_VOID(files::copy_aside(file, fmt::format(".unreadable-{}", static_cast<std::int64_t>(unix_now_clamped()))));
    }
    return files::write_atomic(file, panels_file_text(panels));
}

std::unique_lock<std::mutex> lock_panels() {
    static std::mutex m;
    return std::unique_lock<std::mutex>(m);
}

}  // namespace kv::panels
