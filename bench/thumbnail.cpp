// The cost of the heroes' small portraits in a world's view. Three figures, each beside its reference of the same run:
// - world_show over the bridge of a world whose one 2K portrait has a stale thumbnail, beside the same ffmpeg
//   command run bare (budget ≤ 1.1 ×);
// - world_show of ten heroes whose thumbnails are fresh, beside a get_config round trip over the same bridge;
// - the bare ffmpeg run beside scaling the same picture in this process with GdkPixbuf, the floor of the work.
// build/bin/bench-thumbnail [rounds]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <gdk-pixbuf/gdk-pixbuf.h>

#include "base/files.h"
#include "base/process.h"
#include "bench.h"
#include "command_bridge.h"
#include "fal/fake_fal.h"
#include "base/ffmpeg_locate.h"
#include "testing/testing.h"
#include "worlds/commands.h"

using namespace kv;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

// The world store's own command, started directly.
bool bare_ffmpeg(const fs::path& in, const fs::path& out) {
    process::Command cmd(find_ffmpeg().string());
    for (const char* a : {"-v", "error", "-y", "-i"}) cmd.arg(a);
    cmd.arg(in.string());
    for (const char* a : {"-vf", "scale=160:-1", "-q:v", "6"}) cmd.arg(a);
    cmd.arg(out.string());
    cmd.capture = false;
    auto r = process::run(std::move(cmd), std::chrono::seconds(60));
    return r && r->status.success();
}

bool pixbuf_scale(const fs::path& in, const fs::path& out) {
    GError* err = nullptr;
    GdkPixbuf* src = gdk_pixbuf_new_from_file(in.c_str(), &err);
    if (!src) {
        if (err) g_error_free(err);
        return false;
    }
    int w = gdk_pixbuf_get_width(src), h = gdk_pixbuf_get_height(src);
    GdkPixbuf* small = gdk_pixbuf_scale_simple(src, 160, std::max(1, h * 160 / w), GDK_INTERP_BILINEAR);
    bool ok = small && gdk_pixbuf_save(small, out.c_str(), "jpeg", &err, "quality", "75", nullptr);
    if (err) g_error_free(err);
    if (small) g_object_unref(small);
    g_object_unref(src);
    return ok;
}

}  // namespace

int main(int argc, char** argv) {
    int rounds = argc > 1 ? std::max(3, std::atoi(argv[1])) : 15;
    kv::testing::TempDir dir;
    kv::testing::EnvGuard state("KORVANE_STATE_DIR", (dir / "state").string());

    std::string portrait = kv::testing::make_picture(2048, 1365, "jpeg", 0x886644);
    if (!world_create("Один", "") || !world_create("Десять", "")) return std::fprintf(stderr, "no world\n"), 1;
    World one = open_world(worlds_dir(), "Один").value();
    World ten = open_world(worlds_dir(), "Десять").value();
    (void)add_character(one, {"Герой", "a", "w"});
    (void)set_portrait(one, "Герой", portrait);
    for (int i = 0; i < 10; ++i) {
        std::string name = "Герой " + std::to_string(i);
        (void)add_character(ten, {name, "a", "w"});
        (void)set_portrait(ten, name, kv::testing::make_picture(320, 240, "jpeg", 0x224466 + i));
        (void)character_thumbnail(ten, name);
    }
    fs::path stale = portrait_paths(one, "Герой").image;
    fs::path thumb = stale;
    thumb.replace_extension("мини.jpg");

    bench::CommandBridge rig;
    if (!rig.start(dir / "state")) return 1;
    auto call = [&](const char* cmd, const std::string& args) {
        auto t0 = Clock::now();
        auto a = rig.client->call(cmd, args, std::chrono::seconds(60));
        if (!a || !a->ok) {
            std::fprintf(stderr, "%s failed\n", cmd);
            std::exit(1);
        }
        return ms_since(t0);
    };

    std::vector<double> show_stale, bare, floor, show_fresh, config;
    fs::path bare_out = dir / "bare.jpg", floor_out = dir / "floor.jpg";
    for (int i = 0; i < rounds + 1; ++i) {
        std::error_code ec;
        fs::remove(thumb, ec);
        double s = call("world_show", R"({"name":"Один"})");
        if (!fs::exists(thumb)) return std::fprintf(stderr, "no thumbnail made\n"), 1;
        auto t0 = Clock::now();
        if (!bare_ffmpeg(stale, bare_out)) return std::fprintf(stderr, "bare ffmpeg failed\n"), 1;
        double b = ms_since(t0);
        t0 = Clock::now();
        if (!pixbuf_scale(stale, floor_out)) return std::fprintf(stderr, "pixbuf scaling failed\n"), 1;
        double f = ms_since(t0);
        if (i == 0) continue;  // warm-up: caches and the first start of the program
        show_stale.push_back(s), bare.push_back(b), floor.push_back(f);
    }
    for (int i = 0; i < rounds * 10 + 10; ++i) {
        double s = call("world_show", R"({"name":"Десять"})");
        double c = call("get_config", "{}");
        if (i < 10) continue;
        show_fresh.push_back(s), config.push_back(c);
    }
    rig.server->stop();

    std::string n = std::to_string(rounds);
    bench::print({"world_show, stale 2K portrait, median of " + n, bench::quantile(show_stale, 0.5), "ms",
                  "the same ffmpeg run bare", bench::quantile(bare, 0.5), "≤ 1.1 ×"});
    std::printf("  ratio %.3f\n", bench::quantile(show_stale, 0.5) / bench::quantile(bare, 0.5));
    bench::print({"world_show, ten fresh thumbnails, median of " + std::to_string(rounds * 10),
                  bench::quantile(show_fresh, 0.5), "ms", "get_config round trip", bench::quantile(config, 0.5), ""});
    std::printf("  ratio %.3f\n", bench::quantile(show_fresh, 0.5) / bench::quantile(config, 0.5));
    bench::print({"bare ffmpeg thumbnail of the 2K portrait, median of " + n, bench::quantile(bare, 0.5), "ms",
                  "GdkPixbuf scaling in process (floor)", bench::quantile(floor, 0.5), ""});
    std::printf("  ratio %.3f\n", bench::quantile(bare, 0.5) / bench::quantile(floor, 0.5));
    return 0;
}
