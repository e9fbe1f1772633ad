#include "shell/brain_commands.h"

#include <algorithm>
#include <chrono>
#include <exception>

#include "base/async.h"
#include "brain/ask.h"
#include "brain/spend_report.h"
#include "brain/spending.h"
#include "bridge/server.h"
#include "shell/app_handle.h"
#include "shell/app_state.h"
#include "shell/services.h"

namespace kv {

namespace {

constexpr std::string_view kUnpairedNode =
    "Эта машина — узел: думает за неё мак, а он с ней ещё не сопряжён, так что спросить некого. Сопрягите мак на "
    "вкладке «Связь с маком» — тогда вопросы пойдут к нему.";

bool node_mode(AppState& state) {
    auto config = state.config.lock();
    return config->mode == Mode::node;
}

// Each piece of a local answer to every window; a piece that cannot be sent is dropped and the answer goes on.
DeltaSink delta_sink(std::optional<AppHandle> app) {
    return [app = std::move(app)](const std::string& piece) {
        if (!app) return;
        try {
            (void)app->emit(bridge::kBrainDelta, json::Json(piece));
        } catch (const std::exception&) {
        }
    };
}

// The `name` of the panel of the last PanelView; empty when the list or the view holds none.
std::string last_panel_name(const json::Json& views) {
    if (!views.is_array() || views.empty()) return {};
    const json::Json& last = views.back();
    if (!last.is_object()) return {};
    auto panel = last.find("panel");
    if (panel == last.end() || !panel->is_object()) return {};
    auto name = panel->find("name");
    return name != panel->end() && name->is_string() ? name->get<std::string>() : std::string();
}

// A panel request builds the panel whatever the mode; otherwise the paired brain, and outside node mode the local
// router when the brain gives no answer in time. The body runs on the blocking pool.
cmd::Result brain_ask(cmd::Context& ctx, const cmd::Args& args, const AskWaits& waits) {
    auto text = args.required<std::string>("text");
    if (!text) return std::unexpected(text.error());
    std::optional<AppHandle> app;
    if (ctx.app) app = *ctx.app;

    if (Panels* panels = ctx.state->panels.get()) {
        if (std::optional<std::string> phrase = panels->panel_intent(*text)) {
            std::expected<std::string, std::string> built = std::unexpected(std::string("приложение не запущено"));
            if (app) {
                auto list = panels->panel_from_prompt(*app, *phrase);
                if (!list) built = std::unexpected(list.error());
                else built = last_panel_name(*list);
            }
            return ask_result_json(panel_answer(built));
        }
    }

    // The answer's line says how long the user waited: the mac's answer, its silence and a local answer after the
    // mac's short wait alike (the link's answers carry no time of their own).
    const auto asked = std::chrono::steady_clock::now();
    auto waited = [&](AskResult r) {
        const auto wall = static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - asked).count());
        r.took_ms = std::max(r.took_ms, wall);
        return ask_result_json(r);
    };
    const bool node = node_mode(*ctx.state);
    // A node thinks on its mac: with none paired there is nobody to ask and nothing to queue for.
    if (node && !ctx.runtime->is_paired()) return std::unexpected(std::string(kUnpairedNode));
    if (auto answer = ctx.runtime->ask_agent(*text, node ? waits.node : waits.other, app))
        return waited(mac_answer(std::move(*answer)));
    if (node) {
        std::optional<std::string> status;
        if (ctx.runtime->has_channel()) status = ctx.runtime->status_text();
        return waited(mac_silent(status ? *status : std::string(kNoChannelLine)));
    }

    const bool paired = ctx.runtime->is_paired();
    if (!ctx.state->brain) return std::unexpected(BrainError::unreachable("локальный мозг не собран").message());
    auto answer = ask_locally(*ctx.state->brain, *text, paired, delta_sink(std::move(app)));
    if (!answer) return std::unexpected(answer.error());
    return waited(std::move(*answer));
}

// Nothing paired: null at once; otherwise what the brain says of its machine, unchanged, or null.
cmd::Result brain_machine(cmd::Context& ctx, const cmd::Args&) {
    if (!ctx.runtime->has_channel()) return nullptr;
    std::optional<json::Json> machine = ctx.runtime->state("машина");
    if (!machine) return nullptr;
    return std::move(*machine);
}

// In node mode the brain is the paired machine: ready while its channel is online; the local runtime is not asked.
// Otherwise the local router's health; the body already runs on the blocking pool.
cmd::Result brain_ready(cmd::Context& ctx, const cmd::Args&) {
    if (node_mode(*ctx.state)) return ctx.runtime->has_channel() && ctx.runtime->online();
    if (!ctx.state->brain) return false;
    try {
        return ctx.state->brain->health();
    } catch (const std::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
}

// The paired brain's figures when it answers with a readable "spending", else this machine's month totals.
cmd::Result brain_spending(cmd::Context& ctx, const cmd::Args&) {
    if (std::optional<json::Json> answer = ctx.runtime->spend(); answer && answer->is_object()) {
        if (auto it = answer->find("spending"); it != answer->end())
            if (auto s = spending_from_json(json::from_json(*it))) return spending_to_json(*s);
    }
    return spending_to_json(ctx.state->brain ? ctx.state->brain->spending_snapshot() : Spending{});
}

// Runs on the blocking pool: the brain's answer is awaited here, the report's requests on the runtime.
cmd::Result spend_report_command(cmd::Context& ctx, const cmd::Args&) {
    std::optional<json::Json> brain = ctx.runtime->spend();
    // The report's requests run on the runtime's threads, beyond this body's stop: a quit is handed to them.
    SpendReportOptions options;
    options.stop = current_stop();
    return block_on(spend_report(std::move(brain), std::move(options)));
}

}  // namespace

cmd::Table brain_commands(AskWaits waits) {
    return {
        {"brain_ask", cmd::Runs::task,
         [waits](cmd::Context& ctx, const cmd::Args& args) { return brain_ask(ctx, args, waits); }},
        {"brain_machine", cmd::Runs::task, brain_machine},
        {"brain_ready", cmd::Runs::task, brain_ready},
        {"brain_spending", cmd::Runs::task, brain_spending},
        {"spend_report", cmd::Runs::task, spend_report_command},
    };
}

}  // namespace kv
