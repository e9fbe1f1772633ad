#include "ui/context.h"

#include <fmt/format.h>

#include "updater/release_marker.h"

#ifndef KORVANE_UPDATE_HOST
#error "KORVANE_UPDATE_HOST is set by the build"
#endif
#ifndef KORVANE_UPDATE_PUBKEY
#error "KORVANE_UPDATE_PUBKEY is set by the build"
#endif
#ifndef KORVANE_VERSION
#error "KORVANE_VERSION is set by the build"
#endif

namespace kv {
namespace {

// Kept in the executable though nothing reads it here: the updater finds it in a downloaded build.
[[gnu::used]] constexpr char kReleaseMarker[] = KV_RELEASE_MARKER(KORVANE_VERSION);

// The window icon: a dark rounded square with a green "K", antialiased by 4 × 4 supersampling.
// Squared distances only, so the whole picture is a compile-time constant.
struct Seg {
    double ax, ay, bx, by, half;  // segment ends and half its stroke width
};

constexpr double dist2_to_segment(double px, double py, const Seg& s) {
    double dx = s.bx - s.ax, dy = s.by - s.ay;
    double t = ((px - s.ax) * dx + (py - s.ay) * dy) / (dx * dx + dy * dy);
    t = t < 0 ? 0 : (t > 1 ? 1 : t);
    double cx = s.ax + t * dx - px, cy = s.ay + t * dy - py;
    return cx * cx + cy * cy;
}

constexpr bool in_rounded_square(double x, double y, double inset, double r) {
    double lo = inset, hi = 32 - inset;
    if (x < lo || x > hi || y < lo || y > hi) return false;
    double cx = x < lo + r ? lo + r : (x > hi - r ? hi - r : x);
    double cy = y < lo + r ? lo + r : (y > hi - r ? hi - r : y);
    return (x - cx) * (x - cx) + (y - cy) * (y - cy) <= r * r;
}

constexpr std::array<std::uint8_t, 32 * 32 * 4> make_icon() {
    constexpr Seg strokes[] = {
        {11.0, 8.0, 11.0, 24.0, 2.0},   // stem
        {12.5, 16.5, 21.5, 8.0, 1.9},   // upper arm
        {14.5, 14.8, 22.0, 24.0, 1.9},  // lower leg
    };
    // fill #1a1d22, border #313742, accent #4caf6e
    constexpr double fill[3] = {0x1a, 0x1d, 0x22}, edge[3] = {0x31, 0x37, 0x42}, green[3] = {0x4c, 0xaf, 0x6e};
    std::array<std::uint8_t, 32 * 32 * 4> out{};
    for (int y = 0; y < 32; ++y) {
        for (int x = 0; x < 32; ++x) {
            double rgb[3] = {0, 0, 0};
            double cover = 0;
            for (int sy = 0; sy < 4; ++sy) {
                for (int sx = 0; sx < 4; ++sx) {
                    double px = x + (sx + 0.5) / 4, py = y + (sy + 0.5) / 4;
                    if (!in_rounded_square(px, py, 0.5, 7)) continue;
                    const double* c = in_rounded_square(px, py, 1.5, 6) ? fill : edge;
                    for (const auto& s : strokes)
                        if (dist2_to_segment(px, py, s) <= s.half * s.half) c = green;
                    for (int k = 0; k < 3; ++k) rgb[k] += c[k];
                    cover += 1;
                }
            }
            auto* p = &out[(y * 32 + x) * 4];
            for (int k = 0; k < 3; ++k) p[k] = cover > 0 ? static_cast<std::uint8_t>(rgb[k] / cover + 0.5) : 0;
            p[3] = static_cast<std::uint8_t>(cover / 16 * 255 + 0.5);
        }
    }
    return out;
}

constexpr auto kWindowIcon = make_icon();

}  // namespace

const std::array<std::uint8_t, 32 * 32 * 4>& window_icon_rgba() { return kWindowIcon; }

std::string update_host() { return KORVANE_UPDATE_HOST; }
std::string update_pubkey() { return KORVANE_UPDATE_PUBKEY; }

const WindowConfig* AppContext::window(std::string_view label) const {
    for (const auto& w : windows)
        if (w.label == label) return &w;
    return nullptr;
}

std::expected<AppContext, std::string> generated_context() {
    AppContext ctx;
    ctx.identity = AppIdentity{
        .product_name = "Korvane",
        .version = KORVANE_VERSION,
        .identifier = "ai.quobb.korvane",
        .package_name = "korvane",
        .description = "Korvane — лаунчер и супервизор",
    };

    WindowConfig main;
    main.label = "main";
    main.page = "index.html";
    main.title = "Korvane";
    main.width = 920;
    main.height = 720;
    ctx.windows.push_back(std::move(main));

    ctx.security = PageSecurity{};

    ctx.bundle_icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns",
                        "icons/icon.ico"};

    json::Json updater = json::Json::object();
    updater["endpoints"] = json::Json::array({fmt::format("https://{}/stable/latest.json", update_host())});
    updater["pubkey"] = update_pubkey();
    updater["windows"] = json::Json::object({{"installMode", "passive"}});
    ctx.plugins = json::Json::object();
    ctx.plugins["updater"] = std::move(updater);

    auto version = parse_semver(ctx.identity.version);
    if (!version) return std::unexpected(fmt::format("версия приложения: {}", version.error()));
    ctx.package_version = std::move(*version);

    ctx.default_window_icon = Icon{32, 32, {kWindowIcon.begin(), kWindowIcon.end()}};
    return ctx;
}

}  // namespace kv
