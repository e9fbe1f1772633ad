#pragma once
// The bot's Telegram Bot API client: one record per running bot, and blocking calls made from any thread.
//
//   auto bot = telegram_client(token);
//   if (auto sent = send_photo(bot, "12345", jpeg); !sent) report(sent.error());
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <expected>
#include <string>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.h"
#include "settings/http_client.h"

namespace kv {

struct TelegramClient {
    std::string token;  // as handed over; every method address is built from it
    // The shared 90-second client, else a plain 30-second one; when neither could be made (the HTTP library did
    // not load), the reason, which every call then fails with.
    std::expected<HttpClient, std::string> web;
};

// Never fails: without the shared client a plain one serves, and without either the calls fail with the reason.
TelegramClient telegram_client(std::string token);

// The pauses after a failed upload: after the first attempt, after the second (then the third is the last).
struct UploadPauses {
    std::chrono::milliseconds first{2000};
    std::chrono::milliseconds second{4000};
};

// A multipart upload of the bytes as one file to the chat (chat_id as text, then the file part), through a
// 300-second client of its own. Up to three attempts; an answer of 400 to 499 ends at once. The error is
// "телеграм ответил <status>: <description or "без объяснения">" or the transport's text, never the token.
std::expected<void, std::string> send_file(const TelegramClient& client, std::string_view method,
                                           std::string_view field, std::string_view file_name,
                                           std::string_view mime, std::string_view chat, std::string_view bytes,
                                           const UploadPauses& pauses = {});

// The bytes as the photo "picture.jpg" (image/jpeg) of sendPhoto, without a caption.
std::expected<void, std::string> send_photo(const TelegramClient& client, std::string_view chat,
                                            std::string_view bytes, const UploadPauses& pauses = {});

// One inline button: its label and its callback data.
struct Button {
    std::string label;
    std::string data;
    bool operator==(const Button&) const = default;
};

// {"inline_keyboard": one row per button, in order}.
json::Json button_markup(const std::vector<Button>& buttons);

// Every "bot<at least 5 digits>:<at least 20 of A-Z a-z 0-9 _ ->" keeps "bot" and shows "<ключ скрыт>" for the
// rest, so no bot token reaches a chat or a log.
std::string mask_bot_token(std::string_view text);

// sendMessage with the masked text; the answer is not read and nothing is reported.
void send_message(const TelegramClient& client, std::string_view chat, std::string_view text,
                  const std::optional<json::Json>& reply_markup = std::nullopt);

// answerCallbackQuery; the answer is not read.
void answer_callback_query(const TelegramClient& client, std::string_view callback_query_id);

// sendVideo of "footage.mp4", else the same bytes by sendDocument; both failing give
// "<first>; файлом тоже не ушёл: <second>".
std::expected<void, std::string> send_video_or_document(const TelegramClient& client, std::string_view chat,
                                                        std::string_view bytes, const UploadPauses& pauses = {});

// The most a bot is ever served as one file.
inline constexpr std::uint64_t kTelegramFileLimit = 20ull << 20;

// getFile, then the file itself streamed to "<dest>.часть" under kTelegramFileLimit and moved onto `dest` once
// whole. An answer of the file outside 2xx is an error and leaves `dest` as it was.
std::expected<void, std::string> download_telegram_file_to(const TelegramClient& client, std::string_view file_id,
                                                           const std::filesystem::path& dest);

// The same into memory, through a private temporary folder that is removed afterwards.
std::expected<std::string, std::string> download_telegram_file(const TelegramClient& client,
                                                               std::string_view file_id);

// The updates of a getUpdates answer. An answer that does not read, or whose "ok" is not true, is an error;
// without a "result" array the list is empty. When only some updates do not read, each of them is left out with
// one stderr line, and one whose "update_id" reads is stood in for by an update holding only that id, so that the
// poll moves past it while the others are handed on.
std::expected<std::vector<json::Value>, std::string> read_updates(const HttpResponse& answer);

// One getUpdates with "offset" and "timeout" (50 for the long poll), read by read_updates.
std::expected<std::vector<json::Value>, std::string> get_updates(const TelegramClient& client, std::int64_t offset,
                                                                 int timeout_seconds = 50);

}  // namespace kv
