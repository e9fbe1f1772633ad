#pragma once
// The command line of `korvane`: the options it knows, and what it says to --help or to an option it does not.
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "shell/app.h"

namespace kv {

// What the command line asks for: run with these options, or print a text and end with a code at once.
struct CommandLine {
    RunOptions run;
    std::optional<int> exit_code;  // set: print `text` and end without starting anything
    std::string text;
    bool to_stderr = false;
};

// Reads the arguments after the program name.
CommandLine parse_command_line(std::span<const std::string_view> args);

// The usage text of --help: the options and the environment variables, in Russian.
std::string usage_text();

}  // namespace kv
