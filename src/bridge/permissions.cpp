#include "bridge/permissions.h"

#include <algorithm>
#include <system_error>

#include <fmt/format.h>

#include "base/text.h"
#include "base/library_text.h"

namespace kv::bridge {

namespace {

namespace fs = std::filesystem;

struct Op {
    std::string_view name;
    bool permitted;
};

// Every operation the shell knows. The permitted ones are those the bridge carries out; the refused ones are
// listed so that a page asking for them hears a refusal, not "not found".
constexpr Op kOps[] = {
    {"shell:app|name", true},
    {"shell:app|version", true},
    {"shell:app|identifier", true},
    {"shell:event|listen", true},
    {"shell:event|unlisten", true},
    {"shell:event|emit", true},
    {"shell:event|emit_to", true},
    {"shell:window|show", true},
    {"shell:window|hide", true},
    {"shell:window|close", true},
    {"shell:window|set_focus", true},
    {"shell:window|set_fullscreen", true},
    {"shell:window|set_position", true},
    {"shell:window|set_size", true},
    {"shell:window|internal_toggle_maximize", true},
    {"shell:webview|create_webview_window", true},
    {"shell:dialog|open", true},
    {"shell:dialog|save", true},
    {"shell:dialog|message", true},
    {"shell:dialog|ask", true},
    {"shell:dialog|confirm", true},
    {"shell:opener|open_url", true},
    {"shell:opener|open_path", true},
    {"shell:opener|reveal_item_in_dir", true},
    // the backend alone drives these
    {"shell:autostart|enable", false},
    {"shell:autostart|disable", false},
    {"shell:autostart|is_enabled", false},
    {"shell:global-shortcut|register", false},
    {"shell:global-shortcut|register_all", false},
    {"shell:global-shortcut|unregister", false},
    {"shell:global-shortcut|unregister_all", false},
    {"shell:global-shortcut|is_registered", false},
    {"shell:updater|check", false},
    {"shell:updater|download", false},
    {"shell:updater|install", false},
    {"shell:updater|download_and_install", false},
    {"shell:window|set_title", false},
    {"shell:window|set_icon", false},
    {"shell:window|minimize", false},
    {"shell:window|maximize", false},
    {"shell:window|unmaximize", false},
    {"shell:window|toggle_maximize", false},
    {"shell:window|set_always_on_top", false},
    {"shell:window|set_always_on_bottom", false},
    {"shell:window|set_decorations", false},
    {"shell:window|set_shadow", false},
    {"shell:window|set_min_size", false},
    {"shell:window|set_max_size", false},
    {"shell:window|set_resizable", false},
    {"shell:window|center", false},
    {"shell:window|start_dragging", false},
    {"shell:window|create", false},
    {"shell:window|destroy", false},
    {"shell:webview|create_webview", false},
    {"shell:webview|webview_close", false},
    {"shell:webview|set_webview_size", false},
    {"shell:webview|set_webview_position", false},
    {"shell:webview|set_webview_focus", false},
    {"shell:webview|set_webview_zoom", false},
    {"shell:webview|clear_all_browsing_data", false},
    {"shell:app|app_hide", false},
    {"shell:app|app_show", false},
    {"shell:app|set_app_theme", false},
    {"shell:app|default_window_icon", false},
};

template <std::size_t N>
bool listed(const std::string_view (&names)[N], std::string_view name) {
    return std::find(std::begin(names), std::end(names), name) != std::end(names);
}

bool ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool inside(const fs::path& p, const fs::path& root) {
    auto pi = p.begin();
    for (auto ri = root.begin(); ri != root.end(); ++ri, ++pi) {
        if (ri->empty()) continue;  // a trailing separator of the root
        if (pi == p.end() || *pi != *ri) return false;
    }
    return true;
}

}  // namespace

std::expected<void, std::string> check_shell_call(std::string_view cmd, std::string_view label) {
    auto it = std::find_if(std::begin(kOps), std::end(kOps), [&](const Op& op) { return op.name == cmd; });
    if (it == std::end(kOps)) return std::unexpected(fmt::format("Command {} not found", cmd));
    const bool granted = label == kMainLabel || (label == kDashboardLabel && listed(kDashboardShellOps, cmd));
    if (!it->permitted || !granted) return std::unexpected(fmt::format("Command {} not allowed by ACL", cmd));
    return {};
}

std::expected<void, std::string> check_command(std::string_view cmd, std::string_view label) {
    if (label == kMainLabel || (label == kDashboardLabel && listed(kDashboardCommands, cmd))) return {};
    return std::unexpected(fmt::format("Command {} not allowed by ACL", cmd));
}

bool may_hear(std::string_view event, std::string_view label) {
    if (label == kMainLabel) return true;
    return label == kDashboardLabel && std::ranges::find(kDashboardEvents, event) != kDashboardEvents.end();
}

std::expected<void, std::string> check_open_url(std::string_view url) {
    // scheme = ALPHA *( ALPHA / DIGIT / "+" / "-" / "." ) followed by ":"
    std::size_t i = 0;
    if (url.empty() || !ascii_alpha(url[0]))
        return std::unexpected(std::string("адрес без схемы не открыть"));
    while (i < url.size() && (ascii_alpha(url[i]) || (url[i] >= '0' && url[i] <= '9') || url[i] == '+' ||
                              url[i] == '-' || url[i] == '.'))
        ++i;
    if (i == url.size() || url[i] != ':') return std::unexpected(std::string("адрес без схемы не открыть"));
    const std::string scheme = text::ascii_lower(url.substr(0, i));
    std::string_view rest = url.substr(i + 1);
    bool ok = scheme == "mailto" || scheme == "tel" ||
              ((scheme == "http" || scheme == "https") && rest.starts_with("//") && rest.size() > 2);
    if (!ok) return std::unexpected(fmt::format("адреса вида «{}:» не открываются: можно http, https, mailto и tel", scheme));
    return {};
}

std::expected<fs::path, std::string> check_open_path(std::string_view path, const std::vector<fs::path>& roots) {
    std::error_code ec;
    fs::path real = fs::canonical(fs::path(std::string(path)), ec);
    if (ec) return std::unexpected(fmt::format("путь не открыть: {}", russian_error_text(ec)));
    for (const fs::path& root : roots) {
        fs::path real_root = fs::canonical(root, ec);
        if (ec) continue;
        if (inside(real, real_root)) return real;
    }
    return std::unexpected(
        std::string("Korvane открывает только записи встреч, папки миров и папку манифестов, а этот путь не из них"));
}

}  // namespace kv::bridge
