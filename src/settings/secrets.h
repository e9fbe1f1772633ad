#pragma once
// The secret store: the user's keys and tokens by name, kept in the system's credential store with the file
// secrets.env in the state folder as the fallback. Reads never fail and never wait long for the credential store;
// writes fail only with an I/O error of secrets.env. No function here ever logs or shows a value.
#include <chrono>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace kv {

namespace fs = std::filesystem;

enum class Provider { anthropic, openai, none };

// One secret the settings screen knows.
struct KnownSecret {
    std::string_view name;   // matched exactly
    std::string_view label;  // shown in the settings screen
    Provider provider;       // only Anthropic and OpenAI keys can be tested
    bool used;               // false: kept for a feature that does not exist yet
};

// The 16 known secrets, in the order of the status list.
std::span<const KnownSecret> known_secrets();
// The row of that exact name, or nullptr.
const KnownSecret* known_secret(std::string_view name);

// The value, from the credential store or else from secrets.env; none when neither has it.
std::optional<std::string> secret_get(const std::string& name);
// Stores the value as given (no trimming; empty stays empty): in the credential store, or else in secrets.env.
IoResult<void> secret_set(const std::string& name, const std::string& value);
// Removes the name from the credential store and from secrets.env.
IoResult<void> secret_delete(const std::string& name);
// True when secret_get gives a value that is not blank.
bool secret_present(const std::string& name);

// <state folder>/secrets.env, worked out afresh on every call.
fs::path secrets_env_path();

// Env-style text ("KEY=value" lines) into a map ordered by key; the last occurrence of a key wins.
std::map<std::string, std::string> read_env_file(std::string_view text);
// The file form of a map: "KEY=value\n" per entry in key order, nothing else.
std::string write_env_file(const std::map<std::string, std::string>& entries);

// One row of the status list.
struct SecretStatus {
    std::string name;
    std::string label;
    bool present = false;
    bool verifiable = false;
    bool working = false;
    // Kept in secrets.env rather than the system store: found there, or (for a key not set) a save would go
    // there because the store gives no answer.
    bool in_file = false;
    // Where secrets.env is (the real state folder), for saying where the keys are.
    std::string file;

    json::Json to_json() const;  // {name, label, present, verifiable, working, in_file, file}
    bool operator==(const SecretStatus&) const = default;
};

// One row per known secret, in table order.
std::vector<SecretStatus> secrets_status_list();
// The answer of the command `secrets_status`: the list as a JSON array.
json::Json secrets_status_json();

// The answer of `import_env`: names stored and every other name found, each in key order.
struct ImportResult {
    std::vector<std::string> imported;
    std::vector<std::string> skipped;

    json::Json to_json() const;  // {imported, skipped}
};

// Stores every known secret with a non-blank value found in an env-style file. A failed write stops the import;
// what was stored before stays stored.
IoResult<ImportResult> import_env_file(const fs::path& path);
// The body of the command `import_env`: the result as JSON, or the plain text of the I/O error.
std::expected<json::Json, std::string> import_env_json(const std::string& path);

// How long a caller waits for one credential-store call (3 s unless changed; tests shorten it).
std::chrono::milliseconds secret_store_wait();
void set_secret_store_wait(std::chrono::milliseconds wait);
// True once the credential store failed to answer in time: from then on only secrets.env is used.
bool secret_store_file_only();
// Clears that latch. Only tests do this; the application never clears it while it runs.
void reset_secret_store_file_only();

}  // namespace kv
