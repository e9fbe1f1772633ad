#pragma once
// One update of a guest, handled to its end on the sender's worker thread: who wrote and where, the guest list
// test before anything else, the input the update makes (with downloads and transcription), the resend, the
// dialog, and what its outcome asks for, a whole work included.
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "guestbot/course.h"
#include "guestbot/dialog.h"
#include "guestbot/poll.h"

namespace kv {

// Who sent an update and where the answer goes; a button press carries its query id.
struct UpdateParties {
    std::string sender;
    std::string chat;
    std::optional<std::string> callback_id;  // present for a button press ("" when the query had no id)
};

// From the callback query when there is one, else from the message; none unless both ids are integers.
std::optional<UpdateParties> update_parties(const json::Value& update);

// A posted file by its id: the bytes or an error text.
using FileFetcher = std::function<std::expected<std::string, std::string>(std::string_view file_id)>;

// The dialog input an update makes, fetching and transcribing what it needs; none when a fetch or the
// transcription fails or the update carries neither a button press nor a message.
std::optional<GuestInput> update_input(const json::Value& update, const FileFetcher& fetch,
                                       const VoiceTranscriber& transcribe, const std::filesystem::path& runtime);

// Handles one update to its end; reports nothing.
void handle_guest_update(const TelegramClient& client, GuestBotState& state, const std::vector<Person>& people,
                         const json::Value& update);

// The workers' handler over one shared state (a fresh one when none is given).
UpdateHandler guest_update_handler(std::shared_ptr<GuestBotState> state = nullptr);

}  // namespace kv
