#pragma once
// One component manifest: what a component is, when it belongs to the start set, how it is installed, probed,
// started, restarted and health-checked, what it needs and what must run before it. Read strictly as to
// structure (types, duplicates, enum spellings) and leniently as to members nobody knows.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/json.h"
#include "settings/config.h"
#include "settings/process_path.h"

namespace kv {

enum class ComponentKind { service, tool };
enum class RestartPolicy { on_failure, always, never };

std::string_view component_kind_name(ComponentKind k);  // "service", "tool"
std::string_view restart_policy_name(RestartPolicy p);  // "on-failure", "always", "never"

struct Install {
    std::optional<std::string> winget;
    std::optional<std::string> brew;  // kept, never used here
    std::optional<Command> cmd;
    std::optional<Command> windows;
    std::optional<Command> macos;  // kept, never used here

    bool operator==(const Install&) const = default;
    static json::Result<Install> decode(const json::Value& v);
};

// Installed when the command succeeds, or when the (expanded) path exists.
struct ProbeCommand {
    Command command;
    bool operator==(const ProbeCommand&) const = default;
};
struct ProbePath {
    std::string path;
    bool operator==(const ProbePath&) const = default;
};
using Probe = std::variant<ProbeCommand, ProbePath>;

inline constexpr std::uint64_t kDefaultHealthInterval = 15;

struct HealthHttp {
    std::string url;
    std::uint64_t interval_s = kDefaultHealthInterval;
    bool operator==(const HealthHttp&) const = default;
};
struct HealthTcp {
    std::string addr;
    std::uint64_t interval_s = kDefaultHealthInterval;
    bool operator==(const HealthTcp&) const = default;
};
struct HealthCommand {
    Command command;
    std::uint64_t interval_s = kDefaultHealthInterval;
    bool operator==(const HealthCommand&) const = default;
};
// No probe: every tick counts the running service as healthy.
struct HealthProcess {
    std::uint64_t interval_s = kDefaultHealthInterval;
    bool operator==(const HealthProcess&) const = default;
};
using Health = std::variant<HealthHttp, HealthTcp, HealthCommand, HealthProcess>;

// Seconds between two probes; 0 is taken as 1.
std::uint64_t health_interval(const Health& h);

struct Resources {
    std::uint64_t vram_mb = 0;
    std::uint64_t ram_mb = 0;
    bool operator==(const Resources&) const = default;
    static json::Result<Resources> decode(const json::Value& v);
};

inline constexpr std::uint64_t kDefaultStartGrace = 45;

struct Manifest {
    std::string id;
    std::string name;
    ComponentKind kind = ComponentKind::tool;
    std::optional<std::string> description;
    std::optional<std::string> explain;
    std::vector<Mode> modes;  // empty: every mode
    std::optional<Install> install;
    std::optional<Probe> probe;  // none: always counts as installed
    std::optional<Command> start;
    RestartPolicy restart = RestartPolicy::on_failure;
    std::optional<Health> health;
    std::uint64_t start_grace_s = kDefaultStartGrace;
    Resources resources;
    std::vector<std::string> depends_on;

    bool operator==(const Manifest&) const = default;
    static json::Result<Manifest> decode(const json::Value& v);
};

// Reads one manifest from its text (byte-order marks already removed): exactly one JSON object, nothing but
// white space after it. The error is the reader's, with line and column.
json::Result<Manifest> parse_manifest(std::string_view text);

// The reader's error of a manifest as the user reads it: in Russian, with the field it is about (found in the
// text at the error's position) and the values allowed there, then the line and column. A message it does not
// know stays as it is.
std::string manifest_error_text(const json::Error& error, std::string_view text);

}  // namespace kv

// Readers of the parts that are not records of their own here.
template <>
struct kv::json::Decoder<kv::Command> {
    static kv::json::Result<kv::Command> decode(const kv::json::Value& v);
};
template <>
struct kv::json::Decoder<kv::ComponentKind> {
    static kv::json::Result<kv::ComponentKind> decode(const kv::json::Value& v);
};
template <>
struct kv::json::Decoder<kv::RestartPolicy> {
    static kv::json::Result<kv::RestartPolicy> decode(const kv::json::Value& v);
};
// An object with exactly one member; its name picks the form.
template <>
struct kv::json::Decoder<kv::Probe> {
    static kv::json::Result<kv::Probe> decode(const kv::json::Value& v);
};
template <>
struct kv::json::Decoder<kv::Health> {
    static kv::json::Result<kv::Health> decode(const kv::json::Value& v);
};
