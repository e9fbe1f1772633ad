#pragma once
// What the bridge needs of the desktop for the shell's own page operations: dialogs, the opener and window
// handling. The shell hands in an adapter over the desktop shell (shell/desktop_seam).
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "base/json.h"

namespace kv::bridge {

class Desktop {
public:
    virtual ~Desktop() = default;

    // Dialogs answer the chosen path (a list with `multiple`), a button's answer, or null when cancelled.
    virtual std::expected<json::Json, std::string> dialog(std::string_view kind, const json::Value& options) = 0;
    // The address or file with the system's handler; the bridge has checked the scope before.
    virtual std::expected<void, std::string> open_url(const std::string& url) = 0;
    virtual std::expected<void, std::string> open_path(const std::filesystem::path& path) = 0;
    virtual std::expected<void, std::string> reveal(const std::filesystem::path& path) = 0;
    // A window operation ("show", "hide", "set_size", …) on the window with this label.
    virtual std::expected<json::Json, std::string> window(std::string_view op, std::string_view label,
                                                          const json::Value& args) = 0;
    // A new window with a web view (label, url, title, size… as the page gives them).
    virtual std::expected<json::Json, std::string> create_window(const json::Value& args) = 0;
};

}  // namespace kv::bridge
