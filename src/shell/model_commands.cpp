#include "shell/model_commands.h"


#include "base/log.h"
#include "base/text.h"
#include "settings/models.h"
#include "settings/prompts.h"
#include "shell/app_state.h"

namespace kv {

namespace {

constexpr std::chrono::seconds kBrainReplyWait{30};

cmd::Result set_cloud_proxy(cmd::Context& ctx, const cmd::Args& args) {
    std::string url = text::trim(KV_TRY(args.required<std::string>("url")));
    Mode mode = ctx.state->config.snapshot().mode;
    if (mode == Mode::node) {
        auto reply = ctx.runtime->push("proxy.set", json::Json{{"url", url}}, kBrainReplyWait);
        if (!reply) return std::unexpected("Мак не на связи — прокси ему не доехал.");
        log::info("korvane::shell", fmt::format("прокси на мак: {}", *reply));
        return nullptr;
    }
    auto g = KV_TRY(ctx.state->config.change());
    g->cloud_proxy = url.empty() ? std::nullopt : std::optional<std::string>(url);
    // The address may carry a password: the settings file is private, and the error text never echoes it.
    KV_TRY_VOID(g.save());
    return nullptr;
}

cmd::Result models_list(cmd::Context&, const cmd::Args&) { return models_view(); }

cmd::Result model_set(cmd::Context& ctx, const cmd::Args& args) {
    std::string key = KV_TRY(args.required<std::string>("key"));
    std::string model = KV_TRY(args.required<std::string>("model"));
    KV_TRY_VOID(set_model(key, model));
    auto reply = ctx.runtime->push("models.set", json::Json{{"models", model_choices()}}, kBrainReplyWait);
    if (reply) log::info("korvane::shell", fmt::format("модели уехали мозгу: {}", *reply));
    return models_view();
}

cmd::Result prompts_list_command(cmd::Context&, const cmd::Args&) { return prompts_list(); }

cmd::Result prompt_set_command(cmd::Context&, const cmd::Args& args) {
    std::string key = KV_TRY(args.required<std::string>("key"));
    std::string body = KV_TRY(args.required<std::string>("text"));
    return prompt_set(key, body);
}

}  // namespace

cmd::Table model_commands() {
    return {
        {"set_cloud_proxy", cmd::Runs::task, set_cloud_proxy},
        {"models_list", cmd::Runs::task, models_list},
        {"model_set", cmd::Runs::task, model_set},
        {"prompts_list", cmd::Runs::task, prompts_list_command},
        {"prompt_set", cmd::Runs::task, prompt_set_command},
    };
}

}  // namespace kv
