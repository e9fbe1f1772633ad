#pragma once
// The application context: the compiled-in, read-only record the desktop shell needs before the first
// window exists (identity, the main window, page security, icons, updater settings).
#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/semver.h"

namespace kv {

struct AppIdentity {
    std::string product_name;   // "Korvane"
    std::string version;        // release version, "0.2.55"
    std::string identifier;     // "ai.quobb.korvane"
    std::string package_name;   // "korvane"
    std::string description;
};

// One window the shell creates at start. Sizes are logical pixels; no position means the system's.
struct WindowConfig {
    std::string label;
    std::string page;  // page address relative to the application's own origin
    std::string title;
    int width = 0;
    int height = 0;
    bool resizable = true;
    bool maximizable = true;
    bool minimizable = true;
    bool closable = true;
    bool decorations = true;  // system frame and title bar
    bool shadow = true;
    bool visible = true;
    bool focus = true;        // focused at start
    bool focusable = true;
    bool centre = false;
    bool fullscreen = false;
    bool maximized = false;
    bool transparent = false;
    bool always_on_top = false;
    bool always_on_bottom = false;
    bool all_workspaces = false;
    bool content_protected = false;
    bool skip_taskbar = false;
    bool drag_drop = true;          // dropped files go to the shell, never to the page as a navigation
    bool zoom_hotkeys = false;
    bool browser_extensions = false;
    bool incognito = false;         // private browsing off: the page's local storage persists
    bool scripts = true;
    bool autofill = true;
};

struct PageSecurity {
    // No content security policy, for the release nor for development: no header, no nonces.
    bool csp = false;
    bool dev_csp = false;
    bool https_scheme = false;      // pages are served over plain http
};

// A picture stored as raw RGBA, four bytes a pixel, rows top to bottom.
struct Icon {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> rgba;
};

struct AppContext {
    AppIdentity identity;
    SemVer package_version;              // identity.version, parsed
    std::vector<WindowConfig> windows;   // only "main"
    PageSecurity security;
    std::vector<std::string> bundle_icons;  // packaging only
    json::Json plugins;                  // per-plugin settings: {"updater": {...}}
    Icon default_window_icon;            // every window's icon and the tray's picture

    // The configured window with this label, or nullptr.
    const WindowConfig* window(std::string_view label) const;
};

// Update server settings fixed by the build (KORVANE_UPDATE_HOST, KORVANE_UPDATE_PUBKEY).
std::string update_host();
std::string update_pubkey();

// Builds the context; fails only when a constant text does not parse (the version).
std::expected<AppContext, std::string> generated_context();

// The 32 × 32 window icon, computed at compile time.
const std::array<std::uint8_t, 32 * 32 * 4>& window_icon_rgba();

}  // namespace kv
