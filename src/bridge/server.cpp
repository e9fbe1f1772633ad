// The one file that holds the server side of Beast and Asio; keep them out of every header.
#include "bridge/server.h"

#include <malloc.h>
#include <pthread.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <cstdlib>
#include <deque>
#include <map>
#include <thread>
#include <unordered_set>
#include <utility>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <fmt/format.h>

#include "base/log.h"
#include "base/random.h"
#include "base/text.h"
#include "base/url.h"
#include "bridge/assets.h"
#include "bridge/info.h"
#include "bridge/permissions.h"
#include "settings/config.h"
#include "settings/config_store.h"
#include "settings/paths.h"
#include "settings/state.h"
#include "base/library_text.h"

namespace kv::bridge {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
namespace fs = std::filesystem;

std::string not_found(std::string_view cmd) { return fmt::format("Command {} not found", cmd); }

std::expected<std::uint16_t, std::string> ui_port_from_env() {
    const char* v = std::getenv("KORVANE_UI_PORT");
    if (!v || !*v) return kDefaultPort;
    std::string_view s(v);
    unsigned long n = 0;
    for (char c : s) {
        if (c < '0' || c > '9' || n > 65535) return std::unexpected(fmt::format("KORVANE_UI_PORT не число порта: {}", s));
        n = n * 10 + static_cast<unsigned long>(c - '0');
    }
    if (n > 65535) return std::unexpected(fmt::format("KORVANE_UI_PORT не число порта: {}", s));
    return static_cast<std::uint16_t>(n);
}

namespace {

constexpr std::size_t kMaxMessage = 32 * 1024 * 1024;
// Of the values one call may hold. Each costs a tree node of about 128 bytes, so a call of short values would
// otherwise cost some sixty times its text (an array of 8 MiB of digits, half a gigabyte); the largest call a page
// sends holds a few hundred, its texts each one value however long.
constexpr std::size_t kMaxCallValues = 1 << 16;
// A page that held this much (its messages or what waited for it) hands what it freed back to the system when it
// goes: glibc keeps the freed small blocks (the nodes of a call's tree, the pieces of its text) in its arenas.
constexpr std::size_t kReturnFrom = 1 << 20;
// Of the calls one socket's address may carry (the interface's first screen asks for about ten).
constexpr std::size_t kMaxAddressCalls = 32;
constexpr auto kHttpTimeout = std::chrono::seconds(30);

// From the kernel's generator: setting up a user-space one would load and initialise a whole crypto library at
// every start for 32 bytes.
std::string random_token() {
    std::uint8_t raw[32];
    if (!random_bytes(raw)) return {};
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : raw) {
        out.push_back(hex[c >> 4]);
        out.push_back(hex[c & 15]);
    }
    return out;
}

std::string form_decode(std::string_view s) { return url::percent_decode(s, true); }

// The first value of a query parameter of a request target.
std::optional<std::string> query_param(std::string_view target, std::string_view name) {
    auto q = target.find('?');
    if (q == std::string_view::npos) return std::nullopt;
    std::string_view query = target.substr(q + 1);
    while (!query.empty()) {
        auto amp = query.find('&');
        std::string_view pair = query.substr(0, amp);
        auto eq = pair.find('=');
        if (form_decode(pair.substr(0, eq)) == name)
            return eq == std::string_view::npos ? std::string() : form_decode(pair.substr(eq + 1));
        if (amp == std::string_view::npos) break;
        query.remove_prefix(amp + 1);
    }
    return std::nullopt;
}

// Constant time over the length: a mismatch's position must not show in how long the answer takes.
bool equal_secret(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    volatile unsigned char diff = 0;
    for (std::size_t i = 0; i < a.size(); ++i) diff = diff | static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

// The calls a page's socket carries in its address (`calls=<id>:<command>,…`): those the page asked for before the
// socket was open, taken as if they came as its first messages, so their answers start on their way with the
// handshake rather than one round trip after it. Only commands without arguments ride there; nullopt for a list
// that is not one.
std::optional<std::vector<std::pair<std::uint32_t, std::string>>> address_calls(std::string_view list) {
    std::vector<std::pair<std::uint32_t, std::string>> calls;
    if (list.empty()) return calls;
    while (true) {
        auto comma = list.find(',');
        std::string_view item = list.substr(0, comma);
        auto colon = item.find(':');
        if (colon == std::string_view::npos || colon == 0 || colon > 9) return std::nullopt;
        std::uint32_t id = 0;
        for (char c : item.substr(0, colon)) {
            if (c < '0' || c > '9') return std::nullopt;
            id = id * 10 + static_cast<std::uint32_t>(c - '0');
        }
        std::string_view cmd = item.substr(colon + 1);
        if (id == 0 || cmd.empty() || cmd.size() > 64 ||
            !std::ranges::all_of(cmd, [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'; }))
            return std::nullopt;
        calls.emplace_back(id, std::string(cmd));
        if (calls.size() > kMaxAddressCalls) return std::nullopt;
        if (comma == std::string_view::npos) break;
        list.remove_prefix(comma + 1);
    }
    return calls;
}

void return_free_memory() {
#ifdef __GLIBC__
    malloc_trim(0);
#endif
}

// The process's large blocks are the pages' answers and the files behind them. glibc maps a block apart only
// while it is larger than any mapped block freed so far, and hands back the free end of a thread's arena only
// past twice that: after one whole file, every later one stays in the arenas, and a trim cannot reach an arena's
// end. Fixed limits keep each large block a mapping of its own, gone the moment it is freed.
void map_large_blocks_apart() {
#ifdef __GLIBC__
    constexpr int kLarge = 1 << 20;
    mallopt(M_MMAP_THRESHOLD, kLarge);
    mallopt(M_TRIM_THRESHOLD, kLarge);
#endif
}

std::string json_text(const json::Json& j) { return j.dump(-1, ' ', false, json::Json::error_handler_t::replace); }

std::string json_string(std::string_view s) { return json_text(json::Json(text::from_utf8_lossy(s))); }

std::string invalid_arg(std::string_view key, std::string_view cmd, const std::string& cause) {
    return fmt::format("invalid args `{}` for command `{}`: {}", key, cmd, cause);
}

std::expected<std::string, std::string> text_arg(const json::Value& args, std::string_view key, std::string_view cmd) {
    const json::Value* v = args.is_object() ? args.find(key) : nullptr;
    if (!v) return std::unexpected(invalid_arg(key, cmd, fmt::format("command {} missing required key {}", cmd, key)));
    auto r = json::decode<std::string>(*v);
    if (!r) return std::unexpected(invalid_arg(key, cmd, r.error().message()));
    return *r;
}

// Where the string that opens at `at` (its quote) ends, past its closing quote; npos when it does not end.
std::size_t skip_string(std::string_view text, std::size_t at) {
    for (std::size_t i = at + 1; i < text.size(); ++i) {
        if (text[i] == '\\') ++i;
        else if (text[i] == '"') return i + 1;
    }
    return std::string_view::npos;
}

// Where the value that starts at `at` ends; npos when it does not.
std::size_t skip_value(std::string_view text, std::size_t at) {
    if (at >= text.size()) return std::string_view::npos;
    if (text[at] == '"') return skip_string(text, at);
    if (text[at] != '{' && text[at] != '[') {
        std::size_t end = text.find_first_of(",}] \t\r\n", at);
        return end == std::string_view::npos ? text.size() : end;
    }
    std::size_t depth = 0;
    for (std::size_t i = at; i < text.size();) {
        char c = text[i];
        if (c == '"') {
            i = skip_string(text, i);
            if (i == std::string_view::npos) return i;
            continue;
        }
        if (c == '{' || c == '[') ++depth;
        if ((c == '}' || c == ']') && --depth == 0) return i + 1;
        ++i;
    }
    return std::string_view::npos;
}

std::size_t skip_blanks(std::string_view text, std::size_t at) {
    while (at < text.size() && (text[at] == ' ' || text[at] == '\t' || text[at] == '\r' || text[at] == '\n')) ++at;
    return at;
}

// The text of the first member `key` of the object `text` holds at its top level, exactly as the page wrote it.
// Only for a text whose member the strict reader has taken already: the scan checks nothing but where values
// end, and builds nothing, whatever the value holds (an id of a million keys is echoed, never read into a table).
std::optional<std::string_view> first_member_text(std::string_view text, std::string_view key) {
    std::size_t at = skip_blanks(text, 0);
    if (at >= text.size() || text[at] != '{') return std::nullopt;
    at = skip_blanks(text, at + 1);
    while (at < text.size() && text[at] == '"') {
        std::size_t key_end = skip_string(text, at);
        if (key_end == std::string_view::npos) return std::nullopt;
        std::string_view raw = text.substr(at + 1, key_end - at - 2);
        bool same = raw == key;
        // A key written with escapes ("\u0069d") is read as the reader reads it; "id" so written is short.
        if (!same && raw.find('\\') != std::string_view::npos && raw.size() <= 6 * key.size()) {
            auto decoded = json::parse(text.substr(at, key_end - at));
            same = decoded && decoded->is_string() && decoded->string == key;
        }
        at = skip_blanks(text, key_end);
        if (at >= text.size() || text[at] != ':') return std::nullopt;
        std::size_t value = skip_blanks(text, at + 1);
        std::size_t end = skip_value(text, value);
        if (end == std::string_view::npos) return std::nullopt;
        if (same) return text.substr(value, end - value);
        at = skip_blanks(text, end);
        if (at >= text.size() || text[at] != ',') return std::nullopt;
        at = skip_blanks(text, at + 1);
    }
    return std::nullopt;
}

struct Socket;

// The page windows' tokens by the label of the window each was made for.
struct WindowTokens {
    std::mutex mutex;
    std::map<std::string, std::string, std::less<>> by_label;

    std::string of(const std::string& label) {
        std::lock_guard g(mutex);
        auto& token = by_label[label];
        if (token.empty()) token = random_token();
        return token;
    }
    // The window whose token this is; every entry is compared, so the answer's time names none of them.
    std::optional<std::string> window_of(std::string_view token) {
        std::lock_guard g(mutex);
        std::optional<std::string> found;
        for (const auto& [label, own] : by_label)
            if (equal_secret(token, own) && !own.empty()) found = label;
        return found;
    }
};

}  // namespace

struct Server::Core : std::enable_shared_from_this<Server::Core> {
    Options options;
    std::function<void(Call)> on_command;
    Desktop* desktop = nullptr;
    std::string token;
    std::shared_ptr<WindowTokens> window_tokens = std::make_shared<WindowTokens>();
    std::uint16_t port = 0;
    fs::path state_dir;
    std::atomic<std::size_t> open_sockets{0};
    std::atomic<std::uint64_t> next_listener{1};
    std::atomic<bool> stopped{false};
    std::atomic<std::size_t> queued_bytes{0};
    std::atomic<std::size_t> held_count{0};
    std::atomic<std::uint64_t> accept_failures{0};
    // The reserve for large answers, bridge thread only: what is taken, and who waits for it, first come first.
    struct LargeWait {
        std::weak_ptr<Socket> socket;
        std::size_t bytes = 0;
        std::function<void(bool)> go;  // false: the page went, or the bridge stops
        std::size_t held = 0;          // of the reserve, what the asker holds already while it waits for more
    };
    std::size_t large_used = 0;
    std::deque<LargeWait> large_waiting;
    std::size_t waiting_held = 0;  // the sum of `held` over large_waiting
    bool pumping = false, pump_again = false;
    std::atomic<std::size_t> large_taken{0}, large_queued{0};  // copies for the stats
    std::vector<std::weak_ptr<Socket>> sockets;  // touched on the bridge thread only
    std::atomic<std::size_t> listed{0};           // sockets.size(), for the stats
    // A socket may go while a loop over `sockets` visits it: its entry goes once the loop is over.
    bool visiting = false;
    bool prune_due = false;
    std::thread thread;
    // Declared last so that it goes first: the handlers it destroys may still touch the members above.
    net::io_context io{1};
    // Sockets whose reading is held back: nothing else may be waiting on them. Bridge thread only.
    std::unordered_set<std::shared_ptr<Socket>> held;
    std::optional<net::steady_timer> accept_retry;
    std::optional<tcp::acceptor> acceptor;
    std::optional<net::executor_work_guard<net::io_context::executor_type>> work;

    bool host_ok(std::string_view host) const {
        std::string h = text::ascii_lower(host);
        return h == fmt::format("127.0.0.1:{}", port) || h == fmt::format("localhost:{}", port);
    }
    bool origin_ok(std::string_view origin) const {
        std::string o = text::ascii_lower(origin);
        return o == fmt::format("http://127.0.0.1:{}", port) || o == fmt::format("http://localhost:{}", port);
    }
    std::vector<fs::path> open_roots() const {
        if (options.open_roots) return options.open_roots();
        // The manifests folder too: the components screen offers to open it for a first manifest.
        return {state_dir / "миры", meetings_dir(config_store().view().record.value_or(Config::defaults())) / "inbox", manifests_dir()};
    }
    // To every socket whose window may hear the event (and, with a label, only to sockets of that label).
    void broadcast(std::string_view event, std::shared_ptr<const std::string> text, std::optional<std::string> label);
    void accept_next();
    // Asks for `bytes` of the reserve for large answers: `go(true)` once they are taken (at once when they fit
    // and nobody waits before), `go(false)` when the page went first. `held`: what the asker holds of the reserve
    // already (a body taking its room as it arrives).
    void take_large(std::weak_ptr<Socket> socket, std::size_t bytes, std::function<void(bool)> go,
                    std::size_t held = 0) {
        large_waiting.push_back({std::move(socket), bytes, std::move(go), held});
        waiting_held += held;
        pump_large();
    }
    void release_large(std::size_t bytes) {
        if (bytes == 0) return;
        large_used -= bytes;
        large_taken.store(large_used);
        pump_large();
    }
    void pump_large();
    // Drops the entries of sockets that are gone.
    void prune() {
        if (visiting) {
            prune_due = true;
            return;
        }
        prune_due = false;
        std::erase_if(sockets, [](const std::weak_ptr<Socket>& w) { return w.expired(); });
        listed.store(sockets.size());
    }
};

namespace {

using Core = Server::Core;

// What a large answer took of the bridge's reserve, handed back when it goes (on the bridge thread, or as the
// bridge's handlers are destroyed at its end).
class Grant {
public:
    Grant() = default;
    Grant(Core* core, std::size_t bytes) : core_(core), bytes_(bytes) {}
    Grant(Grant&& o) noexcept : core_(o.core_), bytes_(std::exchange(o.bytes_, 0)) {}
    Grant& operator=(Grant&& o) noexcept {
        if (this != &o) {
            reset();
            core_ = o.core_;
            bytes_ = std::exchange(o.bytes_, 0);
        }
        return *this;
    }
    ~Grant() { reset(); }
    std::size_t bytes() const { return bytes_; }
    void reset() {
        if (std::size_t b = std::exchange(bytes_, 0)) core_->release_large(b);
    }

private:
    Core* core_ = nullptr;
    std::size_t bytes_ = 0;
};

// An event's text, or an answer: its value between the frame's head and tail, written as they are, since
// copying a whole file's text into its frame would hold it twice.
struct Outgoing {
    std::string head;
    std::shared_ptr<const std::string> text;
    std::string_view tail;
    bool event = false;
    Grant grant = {};  // a large answer's part of the bridge's reserve, kept until the answer has gone
    std::chrono::steady_clock::time_point queued_at = {};
    std::size_t size() const { return head.size() + text->size() + tail.size(); }
};

const std::shared_ptr<const std::string>& no_text() {
    static const auto empty = std::make_shared<const std::string>();
    return empty;
}

// One page window's socket. Lives on the bridge thread; other threads reach it only through posts.
struct Socket : std::enable_shared_from_this<Socket> {
    // Declared first so that it goes last: once the socket's own buffers are freed, what they held goes back to
    // the system before the socket stops counting as open.
    struct Release {
        Core* core;
        std::size_t most = 0;  // the most the socket held at once
        explicit Release(Core* c) : core(c) { core->open_sockets.fetch_add(1); }
        ~Release() {
            if (most >= kReturnFrom) return_free_memory();
            core->open_sockets.fetch_sub(1);
        }
    } release;
    Core* core;
    websocket::stream<beast::tcp_stream> ws;
    beast::flat_buffer buffer;
    std::string label;
    std::string rights;  // the window whose rights the socket's token gives
    std::string caller;  // what the token names, the same for every socket of it (Call::caller)
    std::deque<Outgoing> queue;
    std::size_t queued_events = 0;
    std::size_t event_bytes = 0;     // of the queued events, the one being written included
    std::size_t unsent_answers = 0;  // the one being written included
    std::size_t answer_bytes = 0;
    std::size_t unanswered = 0;      // calls handed on whose answer has not come back
    std::size_t reserved = 0;        // what the answers of those calls may still bring
    std::size_t largest_reserve = 0;  // of every call read so far
    bool open = false;           // the handshake answer went out
    bool writing = false;
    bool closed = false;
    bool held = false;  // reading stopped until the answers go out
    std::vector<std::pair<std::uint32_t, std::string>> address_calls;  // taken once the socket is open
    // While an answer in the queue holds a part of the bridge's reserve, watches the oldest message: a page that
    // leaves it unwritten past the limit is let go, and the reserve with it.
    net::steady_timer large_watch;
    std::size_t granted = 0;  // queued answers that hold a part of the reserve
    bool watching = false;
    StopFlag life = make_stop_flag();  // raised once the socket is over; handed with every call

    Socket(Core* c, tcp::socket s, std::string l, std::string r, std::string who)
        : release(c),
          core(c),
          ws(std::move(s)),
          label(std::move(l)),
          rights(std::move(r)),
          caller(std::move(who)),
          large_watch(core->io) {}
    ~Socket() {
        life->store(true);
        core->queued_bytes.fetch_sub(event_bytes + answer_bytes);
        core->prune();
    }

    void start(http::request<http::string_body> req) {
        // Registered before the handshake answer leaves, so an event emitted once the client is connected
        // reaches it (held back until the socket is open).
        core->sockets.push_back(weak_from_this());
        core->listed.store(core->sockets.size());
        ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
        ws.read_message_max(kMaxMessage);
        ws.text(true);
        // Called from inside this socket's own read, so `this` is alive.
        ws.control_callback([this](websocket::frame_type kind, std::string_view) {
            if (kind == websocket::frame_type::close && ws.reason().code > 4999) refuse_close_code();
        });
        ws.async_accept(req, [self = shared_from_this()](beast::error_code ec) {
            if (ec) {
                self->closed = true;
                return;
            }
            self->open = true;
            self->flush();
            for (const auto& [id, cmd] : std::exchange(self->address_calls, {})) {
                self->handle(fmt::format("{{\"id\":{},\"cmd\":\"{}\",\"args\":{{}}}}", id, cmd));
                if (self->closed) return;
            }
            if (self->over_call_bound()) self->hold();
            else self->read();
        });
    }

    void read() {
        ws.async_read(buffer, [self = shared_from_this()](beast::error_code ec, std::size_t) {
            if (ec) {
                self->shut();
                return;
            }
            // Read where it lies: the tree takes what it keeps of the text.
            const auto data = self->buffer.cdata();
            const std::size_t size = data.size();
            self->release.most = std::max(self->release.most, size);
            self->handle(std::string_view(static_cast<const char*>(data.data()), size));
            self->buffer.consume(size);
            // A large message's room is not kept for the next ones.
            if (self->buffer.capacity() > kReturnFrom) self->buffer.shrink_to_fit();
            if (self->closed) return;
            if (self->over_call_bound()) self->hold();
            else self->read();
        });
    }

    bool over_call_bound() const {
        return unanswered + unsent_answers >= core->options.call_queue_limit ||
               answer_bytes + reserved >= core->options.answer_queue_bytes;
    }
    void hold() {
        if (held || closed) return;
        held = true;
        core->held.insert(shared_from_this());
        core->held_count.fetch_add(1);
    }
    void unhold() {
        if (!held) return;
        held = false;
        core->held_count.fetch_sub(1);
        core->held.erase(shared_from_this());  // the caller still holds this socket
    }
    void read_on_if_room() {
        if (held && !closed && !over_call_bound()) {
            unhold();
            read();
        }
    }

    // The connection is over: what it still holds for the page goes, but the write in flight keeps its entry.
    void shut() {
        closed = true;
        life->store(true);
        drop_unsent();
        unhold();
    }
    // Closed from here: the page reconnects and reloads, as after any drop.
    void abandon() {
        shut();
        beast::get_lowest_layer(ws).close();
    }

    // Beast echoes any code above 4999, yet none exists: the connection fails with 1002 instead. The frame goes
    // straight to the socket before the echo could, unless a message is being written, whose frames it would cut.
    void refuse_close_code() {
        auto& s = beast::get_lowest_layer(ws).socket();
        if (!writing) {
            static constexpr unsigned char frame[] = {0x88, 0x02, 0x03, 0xea};
            (void)::send(s.native_handle(), frame, sizeof frame, MSG_NOSIGNAL | MSG_DONTWAIT);
        }
        beast::error_code ignored;
        s.shutdown(tcp::socket::shutdown_both, ignored);
    }

    std::size_t& bytes_of(const Outgoing& o) { return o.event ? event_bytes : answer_bytes; }
    void push(Outgoing o) {
        bytes_of(o) += o.size();
        core->queued_bytes.fetch_add(o.size());
        release.most = std::max(release.most, event_bytes + answer_bytes);
        if (o.event) ++queued_events;
        else ++unsent_answers;
        if (o.grant.bytes() > 0) ++granted;
        o.queued_at = std::chrono::steady_clock::now();
        queue.push_back(std::move(o));
        watch();
    }
    void pop(bool front) {
        Outgoing& o = front ? queue.front() : queue.back();
        bytes_of(o) -= o.size();
        core->queued_bytes.fetch_sub(o.size());
        if (o.event) --queued_events;
        else --unsent_answers;
        if (o.grant.bytes() > 0) --granted;
        if (front) queue.pop_front();
        else queue.pop_back();
    }

    // The watch is set for the oldest message's limit and looks again when it passes: by then the oldest may be a
    // later one, with a later limit, or nothing may hold the reserve any more. A limit set earlier is never later
    // than the one the oldest message has now.
    void watch() {
        if (watching || granted == 0 || queue.empty() || closed) return;
        watching = true;
        large_watch.expires_at(queue.front().queued_at + core->options.large_answer_write_limit);
        large_watch.async_wait([weak = weak_from_this()](beast::error_code ec) {
            auto self = weak.lock();
            if (!self) return;
            self->watching = false;
            if (ec || self->closed || self->granted == 0 || self->queue.empty()) return;
            if (std::chrono::steady_clock::now() - self->queue.front().queued_at >=
                self->core->options.large_answer_write_limit)
                return self->abandon();
            self->watch();
        });
    }

    // The write in flight only holds a view of the front entry: it stays until that write completes.
    void drop_unsent() {
        std::size_t keep = writing && !queue.empty() ? 1 : 0;
        while (queue.size() > keep) pop(false);
    }

    void enqueue(Outgoing o) {
        if (closed) return;
        if (o.event) {
            // A page that does not read its events loses the newest ones rather than holding anyone up,
            if (queued_events >= core->options.event_queue_limit) return;
            // and is let go before it holds much memory.
            if (event_bytes > 0 && event_bytes + o.size() > core->options.event_queue_bytes) return abandon();
        } else if (answer_bytes > 0 &&
                   answer_bytes + o.size() > core->options.answer_queue_bytes + largest_reserve) {
            // Answers within their reserves never get here: these outgrew them while the page does not read.
            return abandon();
        }
        push(std::move(o));
        flush();
    }
    void enqueue_event(std::shared_ptr<const std::string> text) { enqueue({{}, std::move(text), {}, true}); }

    void flush() {
        if (!open || writing || closed || queue.empty()) return;
        writing = true;
        const Outgoing& o = queue.front();
        const std::array<net::const_buffer, 3> parts{net::buffer(o.head), net::buffer(*o.text),
                                                      net::buffer(o.tail.data(), o.tail.size())};
        ws.async_write(parts, [self = shared_from_this()](beast::error_code ec, std::size_t) {
            self->writing = false;
            if (!self->queue.empty()) self->pop(true);
            if (ec) {
                self->shut();
                return;
            }
            self->read_on_if_room();
            self->flush();
        });
    }

    // The call's answer came back (or its responder went without one).
    void settle(std::optional<Outgoing> answer, std::size_t reserve) {
        --unanswered;
        reserved -= reserve;
        if (answer) enqueue(std::move(*answer));
        read_on_if_room();
    }

    // One per call: counts the call as unanswered until its answer is in, even when the responder is dropped
    // unused, which would otherwise stop this page's calls for good.
    struct Pending {
        std::shared_ptr<Core> core;
        std::weak_ptr<Socket> socket;
        std::string id_text;
        std::size_t reserve = 0;  // in this page's bound
        std::size_t large = 0;    // of the bridge's reserve, asked before the call is handed on
        // Of the bridge's reserve, what the call holds: set on the bridge thread before the call is handed on or
        // before its ask for room returns, read by whoever answers it after that.
        std::size_t grant = 0;
        std::atomic<bool> answered{false};
        ~Pending() {
            if (answered.load()) return;
            net::post(core->io, [weak = socket, reserve = reserve, grant = Grant(core.get(), grant)] {
                if (auto s = weak.lock()) s->settle(std::nullopt, reserve);
            });
        }
    };

    // What the frame of an answer adds to its value and its id.
    static constexpr std::size_t kFrame = 64;

    std::shared_ptr<Pending> pending_call(std::string id_text, std::string_view cmd, std::size_t message_bytes) {
        ++unanswered;
        auto pending = std::make_shared<Pending>();
        pending->core = core->shared_from_this();
        pending->socket = weak_from_this();
        pending->id_text = std::move(id_text);
        const std::size_t largest = core->options.largest_answer ? core->options.largest_answer(cmd) : 0;
        const std::size_t id_bytes = pending->id_text.size() + kFrame;
        if (largest > core->options.answer_reserve) {
            // Its answer is reserved in the bridge's one reserve; this page counts what the call holds while
            // it waits there (its arguments) and an error's answer.
            pending->large = largest + id_bytes;
            pending->reserve = core->options.answer_reserve + message_bytes + id_bytes;
        } else {
            pending->reserve = (largest ? largest : core->options.answer_reserve) + id_bytes;
        }
        reserved += pending->reserve;
        largest_reserve = std::max(largest_reserve, std::max(pending->reserve, pending->large));
        return pending;
    }

    // Room for an answer beyond its reserve, asked by whoever answers the call: the rest of `bytes` is taken from
    // the bridge's reserve, once; the ask waits on the asking thread, never on the bridge's.
    static Room room_of(const std::shared_ptr<Pending>& pending) {
        return [weak = std::weak_ptr(pending)](std::size_t bytes, std::chrono::milliseconds wait) {
            auto pending = weak.lock();
            if (!pending) return false;
            const std::size_t has = pending->reserve + pending->grant;
            if (bytes + kFrame <= has) return true;
            struct Ask {
                std::mutex m;
                std::condition_variable cv;
                bool done = false, ok = false, gone = false;
            };
            auto ask = std::make_shared<Ask>();
            const std::size_t more = bytes + kFrame - pending->grant;
            const std::size_t held = pending->grant;  // read here: the answering thread owns it between asks
            Core* core = pending->core.get();
            net::post(core->io, [ask, more, held, pending, core] {
                core->take_large(pending->socket, more, [ask, more, pending, core](bool ok) {
                    {
                        std::lock_guard g(ask->m);
                        if (!ask->gone) {
                            if (ok) pending->grant += more;
                            ask->ok = ok;
                            ask->done = true;
                            ask->cv.notify_all();
                            return;
                        }
                    }
                    // The asker stopped waiting: what came goes back.
                    if (ok) core->release_large(more);
                }, held);
            });
            std::unique_lock l(ask->m);
            ask->cv.wait_for(l, wait, [&] { return ask->done; });
            if (!ask->done) ask->gone = true;
            return ask->ok;
        };
    }

    Responder responder(std::shared_ptr<Pending> pending) {
        return [pending](Reply reply) {
            if (pending->answered.exchange(true)) return;
            Outgoing answer{.grant = Grant(pending->core.get(), std::exchange(pending->grant, 0))};
            if (reply) {
                answer.head = fmt::format("{{\"id\":{},\"ok\":true,\"value\":", pending->id_text);
                answer.text = std::make_shared<const std::string>(std::move(*reply));
                answer.tail = "}";
            } else {
                answer.head = fmt::format("{{\"id\":{},\"ok\":false,\"error\":{}}}", pending->id_text,
                                          json_string(reply.error()));
                answer.text = no_text();
            }
            // The answer's grant goes back on the bridge's thread, with the answer.
            net::post(pending->core->io, [weak = pending->socket, answer = std::move(answer),
                                          reserve = pending->reserve]() mutable {
                if (auto s = weak.lock()) return s->settle(std::move(answer), reserve);
                // The page went while its answer was made: nothing waits for what it held.
                const bool large = answer.size() >= kReturnFrom;
                answer = {};
                if (large) return_free_memory();
            });
        };
    }

    void handle(std::string_view text) {
        // The id and the name as soon as they are read, so a call whose arguments are refused is answered to
        // the page's own promise.
        std::optional<std::string> cmd;
        bool seen_id = false, seen_cmd = false;
        json::ParseOptions options;
        options.max_values = kMaxCallValues;
        // Positions inside the message mean nothing to the page; the reader's type messages go without them.
        options.positions = false;
        options.on_member = [&](std::string_view key, const json::Value& v) -> json::Result<void> {
            if (key == "id") seen_id = true;
            if (key == "cmd" && !std::exchange(seen_cmd, true) && v.is_string()) cmd = v.string;
            return {};
        };
        auto message = json::parse(text, options);
        // The id is only echoed: its text as the page wrote it, once the reader has taken it as a value.
        std::string id = "null";
        if (seen_id)
            if (auto raw = first_member_text(text, "id")) id = std::string(*raw);
        auto pending = pending_call(std::move(id), cmd ? std::string_view(*cmd) : "", text.size());
        Responder respond = responder(pending);
        if (!message && message.error().msg == fmt::format("more than {} values", kMaxCallValues)) {
            respond(std::unexpected(fmt::format("неверный запрос: больше {} значений в одном вызове", kMaxCallValues)));
            return;
        }
        if (!message || !message->is_object()) {
            respond(std::unexpected(std::string("неверный запрос: ожидался объект {id, cmd, args}")));
            return;
        }
        if (!cmd) {
            respond(std::unexpected(std::string("неверный запрос: нет имени команды")));
            return;
        }
        json::Value args;
        args.kind = json::Value::Kind::Object;
        for (auto& [key, value] : message->members) {
            if (key != "args") continue;
            if (!value.is_null()) args = std::move(value);
            break;
        }
        message = {};  // what the arguments left of the message
        Call call{std::move(*cmd), std::move(args), label, std::move(respond), room_of(pending), life, caller};
        if (call.cmd.starts_with("shell:")) return shell(std::move(call));
        if (auto ok = check_command(call.cmd, rights); !ok) return call.respond(std::unexpected(ok.error()));
        if (pending->large == 0) return core->on_command(std::move(call));
        // Handed on once its answer has room in the bridge's reserve; dropped, unanswered, if the page goes first.
        core->take_large(weak_from_this(), pending->large,
                         [core = core, pending, call = std::make_shared<Call>(std::move(call))](bool ok) mutable {
                             if (!ok) return;
                             pending->grant = pending->large;
                             core->on_command(std::move(*call));
                         });
    }

    void shell(Call call);
};

std::expected<json::Json, std::string> run_desktop(Core* core, const Call& call) {
    std::string_view op = std::string_view(call.cmd).substr(6);  // after "shell:"
    auto bar = op.find('|');
    std::string_view group = op.substr(0, bar), name = op.substr(bar + 1);
    Desktop& d = *core->desktop;
    if (group == "dialog") return d.dialog(name, call.args);
    if (group == "opener") {
        if (name == "open_url") {
            auto url = text_arg(call.args, "url", name);
            if (!url) return std::unexpected(url.error());
            if (auto ok = check_open_url(*url); !ok) return std::unexpected(ok.error());
            if (auto r = d.open_url(*url); !r) return std::unexpected(r.error());
            return nullptr;
        }
        auto path = text_arg(call.args, "path", name);
        if (!path) return std::unexpected(path.error());
        auto real = check_open_path(*path, core->open_roots());
        if (!real) return std::unexpected(real.error());
        auto r = name == "open_path" ? d.open_path(*real) : d.reveal(*real);
        if (!r) return std::unexpected(r.error());
        return nullptr;
    }
    if (group == "window") {
        std::string target = call.label;
        if (const json::Value* l = call.args.is_object() ? call.args.find("label") : nullptr; l && l->is_string())
            target = l->string;
        return d.window(name, target, call.args);
    }
    if (group == "webview") return d.create_window(call.args);
    return std::unexpected(not_found(call.cmd));
}

void Socket::shell(Call call) {
    if (auto ok = check_shell_call(call.cmd, rights); !ok) {
        call.respond(std::unexpected(ok.error()));
        return;
    }
    std::string_view op = std::string_view(call.cmd).substr(6);
    auto answer = [&call](const json::Json& v) { call.respond(json_text(v)); };
    if (op == "event|listen") return answer(core->next_listener.fetch_add(1));
    if (op == "event|unlisten") return answer(nullptr);
    if (op == "event|emit" || op == "event|emit_to") {
        auto event = text_arg(call.args, "event", op.substr(6));
        if (!event) return call.respond(std::unexpected(event.error()));
        const json::Value* p = call.args.find("payload");
        json::Json msg = json::Json::object();
        msg["event"] = *event;
        msg["payload"] = p ? json::to_json(*p) : json::Json(nullptr);
        std::optional<std::string> target;
        if (op == "event|emit_to") {
            const json::Value* t = call.args.find("target");
            if (t && t->is_string()) target = t->string;
            else if (t && t->is_object() && t->find("label") && t->find("label")->is_string())
                target = t->find("label")->string;
        }
        core->broadcast(*event, std::make_shared<const std::string>(json_text(msg)), target);
        return answer(nullptr);
    }
    if (op == "app|name") return answer("Korvane");
    if (op == "app|version") return answer(KV_VERSION);
    if (op == "app|identifier") return answer("ai.quobb.korvane");
    auto work = [core = core->shared_from_this(), call = std::move(call)]() {
        auto r = run_desktop(core.get(), call);
        if (r) call.respond(json_text(*r));
        else call.respond(std::unexpected(r.error()));
    };
    if (core->options.desktop_poster) core->options.desktop_poster(std::move(work));
    else work();
}

struct HttpSession : std::enable_shared_from_this<HttpSession> {
    Core* core;
    beast::tcp_stream stream;
    beast::flat_buffer buffer;
    std::optional<http::request_parser<http::string_body>> parser;

    HttpSession(Core* c, tcp::socket s) : core(c), stream(std::move(s)) {}

    void read() {
        parser.emplace();
        parser->header_limit(16 * 1024);
        parser->body_limit(64 * 1024);
        stream.expires_after(kHttpTimeout);
        http::async_read(stream, buffer, *parser, [self = shared_from_this()](beast::error_code ec, std::size_t) {
            if (ec) {
                beast::error_code ignored;
                self->stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
                return;
            }
            self->on_request(self->parser->release());
        });
    }

    void refuse(const http::request<http::string_body>& req, http::status status, std::string_view why) {
        http::response<http::string_body> res{status, req.version()};
        res.set(http::field::content_type, "text/plain; charset=utf-8");
        res.set(http::field::cache_control, "no-store");
        res.keep_alive(false);
        res.body() = std::string(why);
        res.prepare_payload();
        write(std::move(res));
    }

    void on_request(http::request<http::string_body> req) {
        // A page of another site that reached this port through a rebound name carries its own Host.
        if (!core->host_ok(req[http::field::host])) return refuse(req, http::status::forbidden, "чужой адрес сервера");
        std::string_view target = req.target();
        std::string_view path = target.substr(0, target.find('?'));
        if (path == kProofPath && !websocket::is_upgrade(req)) return prove(req, target);
        if (websocket::is_upgrade(req)) {
            if (path != "/bridge") return refuse(req, http::status::not_found, "нет такого канала");
            auto origin = req.find(http::field::origin);
            if (origin != req.end() && !core->origin_ok(origin->value()))
                return refuse(req, http::status::forbidden, "чужая страница");
            auto token = query_param(target, "token");
            std::string label = query_param(target, "label").value_or("");
            std::string rights, caller;
            if (token && equal_secret(*token, core->token)) {
                // The user's own tools: the label they name is only where events for them go.
                rights = std::string(kMainLabel);
                caller = "bridge.json";
            } else if (auto window = token ? core->window_tokens->window_of(*token) : std::nullopt) {
                // A page window is the window its token was made for, whatever its address says.
                label = rights = std::move(*window);
                caller = "window:" + rights;
            } else {
                return refuse(req, http::status::forbidden, "нет доступа: неверный токен");
            }
            if (label.size() > 64) return refuse(req, http::status::bad_request, "слишком длинная метка окна");
            auto calls = address_calls(query_param(target, "calls").value_or(""));
            if (!calls) return refuse(req, http::status::bad_request, "неверный список вызовов в адресе");
            stream.expires_never();
            auto socket = std::make_shared<Socket>(core, stream.release_socket(), std::move(label), std::move(rights),
                                                   std::move(caller));
            socket->address_calls = std::move(*calls);
            socket->start(std::move(req));
            return;
        }
        if (req.method() != http::verb::get && req.method() != http::verb::head)
            return refuse(req, http::status::method_not_allowed, "только GET");
        const Asset& asset = resolve_asset(target);
        auto body = decompress(asset);
        if (!body) return refuse(req, http::status::internal_server_error, body.error());
        http::response<http::string_body> res{http::status::ok, req.version()};
        res.set(http::field::content_type, asset.content_type);
        res.set(http::field::cache_control, cache_control(asset));
        res.keep_alive(req.keep_alive());
        if (req.method() == http::verb::head) {
            res.content_length(body->size());
        } else {
            res.body() = std::move(*body);
            res.prepare_payload();
        }
        write(std::move(res));
    }

    // The proof that this instance holds the token of bridge.json, asked before a tool sends it; the connection
    // stays open for the socket the tool opens next.
    void prove(const http::request<http::string_body>& req, std::string_view target) {
        auto nonce = query_param(target, "nonce");
        const bool hex = nonce && nonce->size() >= 32 && nonce->size() <= 128 &&
                         std::ranges::all_of(*nonce, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
        if (!hex) return refuse(req, http::status::bad_request, "нужен nonce: от 32 до 128 шестнадцатеричных цифр");
        http::response<http::string_body> res{http::status::ok, req.version()};
        res.set(http::field::content_type, "text/plain; charset=utf-8");
        res.set(http::field::cache_control, "no-store");
        res.keep_alive(req.keep_alive());
        res.body() = token_proof(core->token, *nonce);
        res.prepare_payload();
        write(std::move(res));
    }

    void write(http::response<http::string_body> res) {
        auto sp = std::make_shared<http::response<http::string_body>>(std::move(res));
        stream.expires_after(kHttpTimeout);
        http::async_write(stream, *sp, [self = shared_from_this(), sp](beast::error_code ec, std::size_t) {
            if (ec || !sp->keep_alive()) {
                beast::error_code ignored;
                self->stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
                return;
            }
            self->read();
        });
    }
};

}  // namespace

void Server::Core::broadcast(std::string_view event, std::shared_ptr<const std::string> text,
                             std::optional<std::string> label) {
    visiting = true;
    // What a window hears is its token's to say, as what it may call: never the label its socket names.
    for (auto& w : sockets)
        if (auto s = w.lock(); s && (!label || s->label == *label) && may_hear(event, s->rights)) s->enqueue_event(text);
    visiting = false;
    if (prune_due) prune();
}

void Server::Core::pump_large() {
    // A grant handed back while a waiting call is let in (its page's answers dropped) comes round once more.
    if (pumping) {
        pump_again = true;
        return;
    }
    pumping = true;
    do {
        pump_again = false;
        while (!large_waiting.empty() && !stopped.load()) {
            auto gone_of = [](const LargeWait& w) {
                auto s = w.socket.lock();
                return !s || s->closed;
            };
            auto at = large_waiting.begin();
            bool gone = gone_of(*at);
            // One large answer always fits an empty reserve.
            if (!gone && large_used != 0 && large_used + at->bytes > options.large_answer_bytes) {
                // When all that is taken belongs to askers that wait for more, none of them would ever give any
                // back: the first of them goes on past the bound rather than all waiting out their limits. Once it
                // goes on it waits no more, so the bound is passed by no more than one call's answer.
                if (waiting_held < large_used) break;
                at = std::ranges::find_if(large_waiting, [](const LargeWait& w) { return w.held > 0; });
                if (at == large_waiting.end()) break;
                gone = gone_of(*at);
            }
            auto go = std::move(at->go);
            const std::size_t bytes = at->bytes;
            waiting_held -= at->held;
            large_waiting.erase(at);
            if (!gone) {
                large_used += bytes;
                large_taken.store(large_used);
            }
            large_queued.store(large_waiting.size());
            go(!gone);
        }
    } while (pump_again);
    large_queued.store(large_waiting.size());
    pumping = false;
}

void Server::Core::accept_next() {
    acceptor->async_accept([this](beast::error_code ec, tcp::socket s) {
        if (ec == net::error::operation_aborted || !acceptor->is_open()) return;
        if (ec == net::error::no_descriptors || ec == boost::system::errc::too_many_files_open_in_system ||
            ec == net::error::no_buffer_space || ec == net::error::no_memory) {
            // The waiting connection stays ready while nothing can take it: retrying at once would spin.
            accept_failures.fetch_add(1);
            accept_retry->expires_after(options.accept_retry_delay);
            accept_retry->async_wait([this](beast::error_code e) {
                if (!e && acceptor->is_open()) accept_next();
            });
            return;
        }
        if (!ec) {
            // Events follow each other closely (answer pieces): each goes out at once, not behind the last ack.
            beast::error_code nd;
            s.set_option(tcp::no_delay(true), nd);
            std::make_shared<HttpSession>(this, std::move(s))->read();
        }
        accept_next();
    });
}

Server::Server(std::shared_ptr<Core> core) : core_(std::move(core)) {}

Server::~Server() { stop(); }

std::expected<std::unique_ptr<Server>, std::string> Server::start(Options options, std::function<void(Call)> on_command,
                                                                  Desktop& desktop) {
    map_large_blocks_apart();
    auto core = std::make_shared<Core>();
    std::uint16_t port = 0;
    if (options.port) {
        port = *options.port;
    } else {
        auto p = ui_port_from_env();
        if (!p) return std::unexpected(p.error());
        port = *p;
    }
    core->state_dir = options.state_dir.empty() ? state_dir() : options.state_dir;
    core->options = std::move(options);
    core->on_command = std::move(on_command);
    core->desktop = &desktop;
    core->token = random_token();
    if (core->token.empty()) return std::unexpected(std::string("не получить случайный токен моста"));

    beast::error_code ec;
    core->acceptor.emplace(core->io);
    tcp::endpoint endpoint(net::ip::make_address_v4("127.0.0.1"), port);
    core->acceptor->open(endpoint.protocol(), ec);
    if (!ec) core->acceptor->set_option(net::socket_base::reuse_address(true), ec);
    if (!ec) core->acceptor->bind(endpoint, ec);
    if (!ec) core->acceptor->listen(net::socket_base::max_listen_connections, ec);
    if (ec) {
        if (ec == net::error::address_in_use)
            return std::unexpected(fmt::format("порт {} занят: интерфейс не открыть (KORVANE_UI_PORT меняет порт)", port));
        return std::unexpected(fmt::format("не открыть порт {} для интерфейса: {}", port, russian_error_text(ec)));
    }
    core->port = core->acceptor->local_endpoint().port();
    if (auto w = write_info(core->state_dir, Info{core->port, core->token}); !w) {
        std::string line = fmt::format("не записать bridge.json: {} — korvane-call не найдёт эту копию Korvane", w.error());
        if (core->options.warn) core->options.warn(line);
        else log::warn("bridge", line);
    }

    core->work.emplace(core->io.get_executor());
    core->accept_retry.emplace(core->io);
    core->accept_next();
    Core* raw = core.get();
    core->thread = std::thread([raw] {
        pthread_setname_np(pthread_self(), "bridge");
        raw->io.run();
    });
    return std::unique_ptr<Server>(new Server(std::move(core)));
}

std::uint16_t Server::port() const { return core_->port; }
const std::string& Server::token() const { return core_->token; }

std::function<std::string(const std::string&)> Server::window_tokens() const {
    return [tokens = core_->window_tokens](const std::string& label) { return tokens->of(label); };
}

std::string Server::page_address(std::string_view page) const {
    return fmt::format("http://127.0.0.1:{}/{}#token={}", core_->port, page, core_->token);
}

void Server::emit(std::string_view event, const json::Json& payload) {
    if (core_->stopped.load()) return;
    json::Json msg = json::Json::object();
    msg["event"] = event;
    msg["payload"] = payload;
    auto text = std::make_shared<const std::string>(json_text(msg));
    net::post(core_->io, [core = core_.get(), event = std::string(event), text] {
        core->broadcast(event, text, std::nullopt);
    });
}

void emit_brain_delta(Server& server, std::string_view piece) {
    server.emit(kBrainDelta, json::Json(text::from_utf8_lossy(piece)));
}

std::size_t Server::connections() const { return core_->open_sockets.load(); }

Server::Stats Server::stats() const {
    return {core_->queued_bytes.load(), core_->held_count.load(), core_->accept_failures.load(), core_->listed.load(),
            core_->large_taken.load(), core_->large_queued.load()};
}

void Server::stop() {
    if (!core_ || core_->stopped.exchange(true)) return;
    Core* core = core_.get();
    net::post(core->io, [core] {
        beast::error_code ignored;
        core->acceptor->close(ignored);
        core->accept_retry->cancel();
        core->visiting = true;
        for (auto& w : core->sockets)
            if (auto s = w.lock()) {
                s->life->store(true);
                beast::get_lowest_layer(s->ws).socket().close(ignored);
            }
        core->visiting = false;
        core->sockets.clear();
        core->listed.store(0);
        core->held.clear();
        // What waited for the reserve is let go here, while the bridge's thread still takes what that posts.
        for (auto& w : std::exchange(core->large_waiting, {})) w.go(false);
        core->waiting_held = 0;
        core->large_queued.store(0);
        core->work.reset();
        core->io.stop();
    });
    if (core->thread.joinable()) core->thread.join();
    // Leave bridge.json alone when a newer instance has written its own.
    if (auto info = read_info(core->state_dir); info && info->token == core->token) {
        std::error_code ignored;
        fs::remove(info_path(core->state_dir), ignored);
    }
}

}  // namespace kv::bridge
