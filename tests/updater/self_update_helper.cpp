// Stand-in for an updating program: installs the file named by its first argument in place of its own
// executable, as an update does, and restarts. The new file (a stand-in that reports how it was started) must be
// what runs then; were the old, deleted image started again, it would report "old" and fail.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "platform/linux/desktop_common.h"
#include "updater/updater.h"

namespace fs = std::filesystem;

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    fs::path self = kv::linux_desktop::start_executable();
    fs::path ran = self.parent_path() / "ran";
    if (fs::exists(ran)) {
        std::puts("old");
        return 3;
    }
    std::ofstream(ran) << "";
    std::ifstream in(argv[1], std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (auto r = kv::updater::install(bytes, self); !r) {
        std::fprintf(stderr, "%s\n", r.error().c_str());
        return 4;
    }
    auto err = kv::linux_desktop::relaunch_self();
    std::fprintf(stderr, "%s\n", err.message().c_str());
    return 1;
}
