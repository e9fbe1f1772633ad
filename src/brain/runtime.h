#pragma once
// What this program fixes of the local agent runtime: its profile and state folder, the files it reads there,
// the gateway port, the command-line script, and the agent request both backends send.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace kv {

namespace fs = std::filesystem;

// The runtime's profile of this program.
inline constexpr std::string_view kRuntimeProfile = "korvane";
// Where the runtime's gateway listens on 127.0.0.1.
inline constexpr std::uint16_t kGatewayPort = 19100;
// The runtime's name, as the backends report it.
inline constexpr std::string_view kRuntimeName = "OpenQuobb";
// The runtime's command-line script, relative to the runtime folder.
inline constexpr std::string_view kRuntimeScript = "brain/node_modules/openquobb/openquobb.mjs";

// Whether this machine has the agent runtime: its command-line script in the runtime folder, or a gateway on the
// port that answers its health check (a runtime started from elsewhere serves the agent all the same).
bool runtime_present(const fs::path& runtime, std::uint16_t gateway_port);

// <home>/.openquobb-<profile>
fs::path runtime_state_dir(std::string_view profile);

// The runtime writes its files as it likes: one of them may be a FIFO, a device or huge. Each is read without
// blocking and no further than this bound.
inline constexpr std::uint64_t kRuntimeFileLimit = 4u << 20;

// A file of the runtime (openquobb.json, device.json, device-auth.json), whole: missing is ENOENT, larger than
// kRuntimeFileLimit EFBIG, anything but a regular file EINVAL; a FIFO never holds the reader.
IoResult<std::string> read_runtime_file(const fs::path& file);
// Our words for why such a file was not read: "файл больше 4 МиБ", "это не обычный файл", else the system's
// reason in Russian.
std::string runtime_file_fault(const IoError& error);

// "gateway" → "auth" → "token" of the profile's openquobb.json, as written, when it holds more than white space;
// none for a missing or unparsable file, another type or a blank token. The file is parsed as it stands.
std::optional<std::string> gateway_token_from_config(std::string_view profile);

// Objects for the runtime go out with their keys in ascending byte order: nlohmann::json keeps a sorted map.
using RuntimeJson = nlohmann::json;

// The params of an "agent" request: agentId, idempotencyKey, message, sessionKey "agent:<tier>:<session>".
RuntimeJson agent_params(std::string_view tier_name, std::string_view session, std::string_view message,
                         std::string_view request_id);

// Compact text of a runtime object (keys already sorted); a broken UTF-8 sequence is replaced, never thrown.
std::string runtime_compact(const RuntimeJson& j);

// Unix milliseconds for a request id: the clock (0 before 1970), but always above the last value given in this
// process, so two asks in one millisecond never share an idempotency key.
std::uint64_t next_request_millis();
// "korvane-<ms>", the gateway's agent request id.
std::string gateway_request_id();
// "korvane-<ms>-<pid>", the command-line backend's request id.
std::string cli_request_id();

}  // namespace kv
