#include "shell/panel_commands.h"

#include "panels/commands.h"
#include "panels/dashboards.h"
#include "panels/rules.h"
#include "panels/view.h"
#include "panels/window.h"
#include "shell/app_handle.h"
#include "shell/app_state.h"

namespace kv {

namespace {

// The link runtime as the panels see it: no window gets the answer's parts.
class RuntimeLink final : public panels::BrainLink {
public:
    explicit RuntimeLink(LinkRuntime& runtime) : runtime_(runtime) {}
    // Kept alive by the link itself, for an ask that may outlive its command.
    explicit RuntimeLink(std::shared_ptr<LinkRuntime> runtime) : owner_(std::move(runtime)), runtime_(*owner_) {}
    std::optional<std::string> ask_agent(const std::string& question, std::chrono::milliseconds limit) override {
        return runtime_.ask_agent(question, limit, std::nullopt);
    }
    std::optional<json::Json> state(const std::string& name) override { return runtime_.state(name); }
    std::optional<std::string> push(const std::string& kind, const json::Json& payload,
                                    std::chrono::seconds wait) override {
        return runtime_.push(kind, payload, wait);
    }

private:
    std::shared_ptr<LinkRuntime> owner_;
    LinkRuntime& runtime_;
};

// The brain of a command: the application's link and router, the waits of the table.
struct CommandBrain {
    panels::PanelBrain brain;
    CommandBrain(const AppHandle& app, const PanelWaits& waits, std::string build = {}) {
        brain.build = std::move(build);
        brain.link = std::make_shared<RuntimeLink>(app.link_ptr());
        brain.router = app.state().brain;
        brain.link_limit = waits.link;
        brain.build_limit = waits.build;
        brain.fetch = waits.fetch;
    }
};

// The page's name for the build, which its «Отменить» names; a build without one is cancelled by nothing.
std::expected<std::string, std::string> build_of(const cmd::Args& args) {
    return KV_TRY(args.optional<std::string>("build")).value_or(std::string());
}

// The commands that ask the brain reach it through the application handle, which the bridge always gives.
std::expected<void, std::string> need_app(const cmd::Context& ctx) {
    if (!ctx.app) return std::unexpected(std::string("приложение не запущено"));
    return {};
}

cmd::Result views_answer(const panels::ViewsResult& r) {
    if (!r) return std::unexpected(r.error());
    return panels::views_to_json(*r);
}

// The commands' own answer: the list written straight to text.
cmd::Text views_text(const panels::ViewsResult& r) {
    if (!r) return std::unexpected(r.error());
    auto text = panels::views_to_text(*r);
    if (!text) return std::unexpected(text.error().message());
    return std::move(*text);
}

cmd::Text panel_add(cmd::Context& ctx, const cmd::Args& args, const PanelWaits& waits) {
    panels::AddRequest r;
    r.name = KV_TRY(args.required<std::string>("name"));
    r.url = KV_TRY(args.required<std::string>("url"));
    r.prompt = KV_TRY(args.required<std::string>("prompt"));
    r.auth_header = KV_TRY(args.optional<std::string>("authHeader"));
    r.auth_value = KV_TRY(args.optional<std::string>("authValue"));
    std::string build = KV_TRY(build_of(args));
    KV_TRY_VOID(need_app(ctx));
    CommandBrain b(*ctx.app, waits, std::move(build));
    return views_text(panels::panel_add(b.brain, r));
}

cmd::Text panel_from_prompt(cmd::Context& ctx, const cmd::Args& args, const PanelWaits& waits) {
    std::string prompt = KV_TRY(args.required<std::string>("prompt"));
    std::string build = KV_TRY(build_of(args));
    KV_TRY_VOID(need_app(ctx));
    CommandBrain b(*ctx.app, waits, std::move(build));
    return views_text(panels::panel_from_prompt(b.brain, prompt));
}

cmd::Text panel_rebuild(cmd::Context& ctx, const cmd::Args& args, const PanelWaits& waits) {
    std::string id = KV_TRY(args.required<std::string>("id"));
    std::string build = KV_TRY(build_of(args));
    KV_TRY_VOID(need_app(ctx));
    CommandBrain b(*ctx.app, waits, std::move(build));
    return views_text(panels::panel_rebuild(b.brain, id));
}

cmd::Text panel_remove(const cmd::Args& args, const PanelWaits& waits) {
    std::string id = KV_TRY(args.required<std::string>("id"));
    return views_text(panels::panel_remove(id, waits.fetch));
}

// The page's answer takes the bridge's reserve at its size: the file's before it is read, then the text's as
// written, escapes included.
cmd::Text dashboard_html(cmd::Context& ctx, const cmd::Args& args, const PanelWaits& waits) {
    std::string name = KV_TRY(args.required<std::string>("name"));
    RuntimeLink link(*ctx.runtime);
    auto room = [&](std::size_t bytes) { return !ctx.answer_room || ctx.answer_room(bytes, waits.fetch_room); };
    const std::string html = KV_TRY(panels::dashboard_html(link, name, room));
    const std::size_t bytes = json::string_size(html);
    if (!room(bytes)) return std::unexpected(std::string(panels::kPageNoRoom));
    std::string out;
    out.reserve(bytes);
    if (!json::append_string(out, html)) return std::unexpected(std::string(json::kInvalidUtf8));
    return out;
}

cmd::Result dashboard_forget(cmd::Context& ctx, const cmd::Args& args) {
    std::string name = KV_TRY(args.required<std::string>("name"));
    RuntimeLink link(*ctx.runtime);
    return panels::pages_to_json(KV_TRY(panels::dashboard_forget(link, name)));
}

cmd::Result dashboard_open(cmd::Context& ctx, const cmd::Args& args, const PanelWaits& waits) {
    panels::OpenRequest r;
    r.monitor = KV_TRY(args.optional<std::string>("monitor"));
    r.page = KV_TRY(args.optional<std::string>("page"));
    r.pages = KV_TRY(args.optional<std::vector<std::string>>("pages"));
    KV_TRY_VOID(need_app(ctx));
    return KV_TRY(panels::dashboard_open(ctx.app->desktop(), r, waits.dashboard_pause));
}

cmd::Result dashboard_close(cmd::Context& ctx, const cmd::Args&) {
    KV_TRY_VOID(need_app(ctx));
    KV_TRY_VOID(panels::dashboard_close(ctx.app->desktop()));
    return json::Json(nullptr);
}

cmd::Result dashboard_monitors(cmd::Context& ctx, const cmd::Args&) {
    KV_TRY_VOID(need_app(ctx));
    return json::Json(KV_TRY(panels::dashboard_monitors(ctx.app->desktop())));
}

// The body takes its room in the bridge's reserve as it arrives, before its bytes are held; the answer is written
// straight to its text at the size it will have, once the reserve also has room for it beside the decoded body
// it is written from: a body of control characters is six times its bytes.
cmd::Text dashboard_fetch(cmd::Context& ctx, const cmd::Args& args, const PanelWaits& waits) {
    panels::FetchRequest r;
    r.url = KV_TRY(args.required<std::string>("url"));
    r.method = KV_TRY(args.optional<std::string>("method"));
    auto headers = KV_TRY((args.optional<std::map<std::string, std::string>>("headers")));
    if (headers)
        for (auto& [k, v] : *headers) r.headers.emplace_back(k, v);
    r.body = KV_TRY(args.optional<std::string>("body"));
    // Asked for the page alone: when it goes (its window closed or reloaded, the program quits) the request ends.
    StopScope page(ctx.page ? ctx.page : current_stop());
    bool starved = false;
    panels::BodyRoom body_room;
    if (ctx.answer_room)
        body_room = [&](std::size_t bytes) {
            if (ctx.answer_room(bytes, waits.fetch_room)) return true;
            starved = true;
            return false;
        };
    auto fetched = panels::dashboard_fetch(r, body_room);
    if (starved) return std::unexpected(std::string(kFetchNoRoom));
    panels::FetchResult result = KV_TRY(std::move(fetched));
    const std::string head = fmt::format(R"({{"status":{},"body":)", result.status);
    const std::size_t bytes = head.size() + json::string_size(result.body) + 1;
    if (ctx.answer_room && !ctx.answer_room(bytes + result.body.size(), waits.fetch_room))
        return std::unexpected(std::string(kFetchNoRoom));
    std::string out;
    out.reserve(bytes);
    out += head;
    if (!json::append_string(out, result.body)) return std::unexpected(std::string(json::kInvalidUtf8));
    out += '}';
    return out;
}

class ShellPanels final : public Panels {
public:
    explicit ShellPanels(PanelWaits waits) : waits_(waits) {}
    std::optional<std::string> panel_intent(const std::string& text) override { return panels::panel_intent(text); }
    std::expected<json::Json, std::string> panel_from_prompt(const AppHandle& app, const std::string& prompt) override {
        CommandBrain b(app, waits_);
        return views_answer(panels::panel_from_prompt(b.brain, prompt));
    }

private:
    PanelWaits waits_;
};

}  // namespace

cmd::Table panel_commands(PanelWaits w) {
    using cmd::Args;
    using cmd::Context;
    using cmd::Runs;
    return {
        {"panels_list", Runs::task, {},
         [w](Context&, const Args&) { return views_text(panels::panels_view(w.fetch)); }},
        {"panel_add", Runs::task, {}, [w](Context& ctx, const Args& a) { return panel_add(ctx, a, w); }},
        {"panel_from_prompt", Runs::task, {},
         [w](Context& ctx, const Args& a) { return panel_from_prompt(ctx, a, w); }},
        {"panel_rebuild", Runs::task, {}, [w](Context& ctx, const Args& a) { return panel_rebuild(ctx, a, w); }},
        {"panel_remove", Runs::task, {}, [w](Context&, const Args& a) { return panel_remove(a, w); }},
        {"panel_build_cancel", Runs::task,
         [](Context&, const Args& a) -> cmd::Result {
             return panels::cancel_build(KV_TRY(a.required<std::string>("build")));
         }},
        {"dashboards_list", Runs::task,
         [](Context& ctx, const Args&) -> cmd::Result {
             RuntimeLink link(*ctx.runtime);
             return panels::pages_to_json(panels::dashboards_list(link));
         }},
        {"dashboard_html", Runs::task, {}, [w](Context& ctx, const Args& a) { return dashboard_html(ctx, a, w); }},
        {"dashboard_forget", Runs::task, dashboard_forget},
        {"dashboard_showcase", Runs::task,
         [](Context& ctx, const Args&) -> cmd::Result {
             RuntimeLink link(*ctx.runtime);
             std::optional<panels::Showcase> s = panels::dashboard_showcase(link);
             return s ? s->to_json() : json::Json(nullptr);
         }},
        {"dashboard_open", Runs::task, [w](Context& ctx, const Args& a) { return dashboard_open(ctx, a, w); }},
        {"dashboard_close", Runs::task, dashboard_close},
        {"dashboard_monitors", Runs::task, dashboard_monitors},
        {"dashboard_fetch", Runs::task, {},
         [w](Context& ctx, const Args& a) { return dashboard_fetch(ctx, a, w); },
         cmd::Limit{kFetchesRunning, kFetchesWaiting, std::string(kFetchesRefused)}},
    };
}

std::shared_ptr<Panels> make_panels(PanelWaits waits) { return std::make_shared<ShellPanels>(waits); }

}  // namespace kv
