#pragma once
// A letter's texts as a reader sees them, not in their transport form: header values with their encoded words
// decoded, and the readable text of the first bytes of a body (transfer encoding and charset undone, the plain
// part of a multipart letter chosen, HTML markup removed).
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace kv::jobs {

// An unfolded header value with its RFC 2047 encoded words (B and Q, any charset iconv knows) decoded. White
// space between adjacent encoded words goes; the bytes of adjacent words of one charset are converted together,
// so a character a mailer split over two words survives. Raw bytes outside encoded words that are not UTF-8
// read as Latin-1, and so do the bytes of a word whose charset is unknown.
std::string decode_header_text(std::string_view raw);

// The bytes in the named charset as UTF-8, each invalid sequence replaced by U+FFFD. With `cut_end` an
// incomplete character at the very end is dropped instead (the bytes were cut there). None when the charset is
// unknown; no charset, or US-ASCII, reads as UTF-8.
std::optional<std::string> charset_to_utf8(std::string_view bytes, std::string_view charset, bool cut_end = false);

// The text an HTML fragment shows: tags, comments, scripts and styles removed, entities decoded, white space
// collapsed, a line break for each block element. A tag or an entity cut at the end is dropped.
std::string html_to_text(std::string_view html);

// How much of a letter's text the FETCH asks for.
inline constexpr std::size_t kFetchedTextBytes = 2048;

// The readable text of a letter from its header block and the first bytes of its text (`cut`: the text goes on
// past them): a single part decoded, or the first text/plain part of a multipart letter (else the first
// text/html one, without markup), never a boundary line or a part header, and nothing of a character, a base64
// quantum or an escape cut at the end. Empty when the letter shows no text within those bytes; none when it
// cannot be read as MIME (its text then stands as it came).
std::optional<std::string> readable_text(std::string_view header, std::string_view text, bool cut);

}  // namespace kv::jobs
