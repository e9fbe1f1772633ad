#pragma once
// What the recordings screen does with a processed meeting's files: shows one whole (the transcript or the
// summary, never anything outside the meetings folder), and sends a text to the user's Telegram chat.
#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace kv::notes {

namespace fs = std::filesystem;

// The largest note shown; a file of exactly this size is still read.
inline constexpr std::size_t kNoteLimit = 4'194'304;
// Characters (code points) in one Telegram message.
inline constexpr std::size_t kPieceChars = 3500;

// The file's whole text when the file itself, once opened, lies inside the meetings folder (judged by whole
// components of the resolved paths) and holds at most kNoteLimit bytes of UTF-8; else the text to show.
std::expected<std::string, std::string> read_note(const fs::path& path, const fs::path& meetings_folder);

// The text cut into pieces of at most `chars` code points, in order; an empty text gives no piece.
std::vector<std::string> split_pieces(std::string_view text, std::size_t chars = kPieceChars);

// The bot token as one path segment (telegram_token_segment).
std::string token_segment(std::string_view token);

struct Telegram {
    std::string base_url;  // without the trailing slash
    std::string token;     // the bot's, used as given
    std::string chat_id;
    std::chrono::milliseconds timeout{30'000};  // per request
};

// Sends the text as plain-text messages, one piece after another, each after the previous one's answer; stops
// at the first failure (pieces before it stay delivered). No error text holds the token.
std::expected<void, std::string> send_to_telegram(std::string_view text, const Telegram& to);

}  // namespace kv::notes
