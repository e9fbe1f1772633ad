#include "platform/autostart.h"

#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "base/files.h"

namespace kv {

namespace fs = std::filesystem;

fs::path autostart_file() {
    const char* xdg = std::getenv("XDG_CONFIG_HOME");
    // The base directory rules ignore a relative value.
    if (xdg && *xdg && fs::path(xdg).is_absolute()) return fs::path(xdg) / "autostart" / "korvane.desktop";
    const char* home = std::getenv("HOME");
    return fs::path(home && *home ? home : ".") / ".config" / "autostart" / "korvane.desktop";
}

namespace {

// The Exec value: an argument with reserved characters is quoted, and inside quotes ", `, $ and \ are
// escaped; then the whole value gets the string escapes of the entry format (\ doubled) and % doubled.
std::string exec_value(const std::string& path) {
    bool needs_quotes = path.empty();
    for (char c : path)
        if (std::string_view(" \t\n\"'\\><~|&;$*?#()`").find(c) != std::string_view::npos) needs_quotes = true;
    std::string arg;
    if (needs_quotes) {
        arg += '"';
        for (char c : path) {
            if (c == '"' || c == '`' || c == '$' || c == '\\') arg += '\\';
            arg += c;
        }
        arg += '"';
    } else {
        arg = path;
    }
    std::string out;
    for (char c : arg) {
        if (c == '\\') out += "\\\\";
        else if (c == '%') out += "%%";
        else if (c == '\n') out += "\\n";
        else out += c;
    }
    return out;
}

fs::path running_executable() {
    std::error_code ec;
    auto p = fs::read_symlink("/proc/self/exe", ec);
    return ec ? fs::path() : p;
}

}  // namespace

std::string autostart_entry(const fs::path& exe) {
    return "[Desktop Entry]\n"
           "Type=Application\n"
           "Version=1.0\n"
           "Name=Korvane\n"
           "Exec=" + exec_value(exe.string()) + "\n"
           "Terminal=false\n"
           "X-GNOME-Autostart-enabled=true\n";
}

IoResult<void> autostart_enable_for(const fs::path& file, const fs::path& exe) {
    if (exe.empty()) return std::unexpected(IoError::custom("не удалось узнать путь программы"));
    std::string entry = autostart_entry(exe);
    // Every start brings the entry in line: one already right is left alone, without a write waiting on the disk.
    if (auto now = files::read(file); now && *now == entry) return {};
    KV_TRY_VOID(files::create_dirs(file.parent_path()));
    return files::write_atomic(file, entry, 0644);
}

IoResult<void> autostart_enable(const fs::path& file) { return autostart_enable_for(file, running_executable()); }

IoResult<void> autostart_disable(const fs::path& file) {
    std::error_code ec;
    fs::remove(file, ec);
    if (ec) return std::unexpected(IoError::from_errno(ec.value()));
    return {};
}

bool autostart_present(const fs::path& file) { return files::exists_no_follow(file); }

}  // namespace kv
