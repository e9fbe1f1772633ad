#include "ui/context.h"

#include <gtest/gtest.h>

namespace kv {
namespace {

TEST(AppContext, IdentityAndTheOneWindow) {
    auto ctx = generated_context();
    ASSERT_TRUE(ctx) << ctx.error();
    EXPECT_EQ(ctx->identity.product_name, "Korvane");
    EXPECT_EQ(ctx->identity.version, "0.2.55");
    EXPECT_EQ(ctx->identity.identifier, "ai.quobb.korvane");
    EXPECT_EQ(ctx->identity.package_name, "korvane");
    EXPECT_EQ(ctx->package_version.to_string(), "0.2.55");

    ASSERT_EQ(ctx->windows.size(), 1u);
    const WindowConfig* main = ctx->window("main");
    ASSERT_NE(main, nullptr);
    EXPECT_EQ(main->page, "index.html");
    EXPECT_EQ(main->title, "Korvane");
    EXPECT_EQ(main->width, 920);
    EXPECT_EQ(main->height, 720);
    EXPECT_TRUE(main->resizable && main->decorations && main->visible && main->closable);
    EXPECT_FALSE(main->fullscreen || main->maximized || main->always_on_top || main->centre || main->incognito);
    EXPECT_TRUE(main->drag_drop);
    EXPECT_EQ(ctx->window("dashboard"), nullptr);
    EXPECT_FALSE(ctx->security.csp || ctx->security.dev_csp || ctx->security.https_scheme);
}

TEST(AppContext, UpdaterSettingsComeFromTheBuild) {
    auto ctx = generated_context();
    ASSERT_TRUE(ctx);
    ASSERT_TRUE(ctx->plugins.contains("updater"));
    ASSERT_EQ(ctx->plugins.size(), 1u);
    const auto& u = ctx->plugins["updater"];
    ASSERT_EQ(u["endpoints"].size(), 1u);
    EXPECT_EQ(u["endpoints"][0], "https://" + update_host() + "/stable/latest.json");
    EXPECT_EQ(u["windows"].dump(), R"({"installMode":"passive"})");
    std::string key = u["pubkey"];
    EXPECT_EQ(key, update_pubkey());
    EXPECT_EQ(key.size(), 152u);  // base64 of a minisign public key file
    EXPECT_EQ(key.rfind("dW50cnVzdGVkIGNvbW1lbnQ6", 0), 0u);  // "untrusted comment:"
    EXPECT_FALSE(update_host().empty());
    EXPECT_EQ(update_host().find('/'), std::string::npos);
}

TEST(AppContext, WindowIconIsA32By32Picture) {
    auto ctx = generated_context();
    ASSERT_TRUE(ctx);
    const Icon& icon = ctx->default_window_icon;
    EXPECT_EQ(icon.width, 32);
    EXPECT_EQ(icon.height, 32);
    ASSERT_EQ(icon.rgba.size(), 4096u);
    auto px = [&](int x, int y) { return &icon.rgba[(y * 32 + x) * 4]; };
    EXPECT_EQ(px(0, 0)[3], 0);        // transparent corner
    EXPECT_EQ(px(26, 20)[3], 255);    // inside the square
    EXPECT_EQ(px(11, 16)[1], 0xaf);   // the letter's stem is the accent green
    ASSERT_EQ(ctx->bundle_icons.size(), 5u);
    EXPECT_EQ(ctx->bundle_icons.front(), "icons/32x32.png");
}

}  // namespace
}  // namespace kv
