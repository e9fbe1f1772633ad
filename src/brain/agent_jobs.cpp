#include "brain/agent_jobs.h"

#include <system_error>

#include "base/error.h"
#include "base/text.h"
#include "brain/json_path.h"
#include "brain/runtime.h"
#include "supervisor/tool_paths.h"

namespace kv {

namespace {

// The member itself when the element has the key (even with an unusable value), else the nested place.
const json::Value* own_else_nested(const json::Value& v, std::string_view key,
                                   std::initializer_list<std::string_view> nested) {
    if (const json::Value* own = member(v, key)) return own;
    return member_path(v, nested);
}

}  // namespace

std::vector<AgentJob> list_cron_jobs(const std::filesystem::path& runtime, std::string_view profile,
                                     std::chrono::milliseconds limit) {
    auto node = node_exe_path(runtime);
    if (!node) return {};
    std::filesystem::path script = runtime / kRuntimeScript;
    std::error_code ec;
    if (auto st = std::filesystem::status(script, ec); ec || !std::filesystem::exists(st)) return {};

    // The token only ever travels in the arguments; they are never logged.
    process::Command cmd(node->string());
    cmd.arg(script.string()).arg("--profile").arg(std::string(profile)).arg("cron").arg("list");
    if (auto token = gateway_token_from_config(profile)) cmd.arg("--token").arg(*token);
    cmd.arg("--json");
    cmd.capture_stderr = false;
    auto out = run_with_timeout(std::move(cmd), limit);
    if (!out) return {};
    return parse_cron_list(*out);
}

std::optional<std::string> run_with_timeout(process::Command cmd, std::chrono::milliseconds limit) {
    // Both streams are drained while the child runs, so a long answer never blocks it on a full pipe.
    auto ran = process::run(std::move(cmd), limit);
    if (!ran) return std::nullopt;
    if (!text::is_valid_utf8(ran->out)) return std::string();
    return std::move(ran->out);
}

std::vector<AgentJob> parse_cron_list(std::string_view output) {
    std::size_t brace = output.find('{');
    if (brace == std::string_view::npos) return {};
    auto v = json::parse(output.substr(brace));
    if (!v) return {};
    const json::Value* jobs = member(*v, "jobs");
    if (!jobs || !jobs->is_array()) return {};
    std::vector<AgentJob> list;
    for (const auto& element : jobs->items)
        if (auto job = agent_job_from_json(element)) list.push_back(std::move(*job));
    return list;
}

std::optional<AgentJob> agent_job_from_json(const json::Value& element) {
    const json::Value* id = member(element, "id");
    if (!id || !id->is_string()) return std::nullopt;
    AgentJob job;
    job.id = id->string;
    const json::Value* name = member(element, "name");
    job.name = name && name->is_string() && !text::is_blank(name->string) ? name->string : job.id;
    const json::Value* enabled = member(element, "enabled");
    job.enabled = enabled && enabled->kind == json::Value::Kind::Bool ? enabled->boolean : true;
    const json::Value* kind = own_else_nested(element, "scheduleKind", {"schedule", "kind"});
    if (kind && kind->is_string()) job.kind = kind->string;
    const json::Value* next = own_else_nested(element, "nextRunAtMs", {"state", "nextRunAtMs"});
    if (next && next->kind == json::Value::Kind::Uint) job.next = next->uint_value / 1000;
    const json::Value* last = own_else_nested(element, "lastRunStatus", {"state", "lastRunStatus"});
    if (last && last->is_string()) job.last = last->string;
    return job;
}

json::Result<AgentJob> read_agent_job(const json::Value& v) {
    AgentJob job;
    if (v.is_array()) {
        if (v.items.size() < 3 || v.items.size() > 6)
            return std::unexpected(v.error(fmt::format("invalid length {}, expected 3 to 6 elements", v.items.size())));
        job.id = KV_TRY(json::decode<std::string>(v.items[0]));
        job.name = KV_TRY(json::decode<std::string>(v.items[1]));
        job.enabled = KV_TRY(json::decode<bool>(v.items[2]));
        if (v.items.size() > 3) job.kind = KV_TRY(json::decode<std::string>(v.items[3]));
        if (v.items.size() > 4) job.next = KV_TRY(json::decode<std::optional<std::uint64_t>>(v.items[4]));
        if (v.items.size() > 5) job.last = KV_TRY(json::decode<std::string>(v.items[5]));
        return job;
    }
    json::Fields f(v, "struct AgentJob");
    f.required("id", job.id)
        .required("name", job.name)
        .required("enabled", job.enabled)
        .optional("kind", job.kind)
        .optional("next", job.next)
        .optional("last", job.last);
    KV_TRY_VOID(f.finish());
    return job;
}

std::optional<std::vector<AgentJob>> read_agent_jobs(const json::Json& value) {
    if (!value.is_array()) return std::nullopt;
    json::Value list = json::from_json(value);
    std::vector<AgentJob> jobs;
    for (const json::Value& item : list.items) {
        auto job = read_agent_job(item);
        if (!job) return std::nullopt;
        jobs.push_back(std::move(*job));
    }
    return jobs;
}

json::Json agent_job_to_json(const AgentJob& job) {
    json::Json j = json::Json::object();
    j["id"] = job.id;
    j["name"] = job.name;
    j["enabled"] = job.enabled;
    j["kind"] = job.kind;
    j["next"] = job.next ? json::Json(*job.next) : json::Json(nullptr);
    j["last"] = job.last;
    return j;
}

json::Json agent_jobs_to_json(const std::vector<AgentJob>& jobs) {
    json::Json list = json::Json::array();
    for (const auto& job : jobs) list.push_back(agent_job_to_json(job));
    return list;
}

}  // namespace kv
