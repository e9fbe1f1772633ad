#pragma once
// One page call as the bridge hands it on: the name, the arguments, the calling window and a one-shot responder.
#include <expected>
#include <functional>
#include <string>

#include "base/json.h"

namespace kv::bridge {

// The answer to a call: the value as compact JSON text, or the error text that rejects the page's promise.
using Reply = std::expected<std::string, std::string>;
// Answers the call; call it exactly once, from any thread.
using Responder = std::function<void(Reply)>;

struct Call {
    std::string cmd;
    json::Value args;   // the page's arguments object (an empty object when the page sent none)
    std::string label;  // label of the calling window ("main", "dashboard", or whatever a client presented)
    Responder respond;
};

// "Command {} not found": the answer to a name that nothing handles.
std::string not_found(std::string_view cmd);

}  // namespace kv::bridge
