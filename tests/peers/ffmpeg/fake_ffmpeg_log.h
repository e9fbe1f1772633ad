#pragma once
// Reading the log of korvane-fake-ffmpeg (KV_FAKE_FFMPEG_LOG): one start per line, its arguments separated by \x1f.
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <vector>

namespace kv::testing {

// Every logged start's arguments, in order; the log is removed, so the next read starts afresh.
inline std::vector<std::vector<std::string>> take_fake_ffmpeg_starts(const std::filesystem::path& log) {
    std::vector<std::vector<std::string>> calls;
    std::ifstream in(log);
    for (std::string line; std::getline(in, line);) {
        std::vector<std::string> args;
        std::size_t from = 0;
        for (std::size_t sep; (sep = line.find('\x1f', from)) != std::string::npos; from = sep + 1)
            args.push_back(line.substr(from, sep - from));
        args.push_back(line.substr(from));
        calls.push_back(std::move(args));
    }
    std::error_code ec;
    std::filesystem::remove(log, ec);
    return calls;
}

}  // namespace kv::testing
