#include "jobs/records.h"

#include "base/error.h"
#include "base/json_tag.h"

namespace kv::jobs {

namespace {

const std::vector<std::string_view> kScheduleTags{"daily", "every-hours"};
const std::vector<std::string_view> kLastRunTags{"never", "ok", "failed"};
const std::vector<std::string_view> kContextNames{"calendar", "mail"};
const std::vector<std::string_view> kActionNames{"video", "calendar"};

std::string_view name_of(Context c) { return kContextNames[static_cast<std::size_t>(c)]; }
std::string_view name_of(Action a) { return kActionNames[static_cast<std::size_t>(a)]; }

}  // namespace

std::optional<std::uint64_t> ended_at(const LastRun& r) {
    if (const auto* ok = std::get_if<RunOk>(&r)) return ok->at;
    if (const auto* failed = std::get_if<RunFailed>(&r)) return failed->at;
    return std::nullopt;
}

json::Result<Job> Job::decode(const json::Value& v) {
    Job job;
    json::Fields f(v, "struct Job");
    f.required("id", job.id)
        .required("name", job.name)
        .required("prompt", job.prompt)
        .required("schedule", job.schedule)
        .optional("context", job.context)
        .optional("action", job.action)
        .optional("strong", job.strong)
        .optional("world", job.world)
        .required("enabled", job.enabled)
        .optional("last", job.last);
    KV_TRY_VOID(f.finish());
    return job;
}

json::Result<Jobs> Jobs::decode(const json::Value& v) {
    Jobs j;
    json::Fields f(v, "struct Jobs");
    f.optional("jobs", j.jobs);
    KV_TRY_VOID(f.finish());
    return j;
}

json::Json to_json(const Schedule& s) {
    json::Json o = json::Json::object();
    if (const auto* d = std::get_if<Daily>(&s)) {
        o["kind"] = "daily";
        o["hour"] = d->hour;
        o["minute"] = d->minute;
    } else {
        o["kind"] = "every-hours";
        o["hours"] = std::get<EveryHours>(s).hours;
    }
    return o;
}

json::Json to_json(const LastRun& r) {
    json::Json o = json::Json::object();
    if (const auto* ok = std::get_if<RunOk>(&r)) {
        o["state"] = "ok";
        o["at"] = ok->at;
        o["took_s"] = ok->took_s;
        o["said"] = ok->said;
    } else if (const auto* failed = std::get_if<RunFailed>(&r)) {
        o["state"] = "failed";
        o["at"] = failed->at;
        o["error"] = failed->error;
    } else {
        o["state"] = "never";
    }
    return o;
}

json::Json to_json(const Job& job) {
    json::Json context = json::Json::array();
    for (Context c : job.context) context.push_back(name_of(c));
    json::Json o = json::Json::object();
    o["id"] = job.id;
    o["name"] = job.name;
    o["prompt"] = job.prompt;
    o["schedule"] = to_json(job.schedule);
    o["context"] = std::move(context);
    o["action"] = job.action ? json::Json(name_of(*job.action)) : json::Json(nullptr);
    o["strong"] = job.strong;
    o["world"] = job.world ? json::Json(*job.world) : json::Json(nullptr);
    o["enabled"] = job.enabled;
    o["last"] = to_json(job.last);
    return o;
}

json::Json to_json(const std::vector<Job>& jobs) {
    json::Json list = json::Json::array();
    for (const Job& job : jobs) list.push_back(to_json(job));
    return list;
}

std::string jobs_file_text(const std::vector<Job>& jobs) {
    json::Json body = json::Json::object();
    body["jobs"] = to_json(jobs);
    // Every text in a job came through the strict reader or from the code, so it is valid UTF-8.
    auto text = json::to_pretty(body);
    return text ? std::move(*text) : std::string();
}

std::optional<std::vector<Job>> read_job_list(const json::Json& value) {
    if (!value.is_array()) return std::nullopt;
    auto list = json::decode<std::vector<Job>>(json::from_json(value));
    if (!list) return std::nullopt;
    return std::move(*list);
}

std::vector<Job> default_jobs() {
    auto job = [](std::string id, std::string name, Schedule schedule, std::vector<Context> context,
                  std::optional<Action> action, bool strong, std::string prompt) {
        Job j;
        j.id = std::move(id);
        j.name = std::move(name);
        j.prompt = std::move(prompt);
        j.schedule = schedule;
        j.context = std::move(context);
        j.action = action;
        j.strong = strong;
        return j;
    };
    using enum Context;
    return {
        job("morning-brief", "Утренняя сводка", Daily{8, 30}, {calendar, mail}, std::nullopt, false,
            "Собери короткую сводку на день по фактам ниже: что сегодня в календаре, какие письма требуют ответа, "
            "на чём стоит сосредоточиться."),
        job("night-video", "Ночная сборка роликов", Daily{3, 0}, {}, Action::video, true,
            "Придумай короткий ролик для соцсетей на завтра."),
        job("calendar-keeper", "Секретарь календаря", EveryHours{6}, {calendar, mail}, Action::calendar, false,
            "Посмотри письма и календарь ниже. Если из писем следует, что встречу надо назначить или перенести, "
            "верни изменения. Ничего не следует — верни пустой список."),
        job("inbox-sweep", "Разбор входящих", EveryHours{4}, {mail}, std::nullopt, false,
            "Разбери письма ниже: какие требуют ответа, а какие подождут. К требующим — набросок ответа в две "
            "строки."),
    };
}

}  // namespace kv::jobs

namespace kv::json {

using namespace kv::jobs;

Result<Schedule> Decoder<Schedule>::decode(const Value& v) {
    std::size_t tag = KV_TRY(read_tag(v, "kind", "internally tagged enum Schedule", kScheduleTags));
    if (tag == 0) {
        Daily d;
        Fields f(v, "struct variant Schedule::Daily");
        f.required("hour", d.hour).required("minute", d.minute);
        KV_TRY_VOID(f.finish());
        return d;
    }
    EveryHours e;
    Fields f(v, "struct variant Schedule::EveryHours");
    f.required("hours", e.hours);
    KV_TRY_VOID(f.finish());
    return e;
}

Result<LastRun> Decoder<LastRun>::decode(const Value& v) {
    std::size_t tag = KV_TRY(read_tag(v, "state", "internally tagged enum LastRun", kLastRunTags));
    if (tag == 0) return NeverRun{};
    if (tag == 1) {
        RunOk ok;
        Fields f(v, "struct variant LastRun::Ok");
        f.required("at", ok.at).required("took_s", ok.took_s).optional("said", ok.said);
        KV_TRY_VOID(f.finish());
        return ok;
    }
    RunFailed failed;
    Fields f(v, "struct variant LastRun::Failed");
    f.required("at", failed.at).required("error", failed.error);
    KV_TRY_VOID(f.finish());
    return failed;
}

Result<Context> Decoder<Context>::decode(const Value& v) {
    return static_cast<Context>(KV_TRY(decode_variant(v, kContextNames)));
}

Result<Action> Decoder<Action>::decode(const Value& v) {
    return static_cast<Action>(KV_TRY(decode_variant(v, kActionNames)));
}

}  // namespace kv::json
