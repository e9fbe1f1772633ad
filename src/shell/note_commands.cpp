#include "shell/note_commands.h"

#include "recorder/notes.h"
#include "settings/people.h"
#include "settings/secrets.h"
#include "settings/service_url.h"
#include "shell/app_state.h"

namespace kv {

namespace {

// Each names the screen and the field where the missing piece is set.
constexpr std::string_view kNoChat =
    "не задано, кому писать: на экране «Доступы» впишите свой id в телеграме в «Добавить человека» — саммари "
    "уходит тому, у кого открыты «Встречи»";
constexpr std::string_view kNoMeetings =
    "некому отправить: ни у кого в «Кому открыто» нет «Встречи» — на экране «Доступы» включите «Встречи» себе; "
    "гостю без этого права саммари не уходит";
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
        // A meeting's note is the owner's: it goes to the first person holding «Встречи», never merely to the
        // first of the list, who may be a guest given only pictures.
        const std::vector<Person> people = people_of(*ctx.state->config.lock());
        if (people.empty()) return std::unexpected(std::string(kNoChat));
        const Person* holder = first_with_skill(people, Skill::meetings);
        if (!holder) return std::unexpected(std::string(kNoMeetings));
        to.chat_id = holder->id;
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
