#pragma once
// What the page windows may ask of the shell's own operations ("shell:…" calls), and which of the application's
// commands the dashboard window's own page may call: the main window and local tools may call every command.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace kv::bridge {

// The windows that hold the one grant set.
inline constexpr std::string_view kGrantedLabels[] = {"main", "dashboard"};

// Whether the window with this label may run the operation: "Command {} not found" for an operation the shell
// does not know, "Command {} not allowed by ACL" for one outside the list or a window outside the grant.
std::expected<void, std::string> check_shell_call(std::string_view cmd, std::string_view label);

inline constexpr std::string_view kDashboardLabel = "dashboard";

// The application's commands the dashboard window shows its panels and pages with: the panels' list and their
// changes, the pages and their fetches, the monitors, opening the window anew and closing it.
inline constexpr std::string_view kDashboardCommands[] = {
    "panels_list",    "panel_add",      "panel_from_prompt",  "panel_rebuild",   "panel_remove",
    "panel_build_cancel", "dashboard_html", "dashboard_fetch", "dashboard_monitors", "dashboard_open",
    "dashboard_close",
};

// Whether the window with this label may call the application's command: "Command {} not allowed by ACL" for a
// command outside the dashboard window's set, asked from that window.
std::expected<void, std::string> check_command(std::string_view cmd, std::string_view label);

// The opener's address scope: "mailto:*", "tel:*", "http://*", "https://*", decided on the parsed scheme.
std::expected<void, std::string> check_open_url(std::string_view url);

// The opener's path scope: the real path of `path` must lie inside (or be) one of the real paths of `roots`,
// compared by whole path components. Returns the real path to open.
std::expected<std::filesystem::path, std::string> check_open_path(std::string_view path,
                                                                  const std::vector<std::filesystem::path>& roots);

}  // namespace kv::bridge
