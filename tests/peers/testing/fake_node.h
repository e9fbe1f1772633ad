#pragma once
// A runtime folder whose node is the stand-in korvane-fake-node beside an empty runtime script, and the
// variables that steer it. Header-only, for the tests that run the agent runtime's command-line tool.
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "testing/testing.h"

namespace kv::testing {

class FakeNode {
public:
    // `dir` holds the runtime folder and the stand-in's files; HOME points there too, so the runtime's state
    // folder (<home>/.openquobb-korvane) is private to the test.
    explicit FakeNode(const std::filesystem::path& dir)
        : dir_(dir), runtime_(dir / "runtime"),
          home_("HOME", dir.string()), profile_("USERPROFILE", std::nullopt),
          argv_("KV_FAKE_NODE_ARGV", (dir / "node-argv").string()),
          out_("KV_FAKE_NODE_STDOUT", (dir / "node-stdout").string()),
          err_("KV_FAKE_NODE_STDERR", (dir / "node-stderr").string()),
          exit_("KV_FAKE_NODE_EXIT", std::nullopt), sleep_("KV_FAKE_NODE_SLEEP_MS", std::nullopt) {
        std::filesystem::create_directories(runtime_ / "node" / "bin");
        std::filesystem::create_symlink(bin_dir() / "korvane-fake-node", node());
        spit(script(), "");
        stdout_is("");
        stderr_is("");
    }

    const std::filesystem::path& runtime() const { return runtime_; }
    std::filesystem::path node() const { return runtime_ / "node" / "bin" / "node"; }
    std::filesystem::path script() const { return runtime_ / "brain/node_modules/openquobb/openquobb.mjs"; }
    std::filesystem::path state_dir() const { return dir_ / ".openquobb-korvane"; }

    void stdout_is(const std::string& bytes) { spit(dir_ / "node-stdout", bytes); }
    void stderr_is(const std::string& bytes) { spit(dir_ / "node-stderr", bytes); }
    void exit_with(int code) { exit_code_ = std::make_unique<EnvGuard>("KV_FAKE_NODE_EXIT", std::to_string(code)); }
    void sleep_ms(long ms) { pause_ = std::make_unique<EnvGuard>("KV_FAKE_NODE_SLEEP_MS", std::to_string(ms)); }

    // The arguments of the last run, program name excluded; empty before the first run.
    std::vector<std::string> last_argv() const {
        std::string bytes = slurp(dir_ / "node-argv");
        std::vector<std::string> list;
        std::size_t pos = 0;
        for (std::size_t nul; (nul = bytes.find('\0', pos)) != std::string::npos; pos = nul + 1)
            list.push_back(bytes.substr(pos, nul - pos));
        return list;
    }
    bool ran() const { return std::filesystem::exists(dir_ / "node-argv"); }

private:
    std::filesystem::path dir_, runtime_;
    EnvGuard home_, profile_, argv_, out_, err_, exit_, sleep_;
    std::unique_ptr<EnvGuard> exit_code_, pause_;
};

}  // namespace kv::testing
