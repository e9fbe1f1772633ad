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
#include "jobs/mail/structure.h"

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
inline constexpr std::size_t kMaxLiteral = 1u << 20;   // kept of one literal; the rest is read and dropped
// One response kept (a longer one is read and dropped), and what answers one command beside the letters' own
// responses (the FETCHes together): its bytes, and what its parsed values cost in memory beyond them.
inline constexpr std::size_t kMaxAnswer = 16u << 20;
inline constexpr std::size_t kMaxLetters = 25;         // the newest unseen letters fetched
// What one letter's kept values may cost (its header, its texts, its structure's parts): however many of the 25
// pass it, none costs the others their place.
inline constexpr std::size_t kLetterShare = kMaxAnswer / kMaxLetters;
// The header fields a letter is read by, and the most bytes of them fetched: a header of a thousand relays' lines
// or of megabytes of padding costs no more than the fields shown.
inline constexpr std::string_view kHeaderFields =
    "FROM SUBJECT DATE MIME-VERSION CONTENT-TYPE CONTENT-TRANSFER-ENCODING";
inline constexpr std::size_t kMaxHeaderBytes = 64u << 10;
// The first bytes fetched of a letter's whole text when its structure cannot be read, and of its text part
// otherwise: a small multiple of those, enough for a snippet behind a long HTML head.
inline constexpr std::size_t kFetchedTextBytes = 2048;
inline constexpr std::size_t kFetchedPartBytes = 8 * kFetchedTextBytes;
// The bytes fetched after those of a text part that show nothing (an HTML head of styles longer than them).
inline constexpr std::size_t kFetchedMoreBytes = 6 * kFetchedPartBytes;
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

// One letter of the FETCH answers: the header fields it is read by (kHeaderFields, at most kMaxHeaderBytes), and
// the first bytes of its text part fetched by its section (at most kFetchedPartBytes, and kFetchedMoreBytes after
// them where those showed nothing; `part` says how to read them), or, when the server gave no structure that can
// be read or one that says less than the letter's own header (a letter without MIME-Version, which some servers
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

// The letters fetched, and how many the search found unseen (more than kMaxLetters in a full mailbox).
struct Unseen {
    std::vector<FetchedMessage> letters;
    std::size_t count = 0;
};

// Whether the first bytes of a text part (`cut`: it goes on past them) show any text; the exchange fetches more of
// a part whose bytes show none.
using ShowsText = std::function<bool(const BodyPart& part, std::string_view bytes, bool cut)>;

// The whole exchange over an open stream: one message for each number asked for in the FETCH (at most
// kMaxLetters), in the order of the server's first FETCH response for it; responses for numbers not asked for
// are skipped, and a second one for a number adds only what the first lacked. The first FETCH asks for the
// header fields and the structures, then one FETCH for each distinct text section fetches the text parts, and
// one more the next kFetchedMoreBytes of the text parts `shows` finds empty. A letter past its share, or a
// response past what one may keep, is read from what it has: its header and text fetched with the whole text's
// first bytes where its structure was lost. A failure ends it at once without LOGOUT; a failing LOGOUT is ignored.
Result<Unseen> read_unseen(Stream& stream, TlsMode mode, const Request& request, const ShowsText& shows = {});

// Text forms the exchange sends, exposed for tests.
// An IMAP quoted string, or the invalid-character failure naming the argument and the command.
Result<std::string> quoted(std::string_view value, std::string_view argument, std::string_view command);
// A mailbox name as IMAP writes it (RFC 3501 5.1.3's modified UTF-7): printable ASCII as it is, "&" as "&-", every
// other run of characters as "&" and the base64 of their UTF-16 (with "," for "/") up to "-".
std::string mailbox_name(std::string_view name);
// The 25 highest numbers, descending and each once, joined with "," (no ranges).
std::string fetch_set(std::vector<std::uint32_t> numbers);

}  // namespace kv::jobs::imap
