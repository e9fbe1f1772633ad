#include "shell/update_commands.h"

#include "base/library_text.h"
#include "platform/linux/desktop_common.h"
#include "shell/app_handle.h"
#include "shell/app_state.h"
#include "ui/context.h"
#include "updater/minisign.h"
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

// Where the channel selector is, for texts that send the user to it.
constexpr std::string_view kChannelPlace = "смените канал внизу боковой панели («канал обновлений»)";

// The updater's texts are English; the user reads a Russian reason in their place (the set is finite, and the
// texts of the updater that are already Russian pass unchanged).
std::string russian_reason(std::string_view why) {
    constexpr std::string_view download = "Download request failed with status: ";
    constexpr std::string_view not_written = "the new executable was not written: ";
    if (why == updater::kBadSignature) return "подпись сборки не сошлась";
    if (why == updater::kBadEncoding) return "подпись сборки не читается";
    if (why == updater::kNoReleaseJson) return "описание сборки на сервере не читается";
    if (why == updater::kNotExecutable) return "на сервере лежит не программа Korvane";
    if (why == updater::kNoTemporary) return "не создать временную папку для загрузки";
    if (why == updater::kNoExtractPath) return "не понять, куда класть загруженную сборку";
    constexpr std::string_view not_https = "the update endpoint must use https: ";
    constexpr std::string_view bad_version = "the current version `";
    if (why.starts_with(download)) return fmt::format("сборка не скачалась, сервер ответил {}", why.substr(download.size()));
    if (why == "no update endpoint is set") return "адрес сервера обновлений не задан";
    if (why.starts_with(not_https))
        return fmt::format("адрес сервера обновлений не https: {}", why.substr(not_https.size()));
    if (why.starts_with(bad_version)) {
        std::string_view rest = why.substr(bad_version.size());
        return fmt::format("номер версии этой сборки «{}» не читается", rest.substr(0, rest.find('`')));
    }
    if (why.starts_with(not_written))
        return fmt::format("новый файл программы не записан: {}", russian_library_text(why.substr(not_written.size())));
    return russian_library_text(why);
}

// What the user can do after an updater failure, by the updater's text.
std::string next_step(std::string_view why) {
    if (why == updater::kBadSignature || why == updater::kBadEncoding)
        return "Такую сборку ставить нельзя: дождитесь следующей и проверьте снова.";
    if (why == updater::kNoReleaseJson)
        return fmt::format("Повторите проверку позже или {}.", kChannelPlace);
    if (why == updater::kNotExecutable) return "Дождитесь следующей сборки.";
    if (why.starts_with("Download request failed"))
        return "Проверьте сеть и нажмите «Обновления» ещё раз.";
    return "Попробуйте ещё раз позже.";
}

// The reason, said in Russian, inside a sentence that says where things stand and what to do next.
std::string not_checked(const std::string& why) {
    return fmt::format("Не узнать, есть ли обновление: {}. Ничего не установлено, работающая версия не тронута. {}",
                       russian_reason(why), next_step(why));
}
std::string not_installed(std::string why) {
    // Some of the updater's texts already end with the verdict; it is said once.
    for (std::string_view tail : {": обновление не установлено", " — обновление не установлено"})
        if (why.ends_with(tail)) why.resize(why.size() - tail.size());
    return fmt::format("Обновление не установлено: {}. Работающая версия не тронута. {}", russian_reason(why),
                       next_step(why));
}

cmd::Result check_update(cmd::Context& ctx, const UpdateOptions& o) {
    auto address = KV_TRY(update_endpoint(*ctx.state, o));
    auto updater = make_updater(o, address);
    if (!updater) return std::unexpected(not_checked(updater.error()));
    auto found = updater->check();
    if (!found) return std::unexpected(not_checked(found.error()));
    if (!*found) return nullptr;
    json::Json info = json::Json::object();
    info["version"] = (*found)->version;
    info["current_version"] = (*found)->current_version;
    info["notes"] = optional_text((*found)->notes);
    info["date"] = optional_text((*found)->date);
    return info;
}

cmd::Result install_update(cmd::Context& ctx, const UpdateOptions& o) {
    AppState& state = *ctx.state;
    std::lock_guard turn(o.gate->mutex);
    if (o.gate->replaced) return std::unexpected(std::string("Обновление уже установлено, Korvane перезапускается"));
    if (auto busy = busy_components(state.supervisor->snapshot()); !busy.empty())
        return std::unexpected(fmt::format("Сейчас перезапускаться нельзя: {} ещё не в работе", joined(busy)));
    auto address = KV_TRY(update_endpoint(state, o));
    auto updater = make_updater(o, address);
    if (!updater) return std::unexpected(not_installed(updater.error()));
    auto found = updater->check();
    if (!found) return std::unexpected(not_installed(found.error()));
    if (!*found) return std::unexpected(std::string("обновлений нет"));
    auto file = updater->download(**found, o.executable);
    if (!file) return std::unexpected(not_installed(file.error()));
    if (auto done = updater::install(std::move(*file), o.executable); !done)
        return std::unexpected(not_installed(done.error()));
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
