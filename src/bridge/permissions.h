#pragma once
// What the page windows may ask of the shell's own operations ("shell:…" calls). The application's commands
// are not on this list: every window may call them.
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

// The opener's address scope: "mailto:*", "tel:*", "http://*", "https://*", decided on the parsed scheme.
std::expected<void, std::string> check_open_url(std::string_view url);

// The opener's path scope: the real path of `path` must lie inside (or be) one of the real paths of `roots`,
// compared by whole path components. Returns the real path to open.
std::expected<std::filesystem::path, std::string> check_open_path(std::string_view path,
                                                                  const std::vector<std::filesystem::path>& roots);

}  // namespace kv::bridge
