#include "shell/link_commands.h"

#include <stop_token>

#include "link/frame.h"
#include "linkrt/pairing.h"
#include "settings/state.h"
#include "shell/app_handle.h"
#include "shell/app_state.h"

namespace kv {

namespace {

class ShellLinkHost final : public linkrt::LinkHost {
public:
    explicit ShellLinkHost(std::shared_ptr<AppState> state) : state_(std::move(state)) {}
    Config config() override { return state_->config.snapshot(); }
    std::expected<bool, std::string> update_config(const std::function<bool(Config&)>& change) override {
        auto g = state_->config.change();
        if (!g) return std::unexpected(g.error());
        if (!change(**g)) return false;
        if (auto saved = g->save(); !saved) return std::unexpected(saved.error());
        return true;
    }

private:
    std::shared_ptr<AppState> state_;
};

class AppEvents final : public linkrt::LinkEvents {
public:
    explicit AppEvents(AppHandle app) : app_(std::move(app)) {}
    void emit(std::string_view event, const json::Json& payload) override { (void)app_.emit(event, payload); }

private:
    AppHandle app_;
};

// Blocking forms over the asynchronous core; the callers are on the blocking pool.
class LinkAdapter final : public LinkRuntime {
public:
    // The application's quit ends every wait at the brain at once, whoever waits.
    LinkAdapter(std::shared_ptr<linkrt::LinkRuntime> core, std::stop_token quitting)
        : core_(std::move(core)), on_quit_(std::move(quitting), [weak = std::weak_ptr(core_)] {
              if (auto core = weak.lock()) core->quit();
          }) {}

    void start() override { block_on(core_->start()); }
    std::shared_ptr<link::LinkChannel> channel() override { return block_on(core_->channel()); }
    bool has_channel() override { return block_on(core_->channel()) != nullptr; }
    bool online() override { return block_on(core_->online_channel()) != nullptr; }
    bool is_paired() override { return linkrt::is_paired(); }
    std::optional<std::string> status_text() override { return block_on(core_->status_text()); }
    std::optional<std::string> ask_agent(const std::string& question, Duration limit,
                                         std::optional<AppHandle> app) override {
        std::shared_ptr<linkrt::LinkEvents> events;
        if (app) events = std::make_shared<AppEvents>(std::move(*app));
        return block_on(core_->ask_agent(question, limit, std::move(events)));
    }
    std::expected<json::Json, std::string> request(const std::string& kind, const json::Json& payload,
                                                   int timeout_s) override {
        auto c = block_on(core_->channel());
        if (!c) return std::unexpected(std::string(linkrt::kNoChannel));
        auto answer = block_on(core_->request_online(kind, nlohmann::json(payload), std::chrono::seconds(timeout_s)));
        if (!answer) return std::unexpected(std::string(linkrt::kBrainOffline));
        auto value = link::parse_brain_json(*answer);
        if (!value) return json::Json(*answer);
        return json::Json(*value);
    }
    std::optional<std::string> push(const std::string& kind, const json::Json& payload, std::chrono::seconds wait) override {
        return block_on(core_->request_online(kind, nlohmann::json(payload), wait));
    }
    std::expected<std::string, Unanswered> push_answer(const std::string& kind, const json::Json& payload,
                                                       std::chrono::seconds wait) override {
        auto answer = block_on(core_->request_answer(kind, nlohmann::json(payload), wait));
        if (answer) return std::move(*answer);
        return std::unexpected(answer.error() == linkrt::NoAnswer::offline ? Unanswered::offline : Unanswered::silent);
    }
    std::optional<std::string> set_guests(const std::vector<Person>& people) override {
        return block_on(core_->set_guests(people));
    }
    std::optional<std::string> allow_telegram(const std::vector<std::string>& ids) override {
        return block_on(core_->allow_telegram(ids));
    }
    std::optional<json::Json> state(const std::string& name) override {
        auto value = block_on(core_->state(name));
        if (!value) return std::nullopt;
        return json::Json(*value);
    }
    std::expected<void, std::string> command(const std::string& id, const std::string& action) override {
        return block_on(core_->command(id, action));
    }
    std::expected<json::Json, std::string> view() override { return block_on(core_->view()); }
    std::expected<json::Json, std::string> discover() override { return block_on(core_->discover()); }
    std::expected<json::Json, std::string> revoke(const std::string& fingerprint) override {
        return block_on(core_->revoke(fingerprint));
    }
    json::Json components() override { return block_on(core_->components()); }
    std::expected<json::Json, std::string> join(const std::string& host, const std::string& code) override {
        return block_on(linkrt::join(*core_, host, code));
    }

    const std::shared_ptr<linkrt::LinkRuntime>& core() const { return core_; }

private:
    std::shared_ptr<linkrt::LinkRuntime> core_;
    std::stop_callback<std::function<void()>> on_quit_;
};

cmd::Result link_state(cmd::Context& ctx, const cmd::Args&) { return ctx.runtime->view(); }

cmd::Result link_discover(cmd::Context& ctx, const cmd::Args&) { return ctx.runtime->discover(); }

cmd::Result link_revoke(cmd::Context& ctx, const cmd::Args& args) {
    std::string fingerprint = KV_TRY(args.required<std::string>("fingerprint"));
    return ctx.runtime->revoke(fingerprint);
}

cmd::Result link_command(cmd::Context& ctx, const cmd::Args& args) {
    std::string id = KV_TRY(args.required<std::string>("id"));
    std::string action = KV_TRY(args.required<std::string>("action"));
    if (auto r = ctx.runtime->command(id, action); !r) return std::unexpected(r.error());
    return json::Json(nullptr);
}

cmd::Result link_components(cmd::Context& ctx, const cmd::Args&) { return ctx.runtime->components(); }

cmd::Result link_join(cmd::Context& ctx, const cmd::Args& args) {
    std::string host = KV_TRY(args.required<std::string>("host"));
    std::string code = KV_TRY(args.required<std::string>("code"));
    return ctx.runtime->join(host, code);
}

}  // namespace

std::shared_ptr<LinkRuntime> make_link_runtime(std::shared_ptr<AppState> state, linkrt::LinkOptions options) {
    std::stop_token quitting = stop_token_of(state->quitting);
    auto core = std::make_shared<linkrt::LinkRuntime>(std::make_shared<ShellLinkHost>(std::move(state)), std::move(options));
    return std::make_shared<LinkAdapter>(std::move(core), std::move(quitting));
}

std::shared_ptr<linkrt::LinkRuntime> link_core(LinkRuntime& runtime) {
    auto* adapter = dynamic_cast<LinkAdapter*>(&runtime);
    return adapter ? adapter->core() : nullptr;
}

cmd::Table link_commands() {
    return {
        {"link_state", cmd::Runs::task, link_state},
        {"link_discover", cmd::Runs::task, link_discover},
        {"link_revoke", cmd::Runs::task, link_revoke},
        {"link_command", cmd::Runs::task, link_command},
        {"link_components", cmd::Runs::task, link_components},
        {"link_join", cmd::Runs::task, link_join},
    };
}

}  // namespace kv
