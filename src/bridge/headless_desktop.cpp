#include "bridge/desktop.h"

#include <gio/gio.h>

#include <fmt/format.h>

namespace kv::bridge {

namespace {

std::expected<void, std::string> launch_uri(const char* uri) {
    GError* err = nullptr;
    if (g_app_info_launch_default_for_uri(uri, nullptr, &err)) return {};
    std::string text = err ? err->message : "неизвестная ошибка";
    if (err) g_error_free(err);
    return std::unexpected(fmt::format("не открыть: {}", text));
}

std::expected<void, std::string> launch_file(const std::filesystem::path& path) {
    GError* err = nullptr;
    gchar* uri = g_filename_to_uri(path.c_str(), nullptr, &err);
    if (!uri) {
        std::string text = err ? err->message : "неизвестная ошибка";
        if (err) g_error_free(err);
        return std::unexpected(fmt::format("не открыть: {}", text));
    }
    auto r = launch_uri(uri);
    g_free(uri);
    return r;
}

class Headless final : public Desktop {
public:
    std::expected<json::Json, std::string> dialog(std::string_view, const json::Value&) override { return nullptr; }
    std::expected<void, std::string> open_url(const std::string& url) override { return launch_uri(url.c_str()); }
    std::expected<void, std::string> open_path(const std::filesystem::path& path) override { return launch_file(path); }
    std::expected<void, std::string> reveal(const std::filesystem::path& path) override {
        return launch_file(std::filesystem::is_directory(path) ? path : path.parent_path());
    }
    std::expected<json::Json, std::string> window(std::string_view, std::string_view, const json::Value&) override {
        return nullptr;
    }
    std::expected<json::Json, std::string> create_window(const json::Value&) override { return nullptr; }
};

}  // namespace

std::unique_ptr<Desktop> headless_desktop() { return std::make_unique<Headless>(); }

}  // namespace kv::bridge
