#pragma once
// The bot's Telegram Bot API client: one record per running bot, and blocking calls made from any thread.
//
//   auto bot = telegram_client(token);
//   if (auto sent = send_photo(bot, "12345", jpeg); !sent) report(sent.error());
#include <chrono>
#include <expected>
#include <string>
#include <string_view>

#include "settings/http_client.h"

namespace kv {

struct TelegramClient {
    std::string token;  // as handed over; every method address is built from it
    HttpClient web;     // the shared 90-second client, else a plain 30-second one
};

// Never fails: without the shared client a plain one serves.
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

}  // namespace kv
