#pragma once
// A letter's structure as the server's BODYSTRUCTURE describes it, and the part of it a mail program shows as the
// letter's text.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kv::jobs::imap {

// A text part this short may hold nothing but line breaks (a mailer's part before a picture): the parts shown
// after it are fetched with it.
inline constexpr std::uint64_t kShortTextOctets = 256;
inline constexpr std::size_t kMaxTextsAfter = 2;

// One part of a letter as BODYSTRUCTURE describes it. Names and the type, subtype, encoding and disposition are in
// lower case; values as the server sent them.
struct BodyPart {
    std::string type, subtype;
    std::vector<std::pair<std::string, std::string>> params;
    std::string id;        // Content-ID
    std::string encoding;  // Content-Transfer-Encoding
    std::optional<std::uint64_t> octets;
    std::string disposition;
    std::vector<BodyPart> parts;  // of a multipart
    bool unreadable = false;      // nested too deep, or not of the structure's form: no text is looked for in it
    // The value of a parameter, or empty.
    std::string param(std::string_view name) const;
};

// A BODYSTRUCTURE value ("(...)") as parts; a message/rfc822 part holds the letter inside as its one part. A letter
// keeps its first parts only (a thousand, or fewer where their memory passes the letter's share of an answer): the
// rest, like the items no part needs, are skipped as they are read. None when it cannot be read.
std::optional<BodyPart> body_structure(std::string_view value);

// The letter's text part and its section ("1", "2.1"), chosen as a mail program shows a letter: the first text
// part that is no attachment nor opaque (text.h: readable_encoding), its text/plain preferred inside a
// multipart/alternative, but the first of a multipart/mixed's parts that shows a text being its body (RFC 2046
// 5.1.3: a list's plain footer after an HTML letter is no body); of a multipart/related only its start part is
// looked into, and a forwarded letter is not. With no text, the text of the first forwarded letter that is no
// attachment (a letter that is only a forwarded one); none when the letter has no text.
struct TextSection {
    std::string section;
    BodyPart part;
    // Where the part is at most kShortTextOctets long inside a multipart/mixed: the text parts of the parts shown
    // after it in turn (at most kMaxTextsAfter, each further one only while those before it are short too), of
    // which the first that shows text is the letter's text when this one shows none.
    std::vector<TextSection> then;
};
std::optional<TextSection> text_section(const BodyPart& body);

// Whether the structure says less of the letter than its own header (a letter without MIME-Version, which some
// servers describe as plain text whatever its Content-Type): its text is then read from its header and its bytes.
bool says_less_than(const BodyPart& body, const std::optional<std::string>& header);

}  // namespace kv::jobs::imap
