#pragma once
// The brain backend used when no device identity exists: every ask runs the agent runtime's command-line tool
// through node and reads the whole final answer from its standard output. It cannot stream, keeps no state and
// takes no lock, so concurrent asks are concurrent children.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "brain/backend.h"
#include "brain/loopback_health.h"
#include "settings/http_client.h"

namespace kv {

// How long the tool is told it may take, and how long this program waits for it before killing its tree; the
// second is longer so the tool's own answer to its time-out normally arrives first.
inline constexpr std::chrono::milliseconds kCliToolTimeout{600000};
inline constexpr std::chrono::milliseconds kCliAskLimit{630000};
// Per health check, with a client of its own (never the cloud proxy).
inline constexpr std::chrono::milliseconds kCliHealthTimeout{3000};
// Why an ask cannot run at all: the runtime's script is not in the runtime folder. Said where nothing can be
// installed from the interface: what the runtime is, that its manifest comes with it and goes into this manifests
// folder, and what works without it.
std::string cli_not_installed(const std::filesystem::path& manifests);

class CliBackend final : public BrainBackend {
public:
    // http://127.0.0.1:<port>; node is the bare name "node" until with_tools finds one.
    explicit CliBackend(std::uint16_t port);
    // node from the runtime folder when it has one; the script always from the runtime folder. Nothing is
    // tested for existence here; an ask without the script answers that the runtime is not installed.
    CliBackend& with_tools(const std::filesystem::path& runtime);
    // The application's own bound on one ask (tests shorten it).
    CliBackend& with_ask_limit(std::chrono::milliseconds limit);

    bool health() override;
    BrainResult ask(std::string_view session, std::string_view message, const Tier& tier) override;
    // The answer arrives whole: the sink is never called.
    BrainResult ask_streaming(std::string_view session, std::string_view message, const Tier& tier,
                              const DeltaSink& on_delta) override;
    std::string name() override;

    const std::string& base_url() const { return base_url_; }
    const std::filesystem::path& node_program() const { return node_program_; }
    const std::filesystem::path& runtime_script() const { return runtime_script_; }

private:
    std::string base_url_;
    std::filesystem::path node_program_{"node"};
    std::filesystem::path runtime_script_;
    std::string profile_;
    std::chrono::milliseconds ask_limit_ = kCliAskLimit;
    // Behind a pointer so that the backend stays movable.
    std::unique_ptr<LoopbackHealth> health_;
};

// The line of the tool's standard error that says why it gave no answer: of the trimmed non-empty lines not
// starting with "Node.js v", the first naming an error ("error", "cannot", "unauthorized", any case), else the
// first; "рантайм ничего не ответил" when none is left.
std::string pick_error_line(std::string_view stderr_text);

}  // namespace kv
