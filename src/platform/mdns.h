#pragma once
// Multicast DNS service discovery: a browser that hands over the events of one service type, and a publication
// for the tests' stand-in brain. The Linux backend is an Avahi client on its own thread; the fake is scripted.
#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kv {

struct MdnsAddress {
    bool ipv4 = true;
    std::string text;  // dotted decimal, or the IPv6 text form
    bool operator==(const MdnsAddress&) const = default;
};

// One TXT property: the key, and its value as raw bytes, or none when the property has no '='.
struct MdnsTxt {
    std::string key;
    std::optional<std::string> value;
    bool operator==(const MdnsTxt&) const = default;
};

struct MdnsService {
    std::string full_name;  // the instance name as announced (it may hold dots)
    std::vector<MdnsAddress> addresses;
    std::uint16_t port = 0;
    std::vector<MdnsTxt> txt;
    // The value of the first property with this key; none when absent or valueless.
    std::optional<std::string> txt_value(std::string_view key) const;
};

struct MdnsEvent {
    enum class Kind { SearchStarted, Found, Resolved, Removed, SearchStopped };
    Kind kind = Kind::Resolved;
    MdnsService service;  // Found and Removed: the name only; Resolved: everything
};

class MdnsBrowser {
public:
    virtual ~MdnsBrowser() = default;
    // Starts browsing for a service type such as "_korvane._tcp.local.".
    virtual std::expected<void, std::string> browse(std::string_view service_type) = 0;
    // The next event, waiting at most `wait`; none on time-out or when the stream has ended.
    virtual std::optional<MdnsEvent> next(std::chrono::steady_clock::duration wait) = 0;
    // Stops browsing and releases everything; later calls of next() give none.
    virtual void shutdown() = 0;
};

// The system's browser (Avahi). It waits for the daemon when it is not there yet, so a machine without one
// finds nothing rather than failing.
std::expected<std::unique_ptr<MdnsBrowser>, std::string> start_mdns_browser();

// A service announced for as long as the handle lives.
class MdnsPublication {
public:
    virtual ~MdnsPublication() = default;
};

struct MdnsAnnouncement {
    std::string instance;      // "Studio Mac"
    std::string service_type;  // "_korvane._tcp.local."
    std::uint16_t port = 0;
    std::vector<std::string> txt;  // "key=value" items
    // When set, the service's host is a name of its own with this IPv4 address, not the machine's name.
    std::optional<std::string> ipv4;
};

// Publishes through the system's daemon; fails when the daemon is missing or refuses the records.
std::expected<std::unique_ptr<MdnsPublication>, std::string> publish_mdns(MdnsAnnouncement announcement,
                                                                        std::chrono::milliseconds wait);

// A browser that plays back a script: events are handed out in order, then the stream ends (or, with
// `hold_open`, next() waits out its time as a quiet network does).
class ScriptedMdnsBrowser final : public MdnsBrowser {
public:
    explicit ScriptedMdnsBrowser(std::vector<MdnsEvent> events, bool hold_open = false,
                                 std::optional<std::string> browse_error = std::nullopt);
    std::expected<void, std::string> browse(std::string_view service_type) override;
    std::optional<MdnsEvent> next(std::chrono::steady_clock::duration wait) override;
    void shutdown() override;

    std::string browsed;  // the type asked for
    bool was_shut_down = false;

private:
    std::deque<MdnsEvent> events_;
    bool hold_open_;
    std::optional<std::string> browse_error_;
};

}  // namespace kv
