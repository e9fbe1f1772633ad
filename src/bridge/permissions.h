#pragma once
// What each page window may ask: the shell's own operations ("shell:…" calls) and the application's commands.
// The window is the one the socket's token was made for (the bridge's own token counts as the main window's, for
// the user's local tools), never the label a socket names: the main window may call everything, the dashboard
// window what it shows its panels and pages with, any other window nothing.
#include <array>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace kv::bridge {

inline constexpr std::string_view kMainLabel = "main";
inline constexpr std::string_view kDashboardLabel = "dashboard";

// Whether the window with this label may run the operation: "Command {} not found" for an operation the shell
// does not know, "Command {} not allowed by ACL" for one outside the list or outside the window's own set.
std::expected<void, std::string> check_shell_call(std::string_view cmd, std::string_view label);

// The shell's operations the dashboard window uses: it hears events and names the program, and opens, asks and
// makes nothing (its pages are the agent's, written from what a peer answered).
inline constexpr std::string_view kDashboardShellOps[] = {
    "shell:app|name", "shell:app|version", "shell:app|identifier", "shell:event|listen", "shell:event|unlisten",
};

// The application's commands the dashboard window shows its panels and pages with: the panels' list and their
// changes, the pages and their fetches, the monitors, opening the window anew and closing it.
inline constexpr std::string_view kDashboardCommands[] = {
    "panels_list",    "panel_add",      "panel_from_prompt",  "panel_rebuild",   "panel_remove",
    "panel_build_cancel", "dashboard_html", "dashboard_fetch", "dashboard_monitors", "dashboard_open",
    "dashboard_close",
};

// The events the dashboard window hears: none. Its panels and pages poll what they show and listen to nothing; the
// user's conversation with the assistant, the jobs' texts and the key waits are the main window's alone.
inline constexpr std::array<std::string_view, 0> kDashboardEvents = {};

// Whether a socket with the rights of the window with this label hears the event: the main window every event,
// the dashboard window those of kDashboardEvents, any other window none (it may not listen at all).
bool may_hear(std::string_view event, std::string_view label);

// Whether the window with this label may call the application's command: "Command {} not allowed by ACL" for a
// command outside the dashboard window's set asked from that window, and for any command of another window.
std::expected<void, std::string> check_command(std::string_view cmd, std::string_view label);

// The opener's address scope: "mailto:*", "tel:*", "http://*", "https://*", decided on the parsed scheme.
std::expected<void, std::string> check_open_url(std::string_view url);

// The opener's path scope: the real path of `path` must lie inside (or be) one of the real paths of `roots`,
// compared by whole path components. Returns the real path to open.
std::expected<std::filesystem::path, std::string> check_open_path(std::string_view path,
                                                                  const std::vector<std::filesystem::path>& roots);

}  // namespace kv::bridge
