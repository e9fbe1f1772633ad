#pragma once
// Small helpers every test program uses: a private temporary folder and scoped environment changes.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace kv::testing {

// A fresh folder under the system's temporary folder, removed with everything in it on destruction.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

// Sets (or, with nullopt, removes) one environment variable and restores the old state on destruction.
// Only for tests: the application itself never changes its environment once threads run.
class EnvGuard {
public:
    EnvGuard(std::string name, std::optional<std::string> value);
    ~EnvGuard();
    EnvGuard(const EnvGuard&) = delete;
    EnvGuard& operator=(const EnvGuard&) = delete;

private:
    std::string name_;
    std::optional<std::string> old_;
};

// Whole file as bytes; empty when missing.
std::string slurp(const std::filesystem::path& file);

// The text `n` times over: std::string(n, 'я') would repeat one byte of the letter, not the letter.
inline std::string times(std::string_view text, std::size_t n) {
    std::string out;
    out.reserve(text.size() * n);
    for (std::size_t i = 0; i < n; ++i) out += text;
    return out;
}
// A peer's text made to forge a terminal line: ESC, a carriage return, a C1 CSI and a line break before a line of
// its own making; as JSON writes it (for a peer's JSON answer); and as the one escaping writer shows it.
inline constexpr std::string_view kForgedLine = "\x1b[2K\r\xc2\x9b" "2K\nkorvane: FAKE-LINE the owner key was saved";
inline constexpr std::string_view kForgedLineJson = R"(\u001b[2K\r\u009b2K\nkorvane: FAKE-LINE the owner key was saved)";
inline constexpr std::string_view kForgedLineShown = R"(\x1b[2K\x0d\u{9b}2K\x0akorvane: FAKE-LINE the owner key was saved)";
// True when `stream` (a captured stdout or stderr) holds the forged text's words, but none of its control bytes
// and no line of its making; the second also asks that it show the text as the escaping writer does.
bool holds_forged_line_safely(std::string_view stream);
bool shows_forged_line_escaped(std::string_view stream);

// Writes bytes to a file, creating parent folders.
void spit(const std::filesystem::path& file, const std::string& bytes);
// Folder of the built programs (build/bin), from KV_BIN_DIR.
std::filesystem::path bin_dir();

// Compiles the locale ru_RU.UTF-8 into `folder` (Debian's locales package gives localedef its sources), for a
// process started with LOCPATH=folder and LANG=ru_RU.UTF-8 to read the system's texts in Russian, as a Russian
// desktop session does. The error says why it could not be made.
std::optional<std::string> make_russian_locale(const std::filesystem::path& folder);

// Waits for a condition another thread or process brings about; the cap only stops a broken test from hanging.
template <class F>
bool eventually(F done, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

}  // namespace kv::testing
