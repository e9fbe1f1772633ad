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
#include <utility>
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

// A downloaded file, verified and of the offered version, still in its temporary place beside the executable it
// is to replace; the file is removed when this is dropped without an install.
class Download {
public:
    Download(Download&& other) noexcept : path_(std::exchange(other.path_, {})) {}
    Download& operator=(Download&&) = delete;
    ~Download();
    const std::filesystem::path& path() const { return path_; }

private:
    friend class Updater;
    friend std::expected<void, std::string> install(Download file, const std::filesystem::path& executable);
    friend std::expected<void, std::string> install(std::string_view bytes, const std::filesystem::path& executable);
    explicit Download(std::filesystem::path p) : path_(std::move(p)) {}
    std::filesystem::path path_;
};

class Updater {
public:
    // Refuses an endpoint that is not https, and a current version that is no semantic version.
    static std::expected<Updater, std::string> build(Settings settings);

    // None when the endpoint answers 204 or offers no higher version.
    std::expected<std::optional<Update>, std::string> check() const;
    // The file, streamed to a temporary file beside `executable` (never held in memory), verified against the
    // update's signature with the key, and refused unless the version it carries is the offered one and higher
    // than the running one.
    std::expected<Download, std::string> download(const Update& update, const std::filesystem::path& executable) const;

    const Settings& settings() const { return settings_; }

private:
    explicit Updater(Settings s) : settings_(std::move(s)) {}
    Settings settings_;
};

// The updater's product token, sent as its User-Agent.
std::string user_agent(std::string_view current_version);

// Makes the downloaded file executable (0755), flushes it and renames it over `executable`, then flushes the folder.
// Nothing is changed when the file is no ELF executable.
std::expected<void, std::string> install(Download file, const std::filesystem::path& executable);
// The same for bytes at hand: written to a temporary file beside `executable` first. Nothing is changed when the
// bytes are no ELF executable or the temporary file cannot be made.
std::expected<void, std::string> install(std::string_view bytes, const std::filesystem::path& executable);

}  // namespace kv::updater
