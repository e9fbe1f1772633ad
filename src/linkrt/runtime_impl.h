#pragma once
// The runtime's inside, shared by its sources (the slot, the pairing lock).
#include <atomic>
#include <mutex>

#include "linkrt/runtime.h"

namespace kv::linkrt {

struct Slot {
    std::shared_ptr<link::LinkChannel> channel;
    link::Bytes32 brain_key{};  // the key the channel is pinned to
    TaskHandle task;            // its connection loop
};

struct LinkRuntime::Impl {
    AsyncLocked<Slot> slot;
    // Held by pairing and by removing a device, the two writers of the trust list.
    AsyncMutex pairing;
    // Set by quit(), never cleared: no wait at the brain begins or goes on after it.
    std::atomic<bool> quitting{false};
    // The channel in the slot, for quit(), which runs on a plain thread and must not wait for the slot's lock.
    std::mutex live_m;
    std::shared_ptr<link::LinkChannel> live;

    void set_live(std::shared_ptr<link::LinkChannel> channel) {
        std::lock_guard l(live_m);
        live = std::move(channel);
    }

    // Stops and drops the channel when the brain it is pinned to is no longer the trusted brain.
    Task<void> drop_untrusted(const link::Trust& trust);
};

// Every brain found is a Lan route on the port; nothing is saved.
std::optional<std::vector<link::Route>> rediscover_routes(const LinkOptions& options, std::uint16_t port);
// brain_lan set to the address, saved only when it changes.
void remember_brain_lan(LinkHost& host, const std::string& address);

}  // namespace kv::linkrt
