#pragma once
// One page call as the bridge hands it on: the name, the arguments, the calling window and a one-shot responder.
#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <string>

#include "base/json.h"
#include "base/threads.h"

namespace kv::bridge {

// The answer to a call: the value as compact JSON text, or the error text that rejects the page's promise.
using Reply = std::expected<std::string, std::string>;
// Answers the call; call it exactly once, from any thread.
using Responder = std::function<void(Reply)>;
// Asks for room for an answer of `bytes` (its whole text) in the bridge's reserve for large answers, waiting at
// most `wait`; true once the answer may be built, false when the room did not come (the page went, the reserve
// stayed full). From the thread that answers the call, before it builds the answer; never from the bridge's own.
using Room = std::function<bool(std::size_t bytes, std::chrono::milliseconds wait)>;

struct Call {
    std::string cmd;
    json::Value args;   // the page's arguments object (an empty object when the page sent none)
    std::string label;  // label of the calling window ("main", "dashboard", or whatever a client presented)
    Responder respond;
    // Unset where no bridge carries the call: there is no reserve to ask, and any answer may be built.
    Room room = {};
    // The calling page's life: one flag for every call of its socket, raised once the socket has closed (the
    // window closed or reloaded, the bridge stopped), so work done only for the page ends with it. Unset where
    // no bridge carries the call.
    StopFlag page = {};
    // What the socket's token names: bridge.json's key, or the one window it was made for. Every socket of one
    // token gives the same, so a bound on a caller holds whatever number of sockets the token opens. Empty where
    // no bridge carries the call.
    std::string caller = {};
};

// "Command {} not found": the answer to a name that nothing handles.
std::string not_found(std::string_view cmd);

}  // namespace kv::bridge
