#include "shell/source_commands.h"

#include "base/async.h"
#include "base/error.h"
#include "base/text.h"
#include "jobs/gcal.h"
#include "jobs/google_login.h"
#include "jobs/mail/letters.h"
#include "jobs/sources_check.h"
#include "settings/disk.h"
#include "settings/secrets.h"
#include "settings/service_url.h"
#include "shell/app_state.h"
#include "shell/job_commands.h"

namespace kv {

namespace {

// The interface's list covers the next three days.
constexpr int kUpcomingHours = 72;

// ---------------------------------------------------------------------------------------------------------
// Sources and the Google sign-in

constexpr std::string_view kVideoKeySecret = "FAL_KEY";

json::Json mailbox_json(const std::optional<Mailbox>& m) {
    if (!m) return nullptr;
    return json::Json{{"host", m->host}, {"port", m->port}, {"user", m->user}, {"folder", m->folder}};
}

cmd::Result sources_state(cmd::Context& ctx, const cmd::Args&) {
    const bool calendar = secret_present(std::string(jobs::kCalendarUrlSecret));
    const bool google = jobs::google_connected();
    // The keyring is asked outside the settings lock: it may be slow to answer.
    const json::Json mailbox = mailbox_json(ctx.state->config.snapshot().mailbox);
    const bool password = secret_present(std::string(jobs::kMailPasswordSecret));
    const bool video = secret_present(std::string(kVideoKeySecret));
    return json::Json{{"calendar_connected", calendar},
                      {"google_connected", google},
                      {"mailbox", std::move(mailbox)},
                      {"mail_password", password},
                      {"video_key", video}};
}

cmd::Result sources_check(cmd::Context& ctx, const cmd::Args&) {
    jobs::SourcesCheckOptions options;
    options.stop = ctx.state->quitting;  // a quit does not wait for a silent mail server
    auto facts = block_on(jobs::check_sources(ctx.state->config.snapshot(), std::move(options)));
    return jobs::to_json(facts);
}

cmd::Result set_mailbox(cmd::Context& ctx, const cmd::Args& args) {
    const std::string host = text::trim(KV_TRY(args.required<std::string>("host")));
    const std::string user = text::trim(KV_TRY(args.required<std::string>("user")));
    // The host field may carry the port: a server on another port than 993 is reached through it.
    std::optional<jobs::MailHost> at;
    if (!host.empty()) {
        auto parsed = jobs::parse_mail_host(host);
        if (!parsed) return std::unexpected(parsed.error());
        at = std::move(*parsed);
    }
    auto g = KV_TRY(ctx.state->config.change());
    if (host.empty() || user.empty())
        g->mailbox.reset();
    else
        g->mailbox = Mailbox{at->host, at->port, user, default_mail_folder()};
    // A failed save keeps the change in memory; the next save of the settings writes it.
    KV_TRY_VOID(g.save());
    return nullptr;
}

cmd::Result google_login(cmd::Context& ctx, const cmd::Args& args) {
    std::string id = KV_TRY(args.required<std::string>("clientId"));
    std::string secret = KV_TRY(args.required<std::string>("clientSecret"));
    jobs::LoginOptions options;
    options.port = google_login_port();
    auto address = jobs::google_login(id, secret, std::make_shared<LinkJobHost>(*ctx.app), std::move(options));
    if (!address) return std::unexpected(address.error());
    return std::move(*address);
}

}  // namespace

cmd::Table source_commands() {
    using cmd::Args;
    using cmd::Context;
    using cmd::Result;
    return {
        {"calendar_upcoming", cmd::Runs::task,
         [](Context&, const Args&) -> Result {
             auto events = block_on(jobs::upcoming_events(kUpcomingHours));
             if (!events) return std::unexpected(events.error().message());
             return jobs::to_json(*events);
         }},
        {"calendar_change", cmd::Runs::task,
         [](Context&, const Args& args) -> Result {
             std::vector<jobs::Change> one{KV_TRY(args.required<jobs::Change>("change"))};
             auto outcomes = block_on(jobs::apply_calendar_change(one));
             if (!outcomes.front()) return std::unexpected(outcomes.front().error());
             return *outcomes.front();
         }},
        {"sources_state", cmd::Runs::task, sources_state},
        {"sources_check", cmd::Runs::task, sources_check},
        {"set_mailbox", cmd::Runs::task, set_mailbox},
        {"google_login", cmd::Runs::task, google_login},
    };
}

}  // namespace kv
