#pragma once
// A small IMAP client of our own for reading unseen letters without marking them: one connection per call,
// TLS at once or raised with STARTTLS, LOGIN, SELECT, SEARCH UNSEEN, a FETCH of the letters' structures and
// headers, one of their text parts for each section, LOGOUT; PEEK items only. Its failure texts are the ones the
// user sees, so they never carry the password or the LOGIN line.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/threads.h"

struct addrinfo;

namespace kv::jobs::imap {

template <class T>
using Result = std::expected<T, std::string>;

enum class TlsMode {
    Implicit,  // TLS from the first byte
    StartTls,  // a plain greeting, then CAPABILITY and STARTTLS before anything else
};

// A silent server must not hold the caller for ever, nor one that drips a byte now and then: the whole exchange,
// from the first connection attempt to LOGOUT, ends at its own deadline (the jobs run one after another, and a
// job waits on its mail).
struct Limits {
    std::chrono::milliseconds connect{std::chrono::seconds(30)};  // per address tried
    std::chrono::milliseconds io{std::chrono::seconds(60)};       // per read and per write
    std::chrono::milliseconds exchange{std::chrono::minutes(2)};  // everything, connecting included
    // The address lookup, as getaddrinfo (host, port as text, the list it makes for freeaddrinfo); none: the
    // system resolver. Tests put a resolver that never answers here.
    std::function<int(const char* host, const char* service, const addrinfo* hints, addrinfo** found)> lookup;
};

// The failure of an exchange past its deadline: "обмен с почтовым сервером не уложился в 2 мин".
std::string over_deadline(std::chrono::milliseconds exchange);

// The bounds that keep a hostile server from filling the memory.
inline constexpr std::size_t kMaxLiteral = 1u << 20;   // one literal
// Everything that answers one command (the FETCHes together): its bytes, and what its parsed values cost in memory
// beyond them.
inline constexpr std::size_t kMaxAnswer = 16u << 20;
inline constexpr std::size_t kMaxLetters = 25;         // the newest unseen letters fetched
// The first bytes fetched of a letter's whole text when its structure cannot be read, and of its text part
// otherwise: a small multiple of those, enough for a snippet behind a long HTML head.
inline constexpr std::size_t kFetchedTextBytes = 2048;
inline constexpr std::size_t kFetchedPartBytes = 8 * kFetchedTextBytes;
// A text part this short may hold nothing but line breaks (a mailer's part before a picture): the parts shown
// after it are fetched with it.
inline constexpr std::uint64_t kShortTextOctets = 256;
inline constexpr std::size_t kMaxTextsAfter = 2;

// The byte stream under the client: a socket (with TLS once start_tls succeeded) or, in tests, memory.
class Stream {
public:
    virtual ~Stream() = default;
    // Some bytes into `out`; 0 when the peer closed.
    virtual Result<std::size_t> read(char* out, std::size_t size) = 0;
    virtual Result<void> write(std::string_view bytes) = 0;
    // The TLS handshake on this connection, the server's certificate checked for the host.
    virtual Result<void> start_tls() = 0;
};

// Resolves the host and connects to the first address that accepts. The stream checks certificates against the
// process's root set, read once from OpenSSL's defaults (SSL_CERT_FILE / SSL_CERT_DIR when set). Once `stop`
// (by default the stop of the calling thread's scope) is raised, every wait of the connection and of the stream
// ends at once with "прервано: Korvane завершает работу".
Result<std::unique_ptr<Stream>> connect(const std::string& host, std::uint16_t port, Limits limits = {},
                                        const StopFlag& stop = current_stop());

// Why a host cannot be connected to over TLS, or none for an IP address or a DNS name the TLS layer takes: labels
// of letters, digits, hyphens and underscores between dots, each of 1 to 63 bytes and neither beginning nor
// ending with a hyphen, 253 bytes at most and a dot at the end allowed. The mailbox field is checked with it
// before it is saved, so no host is kept that every read would then refuse.
enum class HostFault { Empty, TooLong, EmptyLabel, LabelTooLong, BadCharacter, Hyphen };
std::optional<HostFault> host_fault(const std::string& host);
// The TLS client's words for it ("invalid hyphen"), as they stand in its failure text.
std::string_view host_fault_text(HostFault fault);

struct Request {
    std::string user;
    std::string password;
    std::string folder;
};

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

// The letter's text part and its section ("1", "2.1"), chosen as a mail program shows a letter: the first
// text/plain part that is no attachment nor opaque (mail_text.h: readable_encoding; of a multipart/related only
// its start part is looked into, and a forwarded letter is not), else the first such text/html part; with neither, the text of the first forwarded
// letter that is no attachment (a letter that is only a forwarded one); none when the letter has no text.
struct TextSection {
    std::string section;
    BodyPart part;
    // Where the part is at most kShortTextOctets long inside a multipart/mixed: the text parts of the parts shown
    // after it in turn (at most kMaxTextsAfter, each further one only while those before it are short too), of
    // which the first that shows text is the letter's text when this one shows none.
    std::vector<TextSection> then;
};
std::optional<TextSection> text_section(const BodyPart& body);

// One letter of the FETCH answers: its header block, and the first bytes of its text part fetched by its section
// (at most kFetchedPartBytes; `part` says how to read them), or, when the server gave no structure that can be
// read or one that says less than the letter's own header (a letter without MIME-Version, which some servers
// describe as plain text whatever its Content-Type), the first kFetchedTextBytes of its whole text (`part` none).
struct FetchedMessage {
    std::optional<std::string> header;
    std::optional<std::string> text;
    std::optional<BodyPart> part;
    bool cut = false;          // the text goes on past the bytes fetched
    std::uint32_t number = 0;  // the letter's sequence number
    // The text parts shown after a short one (TextSection::then), fetched with it, in turn.
    struct Next {
        BodyPart part;
        std::optional<std::string> text;
        bool cut = false;
    };
    std::vector<Next> then;
};

// The whole exchange over an open stream: one message for each number asked for in the FETCH (at most
// kMaxLetters), in the order of the server's first FETCH response for it; responses for numbers not asked for
// are skipped, and a second one for a number adds only what the first lacked. The first FETCH asks for the
// headers and the structures, then one FETCH for each distinct text section fetches the text parts. A failure
// ends it at once without LOGOUT; a failing LOGOUT is ignored.
Result<std::vector<FetchedMessage>> read_unseen(Stream& stream, TlsMode mode, const Request& request);

// Text forms the exchange sends, exposed for tests.
// An IMAP quoted string, or the invalid-character failure naming the argument and the command.
Result<std::string> quoted(std::string_view value, std::string_view argument, std::string_view command);
// A mailbox name as IMAP writes it (RFC 3501 5.1.3's modified UTF-7): printable ASCII as it is, "&" as "&-", every
// other run of characters as "&" and the base64 of their UTF-16 (with "," for "/") up to "-".
std::string mailbox_name(std::string_view name);
// The 25 highest numbers, descending and each once, joined with "," (no ranges).
std::string fetch_set(std::vector<std::uint32_t> numbers);

}  // namespace kv::jobs::imap
