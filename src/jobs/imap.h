#pragma once
// A small IMAP client of our own for reading unseen letters without marking them: one connection per call,
// TLS at once or raised with STARTTLS, LOGIN, SELECT, SEARCH UNSEEN, one FETCH of PEEK items, LOGOUT.
// Its failure texts are the ones the user sees, so they never carry the password or the LOGIN line.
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
inline constexpr std::size_t kMaxAnswer = 16u << 20;   // everything that answers one command
inline constexpr std::size_t kMaxLetters = 25;         // the newest unseen letters fetched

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

struct Request {
    std::string user;
    std::string password;
    std::string folder;
};

// One FETCH response: its header block and its partial text, when it carried them.
struct FetchedMessage {
    std::optional<std::string> header;
    std::optional<std::string> text;
    std::uint32_t number = 0;  // the letter's sequence number
};

// The whole exchange over an open stream: one message for each number asked for in the FETCH (at most
// kMaxLetters), in the order of the server's first FETCH response for it; responses for numbers not asked for
// are skipped, and a second one for a number adds only what the first lacked. A failure ends it at once without
// LOGOUT; a failing LOGOUT is ignored.
Result<std::vector<FetchedMessage>> read_unseen(Stream& stream, TlsMode mode, const Request& request);

// Text forms the exchange sends, exposed for tests.
// An IMAP quoted string, or the invalid-character failure naming the argument and the command.
Result<std::string> quoted(std::string_view value, std::string_view argument, std::string_view command);
// The 25 highest numbers, descending and each once, joined with "," (no ranges).
std::string fetch_set(std::vector<std::uint32_t> numbers);

}  // namespace kv::jobs::imap
