// korvane-fake-node: a stand-in for the node program that runs the agent runtime's command-line tool. It inherits
// the environment of whoever starts it, so tests steer it with variables set before Korvane starts:
//   KV_FAKE_NODE_ARGV       a file replaced at every run with the arguments (program name excluded), each
//                           followed by a NUL byte
//   KV_FAKE_NODE_STDOUT     a file whose bytes go to standard output, read at every run
//   KV_FAKE_NODE_STDERR     a file whose bytes go to standard error, read at every run
//   KV_FAKE_NODE_EXIT       the exit code (default 0)
//   KV_FAKE_NODE_SLEEP_MS   a pause before anything is printed
//   KV_FAKE_NODE_PID        a file replaced at every run with the process id, before the pause
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include <unistd.h>

#include "stand_in_io.h"

namespace {

std::string env(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

std::string read_file(const std::string& path) {
    std::string bytes;
    if (FILE* f = std::fopen(path.c_str(), "rb")) {
        char buf[65536];
        std::size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) bytes.append(buf, n);
        std::fclose(f);
    }
    return bytes;
}

// Whole or not at all: the reader never sees half a list.
void replace_file(const std::string& path, const std::string& bytes) {
    std::string tmp = path + ".tmp";
    if (FILE* f = std::fopen(tmp.c_str(), "wb")) {
        std::fwrite(bytes.data(), 1, bytes.size(), f);
        std::fclose(f);
        std::rename(tmp.c_str(), path.c_str());
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (std::string file = env("KV_FAKE_NODE_ARGV"); !file.empty()) {
        std::string list;
        for (int i = 1; i < argc; ++i) {
            list += argv[i];
            list.push_back('\0');
        }
        replace_file(file, list);
    }
    if (std::string file = env("KV_FAKE_NODE_PID"); !file.empty()) replace_file(file, std::to_string(::getpid()));
    if (std::string ms = env("KV_FAKE_NODE_SLEEP_MS"); !ms.empty())
        std::this_thread::sleep_for(std::chrono::milliseconds(std::atol(ms.c_str())));
    if (std::string file = env("KV_FAKE_NODE_STDOUT"); !file.empty()) kv::stand_in::put(1, read_file(file));
    if (std::string file = env("KV_FAKE_NODE_STDERR"); !file.empty()) kv::stand_in::put(2, read_file(file));
    return std::atoi(env("KV_FAKE_NODE_EXIT").c_str());
}
