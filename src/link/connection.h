#pragma once
// Reaching the paired brain: the routes built from the settings, the choice of one by a timed TCP probe, and
// one authenticated connection (TCP, TLS pinned to the brain's Ed25519 key, a WebSocket at "/link", then the
// challenge, auth and welcome exchange). The WebSocket and TLS machinery stays in the sources.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "base/async.h"
#include "link/frame.h"
#include "link/key.h"
#include "link/records.h"

namespace kv {
struct Config;
}

namespace kv::link {

enum class RouteKind : std::uint8_t { Lan = 0, Tailnet = 1, Manual = 2 };
std::string_view route_name(RouteKind kind);

struct Route {
    std::string host;
    std::uint16_t port = 0;
    RouteKind kind = RouteKind::Lan;

    static Route make(std::string_view host, std::uint16_t port, RouteKind kind) { return Route{std::string(host), port, kind}; }
    // "{host}:{port}"; IPv6 literals are not bracketed.
    std::string address() const;
    // The TCP connect time to the first resolved address, or none within 1 s. Blocking.
    std::optional<std::chrono::nanoseconds> probe() const;
    bool operator==(const Route&) const = default;
};

struct ChosenRoute {
    Route route;
    std::uint64_t latency_us = 0;
    bool operator==(const ChosenRoute&) const = default;
};

// brain_lan, brain_manual, brain_tailnet (trimmed, blank ones skipped), each on link_port.
std::vector<Route> brain_routes(const Config& config);

using Probe = std::function<std::optional<std::chrono::nanoseconds>(const Route&)>;
// The first reachable direct route, else the fastest reachable tailnet route, else none. Probes one route at a
// time, in list order; blocking.
std::optional<ChosenRoute> pick_route(const std::vector<Route>& routes, const Probe& probe = {});
// "прямое по локальной сети, 1.5 мс"
std::string route_label(const ChosenRoute& chosen);

// The leaf certificate (DER) against the pinned key: none when accepted, else the refusal text. Nothing but the
// key is looked at: no chain, name or validity period.
std::optional<std::string> check_pinned_certificate(std::span<const std::uint8_t> der, const Bytes32& pinned);

// What a connection proves itself with.
struct LinkIdentity {
    Device device;
    LinkKey key;
    Bytes32 brain_key{};  // the pinned key
};

using LinkResult = std::expected<void, std::string>;

// One connection to the brain, bound to the executor it was made on (the task that uses it). Used by one task
// at a time; only close() and the deadline may come from elsewhere.
class BrainConnection {
public:
    explicit BrainConnection(boost::asio::any_io_executor executor);
    ~BrainConnection();
    BrainConnection(BrainConnection&&) noexcept;
    BrainConnection& operator=(BrainConnection&&) noexcept;

    // Closes the socket beneath everything: every operation in progress ends at once. Safe from any thread.
    void close();
    // The same as a callable that holds no ownership: it does nothing once the connection is gone.
    std::function<void()> closer() const;
    // After this long the socket is closed as by close(); deadline_passed() tells afterwards.
    void arm_deadline(Duration d);
    void disarm_deadline();
    bool deadline_passed() const;

    struct Impl;
    Impl& impl() { return *impl_; }
    const std::shared_ptr<Impl>& shared() const { return impl_; }

private:
    std::shared_ptr<Impl> impl_;
};

// A connection bound to the calling task's executor.
Task<BrainConnection> make_connection();

// Opens the connection on the route and runs the proofs both ways. No time limit of its own.
Task<LinkResult> connect_brain(BrainConnection& conn, const Route& route, const LinkIdentity& identity);
// The same bounded as a whole, from before the TCP connect to the accepted welcome: one timer closes the socket
// beneath whatever stage stalls, and the attempt ends with "мозг принял соединение и молчит".
Task<LinkResult> connect_brain_within(BrainConnection& conn, const Route& route, const LinkIdentity& identity,
                                      Duration limit);
inline constexpr std::string_view kBrainSilent = "мозг принял соединение и молчит";
// The next frame; none once the connection has ended (closed, end of stream, truncated TLS).
Task<std::expected<std::optional<Frame>, std::string>> read_frame(BrainConnection& conn);
Task<LinkResult> send_frame(BrainConnection& conn, const Frame& frame);

// The refusals of a host that is not the paired brain.
inline constexpr std::string_view kNotEd25519 = "сертификат не на ключе ed25519";
inline constexpr std::string_view kNotPinnedBrain = "на том конце не тот мак, с которым мы сопряжены";
inline constexpr std::string_view kNotPairedBrain = "это не тот мак, с которым мы сопряжены";
// The paired brain's refusal of this node's proof: it no longer knows the device (reinstalled, or it revoked it).
inline constexpr std::string_view kDeviceRefused = "мозг не принял устройство";

// The error of an operation that the caller cut short by closing the connection.
inline constexpr std::string_view kConnectionEnded = "соединение закрыто";

}  // namespace kv::link
