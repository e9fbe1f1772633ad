#include "shell/desktop_seam.h"

#include <future>

namespace kv {

namespace fs = std::filesystem;

namespace {

std::string text_of(const json::Value& args, std::string_view key) {
    const json::Value* v = args.is_object() ? args.find(key) : nullptr;
    return v && v->is_string() ? v->string : std::string();
}

bool flag_of(const json::Value& args, std::string_view key) {
    const json::Value* v = args.is_object() ? args.find(key) : nullptr;
    return v && v->kind == json::Value::Kind::Bool && v->boolean;
}

std::optional<int> int_of(const json::Value& args, std::string_view key) {
    const json::Value* v = args.is_object() ? args.find(key) : nullptr;
    if (!v) return std::nullopt;
    auto d = json::decode<double>(*v);
    if (!d) return std::nullopt;
    return static_cast<int>(*d);
}

FileDialog file_dialog(const json::Value& args) {
    FileDialog spec;
    spec.title = text_of(args, "title");
    spec.directory = flag_of(args, "directory");
    spec.multiple = flag_of(args, "multiple");
    if (std::string start = text_of(args, "defaultPath"); !start.empty()) spec.start = start;
    if (const json::Value* f = args.is_object() ? args.find("filters") : nullptr; f && f->is_array()) {
        for (const json::Value& item : f->items) {
            FileFilter filter;
            filter.name = text_of(item, "name");
            if (const json::Value* ext = item.is_object() ? item.find("extensions") : nullptr; ext && ext->is_array())
                for (const json::Value& e : ext->items)
                    if (e.is_string()) filter.extensions.push_back(e.string);
            spec.filters.push_back(std::move(filter));
        }
    }
    return spec;
}

template <class T>
std::expected<T, std::string> plain(DesktopResult<T> r) {
    if (!r) return std::unexpected(r.error().text);
    if constexpr (std::is_void_v<T>) return {};
    else return std::move(*r);
}

class Seam final : public bridge::Desktop {
public:
    explicit Seam(std::shared_ptr<kv::Desktop> d) : d_(std::move(d)) {}

    std::expected<json::Json, std::string> dialog(std::string_view kind, const json::Value& args) override {
        // A file is chosen only in a window; without one the page is told so, never a cancel it cannot tell apart.
        if ((kind == "open" || kind == "save") && !d_->dialogs_shown())
            return std::unexpected(std::string(kNoFileDialog));
        if (kind == "open") {
            std::promise<std::vector<fs::path>> answer;
            auto got = answer.get_future();
            FileDialog spec = file_dialog(args);
            d_->open_dialog(spec, [&answer](std::vector<fs::path> paths) { answer.set_value(std::move(paths)); });
            auto paths = got.get();
            if (paths.empty()) return nullptr;
            if (!spec.multiple) return paths.front().string();
            json::Json list = json::Json::array();
            for (const auto& p : paths) list.push_back(p.string());
            return list;
        }
        if (kind == "save") {
            std::promise<std::optional<fs::path>> answer;
            auto got = answer.get_future();
            d_->save_dialog(file_dialog(args), [&answer](std::optional<fs::path> p) { answer.set_value(std::move(p)); });
            auto path = got.get();
            if (!path) return nullptr;
            return path->string();
        }
        if (kind == "message" || kind == "ask" || kind == "confirm") {
            MessageDialog spec;
            spec.title = text_of(args, "title");
            spec.message = text_of(args, "message");
            std::string level = text_of(args, "kind");
            spec.kind = level == "warning" ? MessageDialog::Kind::warning
                        : level == "error" ? MessageDialog::Kind::error
                                           : MessageDialog::Kind::info;
            spec.buttons = kind == "ask" ? MessageDialog::Buttons::yes_no
                           : kind == "confirm" ? MessageDialog::Buttons::ok_cancel
                                               : MessageDialog::Buttons::ok;
            std::promise<std::optional<bool>> answer;
            auto got = answer.get_future();
            d_->message_dialog(spec, [&answer](std::optional<bool> ok) { answer.set_value(ok); });
            auto ok = got.get();
            if (kind == "message") return nullptr;
            return ok.value_or(false);
        }
        return std::unexpected(fmt::format("Command shell:dialog|{} not found", kind));
    }

    std::expected<void, std::string> open_url(const std::string& url) override { return plain(d_->open_url(url)); }
    std::expected<void, std::string> open_path(const fs::path& path) override { return plain(d_->open_path(path)); }
    std::expected<void, std::string> reveal(const fs::path& path) override { return plain(d_->reveal(path)); }

    std::expected<json::Json, std::string> window(std::string_view op, std::string_view label,
                                                  const json::Value& args) override {
        DesktopResult<> r;
        if (op == "show") r = d_->show(label);
        else if (op == "hide") r = d_->hide(label);
        else if (op == "close") r = d_->close(label);
        else if (op == "set_focus") r = d_->focus(label);
        else if (op == "set_fullscreen") r = d_->set_fullscreen(label, flag_of(args, "value") || flag_of(args, "fullscreen"));
        else if (op == "set_position") r = d_->set_position(label, int_of(args, "x").value_or(0), int_of(args, "y").value_or(0));
        else if (op == "set_size")
            r = d_->set_size(label, int_of(args, "width").value_or(800), int_of(args, "height").value_or(600));
        else return std::unexpected(fmt::format("Command shell:window|{} not found", op));
        if (!r) return std::unexpected(r.error().text);
        return nullptr;
    }

    std::expected<json::Json, std::string> create_window(const json::Value& args) override {
        WindowSpec spec;
        spec.label = text_of(args, "label");
        spec.url = text_of(args, "url");
        spec.title = text_of(args, "title");
        spec.width = int_of(args, "width").value_or(spec.width);
        spec.height = int_of(args, "height").value_or(spec.height);
        const json::Value* deco = args.is_object() ? args.find("decorations") : nullptr;
        spec.frameless = deco && deco->kind == json::Value::Kind::Bool && !deco->boolean;
        if (std::string m = text_of(args, "monitor"); !m.empty()) spec.monitor = m;
        auto r = d_->create_window(spec);
        if (!r) return std::unexpected(r.error().text);
        return nullptr;
    }

private:
    std::shared_ptr<kv::Desktop> d_;
};

}  // namespace

std::unique_ptr<bridge::Desktop> bridge_desktop(std::shared_ptr<Desktop> desktop) {
    return std::make_unique<Seam>(std::move(desktop));
}

}  // namespace kv
