#pragma once
// The interface's whole command table: every name the page may call, where it runs, which registered states
// it takes and its page arguments in parameter order. Bodies come from the subsystems' command files; a name
// whose subsystem is not built yet still reads its arguments and then says that it is not ready.
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "shell/command.h"

namespace kv {

enum class ArgType { str, opt_str, boolean, mode, channel, level, skills, change, opt_strs, opt_str_map };

struct ArgSpec {
    std::string_view key;
    ArgType type;
};

// Registered states a command takes, filled by type and never read from the page.
enum Inject : unsigned { kInjectState = 1, kInjectRuntime = 2, kInjectList = 4, kInjectApp = 8 };

struct CommandSpec {
    std::string_view name;
    cmd::Runs runs;
    unsigned inject;
    std::vector<ArgSpec> args;
};

// The 93 commands, group by group.
const std::vector<CommandSpec>& command_specs();

// Reads a command's injected states and page arguments in parameter order; the first failure's text.
std::expected<void, std::string> read_declared(const CommandSpec& spec, const cmd::Context& ctx, const cmd::Args& args);

// The bodies the subsystems' command files give, as they register them.
cmd::Table provided_commands();

// The table the dispatcher serves: every spec, with the body its subsystem gives.
cmd::Table command_table();

// The most bytes a command's answer may hold where that is far beyond an ordinary answer (a whole file); 0 for
// the rest. The bridge reserves it for each such call until its answer is queued.
std::size_t largest_answer(std::string_view cmd);

}  // namespace kv
