#pragma once
// Child processes of components and the application's PATH: placeholders in manifest texts, the
// component start command turned into a child-process command, the PATH refresh from the system's
// stored PATH values, and the port-listing parser used to free a stuck port.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/process.h"

namespace kv {

// A command record of a component manifest (its start command, probe or installer).
struct Command {
    std::string cmd;                            // program: a name or a path; may hold placeholders
    std::vector<std::string> args;              // each may hold placeholders
    std::map<std::string, std::string> env;     // values may hold placeholders, names are used as they stand
    std::vector<std::string> secrets;           // secret names passed to the child under the same name
    std::optional<std::string> cwd;             // may hold placeholders

    bool operator==(const Command&) const = default;
};

// Variable name → value, built by the supervisor; a placeholder is "{name}".
using Variables = std::map<std::string, std::string>;

// Replaces every placeholder of a known variable, walking the map in its order; unknown ones stay.
std::string expand_variables(std::string_view text, const Variables& vars);

// Reads one secret by name; none when it is missing or the store fails.
using SecretReader = std::function<std::optional<std::string>(std::string_view name)>;

// The child-process command for a component command: expanded program, arguments, environment and
// folder; the state folder's `bin` in front of PATH (unless the record sets PATH itself); the secrets
// as variables of their own names (winning over `env`); killed when its handle is dropped. Starts nothing.
process::Command component_command(const Command& command, const Variables& vars, const SecretReader& read_secret);
// The same with the secrets read from the secret store (secret_get).
process::Command component_command(const Command& command, const Variables& vars);

// ---------------------------------------------------------------------------------------------------
// PATH refresh

// The stored value of the first line of `reg query … /v Path` output that begins with "Path" (after
// leading white space): the text after "REG_" and then after the first four spaces, trimmed. None when
// there is no such line or the value is empty.
std::optional<std::string> parse_reg_query_path(std::string_view output);

// Expands "%NAME%" from the given environment; unknown names and a lone "%" stay as they are.
std::string expand_percent_variables(std::string_view value,
                                     const std::function<std::optional<std::string>(std::string_view)>& lookup);

// The PATH after merging the stored parts (already joined): the joined text alone when there is no PATH,
// unchanged (nullopt) when PATH already contains it, else the joined text in front of the old PATH.
std::optional<std::string> merged_path(const std::optional<std::string>& current, std::string_view joined);

// The value of the PATH= line of an /etc/environment text (quotes removed), none when absent or empty.
std::optional<std::string> parse_etc_environment_path(std::string_view text);

// Where the machine and user PATH parts come from on this system.
struct PathSources {
    std::filesystem::path etc_environment = "/etc/environment";  // machine part: its PATH= value
    std::filesystem::path user_bin;                                // user part: this folder when it exists
};
PathSources default_path_sources();

// Brings the application's PATH up to date with the machine and user parts (the machine part first,
// joined with ":"); PATH is left alone when neither part gives anything.
void refresh_path_from(const PathSources& sources);
void refresh_path_from_registry();

// ---------------------------------------------------------------------------------------------------
// Port listing

// The pid of the first line of a `netstat -ano` listing that is LISTENING (any letter case) on the
// port given as decimal text (the text after the local address's last ":" must equal it).
std::optional<std::uint32_t> listening_pid(std::string_view listing, std::string_view port);

}  // namespace kv
