#pragma once
// UTF-8 text helpers. Texts are std::string holding UTF-8; Unicode rules come from ICU.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace kv::text {

// True when the bytes are well-formed UTF-8 (no overlongs, no surrogates, nothing past U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

// Decodes UTF-8, replacing each ill-formed sequence with U+FFFD, so bad bytes never stop a reader.
std::string from_utf8_lossy(std::string_view bytes);

// Removes leading and trailing characters with the Unicode White_Space property.
std::string trim(std::string_view s);

// The parts with the separator between them; a separator is written only once something stands before it.
std::string join(const std::vector<std::string>& parts, std::string_view separator);

// The Russian word form for a count: plural(1, "письмо", "письма", "писем") is "письмо", for 3 "письма", 5 "писем".
std::string_view plural(std::size_t n, std::string_view one, std::string_view few, std::string_view many);
// True when the text holds nothing but Unicode white space.
bool is_blank(std::string_view s);

// Full Unicode lower-case mapping (root locale), e.g. "ПРИВЕТ" → "привет".
std::string to_lower(std::string_view s);
// Full Unicode upper-case mapping (root locale), e.g. "get" → "GET", "ß" → "SS".
std::string to_upper(std::string_view s);
// Equal when only the ASCII letters' case differs (protocol words, header names, parameter keys); other bytes
// compare as they are.
bool ascii_iequals(std::string_view a, std::string_view b);
// The text with its ASCII capitals lowered; other bytes stay as they are.
std::string ascii_lower(std::string_view s);

// Bytes in the named charset ("windows-1251", "utf-8", any name ICU knows) as UTF-8, each invalid sequence
// replaced by U+FFFD. No charset, or one ICU does not know, reads as UTF-8 (lossy too).
std::string decode_charset(std::string_view bytes, std::string_view charset);
// The charset parameter of a Content-Type value ("text/html; charset=\"koi8-r\"" → "koi8-r"); empty when none.
std::string charset_of(std::string_view content_type);

// The words of a text: the non-empty runs between characters with the Unicode White_Space property.
std::vector<std::string_view> split_whitespace(std::string_view s);
// A letter or digit of any script: the Alphabetic property, or general category Nd, Nl or No.
bool is_alphanumeric(char32_t c);
// Runs of alphanumeric characters; every other character separates. Empty runs are left out.
std::vector<std::string_view> alphanumeric_runs(std::string_view s);
// Every character for which `keep` is false (an ill-formed byte included) replaced by `with`.
std::string replace_unless(std::string_view s, bool (*keep)(char32_t), std::string_view with);
// Runs of white space replaced by one space, white space at both ends removed.
std::string collapse_whitespace(std::string_view s);

// The line that starts at `at`, without its LF or CRLF; `at` is moved past its end (to the text's size after the
// last line).
std::string_view next_line(std::string_view s, std::size_t& at);

// Number of Unicode code points (valid UTF-8 assumed; a bad byte counts as one).
std::size_t char_count(std::string_view s);

// The leading part of at most `max_chars` code points, never cutting a character in two.
std::string_view take_chars(std::string_view s, std::size_t max_chars);

// Strips leading U+FEFF characters (byte-order marks), as many as there are.
std::string_view skip_boms(std::string_view s);
// True when the text starts with a UTF-8 byte-order mark.
bool starts_with_bom(std::string_view s);

// Appends the UTF-8 encoding of one code point.
void append_utf8(std::string& out, char32_t cp);

}  // namespace kv::text
