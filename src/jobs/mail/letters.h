#pragma once
// The newest unseen letters of the user's mailbox, read without marking them seen: sender, subject, date and a
// short snippet of each, for a job's facts and for the sources check.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "jobs/mail/imap.h"
#include "jobs/mail/text.h"
#include "settings/config.h"

namespace kv::jobs {

struct Letter {
    std::string from;
    std::string subject;
    std::string date;
    std::string snippet;
    bool operator==(const Letter&) const = default;
};

using imap::kFetchedPartBytes;
using imap::kFetchedTextBytes;

inline constexpr std::size_t kSnippetChars = 300;
// A sender, a subject or a date longer than this is cut there, with "…" after it.
inline constexpr std::size_t kLetterFieldChars = 300;
// The most bytes of the letters' lines in a job's prompt, the line that counts the rest aside.
inline constexpr std::size_t kMaxMailBytes = 16u << 10;

struct MailOptions {
    // None: TLS at once on port 993, STARTTLS on every other port.
    std::optional<imap::TlsMode> tls;
    imap::Limits limits;
};

// The newest unseen letters, newest first, and how many the mailbox holds unseen (more than the letters where it
// holds more than imap::kMaxLetters).
struct UnreadMail {
    std::vector<Letter> letters;
    std::size_t unread = 0;
};

// Blocks for the whole exchange; run it on the blocking pool. The letters come newest first (by sequence number,
// whatever order the server answers in). The failure is one text: "почта не пустила: {}" for LOGIN, the IMAP
// client's own text otherwise.
std::expected<UnreadMail, std::string> read_unread_mail(const Mailbox& mailbox, const std::string& password,
                                                        const MailOptions& options = {});
// The letters of read_unread_mail alone.
std::expected<std::vector<Letter>, std::string> fetch_unread_mail(const Mailbox& mailbox,
                                                                  const std::string& password,
                                                                  const MailOptions& options = {});

// The count as a job's facts say it: "Непрочитанных писем: 3", and where fewer are shown than the mailbox holds
// unseen, "Непрочитанных писем: 31, показаны 25 самых новых".
std::string unread_count_text(std::size_t unread, std::size_t shown);

// One letter from the header block and the partial text of one FETCH response, its sender, subject and date cut
// to kLetterFieldChars, its snippet made from the letter's readable text (text.h). Never fails.
Letter make_letter(std::optional<std::string_view> header, std::optional<std::string_view> text);

// One letter from a FETCH answer: its text part read as the letter's structure describes it, or, without one,
// its text as the overload above reads it.
Letter make_letter(const imap::FetchedMessage& message);

// How the letter's structure says its text part is read.
TextPart text_part(const imap::BodyPart& part);

// A parameter of the part as RFC 2231 lets a mailer write it: the extended value
// (charset*=us-ascii'ru'windows-1251), else its numbered pieces joined, else the plain value; empty when there
// is none.
std::string mime_param(const imap::BodyPart& part, std::string_view name);

// The value of the first field of that name (ASCII case ignored), unfolded and with encoded words decoded; a From
// value as a mail program shows its mailboxes ("Name <address>", the name quoted only when it holds a special
// character, the address alone without a name). Raw bytes read in `fallback`, the charset decided for the
// header's raw bytes (decode_header_text, raw_header_charset).
std::optional<std::string> header_field(std::string_view header, std::string_view name, std::string_view fallback = {});

// The letters as a prompt's lines, "{from} | {subject} | {snippet}", in order (the newest first, as
// fetch_unread_mail gives them) while they fit into kMaxMailBytes;
// the letters past them are counted in one last line, "…и ещё 3 письма".
std::vector<std::string> mail_lines(const std::vector<Letter>& letters);

// The mailbox field as typed: "host" (port 993) or "host:port", "[v6 address]:port" for an IPv6 address. The
// failure is the Russian text for the port (a number from 1 to 65535), for a bare IPv6 address, for what is no
// IPv6 address in the brackets, or for a name the reader would refuse (imap::host_fault: a character no host name
// holds, a label beginning or ending with a hyphen, a name or a label too long).
struct MailHost {
    std::string host;
    std::uint16_t port = 993;
    bool operator==(const MailHost&) const = default;
};
std::expected<MailHost, std::string> parse_mail_host(std::string_view typed);

// Whole trimmed lines of the text joined by spaces, up to a quoted line or "--", at most 300 characters.
std::string mail_snippet(std::string_view text);

}  // namespace kv::jobs
