#pragma once
// The application's updater: asks a release endpoint whether a newer release exists, downloads its file and
// verifies the minisign signature, and installs it in place of the running executable. The network edge is
// HTTPS only; the install target is a path, so tests point both at stand-ins.
#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "updater/release.h"

namespace kv::updater {

// Texts of the updater, passed on unchanged by the commands.
inline constexpr std::string_view kNoReleaseJson = "Could not fetch a valid release JSON from the remote";
inline constexpr std::string_view kNotExecutable = "invalid updater binary format";
inline constexpr std::string_view kNoTemporary = "failed to create temporary directory";
inline constexpr std::string_view kNoExtractPath = "Failed to determine updater package extract path.";

struct Settings {
    std::string pubkey;           // base64 of the minisign public key file
    std::string current_version;  // the running release, a semantic version
    std::vector<std::string> endpoints;  // release descriptions, tried in order; each must be https
    std::optional<std::filesystem::path> ca_file;  // PEM certificates trusted instead of the system's
    // No total limit (a large file on a slow line must finish), but no endless hang either.
    std::chrono::milliseconds connect_timeout{30'000};
    std::chrono::seconds stall_limit{60};
    std::string target = std::string(kTarget);
};

struct Update {
    std::string version;
    std::string current_version;
    std::optional<std::string> notes;
    std::optional<std::string> date;  // the publication date as format_release_date writes it
    std::string url;
    std::string signature;
};

class Updater {
public:
    // Refuses an endpoint that is not https, and a current version that is no semantic version.
    static std::expected<Updater, std::string> build(Settings settings);

    // None when the endpoint answers 204 or offers no higher version.
    std::expected<std::optional<Update>, std::string> check() const;
    // The file's bytes, verified against the update's signature with the key.
    std::expected<std::string, std::string> download(const Update& update) const;

    const Settings& settings() const { return settings_; }

private:
    explicit Updater(Settings s) : settings_(std::move(s)) {}
    Settings settings_;
};

// The updater's product token, sent as its User-Agent.
std::string user_agent(std::string_view current_version);

// Writes the new executable beside `executable` (0755, flushed) and renames it over the file. Nothing is
// changed when the bytes are no ELF executable or the temporary file cannot be made.
std::expected<void, std::string> install(std::string_view bytes, const std::filesystem::path& executable);

}  // namespace kv::updater
