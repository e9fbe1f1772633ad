// korvane-fake-ffmpeg: a stand-in for ffmpeg in the encode tests, scripted through its environment.
//   KV_FAKE_FFMPEG_LOG      append one line per start: the arguments separated by \x1f
//   KV_FAKE_FFMPEG_VERSION  exit code of a "-version" start (default 0)
//   KV_FAKE_FFMPEG_MATCH    the three steps below apply only when the last argument contains this text
//   KV_FAKE_FFMPEG_STDERR   written to standard error (escapes \n \r \t \\ \xHH)
//   KV_FAKE_FFMPEG_EXIT     exit code (default 0)
//   KV_FAKE_FFMPEG_HANG     write the own pid to this file and wait until killed
// Any other start writes "fake output\n" to its last argument first, as ffmpeg writes its output file.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include <unistd.h>

#include "stand_in_io.h"

namespace {

std::string env(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

using kv::stand_in::put;
using kv::stand_in::unescape;

void write_file(const std::string& path, std::string_view bytes) {
    if (FILE* f = std::fopen(path.c_str(), "ab")) {
        std::fwrite(bytes.data(), 1, bytes.size(), f);
        std::fclose(f);
    }
}

}  // namespace

int main(int argc, char** argv) {
    std::string line;
    for (int i = 1; i < argc; ++i) line += (i > 1 ? "\x1f" : "") + std::string(argv[i]);
    if (std::string log = env("KV_FAKE_FFMPEG_LOG"); !log.empty()) write_file(log, line + "\n");

    if (argc == 2 && std::string_view(argv[1]) == "-version") {
        put(1, "ffmpeg version fake\n");
        return std::atoi(env("KV_FAKE_FFMPEG_VERSION").c_str());
    }
    std::string last = argc > 1 ? argv[argc - 1] : "";
    if (!last.empty()) {
        std::remove(last.c_str());
        write_file(last, "fake output\n");
    }

    std::string match = env("KV_FAKE_FFMPEG_MATCH");
    if (!match.empty() && last.find(match) == std::string::npos) return 0;
    put(2, unescape(env("KV_FAKE_FFMPEG_STDERR")));
    if (std::string hang = env("KV_FAKE_FFMPEG_HANG"); !hang.empty()) {
        std::string tmp = hang + ".tmp";
        std::remove(tmp.c_str());
        write_file(tmp, std::to_string(::getpid()));
        std::rename(tmp.c_str(), hang.c_str());  // the reader sees the whole pid or nothing
        for (;;) ::pause();
    }
    return std::atoi(env("KV_FAKE_FFMPEG_EXIT").c_str());
}
