#include "shell/settings_commands.h"

#include <mutex>

#include "base/library_text.h"
#include "settings/disk.h"
#include "shell/app_state.h"

namespace kv {

namespace {

cmd::Result config_reply(const Config& c) { return config_to_json(c); }

cmd::Result get_config(cmd::Context& ctx, const cmd::Args&) { return config_reply(ctx.state->config.snapshot()); }

cmd::Result set_channel(cmd::Context& ctx, const cmd::Args& args) {
    Channel channel = KV_TRY(args.required<Channel>("channel"));
    auto g = KV_TRY(ctx.state->config.change());
    g->channel = channel;
    KV_TRY_VOID(g.save());
    return config_reply(*g);
}

cmd::Result set_meetings_folder(cmd::Context& ctx, const cmd::Args& args) {
    std::string path = KV_TRY(args.required<std::string>("path"));
    // Two overlapping folder changes run one after the other, so the recorder's folder and the saved setting
    // always end on the same choice.
    static std::mutex folder_change;
    std::lock_guard serial(folder_change);
    fs::path chosen(path);
    // A file named for the folder would only fail deeper down, in the system's English.
    std::error_code ec;
    if (fs::exists(chosen, ec) && !fs::is_directory(chosen, ec))
        return std::unexpected(fmt::format("{} — это файл, а не папка. Укажите папку: в ней появится папка inbox для записей.", path));
    if (auto set = ctx.state->recorder->set_folder(chosen / "inbox"); !set)
        return std::unexpected(russian_library_text(set.error()));
    auto g = KV_TRY(ctx.state->config.change());
    g->meetings_dir = chosen;
    KV_TRY_VOID(g.save());
    return folder_info(ctx.state->recorder->folder());
}

cmd::Result finish_setup(cmd::Context& ctx, const cmd::Args& args) {
    Mode mode = KV_TRY(args.required<Mode>("mode"));
    bool autostart = KV_TRY(args.required<bool>("autostart"));
    Config copy;
    {
        auto g = KV_TRY(ctx.state->config.change());
        g->mode = mode;
        g->autostart = autostart;
        g->configured = true;
        KV_TRY_VOID(g.save());
        copy = *g;
    }
    KV_TRY_VOID(ctx.state->supervisor->apply_mode(ctx.state->manifests, mode));
    return config_reply(copy);
}

}  // namespace

json::Json folder_info_for(const std::filesystem::path& folder, std::uint64_t free_gb) {
    json::Json o = json::Json::object();
    o["path"] = folder.string();
    o["free_gb"] = free_gb;
    o["hours_left"] = free_gb;
    if (free_gb >= 20) {
        o["warning"] = nullptr;
    } else {
        o["warning"] = fmt::format(
            "Свободно {} ГБ — это примерно {} ч записи до обработки. Выберите диск посвободнее или расчистите место.",
            free_gb, free_gb);
    }
    return o;
}

json::Json folder_info(const std::filesystem::path& folder) { return folder_info_for(folder, free_disk_gb(folder)); }

cmd::Table settings_commands() {
    return {
        {"get_config", cmd::Runs::task, get_config},
        {"set_channel", cmd::Runs::task, set_channel},
        {"set_meetings_folder", cmd::Runs::task, set_meetings_folder},
        {"finish_setup", cmd::Runs::task, finish_setup},
    };
}

}  // namespace kv
