#include "shell/command_table.h"

#include <map>

#include "jobs/gcal.h"
#include "recorder/notes.h"
#include "settings/config.h"
#include "settings/people.h"
#include "shell/brain_commands.h"
#include "shell/component_commands.h"
#include "shell/file_commands.h"
#include "shell/job_commands.h"
#include "shell/key_commands.h"
#include "shell/link_commands.h"
#include "shell/model_commands.h"
#include "shell/note_commands.h"
#include "shell/page_commands.h"
#include "shell/panel_commands.h"
#include "shell/people_commands.h"
#include "shell/readiness_commands.h"
#include "shell/settings_commands.h"
#include "shell/source_commands.h"
#include "shell/sync_commands.h"
#include "shell/update_commands.h"
#include "shell/world_commands.h"

namespace kv {

namespace {

using cmd::Runs;
using enum ArgType;

constexpr unsigned S = kInjectState, R = kInjectRuntime, L = kInjectList, A = kInjectApp;

template <class T>
std::expected<void, std::string> need(const cmd::Args& args, std::string_view key) {
    auto r = args.required<T>(key);
    if (!r) return std::unexpected(r.error());
    return {};
}

template <class T>
std::expected<void, std::string> maybe(const cmd::Args& args, std::string_view key) {
    auto r = args.optional<T>(key);
    if (!r) return std::unexpected(r.error());
    return {};
}

std::expected<void, std::string> read_arg(const cmd::Args& args, const ArgSpec& a) {
    switch (a.type) {
        case str: return need<std::string>(args, a.key);
        case opt_str: return maybe<std::string>(args, a.key);
        case boolean: return need<bool>(args, a.key);
        case mode: return need<Mode>(args, a.key);
        case channel: return need<Channel>(args, a.key);
        case level: return need<Level>(args, a.key);
        case skills: return need<std::vector<Skill>>(args, a.key);
        case change: return need<jobs::Change>(args, a.key);
        case opt_strs: return maybe<std::vector<std::string>>(args, a.key);
        case opt_str_map: return maybe<std::map<std::string, std::string>>(args, a.key);
    }
    return {};
}

std::string unregistered(std::string_view param, std::string_view type, std::string_view command) {
    return fmt::format("состояние `{}` ({}) для команды `{}` не зарегистрировано", param, type, command);
}

}  // namespace

const std::vector<CommandSpec>& command_specs() {
    static const std::vector<CommandSpec> specs = {
        // Settings, secrets and workspace
        {"get_config", Runs::task, S, {}},
        {"set_channel", Runs::task, S, {{"channel", channel}}},
        {"set_meetings_folder", Runs::task, S, {{"path", str}}},
        {"finish_setup", Runs::task, S, {{"mode", mode}, {"autostart", boolean}}},
        {"set_secret", Runs::task, A | S | R, {{"name", str}, {"value", str}}},
        {"verify_secret", Runs::task, 0, {{"name", str}}},
        // The keyring answers over D-Bus and may never answer: never on the window's thread.
        {"secrets_status", Runs::task, 0, {}},
        {"import_env", Runs::task, 0, {{"path", str}}},
        {"prompts_list", Runs::task, 0, {}},
        {"prompt_set", Runs::task, 0, {{"key", str}, {"text", str}}},
        {"fs_list", Runs::task, S, {{"path", str}}},
        {"fs_read", Runs::task, S, {{"path", str}}},
        {"fs_write", Runs::task, S, {{"path", str}, {"text", str}}},
        {"fs_delete", Runs::task, S, {{"path", str}}},
        {"fs_restore", Runs::task, S, {{"grave", str}, {"to", str}}},
        {"fs_feed", Runs::task, S, {}},
        {"set_sandbox_level", Runs::task, S, {{"level", level}}},
        // Update
        {"check_update", Runs::task, A | S, {}},
        {"install_update", Runs::task, A | S, {}},
        // Recorder and meetings
        {"recorder_status", Runs::main, S, {}},
        {"recorder_meetings", Runs::main, S, {}},
        {"processed_meetings", Runs::main, S, {}},
        {"retry_meeting", Runs::main, S, {{"id", str}}},
        {"reprocess_meeting", Runs::main, S, {{"id", str}}},
        {"reprocess_all_meetings", Runs::main, S, {}},
        {"reprocess_all_estimate", Runs::task, S | R, {}},
        {"meetings_folder", Runs::main, S, {}},
        {"record_now", Runs::main, S, {}},
        {"stop_recording", Runs::main, S, {}},
        {"read_note", Runs::task, S, {{"path", str}}},
        {"send_to_telegram", Runs::task, S, {{"text", str}}},
        // Brain and spend
        {"brain_ask", Runs::task, A | S | R, {{"text", str}}},
        {"brain_ready", Runs::task, S | R, {}},
        {"brain_machine", Runs::task, R, {}},
        {"brain_spending", Runs::task, S | R, {}},
        {"set_cloud_proxy", Runs::task, S | R, {{"url", str}}},
        {"models_list", Runs::task, 0, {}},
        {"model_set", Runs::task, R, {{"key", str}, {"model", str}}},
        {"spend_report", Runs::task, R, {}},
        // Components
        {"components", Runs::task, S, {}},
        {"component_logs", Runs::task, S, {{"id", str}}},
        {"load_error", Runs::task, S, {}},
        {"manifests_folder", Runs::task, 0, {}},
        {"make_manifests_dir", Runs::task, 0, {}},
        {"safe_mode", Runs::task, S, {}},
        {"start_component", Runs::task, S, {{"id", str}}},
        {"stop_component", Runs::task, S, {{"id", str}}},
        {"restart_component", Runs::task, S, {{"id", str}}},
        {"refresh_probes", Runs::task, S, {}},
        {"set_mode", Runs::task, S, {{"mode", mode}}},
        {"start_mode", Runs::task, S, {}},
        {"stop_all", Runs::task, S, {}},
        {"mode_needs", Runs::task, R, {}},
        {"detect_hardware", Runs::task, 0, {}},
        {"install_component", Runs::task, S, {{"id", str}}},
        // Link
        {"link_state", Runs::task, S | R, {}},
        {"link_join", Runs::task, S | R, {{"host", str}, {"code", str}}},
        {"link_discover", Runs::task, 0, {}},
        {"link_revoke", Runs::task, 0, {{"fingerprint", str}}},
        {"link_command", Runs::task, R, {{"id", str}, {"action", str}}},
        {"link_components", Runs::task, R, {}},
        // Jobs and sources
        {"jobs_list", Runs::task, L | R, {}},
        {"agent_jobs", Runs::task, R, {}},
        {"jobs_runner", Runs::task, S | R, {}},
        {"job_run", Runs::task, A, {{"id", str}}},
        {"job_toggle", Runs::task, L | R, {{"id", str}, {"enabled", boolean}}},
        {"calendar_upcoming", Runs::task, 0, {}},
        {"calendar_change", Runs::task, 0, {{"change", change}}},
        {"sources_check", Runs::task, S, {}},
        {"sources_state", Runs::task, S, {}},
        {"set_mailbox", Runs::task, S, {{"host", str}, {"user", str}}},
        {"google_login", Runs::task, A, {{"clientId", str}, {"clientSecret", str}}},
        // Guests
        {"people_list", Runs::task, S, {}},
        {"person_save", Runs::task, S | R, {{"id", str}, {"name", str}, {"can", skills}}},
        {"person_remove", Runs::task, S | R, {{"id", str}}},
        {"guest_bot_ready", Runs::task, 0, {}},
        {"guest_bot_state", Runs::task, 0, {}},
        {"state_folder_settle", Runs::task, S, {{"id", str}, {"original", boolean}}},
        {"state_folder_reopen", Runs::task, S, {{"id", str}}},
        // Panels and dashboards
        {"panels_list", Runs::task, 0, {}},
        {"panel_add",
         Runs::task,
         A,
         {{"name", str},
          {"url", str},
          {"prompt", str},
          {"authHeader", opt_str},
          {"authValue", opt_str},
          {"build", opt_str}}},
        {"panel_from_prompt", Runs::task, A, {{"prompt", str}, {"build", opt_str}}},
        {"panel_rebuild", Runs::task, A, {{"id", str}, {"build", opt_str}}},
        {"panel_remove", Runs::task, 0, {{"id", str}}},
        {"panel_build_cancel", Runs::task, 0, {{"build", str}}},
        {"dashboards_list", Runs::task, R, {}},
        {"dashboard_html", Runs::task, R, {{"name", str}}},
        {"dashboard_forget", Runs::task, R, {{"name", str}}},
        {"dashboard_showcase", Runs::task, R, {}},
        {"dashboard_open", Runs::task, A, {{"monitor", opt_str}, {"page", opt_str}, {"pages", opt_strs}}},
        {"dashboard_close", Runs::task, A, {}},
        {"dashboard_monitors", Runs::task, A, {}},
        {"dashboard_fetch",
         Runs::task,
         0,
         {{"url", str}, {"method", opt_str}, {"headers", opt_str_map}, {"body", opt_str}}},
        // Worlds
        {"worlds_list", Runs::task, 0, {}},
        {"world_show", Runs::task, 0, {{"name", str}}},
        {"world_create", Runs::task, 0, {{"name", str}, {"about", str}}},
        {"world_add_lore", Runs::task, 0, {{"name", str}, {"text", str}}},
        {"world_add_character",
         Runs::task,
         0,
         {{"world", str}, {"name", str}, {"appearance", str}, {"wardrobe", str}}},
        {"world_set_portrait", Runs::task, 0, {{"world", str}, {"character", str}, {"path", str}}},
        {"world_forget_character", Runs::task, 0, {{"world", str}, {"character", str}}},
        {"world_make_portrait", Runs::task, 0, {{"world", str}, {"character", str}, {"description", str}}},
        // The page
        {"interface_drawn", Runs::task, A, {{"screen", opt_str}}},
    };
    return specs;
}

std::expected<void, std::string> read_declared(const CommandSpec& spec, const cmd::Context& ctx, const cmd::Args& args) {
    // The application handle is the frame's own and always there; the three states must have been registered.
    if ((spec.inject & kInjectState) && !ctx.state) return std::unexpected(unregistered("state", "AppState", spec.name));
    // In the commands' parameter order: the job list comes before the link wherever both are taken.
    if ((spec.inject & kInjectList) && !ctx.list) return std::unexpected(unregistered("list", "JobList", spec.name));
    if ((spec.inject & kInjectRuntime) && !ctx.runtime)
        return std::unexpected(unregistered("runtime", "LinkRuntime", spec.name));
    for (const ArgSpec& a : spec.args) KV_TRY_VOID(read_arg(args, a));
    return {};
}

cmd::Table provided_commands() {
    cmd::Table all;
    for (cmd::Table part :
         {settings_commands(), key_commands(), model_commands(), file_commands(), sync_commands(), component_commands(),
                          brain_commands(), update_commands(), link_commands(), note_commands(), world_commands(),
                          panel_commands(), job_commands(),
                          source_commands(), people_commands(), page_commands(), readiness_commands()})
        for (cmd::Command& c : part) all.push_back(std::move(c));
    return all;
}

cmd::Table command_table() {
    std::map<std::string, cmd::Command, std::less<>> provided;
    for (cmd::Command& c : provided_commands()) provided.emplace(c.name, std::move(c));

    cmd::Table table;
    table.reserve(command_specs().size());
    for (const CommandSpec& spec : command_specs()) {
        auto it = provided.find(spec.name);
        // Every command has its body (a test holds the table to it); one without would be unknown, not half there.
        if (it == provided.end()) continue;
        if (it->second.text) {
            table.push_back({std::string(spec.name), spec.runs, {},
                             [&spec, text = it->second.text](cmd::Context& ctx, const cmd::Args& args) -> cmd::Text {
                                 KV_TRY_VOID(read_declared(spec, ctx, args));
                                 return text(ctx, args);
                             },
                             it->second.limit});
            continue;
        }
        table.push_back({std::string(spec.name), spec.runs,
                         [&spec, body = it->second.body](cmd::Context& ctx, const cmd::Args& args) -> cmd::Result {
                             KV_TRY_VOID(read_declared(spec, ctx, args));
                             return body(ctx, args);
                         },
                         {},
                         it->second.limit});
    }
    return table;
}

std::size_t largest_answer(std::string_view cmd) {
    // The most a text of so many bytes becomes as a JSON string, with room for the answer's frame: a control
    // character is written \u00XX, six bytes, and a coloured log holds an ESC in every few.
    constexpr auto as_json = [](std::uint64_t bytes) { return static_cast<std::size_t>(6 * bytes + 2 + 4096); };
    if (cmd == "fs_read") return as_json(kPageFileBytes);
    if (cmd == "read_note") return as_json(notes::kNoteLimit);
    return 0;
}

}  // namespace kv
