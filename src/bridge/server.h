#pragma once
// The loopback server of the page: the embedded assets over plain HTTP and one WebSocket per page window that
// carries the window's calls and the events pushed to it. Every socket must present a token of this start (the
// bridge's own, or a page window's); Host and Origin must name this server.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "bridge/call.h"
#include "bridge/desktop.h"

namespace kv::bridge {

inline constexpr std::uint16_t kDefaultPort = 19150;
inline constexpr std::string_view kEvent = "korvane://event";
inline constexpr std::string_view kBrainDelta = "korvane://brain-delta";

using Poster = std::function<void(std::function<void()>)>;

struct Options {
    // None: KORVANE_UI_PORT, else the default port; 0 means any free port.
    std::optional<std::uint16_t> port;
    // Where bridge.json is written; empty: the state folder.
    std::filesystem::path state_dir;
    // Folders whose files and subfolders the opener may open (the recordings folder, the worlds folder).
    // Asked afresh on every call, since the recordings folder can change. None: the worlds folder and the
    // recordings folder of the saved settings.
    std::function<std::vector<std::filesystem::path>()> open_roots;
    // Where the desktop operations run (the window thread); none: on the bridge's own thread.
    Poster desktop_poster;
    // Events waiting for one slow page beyond this many are dropped for that page; calls are never dropped.
    std::size_t event_queue_limit = 512;
    // A page whose waiting events would hold more bytes than this is closed: it reconnects and reloads its state,
    // as after any drop. One event always fits an empty queue.
    std::size_t event_queue_bytes = 32u << 20;
    // A page's further calls are not read while this many of its calls are unanswered or their answers unsent,
    // or while its unsent answers hold this many bytes: a page that stops reading cannot starve the others.
    std::size_t call_queue_limit = 256;
    std::size_t answer_queue_bytes = 32u << 20;
    // Reading a call takes microseconds and answering it milliseconds: the bytes a call's answer may hold are
    // reserved in answer_queue_bytes from when it is read until its answer is queued, so a page cannot set going
    // more work than its answers may hold. `largest_answer` gives a command's reserve (0: `answer_reserve`); a page
    // whose answers outgrow their reserves and pass the bound is closed, as for events. One answer always fits
    // an empty queue, so a call whose reserve passes the bound is taken alone.
    std::size_t answer_reserve = 64u << 10;
    std::function<std::size_t(std::string_view cmd)> largest_answer;
    // The one reserve of the whole bridge for large answers (a command whose `largest_answer` passes
    // `answer_reserve`, or a call that asks for room once it knows its answer's size): such a call takes its
    // reserve from here before it is handed on and keeps it until its answer has left for the page, so pages that
    // stop reading cannot hold more than this between them. A large call that does not fit waits, in arrival
    // order, while every other call goes on; one large answer always fits an empty reserve. A call may ask for more
    // while it holds a part (a fetched body, as its bytes arrive): when all that is taken belongs to such askers,
    // the first of them goes on past the bound by its own answer, so they never wait on each other.
    std::size_t large_answer_bytes = 64u << 20;
    // A page that leaves any message unwritten this long while an answer in its queue holds a part of that
    // reserve is closed: whatever stands before the answer (an event it does not read, another answer), it would
    // keep the reserve from the others.
    std::chrono::milliseconds large_answer_write_limit{30000};
    // Out of descriptors (or kernel memory), accepting waits this long before it tries again.
    std::chrono::milliseconds accept_retry_delay{100};
    // Where a problem that does not stop the server is told (bridge.json not written); none: standard error.
    std::function<void(const std::string&)> warn;
};

// The port to use: KORVANE_UI_PORT when set, else the default.
std::expected<std::uint16_t, std::string> ui_port_from_env();

class Server {
public:
    // Binds 127.0.0.1, makes a fresh token, writes bridge.json and starts serving on a thread of its own.
    // Without bridge.json (an unwritable state folder) it serves all the same; only korvane-call cannot find it.
    // `on_command` receives every call that is not a shell operation, on the bridge thread; it must not block.
    // `desktop` must outlive the server.
    static std::expected<std::unique_ptr<Server>, std::string> start(Options options,
                                                                     std::function<void(Call)> on_command,
                                                                     Desktop& desktop);
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    std::uint16_t port() const;
    // The bridge's own token (bridge.json, the printed page address): the user's local tools and the headless
    // page; a socket that presents it has the main window's rights.
    const std::string& token() const;
    // Hands out each page window's token, made the first time its label is asked for: a socket that presents it
    // is that window, whatever label its address names, and has that window's rights alone. Thread-safe, and
    // usable after the server has stopped (a window made late gets a token nobody is served with).
    std::function<std::string(const std::string& label)> window_tokens() const;
    // "http://127.0.0.1:PORT/<page>#token=…": the address a browser opens to show the interface.
    std::string page_address(std::string_view page = "index.html") const;

    // Sends the event to every connected window whose rights let it hear it (may_hear). Thread-safe; never waits
    // for a page.
    void emit(std::string_view event, const json::Json& payload);
    // Open page sockets.
    std::size_t connections() const;

    // What the bridge holds at the moment, for diagnostics.
    struct Stats {
        std::size_t queued_bytes = 0;       // events and answers waiting to be written, over every page
        std::size_t held_pages = 0;         // pages whose calls are not read until their answers go out
        std::uint64_t accept_failures = 0;  // accepts that failed for want of descriptors or memory
        std::size_t listed_pages = 0;       // sockets the events are sent to: the open ones, and those closing
        std::size_t large_bytes = 0;        // of the reserve for large answers, what is taken
        std::size_t large_waiting = 0;      // large calls, and asks for room, waiting for the reserve
    };
    Stats stats() const;
    // Closes every socket and stops serving; bridge.json is removed when it is still ours.
    void stop();

    struct Core;

private:
    explicit Server(std::shared_ptr<Core> core);
    std::shared_ptr<Core> core_;
};

// The streaming callback of a local brain answer: one piece of text as "korvane://brain-delta" to the windows
// that hear it.
void emit_brain_delta(Server& server, std::string_view piece);

}  // namespace kv::bridge
