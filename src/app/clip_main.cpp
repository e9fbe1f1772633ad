// korvane-clip: shoots a clip from a brain's answer kept in a file, as a video job would.
//   korvane-clip <answer file> [<world>]
// The videos folder is "video" in the settings' data folder; worlds, settings and secrets are those of the state
// folder (KORVANE_STATE_DIR). The shoot's lines come on standard output as they happen, the result text last;
// the exit code is 0 for a finished clip and 1 otherwise. A settings file that is there but does not read stops it
// before anything is paid; a missing one means the defaults.
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "base/files.h"
#include "base/log.h"
#include "settings/config.h"
#include "settings/config_store.h"
#include "settings/state.h"
#include "video/clip_from_answer.h"
#include "worlds/clip_world.h"

int main(int argc, char** argv) {
    if (argc < 2 || argc > 3) {
        kv::log::warn("korvane-clip", "использование: korvane-clip <файл с ответом> [<мир>]");
        return 2;
    }
    // Whoever reads us through a pipe sees each line when it is written, not when the shoot ends.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    auto answer = kv::files::read(argv[1]);
    if (!answer) {
        kv::log::warn("korvane-clip", fmt::format("ответ не читается: {}", answer.error().message()));
        return 1;
    }
    std::optional<std::string> world;
    if (argc == 3) world = argv[2];
    // The settings name the videos folder where a cut-off shoot waits with its paid takes: a file that does not read
    // is no reason to shoot in the default one and pay for them again. Only a missing file means the defaults.
    kv::Config config = kv::Config::defaults();
    const std::filesystem::path settings = kv::config_path();
    auto read = kv::read_config_file(settings);
    if (read.kind == kv::ConfigFileRead::Kind::unreadable) {
        kv::log::info("korvane-clip",
                      fmt::format("файл настроек {} не читается ({}): ролик не снят и ничего не оплачено — поправьте "
                                  "файл и запустите снова",
                                  settings.string(), read.why));
        return 1;
    }
    if (read.record) config = std::move(*read.record);
    const auto videos = config.data_dir / "video";

    // The shoot's budget and the fal collector belong to the thread that runs it: one thread, start to end.
    std::expected<std::string, std::string> result = std::unexpected(std::string());
    auto worlds = kv::store_clip_worlds(kv::state_dir() / "миры");
    std::thread shoot([&] { result = kv::clip_from_theme(videos, *answer, world, *worlds); });
    shoot.join();
    kv::log::info("korvane-clip", result ? *result : result.error());
    return result ? 0 : 1;
}
