#include "shell/file_commands.h"

#include <fmt/format.h>

#include "base/text.h"
#include "shell/app_state.h"

namespace kv {

Sandbox project_root(const Config& c) {
    return Sandbox{c.workspace, c.workspace / kProjectName, c.workspace_quota_gb, 512, c.sandbox_level};
}

namespace file_commands {

namespace {

cmd::Result answer_text(const std::string& s) { return json::Json(s); }

// Paths of the caller go to the sandbox exactly as written.
fs::path as_path(const std::string& s) { return fs::path(s); }

}  // namespace

cmd::Result list(const Sandbox& sb, const std::string& path) {
    auto entries = sandbox_list(sb, as_path(path));
    if (!entries) return std::unexpected(entries.error().message());
    json::Json out = json::Json::array();
    for (const DirEntry& e : *entries) out.push_back(e.to_json());
    return out;
}

cmd::Result read(const Sandbox& sb, const std::string& path) {
    auto bytes = sandbox_read(sb, as_path(path));
    if (!bytes) return std::unexpected(bytes.error().message());
    if (!text::is_valid_utf8(*bytes)) return std::unexpected(std::string("это не текстовый файл"));
    return json::Json(std::move(*bytes));
}

cmd::Result write(const Sandbox& sb, const std::string& path, const std::string& text) {
    auto written = sandbox_write(sb, as_path(path), text);
    if (!written) {
        std::string msg = written.error().message();
        journal_append(sb, "write", path, msg);
        return std::unexpected(std::move(msg));
    }
    return answer_text(relative_path(sb.root, *written));
}

cmd::Result remove(const Sandbox& sb, const std::string& path) {
    auto grave = sandbox_delete(sb, as_path(path));
    if (!grave) {
        std::string msg = grave.error().message();
        journal_append(sb, "delete", path, msg);
        return std::unexpected(std::move(msg));
    }
    return answer_text(display_path(*grave));
}

cmd::Result restore(const Sandbox& sb, const std::string& grave, const std::string& to) {
    auto dest = sandbox_restore(sb, as_path(grave), as_path(to));
    if (!dest) return std::unexpected(dest.error().message());
    return answer_text(relative_path(sb.root, *dest));
}

cmd::Result feed(const Sandbox& sb) {
    json::Json out = json::Json::array();
    for (const Act& a : sandbox_feed(sb.root, 50)) out.push_back(a.to_json());
    return out;
}

cmd::Result set_level(Config& locked, Level level, const fs::path& config_file) {
    locked.sandbox_level = level;
    if (auto saved = save_config(locked, config_file); !saved) return std::unexpected(saved.error().message());
    return json::Json(nullptr);
}

}  // namespace file_commands

namespace {

std::string missing_state(const cmd::Args& args) {
    return fmt::format("команда `{}`: состояние приложения не зарегистрировано", args.command());
}

// The settings lock is held only while the five values are copied, never across file work.
Sandbox sandbox_of(AppState& state) {
    auto guard = state.config.lock();
    return project_root(*guard);
}

cmd::Command task(std::string name, cmd::Body body) { return cmd::Command{std::move(name), cmd::Runs::task, std::move(body)}; }

}  // namespace

cmd::Table file_command_table() {
    using namespace file_commands;
    cmd::Table t;
    t.push_back(task("fs_list", [](cmd::Context& ctx, const cmd::Args& args) -> cmd::Result {
        if (!ctx.state) return std::unexpected(missing_state(args));
        auto path = KV_TRY(args.required<std::string>("path"));
        return list(sandbox_of(*ctx.state), path);
    }));
    t.push_back(task("fs_read", [](cmd::Context& ctx, const cmd::Args& args) -> cmd::Result {
        if (!ctx.state) return std::unexpected(missing_state(args));
        auto path = KV_TRY(args.required<std::string>("path"));
        return read(sandbox_of(*ctx.state), path);
    }));
    t.push_back(task("fs_write", [](cmd::Context& ctx, const cmd::Args& args) -> cmd::Result {
        if (!ctx.state) return std::unexpected(missing_state(args));
        auto path = KV_TRY(args.required<std::string>("path"));
        auto text = KV_TRY(args.required<std::string>("text"));
        return write(sandbox_of(*ctx.state), path, text);
    }));
    t.push_back(task("fs_delete", [](cmd::Context& ctx, const cmd::Args& args) -> cmd::Result {
        if (!ctx.state) return std::unexpected(missing_state(args));
        auto path = KV_TRY(args.required<std::string>("path"));
        return remove(sandbox_of(*ctx.state), path);
    }));
    t.push_back(task("fs_restore", [](cmd::Context& ctx, const cmd::Args& args) -> cmd::Result {
        if (!ctx.state) return std::unexpected(missing_state(args));
        auto grave = KV_TRY(args.required<std::string>("grave"));
        auto to = KV_TRY(args.required<std::string>("to"));
        return restore(sandbox_of(*ctx.state), grave, to);
    }));
    t.push_back(task("fs_feed", [](cmd::Context& ctx, const cmd::Args& args) -> cmd::Result {
        if (!ctx.state) return std::unexpected(missing_state(args));
        return feed(sandbox_of(*ctx.state));
    }));
    t.push_back(task("set_sandbox_level", [](cmd::Context& ctx, const cmd::Args& args) -> cmd::Result {
        if (!ctx.state) return std::unexpected(missing_state(args));
        // Read before the lock: an unknown level changes nothing.
        auto level = KV_TRY(args.required<Level>("level"));
        auto guard = ctx.state->config.lock();
        return set_level(*guard, level, config_path());
    }));
    return t;
}

}  // namespace kv
