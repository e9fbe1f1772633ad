#include "shell/file_commands.h"

#include "base/text.h"
#include "shell/app_state.h"

namespace kv {

Sandbox project_root(const Config& c) {
    return Sandbox{c.workspace, c.workspace / kProjectName, c.workspace_quota_gb, 512, c.sandbox_level};
}

namespace fs_cmd {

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

cmd::Text read(const Sandbox& sb, const std::string& path) {
    auto bytes = sandbox_read(sb, as_path(path), kPageFileBytes);
    if (!bytes) return std::unexpected(bytes.error().message());
    if (!text::is_valid_utf8(*bytes)) return std::unexpected(std::string("это не текстовый файл"));
    // Written once at its size, without a tree and a growing copy beside it: the text of a file of control
    // characters is six times the file.
    std::string answer;
    answer.reserve(json::string_size(*bytes));
    json::append_string(answer, *bytes);
    return answer;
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

}  // namespace fs_cmd

namespace {

// The settings lock is held only while the five values are copied, never across file work.
Sandbox sandbox_of(cmd::Context& ctx) {
    auto guard = ctx.state->config.lock();
    return project_root(*guard);
}

cmd::Result fs_list(cmd::Context& ctx, const cmd::Args& args) {
    auto path = KV_TRY(args.required<std::string>("path"));
    return fs_cmd::list(sandbox_of(ctx), path);
}

cmd::Text fs_read(cmd::Context& ctx, const cmd::Args& args) {
    auto path = KV_TRY(args.required<std::string>("path"));
    return fs_cmd::read(sandbox_of(ctx), path);
}

cmd::Result fs_write(cmd::Context& ctx, const cmd::Args& args) {
    auto path = KV_TRY(args.required<std::string>("path"));
    auto text = KV_TRY(args.required<std::string>("text"));
    return fs_cmd::write(sandbox_of(ctx), path, text);
}

cmd::Result fs_delete(cmd::Context& ctx, const cmd::Args& args) {
    auto path = KV_TRY(args.required<std::string>("path"));
    return fs_cmd::remove(sandbox_of(ctx), path);
}

cmd::Result fs_restore(cmd::Context& ctx, const cmd::Args& args) {
    auto grave = KV_TRY(args.required<std::string>("grave"));
    auto to = KV_TRY(args.required<std::string>("to"));
    return fs_cmd::restore(sandbox_of(ctx), grave, to);
}

cmd::Result fs_feed(cmd::Context& ctx, const cmd::Args&) { return fs_cmd::feed(sandbox_of(ctx)); }

cmd::Result set_sandbox_level(cmd::Context& ctx, const cmd::Args& args) {
    // Read before the lock: an unknown level changes nothing.
    Level level = KV_TRY(args.required<Level>("level"));
    auto guard = KV_TRY(ctx.state->config.change());
    guard->sandbox_level = level;
    KV_TRY_VOID(guard.save());
    return json::Json(nullptr);
}

}  // namespace

cmd::Table file_commands() {
    return {
        {"fs_list", cmd::Runs::task, fs_list},
        {"fs_read", cmd::Runs::task, {}, fs_read},
        {"fs_write", cmd::Runs::task, fs_write},
        {"fs_delete", cmd::Runs::task, fs_delete},
        {"fs_restore", cmd::Runs::task, fs_restore},
        {"fs_feed", cmd::Runs::task, fs_feed},
        {"set_sandbox_level", cmd::Runs::task, set_sandbox_level},
    };
}

}  // namespace kv
