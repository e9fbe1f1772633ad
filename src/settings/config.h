#pragma once
// The user's settings record (korvane.json) with its defaults and its strict reading rules.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "settings/people.h"
#include "settings/state.h"

namespace kv {

enum class Mode { recorder, node, standalone };
enum class Channel { dev, beta, stable };
enum class Level { read_only, project, full };

std::string_view mode_name(Mode m);        // "recorder", "node", "standalone"
std::string_view channel_name(Channel c);  // "dev", "beta", "stable"
std::string_view level_name(Level l);      // "read-only", "project", "full"

std::string default_meetings_language();  // "ru"
std::string default_mail_folder();        // "INBOX"

struct Mailbox {
    std::string host;
    std::uint16_t port = 993;
    std::string user;
    std::string folder = default_mail_folder();

    bool operator==(const Mailbox&) const = default;
    static json::Result<Mailbox> decode(const json::Value& v);
};

struct Config {
    Mode mode = Mode::recorder;
    Channel channel = Channel::stable;
    std::optional<std::string> pinned_version;
    std::string meetings_language = default_meetings_language();
    fs::path workspace;
    std::uint64_t workspace_quota_gb = 20;
    fs::path data_dir;
    std::optional<fs::path> meetings_dir;
    bool autostart = false;
    bool configured = false;
    std::optional<std::string> local_model;
    std::uint16_t link_port = 19200;
    std::optional<std::string> brain_lan;
    std::optional<std::string> brain_tailnet;
    std::optional<std::string> brain_manual;
    std::vector<std::string> telegram_allow_from;
    std::vector<Person> people;
    Level sandbox_level = Level::project;
    std::optional<Mailbox> mailbox;
    std::optional<std::string> cloud_proxy;

    bool operator==(const Config&) const = default;

    // The defaults: workspace <home>/QuobbSpace, data folder <home>/Korvane.
    static Config defaults();
    // read_json_file for this record.
    static std::expected<Config, StateFileError> load(const fs::path& file);
    // Compact JSON with all twenty keys (command replies).
    std::string serialize() const;

    static json::Result<Config> decode(const json::Value& v);
};

// The record as JSON: all twenty keys in declaration order, null for absent optional values.
json::Json config_to_json(const Config& c);

// Writes the record in the indented form, replacing the file in one step (a temporary sibling renamed into
// place), so a crash mid-write never leaves a half-written settings file. The file is private (0600): it may
// hold a proxy address with a password.
std::expected<void, StateFileError> save_config(const Config& c, const fs::path& file);
// The indented text save_config writes.
std::expected<std::string, StateFileError> config_file_text(const Config& c);
// The record of a settings file's text, by the rules of Config::load.
std::expected<Config, StateFileError> parse_config_text(std::string_view bytes);

// The start-up read: the file's record, or the defaults. A settings file that exists but cannot be used is
// copied aside to "korvane.json.unreadable" first, so a later save never costs the user what was in it.
Config load_config_at_start(const fs::path& file);

// The meetings folder: `meetings_dir` when present (even empty), else <data_dir>/meetings.
fs::path meetings_dir(const Config& c);

}  // namespace kv

template <>
struct kv::json::Decoder<kv::Mode> {
    static kv::json::Result<kv::Mode> decode(const kv::json::Value& v);
};
template <>
struct kv::json::Decoder<kv::Channel> {
    static kv::json::Result<kv::Channel> decode(const kv::json::Value& v);
};
template <>
struct kv::json::Decoder<kv::Level> {
    static kv::json::Result<kv::Level> decode(const kv::json::Value& v);
};
template <>
struct kv::json::Decoder<std::filesystem::path> {
    static kv::json::Result<std::filesystem::path> decode(const kv::json::Value& v);
};
