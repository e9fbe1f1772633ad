#include "base/ffmpeg_locate.h"

#include <cstdlib>
#include <string>
#include <system_error>
#include <vector>

namespace kv {

namespace fs = std::filesystem;

namespace {

const char* env(const char* name) { return std::getenv(name); }

// Entries of a folder in the order the listing gives them; a folder that cannot be listed gives none.
std::vector<fs::path> listing(const fs::path& dir) {
    std::vector<fs::path> out;
    std::error_code ec;
    fs::directory_iterator it(dir, ec), end;
    for (; !ec && it != end; it.increment(ec)) out.push_back(it->path());
    return out;
}

std::vector<fs::path> candidates(const fs::path& runtime) {
    std::vector<fs::path> out{runtime / "ffmpeg/node_modules/ffmpeg-static/ffmpeg",
                              runtime / "ffmpeg/node_modules/ffmpeg-static/ffmpeg.exe"};
    if (const char* local = env("LOCALAPPDATA")) {
        fs::path l(local);
        out.push_back(l / "Microsoft/WinGet/Links/ffmpeg.exe");
        for (const fs::path& package : listing(l / "Microsoft/WinGet/Packages")) {
            if (!package.filename().string().starts_with("Gyan.FFmpeg")) continue;
            for (const fs::path& build : listing(package)) out.push_back(build / "bin/ffmpeg.exe");
        }
    }
    return out;
}

fs::path default_runtime() {
    if (const char* r = env("KORVANE_RUNTIME")) return r;
    fs::path home;
    if (const char* p = env("USERPROFILE")) home = p;
    else if (const char* h = env("HOME")) home = h;
    return home / ".korvane/runtime";
}

}  // namespace

fs::path find_ffmpeg(const fs::path& runtime) {
    for (const fs::path& c : candidates(runtime)) {
        std::error_code ec;
        if (fs::exists(c, ec)) return c;
    }
    return "ffmpeg";
}

fs::path find_ffmpeg() { return find_ffmpeg(default_runtime()); }

fs::path find_ffprobe() {
    fs::path f = find_ffmpeg();
    std::string name = f.extension() == ".exe" ? "ffprobe.exe" : "ffprobe";
    if (f.has_parent_path() && !f.parent_path().empty()) return f.parent_path() / name;
    return name;
}

}  // namespace kv
