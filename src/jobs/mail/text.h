#pragma once
// A letter's texts as a reader sees them, not in their transport form: header values with their encoded words
// decoded, and the readable text of the first bytes of a body (transfer encoding and charset undone, the plain
// part of a multipart letter chosen, HTML markup removed).
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace kv::jobs {

// The charset labels of the Encoding Standard read beyond the names iconv knows itself ("x-cp1251",
// "ks_c_5601-1987"), each with the iconv name of its encoding ("replacement" and "x-user-defined" for the two
// that are none of iconv's), sorted by label.
struct CharsetLabel {
    std::string_view label;
    std::string_view iconv_name;
};
std::span<const CharsetLabel> charset_labels();

// An unfolded header value with its RFC 2047 encoded words (B and Q, any charset iconv knows) decoded. White
// space between adjacent encoded words goes; the bytes of adjacent words of one charset are converted together,
// so a character a mailer split over two words survives. Raw bytes outside encoded words read in `raw_charset`,
// the charset raw_header_charset decided for the letter's header (its invalid sequences as U+FFFD where that is
// UTF-8); without one, each run of them as UTF-8 where it is that, else as Latin-1. The bytes of a word whose
// charset is unknown read as Latin-1 too.
std::string decode_header_text(std::string_view raw, std::string_view raw_charset = {});

// The charset a header block's raw 8-bit bytes are read in, decided once for the whole block: "UTF-8" when they
// are UTF-8 but for a cut or a stray byte (at most one sequence that is none for every two characters that are),
// else `letter_charset` (the charset the letter names for its text: old mailers write raw windows-1251, KOI8-R or
// cp866 headers in it) where it reads every one of them, else "ISO-8859-1"; empty when the block holds none.
std::string raw_header_charset(std::string_view header, std::string_view letter_charset);

// The charset a letter names for its own text: that of its first text part that is no attachment, not inside a
// forwarded letter and names one beyond ASCII, read from the header block and the first bytes of its text; empty
// when it names none.
std::string declared_text_charset(std::string_view header, std::string_view text);

// The bytes in the named charset as UTF-8, each invalid sequence replaced by U+FFFD. With `cut_end` an
// incomplete character at the very end is dropped instead (the bytes were cut there). None when the charset is
// unknown; no charset, or US-ASCII, reads as UTF-8.
std::optional<std::string> charset_to_utf8(std::string_view bytes, std::string_view charset, bool cut_end = false);

// The text an HTML document shows, read by libxml2's HTML parser: tags, comments, CDATA and bogus comments,
// scripts, styles and the title removed; every named and numeric character reference of the standard decoded
// (numbers with its replacements); white space collapsed; a line break for each block element and <br>. A tag cut
// at the end is dropped, and with `cut` a reference cut there too. Linear in its input.
std::string html_to_text(std::string_view html, bool cut = false);

// The encoding an HTML document's first 1024 bytes declare, as the HTML standard's prescan finds it (a byte order
// mark first, then <meta charset> or <meta http-equiv="Content-Type" content="…; charset=…">): the iconv name
// of the Encoding Standard's encoding for that label; none when they declare none it knows.
std::optional<std::string> html_declared_charset(std::string_view bytes);

// A transfer encoding undone: base64 (characters outside its alphabet skipped, a last quantum without its
// padding kept), quoted-printable (RFC 2045 6.7: blanks at a line end deleted, "=" at a line end a soft break,
// hex digits of either case) or uuencode (x-uuencode, uuencode, x-uue, uue: the lines between "begin" and "end");
// anything else as it is. With `cut` a base64 quantum, an escape or a uuencoded line cut at the end is left out.
std::string decode_transfer(std::string_view bytes, std::string_view encoding, bool cut);

// Whether a transfer encoding is one decode_transfer reads (none, 7bit, 8bit and binary among them). A part in any
// other is opaque (RFC 2045 6.4): its bytes are no text to show.
bool readable_encoding(std::string_view encoding);

// Text/plain with format=flowed (RFC 3676) as its paragraphs: soft line breaks joined, space stuffing removed,
// the quote depth kept as ">" marks; with delsp=yes the space before each soft break goes.
std::string unflow(std::string_view text, bool delsp);

// One text part as the letter's structure describes it.
struct TextPart {
    bool html = false;     // text/html; otherwise text/plain
    std::string charset;   // as named; empty when none is
    std::string encoding;  // the transfer encoding, as named; empty for none
    bool flowed = false;   // format=flowed
    bool delsp = false;    // delsp=yes
};

// The readable text of a part's bytes as the server stores them (`cut`: the part goes on past them): the
// transfer encoding and the charset undone (for HTML without a charset, the one its head declares), flowed
// text joined, HTML without markup; nothing of a character, a quantum or an escape cut at the end.
std::string part_text(const TextPart& part, std::string_view bytes, bool cut);

// The readable text of a letter from its header block and the first bytes of its text (`cut`: the text goes on
// past them): a single part decoded, or the text part of a multipart letter as imap::text_section chooses it
// (without markup for HTML; a part in a transfer encoding readable_encoding refuses is none), never a
// boundary line or a part header, and nothing of a character, a base64 quantum or an escape cut at the end.
// Empty when the letter shows no text within those bytes; none when it cannot be read as MIME (its text then
// stands as it came).
std::optional<std::string> readable_text(std::string_view header, std::string_view text, bool cut);

}  // namespace kv::jobs
