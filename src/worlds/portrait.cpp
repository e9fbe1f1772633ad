#include "worlds/portrait.h"

#include <future>

#include <fmt/format.h>

#include "base/async.h"
#include "base/files.h"
#include "base/log.h"
#include "settings/config.h"
#include "settings/secrets.h"
#include "settings/state.h"
#include "fal/fal.h"
#include "fal/gate.h"

namespace kv {

namespace fs = std::filesystem;

namespace {

// The portrait is the owner's own work: it goes where his meeting notes go, to the first person of the list who
// holds «Встречи» (the owner, or whom he gave them), never to a guest who may only order pictures. Asked of the
// paid-work gate when a bot token is stored; without a token nothing happens. The sending goes on past the wait
// when it is slow, and still prints its failure then.
TelegramDelivery send_to_owner(std::string photo, const UploadPauses& pauses, std::chrono::milliseconds wait) {
    auto token = secret_get("TELEGRAM_BOT_TOKEN");
    if (!token || token->empty()) return {};
    const std::optional<Person> to = paid_addressee(Skill::meetings);
    if (!to) return {TelegramDelivery::State::nobody, {}, {}, {}};
    auto bot = std::make_shared<TelegramClient>(telegram_client(std::move(*token)));
    auto done = std::make_shared<std::promise<std::expected<void, std::string>>>();
    std::future<std::expected<void, std::string>> outcome = done->get_future();
    spawn_blocking_detached([bot, chat = to->id, photo = std::move(photo), pauses, done] {
        auto sent = send_photo(*bot, chat, photo, pauses);
        if (!sent) log::info("worlds", fmt::format("портрет не ушёл в телеграм: {}", sent.error()));
        done->set_value(std::move(sent));
    });
    auto told = [&](TelegramDelivery::State state, std::string error = {}) {
        return TelegramDelivery{state, std::move(error), to->id, to->name};
    };
    if (outcome.wait_for(wait) != std::future_status::ready) return told(TelegramDelivery::State::sending);
    try {
        auto sent = outcome.get();
        if (sent) return told(TelegramDelivery::State::sent);
        return told(TelegramDelivery::State::failed, std::move(sent.error()));
    } catch (const std::future_error&) {
        // The job was dropped unrun (the pool ends with the application).
        return told(TelegramDelivery::State::failed, "отправка не состоялась: Korvane завершает работу");
    }
}

}  // namespace

std::expected<PortraitOutcome, std::string> world_make_portrait(std::string_view world, std::string_view character,
                                                                std::string_view description,
                                                                const PortraitOptions& options) {
    auto key = fal_key();
    if (!key) {
        // The screen that asked has no key field of its own: say where the key goes.
        if (key.error().kind == FalError::Kind::NoKey)
            return std::unexpected(fmt::format("{} — впишите его на экране «Ключи», строка «fal.ai (видео)»",
                                               fal_error_text(key.error())));
        return std::unexpected(fal_error_text(key.error()));
    }
    auto opened = open_world(worlds_dir(), world);
    if (!opened) return std::unexpected(opened.error().message());
    auto card = cast_hero(*opened, character, description, *key, options.waits);
    if (!card) return std::unexpected(card.error().message());
    // The card's own name: a hero typed in another letter case still has its files under the card's.
    const fs::path image = portrait_paths(*opened, *card).image;
    auto photo = files::read(image, kPictureLimit);
    if (!photo && photo.error().code == EFBIG)
        return std::unexpected(
            WorldError::too_large("портрет героя", image.parent_path().filename() / image.filename(), kPictureLimit)
                .message());
    if (!photo) return std::unexpected(photo.error().message());
    TelegramDelivery telegram = send_to_owner(std::move(*photo), options.telegram, options.telegram_wait);
    auto view = load_world(world);
    if (!view) return std::unexpected(view.error());
    return PortraitOutcome{std::move(*view), std::move(telegram)};
}

}  // namespace kv
