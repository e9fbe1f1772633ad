#pragma once
// Drawing a character from the worlds screen: a whole casting, the new portrait sent to the owner's Telegram
// chat (the first holder of «Встречи») when a bot token is set, and the refreshed world view with what became of
// that photo and to whom it went.
#include <chrono>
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
    // How long the answer waits for the photo to reach the chat before it says the photo is still on its way.
    std::chrono::milliseconds telegram_wait{std::chrono::seconds(15)};
};

// What became of the photo for the owner's chat, so the screen says it went there only when it did, and to whom.
struct TelegramDelivery {
    // not_configured: no bot token; nobody: a token, but no one on the list holds «Встречи».
    enum class State { not_configured, nobody, sent, failed, sending };
    State state = State::not_configured;
    std::string error;  // failed: the Bot API's or the network's text
    std::string to_id;  // sent, failed, sending: the chat it was sent to
    std::string to_name;
};

struct PortraitOutcome {
    WorldView view;
    TelegramDelivery telegram;
};

// Runs the casting on the calling thread (it must stay on it); the photo goes from a detached blocking job, whose
// outcome the answer waits for up to `telegram_wait`; a failed delivery also prints "портрет не ушёл в телеграм: …"
// on standard output.
std::expected<PortraitOutcome, std::string> world_make_portrait(std::string_view world, std::string_view character,
                                                                std::string_view description,
                                                                const PortraitOptions& options = {});

}  // namespace kv
