// Stand-in for an updated program: on its first start it replaces its own file with a script that records
// how it was started, then asks for a restart. The image it runs from is then a deleted file; a restart that
// ran that image again would record "old".
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/linux/desktop_common.h"

namespace fs = std::filesystem;

int main(int argc, char** argv) {
    fs::path self = kv::linux_desktop::start_executable();
    fs::path started = self.parent_path() / "started";
    std::string what = argc > 1 ? argv[1] : "";
    if (fs::exists(started)) {
        std::ofstream(started, std::ios::app) << "old " << what << '\n';
        return 0;
    }
    fs::path next = self.parent_path() / "next";
    {
        std::ofstream out(next);
        out << "#!/bin/sh\nprintf 'new %s\\n' \"$1\" > '" << started.string() << "'\n";
    }
    fs::permissions(next, fs::perms::owner_all);
    fs::rename(next, self);
    std::ofstream(started) << "";
    auto err = kv::linux_desktop::relaunch_self();
    std::fprintf(stderr, "%s\n", err.message().c_str());
    return 1;
}
