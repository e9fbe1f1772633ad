#include "platform/system.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/process.h"

namespace kv::platform {

namespace fs = std::filesystem;

namespace {

std::vector<std::string_view> fields(std::string_view line) {
    std::vector<std::string_view> out;
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
        auto start = i;
        while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
        if (i > start) out.push_back(line.substr(start, i - start));
    }
    return out;
}

std::string read_all(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

}  // namespace

std::vector<std::uint64_t> listening_inodes(std::string_view table, std::uint16_t port) {
    std::vector<std::uint64_t> out;
    std::size_t pos = 0;
    while (pos < table.size()) {
        auto nl = table.find('\n', pos);
        auto line = table.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
        pos = nl == std::string_view::npos ? table.size() : nl + 1;
        // sl local_address rem_address st tx:rx tr:when retrnsmt uid timeout inode
        auto f = fields(line);
        if (f.size() < 10 || f[3] != "0A") continue;
        auto colon = f[1].rfind(':');
        if (colon == std::string_view::npos) continue;
        auto hex = f[1].substr(colon + 1);
        unsigned p = 0;
        auto [e1, ec1] = std::from_chars(hex.data(), hex.data() + hex.size(), p, 16);
        if (ec1 != std::errc() || e1 != hex.data() + hex.size() || p != port) continue;
        std::uint64_t inode = 0;
        auto [e2, ec2] = std::from_chars(f[9].data(), f[9].data() + f[9].size(), inode);
        if (ec2 == std::errc() && e2 == f[9].data() + f[9].size() && inode != 0) out.push_back(inode);
    }
    return out;
}

std::optional<std::uint32_t> listening_pid(std::uint16_t port) {
    std::vector<std::uint64_t> inodes;
    for (auto* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        auto found = listening_inodes(read_all(table), port);
        inodes.insert(inodes.end(), found.begin(), found.end());
    }
    if (inodes.empty()) return std::nullopt;
    std::error_code ec;
    for (auto& proc : fs::directory_iterator("/proc", ec)) {
        auto name = proc.path().filename().string();
        std::uint32_t pid = 0;
        auto [end, perr] = std::from_chars(name.data(), name.data() + name.size(), pid);
        if (perr != std::errc() || end != name.data() + name.size()) continue;
        std::error_code fec;
        for (auto& fd : fs::directory_iterator(proc.path() / "fd", fec)) {
            std::error_code lec;
            auto target = fs::read_symlink(fd.path(), lec).string();
            if (lec || !target.starts_with("socket:[")) continue;
            std::uint64_t inode = 0;
            std::from_chars(target.data() + 8, target.data() + target.size(), inode);
            for (auto want : inodes)
                if (want == inode) return pid;
        }
    }
    return std::nullopt;
}

std::vector<std::string> process_names() {
    std::vector<std::string> out;
    std::error_code ec;
    for (auto& proc : fs::directory_iterator("/proc", ec)) {
        auto name = proc.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::error_code lec;
        auto exe = fs::read_symlink(proc.path() / "exe", lec);
        std::string base;
        if (!lec) {
            base = exe.filename().string();
            // A replaced binary shows as "name (deleted)".
            if (base.ends_with(" (deleted)")) base.resize(base.size() - 10);
        } else {
            // Another user's process hides its executable but not its command line; comm would do too, but the
            // kernel cuts it to 15 bytes. Kernel threads have neither.
            std::string cmdline = read_all(proc.path() / "cmdline");
            std::string argv0 = cmdline.substr(0, cmdline.find('\0'));
            base = fs::path(argv0).filename().string();
        }
        if (!base.empty()) out.push_back(base);
    }
    return out;
}

std::expected<void, IoError> kill_process_tree(std::uint32_t pid) {
    auto target = static_cast<pid_t>(pid);
    if (target <= 0) return std::unexpected(IoError::from_errno(ESRCH));
    auto send = [](pid_t p, int sig) -> int { return ::kill(p, sig) == 0 || errno == ESRCH ? 0 : errno; };
    if (int e = send(target, SIGSTOP)) return std::unexpected(IoError::from_errno(e));
    // Descendants that were forking when the parent stopped show up on a second look.
    auto kids = process::descendants(target);
    for (auto k : kids) send(k, SIGSTOP);
    for (auto k : process::descendants(target))
        if (std::find(kids.begin(), kids.end(), k) == kids.end()) kids.push_back(k);
    if (int e = send(target, SIGKILL)) return std::unexpected(IoError::from_errno(e));
    for (auto k : kids) send(k, SIGKILL);
    return {};
}

}  // namespace kv::platform
