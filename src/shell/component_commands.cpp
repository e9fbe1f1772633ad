#include "shell/component_commands.h"

#include <filesystem>

#include <fmt/format.h>

#include "base/async.h"
#include "base/library_text.h"
#include "settings/paths.h"
#include "shell/app_state.h"

namespace kv {

namespace {

json::Json optional_text(const std::optional<std::string>& s) { return s ? json::Json(*s) : json::Json(nullptr); }

// A failed start or install may end in the system's English text ("No such file or directory (os error 2)").
cmd::Result unit(std::expected<void, std::string> r) {
    if (!r) return std::unexpected(russian_library_text(r.error()));
    return nullptr;
}

cmd::Result components(cmd::Context& ctx, const cmd::Args&) { return ctx.state->supervisor->snapshot(); }

cmd::Result component_logs(cmd::Context& ctx, const cmd::Args& args) {
    std::string id = KV_TRY(args.required<std::string>("id"));
    return ctx.state->supervisor->logs(id);
}

// The folder the manifests are read from at start, so an empty list can say where a manifest goes.
cmd::Result manifests_folder(cmd::Context&, const cmd::Args&) { return manifests_dir().string(); }

// The same folder, made first when it is not there yet, so the page can open it for a first manifest.
cmd::Result make_manifests_dir(cmd::Context&, const cmd::Args&) {
    const fs::path dir = manifests_dir();
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return std::unexpected(fmt::format("папку манифестов {} не создать: {}", dir.string(), russian_error_text(ec)));
    return dir.string();
}

// The load error may end in the file system's English text (a missing or unreadable manifests folder).
cmd::Result load_error(cmd::Context& ctx, const cmd::Args&) {
    const auto& e = ctx.state->load_error;
    return optional_text(e ? std::optional<std::string>(russian_library_text(*e)) : std::nullopt);
}
cmd::Result safe_mode(cmd::Context& ctx, const cmd::Args&) { return optional_text(ctx.state->safe_mode); }

template <auto Op>
cmd::Result component_op(cmd::Context& ctx, const cmd::Args& args) {
    std::string id = KV_TRY(args.required<std::string>("id"));
    return unit((ctx.state->supervisor.get()->*Op)(id));
}

cmd::Result restart_component(const ComponentCommandOptions& o, cmd::Context& ctx, const cmd::Args& args) {
    std::string id = KV_TRY(args.required<std::string>("id"));
    KV_TRY_VOID(ctx.state->supervisor->stop(id));
    // Bodies run on the blocking pool; the pause itself is a timer of the runtime.
    block_on(sleep_for(o.restart_pause));
    return unit(ctx.state->supervisor->start(id));
}

cmd::Result refresh_probes(const ComponentCommandOptions& o, cmd::Context& ctx, const cmd::Args&) {
    if (o.refresh_path) o.refresh_path();
    ctx.state->supervisor->refresh_probes();
    return ctx.state->supervisor->snapshot();
}

cmd::Result set_mode(cmd::Context& ctx, const cmd::Args& args) {
    Mode mode = KV_TRY(args.required<Mode>("mode"));
    Config copy;
    {
        // The lock is held across the save so the file always matches the record; a failed save keeps the new
        // mode in memory only, and nothing is started for it.
        auto g = KV_TRY(ctx.state->config.change());
        g->mode = mode;
        KV_TRY_VOID(g.save());
        copy = *g;
    }
    KV_TRY_VOID(ctx.state->supervisor->apply_mode(ctx.state->manifests, mode));
    return config_to_json(copy);
}

cmd::Result start_mode(cmd::Context& ctx, const cmd::Args&) {
    Mode mode = ctx.state->config.snapshot().mode;
    return unit(ctx.state->supervisor->apply_mode(ctx.state->manifests, mode));
}

cmd::Result stop_all(cmd::Context& ctx, const cmd::Args&) {
    ctx.state->supervisor->stop_all();
    return nullptr;
}

// Runs on the blocking pool like every task body, so the probe's reads and its child process hold no worker.
cmd::Result detect_hardware(const ComponentCommandOptions& o, cmd::Context&, const cmd::Args&) {
    return hardware_report(probe_hardware(o.hardware));
}

}  // namespace

cmd::Table component_commands(ComponentCommandOptions options) {
    auto o = std::make_shared<const ComponentCommandOptions>(std::move(options));
    auto with = [o](cmd::Result (*body)(const ComponentCommandOptions&, cmd::Context&, const cmd::Args&)) {
        return [o, body](cmd::Context& ctx, const cmd::Args& args) { return body(*o, ctx, args); };
    };
    return {
        {"components", cmd::Runs::task, components},
        {"component_logs", cmd::Runs::task, component_logs},
        {"load_error", cmd::Runs::task, load_error},
        {"manifests_folder", cmd::Runs::task, manifests_folder},
        {"make_manifests_dir", cmd::Runs::task, make_manifests_dir},
        {"safe_mode", cmd::Runs::task, safe_mode},
        {"start_component", cmd::Runs::task, component_op<&Supervisor::start>},
        {"stop_component", cmd::Runs::task, component_op<&Supervisor::stop>},
        {"restart_component", cmd::Runs::task, with(restart_component)},
        {"refresh_probes", cmd::Runs::task, with(refresh_probes)},
        {"set_mode", cmd::Runs::task, set_mode},
        {"start_mode", cmd::Runs::task, start_mode},
        {"stop_all", cmd::Runs::task, stop_all},
        {"detect_hardware", cmd::Runs::task, with(detect_hardware)},
        {"install_component", cmd::Runs::task, component_op<&Supervisor::install>},
    };
}

}  // namespace kv
