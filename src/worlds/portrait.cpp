#include "worlds/portrait.h"

#include <iostream>

#include <fmt/format.h>

#include "base/async.h"
#include "base/files.h"
#include "settings/config.h"
#include "settings/secrets.h"
#include "settings/state.h"
#include "fal/fal.h"

namespace kv {

namespace {

// The first allowed chat gets the photo when a bot token is stored; otherwise nothing happens.
void send_to_owner(std::string photo, const UploadPauses& pauses) {
    auto token = secret_get("TELEGRAM_BOT_TOKEN");
    if (!token || token->empty()) return;
    Config config = Config::load_or_default(config_path());
    if (config.telegram_allow_from.empty()) return;
    auto bot = std::make_shared<TelegramClient>(telegram_client(std::move(*token)));
    spawn_blocking_detached([bot, chat = config.telegram_allow_from.front(), photo = std::move(photo), pauses] {
        if (auto sent = send_photo(*bot, chat, photo, pauses); !sent)
            std::cout << fmt::format("портрет не ушёл в телеграм: {}\n", sent.error()) << std::flush;
    });
}

}  // namespace

std::expected<WorldView, std::string> world_make_portrait(std::string_view world, std::string_view character,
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
    auto photo = files::read(portrait_paths(*opened, *card).image);
    if (!photo) return std::unexpected(photo.error().message());
    send_to_owner(std::move(*photo), options.telegram);
    return load_world(world);
}

}  // namespace kv
