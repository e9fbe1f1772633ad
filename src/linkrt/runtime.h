#pragma once
// The node's handle on its one link to the paired brain: a slot holding the running channel, raising it at start
// and after pairing, its status line, the requests other parts send through it and the link commands' work.
// Everything here is asynchronous; the few blocking helpers say so.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/async.h"
#include "base/json.h"
#include "link/channel.h"
#include "link/trust.h"
#include "linkrt/discovery.h"
#include "settings/config.h"
#include "settings/people.h"

namespace kv::linkrt {

// What the runtime needs of the application: the settings record behind its lock.
class LinkHost {
public:
    virtual ~LinkHost() = default;
    // A copy of the settings. Blocking: takes the settings lock.
    virtual Config config() = 0;
    // Changes the settings under their lock; when `change` reports a change the whole record is saved before the
    // lock is released. The save's error text, else whether anything changed. Blocking.
    virtual std::expected<bool, std::string> update_config(const std::function<bool(Config&)>& change) = 0;
};

// The window events of one caller (the interface's question shows the brain's answer parts as they come).
class LinkEvents {
public:
    virtual ~LinkEvents() = default;
    virtual void emit(std::string_view event, const json::Json& payload) = 0;
};

inline constexpr std::string_view kBrainDeltaEvent = "korvane://brain-delta";
inline constexpr std::string_view kNoChannel = "канал не поднят";
inline constexpr std::string_view kBrainOffline = "мозг не на связи";
inline constexpr std::string_view kCommandUnanswered = "мозг не ответил на команду";

// Why a request got no answer: the brain was not on the link (nothing was sent), or it was and stayed silent for
// the whole wait (the request stays in the outbox or with the brain; it is not taken back).
enum class NoAnswer { offline, silent };

// Ping 10 s, silence 25 s, attempt 15 s, back-off 1 s to 30 s, stable after 30 s.
link::LinkChannelTimings runtime_timings();

struct LinkOptions {
    link::LinkChannelTimings timings = runtime_timings();
    Discover discover = [](Duration budget) { return discover_brains(budget); };
    Duration discover_budget = std::chrono::seconds(1);
    Duration request_wait = std::chrono::seconds(30);  // guests and the Telegram allow list
    std::function<void(const std::string&)> error_line;  // the start's failure line; standard error when unset
};

class LinkRuntime {
public:
    explicit LinkRuntime(std::shared_ptr<LinkHost> host, LinkOptions options = {});
    ~LinkRuntime();

    // Raises the link when a brain is paired, a route is set and no channel runs; a failure is one line on
    // standard error ("канал связи не поднялся: …").
    Task<void> start();
    // The same steps with the failure returned (after pairing). Nothing raised is no failure.
    Task<std::expected<void, std::string>> raise();

    // The running channel, if any (a reference of the caller's own).
    Task<std::shared_ptr<link::LinkChannel>> channel();
    // The channel only while it is online.
    Task<std::shared_ptr<link::LinkChannel>> online_channel();
    static bool is_online(const link::LinkChannel& channel);
    // "подключаюсь", "онлайн, …", with ", N задач в очереди" when items wait; none without a channel.
    Task<std::optional<std::string>> status_text();

    // Blocking: a browse of the discovery budget; every found brain is a Lan route on `port`. Nothing is saved:
    // brain_lan changes only once the paired brain has proved itself at a found address.
    std::optional<std::vector<link::Route>> rediscover_lan_route(std::uint16_t port);

    // Requests to the brain; none of them retries or raises the link.
    // The answer text; with `events` the brain's answer parts to this question are emitted as they come, each
    // once, until the call returns.
    Task<std::optional<std::string>> ask_agent(std::string question, Duration limit, std::shared_ptr<LinkEvents> events);
    // A request of any kind, sent only while online, waiting at most `limit` for the answer text.
    Task<std::optional<std::string>> request_online(std::string kind, nlohmann::json payload, Duration limit);
    // The same, saying why no answer came.
    Task<std::expected<std::string, NoAnswer>> request_answer(std::string kind, nlohmann::json payload, Duration limit);
    Task<std::optional<std::string>> set_guests(std::vector<Person> people);
    Task<std::optional<std::string>> allow_telegram(std::vector<std::string> ids);
    // A named state of the brain ("дашборды", "jobs", "spend", "components", …); none when offline or unanswered.
    Task<std::optional<nlohmann::json>> state(std::string name);
    // A command for one of the brain's parts: "канал не поднят", "мозг не на связи", "мозг не ответил на
    // команду" or the brain's own refusal.
    Task<std::expected<void, std::string>> command(std::string id, std::string action);

    // The link commands' work.
    Task<std::expected<json::Json, std::string>> view();  // LinkView
    Task<std::expected<json::Json, std::string>> discover();  // FoundBrain list
    // Removes the device; when it was the brain the channel is pinned to, the channel stops and the slot empties.
    Task<std::expected<json::Json, std::string>> revoke(std::string fingerprint);
    Task<json::Json> components();

    // Held by pairing and by removing a device, the two writers of the trust list.
    Task<AsyncMutex::Guard> pairing_lock();

    // The application quits: every wait at the brain ends now and none begins after it (each answers as the brain's
    // silence does); the connection closes and no channel is raised any more. What was queued stays in the outbox
    // on disk for the next start. Never blocks; callable from any thread, more than once.
    void quit();
    bool quitting() const;

    LinkHost& host() { return *host_; }
    const LinkOptions& options() const { return options_; }

    struct Impl;

private:
    std::shared_ptr<LinkHost> host_;
    LinkOptions options_;
    std::unique_ptr<Impl> impl_;
};

// Blocking: true when the trust list names a brain (read afresh).
bool is_paired();

// A trusted device as the interface shows it: name, fingerprint, role, paired_at.
json::Json device_view(const link::Trusted& t);
json::Json device_views(const link::Trust& trust);

}  // namespace kv::linkrt
