#include "shell/note_commands.h"

#include "recorder/notes.h"
#include "settings/secrets.h"
#include "settings/service_url.h"
#include "shell/app_state.h"

namespace kv {

namespace {

// Each names the screen and the field where the missing piece is set.
constexpr std::string_view kNoChat =
    "не задано, кому писать: на экране «Доступы» впишите свой id в телеграме в «Добавить человека» — сообщение "
    "уходит первому в списке «Кому открыто»";
constexpr std::string_view kNoBot = "бот не задан: на экране «Доступы» вставьте токен от @BotFather в карточке «Основной бот»";

cmd::Result read_note(cmd::Context& ctx, const cmd::Args& args) {
    std::string path = KV_TRY(args.required<std::string>("path"));
    fs::path folder = meetings_dir(*ctx.state->config.lock());
    return KV_TRY(notes::read_note(path, folder));
}

cmd::Result send_to_telegram(cmd::Context& ctx, const cmd::Args& args) {
    std::string text = KV_TRY(args.required<std::string>("text"));
    notes::Telegram to;
    {
        auto config = ctx.state->config.lock();
        if (config->telegram_allow_from.empty())
            return std::unexpected(std::string(kNoChat));
        to.chat_id = config->telegram_allow_from.front();
    }
    auto token = secret_get("TELEGRAM_BOT_TOKEN");
    if (!token) return std::unexpected(std::string(kNoBot));
    to.token = std::move(*token);
    to.base_url = telegram_base_url();
    to.timeout = telegram_send_timeout;
    KV_TRY_VOID(notes::send_to_telegram(text, to));
    return nullptr;
}

}  // namespace

cmd::Table note_commands() {
    return {
        {"read_note", cmd::Runs::task, read_note},
        {"send_to_telegram", cmd::Runs::task, send_to_telegram},
    };
}

}  // namespace kv
