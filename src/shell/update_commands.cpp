#include "shell/update_commands.h"

#include "platform/linux/desktop_common.h"
#include "shell/app_handle.h"
#include "shell/app_state.h"
#include "ui/context.h"
#include "updater/probe.h"
#include "updater/updater.h"

namespace kv {

namespace {

UpdateOptions resolved(UpdateOptions o) {
    if (o.host.empty()) o.host = update_host();
    if (o.pubkey.empty()) o.pubkey = update_pubkey();
    if (o.current_version.empty()) {
        static const std::string version = [] {
            auto ctx = generated_context();
            return ctx ? ctx->identity.version : std::string();
        }();
        o.current_version = version;
    }
    if (o.executable.empty()) o.executable = linux_desktop::start_executable();
    if (!o.gate) {
        static const auto process_gate = std::make_shared<InstallGate>();
        o.gate = process_gate;
    }
    return o;
}

std::expected<updater::Updater, std::string> make_updater(const UpdateOptions& o, const std::string& address) {
    updater::Settings s;
    s.pubkey = o.pubkey;
    s.current_version = o.current_version;
    s.endpoints = {address};
    s.ca_file = updater::trusted_ca();
    s.connect_timeout = o.connect_timeout;
    s.stall_limit = o.stall_limit;
    return updater::Updater::build(std::move(s));
}

json::Json optional_text(const std::optional<std::string>& s) { return s ? json::Json(*s) : json::Json(nullptr); }

// Components still installing or starting, by name in start order.
std::vector<std::string> busy_components(const json::Json& views) {
    std::vector<std::string> names;
    if (!views.is_array()) return names;
    for (const auto& v : views) {
        if (!v.is_object()) continue;
        auto status = v.value("status", json::Json());
        std::string state = status.is_string() ? status.get<std::string>()
                            : status.is_object() ? status.value("state", std::string())
                                                 : std::string();
        if (state == "installing" || state == "starting") names.push_back(v.value("name", std::string()));
    }
    return names;
}

std::string joined(const std::vector<std::string>& names) {
    std::string out;
    for (const auto& n : names) out += (out.empty() ? "" : ", ") + n;
    return out;
}

cmd::Result check_update(cmd::Context& ctx, const UpdateOptions& o) {
    auto address = KV_TRY(update_endpoint(*ctx.state, o));
    auto updater = KV_TRY(make_updater(o, address));
    auto found = KV_TRY(updater.check());
    if (!found) return nullptr;
    json::Json info = json::Json::object();
    info["version"] = found->version;
    info["current_version"] = found->current_version;
    info["notes"] = optional_text(found->notes);
    info["date"] = optional_text(found->date);
    return info;
}

cmd::Result install_update(cmd::Context& ctx, const UpdateOptions& o) {
    AppState& state = *ctx.state;
    std::lock_guard turn(o.gate->mutex);
    if (o.gate->replaced) return std::unexpected(std::string("Обновление уже установлено, Korvane перезапускается"));
    if (auto busy = busy_components(state.supervisor->snapshot()); !busy.empty())
        return std::unexpected(fmt::format("Сейчас перезапускаться нельзя: {} ещё не в работе", joined(busy)));
    auto address = KV_TRY(update_endpoint(state, o));
    auto updater = KV_TRY(make_updater(o, address));
    auto found = KV_TRY(updater.check());
    if (!found) return std::unexpected(std::string("обновлений нет"));
    auto file = KV_TRY(updater.download(*found, o.executable));
    KV_TRY_VOID(updater::install(std::move(file), o.executable));
    o.gate->replaced = true;
    // As the tray's quit does: a running recording is finished and saved before the components go.
    if (state.recorder) state.recorder->shutdown();
    state.supervisor->stop_all();
    ctx.app->desktop().restart();
    return nullptr;
}

}  // namespace

std::expected<std::string, std::string> update_endpoint(AppState& state, const UpdateOptions& options) {
    std::string address, folder;
    {
        auto config = state.config.lock();
        if (config->pinned_version)
            return std::unexpected(fmt::format("Этот инсталл заморожен на версии {}. Обновления не проверяются.",
                                               *config->pinned_version));
        folder = std::string(channel_name(config->channel));
        address = updater::release_address(updater::server_base(options.host), folder);
    }
    updater::ProbeSettings probe;
    probe.limit = options.probe_limit;
    probe.ca_file = updater::trusted_ca();
    KV_TRY_VOID(updater::probe(address, folder, probe));
    return address;
}

cmd::Table update_commands(UpdateOptions options) {
    auto o = std::make_shared<const UpdateOptions>(resolved(std::move(options)));
    return {
        {"check_update", cmd::Runs::task, [o](cmd::Context& ctx, const cmd::Args&) { return check_update(ctx, *o); }},
        {"install_update", cmd::Runs::task,
         [o](cmd::Context& ctx, const cmd::Args&) { return install_update(ctx, *o); }},
    };
}

}  // namespace kv
