#pragma once
// Drawing a character from the worlds screen: a whole casting, the new portrait sent to the owner's Telegram
// chat when a bot token and a chat are set, and the refreshed world view.
#include <expected>
#include <string>
#include <string_view>

#include "telegram/bot_api.h"
#include "worlds/casting.h"
#include "worlds/commands.h"

namespace kv {

struct PortraitOptions {
    CastingWaits waits;
    UploadPauses telegram;
};

// Runs the casting on the calling thread (it must stay on it); the photo goes from a detached blocking job that
// nobody waits for, and a failed delivery only prints "портрет не ушёл в телеграм: …" on standard output.
std::expected<WorldView, std::string> world_make_portrait(std::string_view world, std::string_view character,
                                                          std::string_view description,
                                                          const PortraitOptions& options = {});

}  // namespace kv
