// korvane-fake-ffmpeg: a stand-in for ffmpeg in the encode tests, scripted through its environment.
//   KV_FAKE_FFMPEG_LOG      append one line per start: the arguments separated by \x1f
//   KV_FAKE_FFMPEG_VERSION  exit code of a "-version" start (default 0)
//   KV_FAKE_FFMPEG_MATCH    the three steps below apply only when the last argument contains this text
//   KV_FAKE_FFMPEG_STDERR   written to standard error (escapes \n \r \t \\ \xHH)
//   KV_FAKE_FFMPEG_EXIT     exit code (default 0)
//   KV_FAKE_FFMPEG_HANG     write the own pid to this file and wait until killed
//   KV_FAKE_FFMPEG_RULES    a file of rules that win over the three steps above, one per line, tab-separated:
//                           needle, exit code, standard error, output size (needle and standard error with the
//                           escapes above). The first rule whose needle occurs in the arguments joined by \x1f
//                           applies ("=" in front: the needle must be the whole of them); with an output size the
//                           output file gets that many bytes.
// Any other start writes "fake output\n" to its last argument first, as ffmpeg writes its output file (not
// to the input of a probe "-i file", nor to "-").
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

struct Rule {
    int exit = 0;
    std::string err;
    std::optional<std::size_t> size;
};

std::optional<Rule> rule_for(const std::string& line) {
    std::string file = env("KV_FAKE_FFMPEG_RULES");
    if (file.empty()) return std::nullopt;
    std::ifstream in(file);
    for (std::string text; std::getline(in, text);) {
        std::vector<std::string> fields;
        std::size_t from = 0;
        for (std::size_t tab; (tab = text.find('\t', from)) != std::string::npos; from = tab + 1)
            fields.push_back(text.substr(from, tab - from));
        fields.push_back(text.substr(from));
        fields.resize(4);
        std::string needle = unescape(fields[0]);
        bool whole = needle.starts_with('=');
        if (whole ? needle.substr(1) != line : needle.empty() || line.find(needle) == std::string::npos) continue;
        Rule r;
        r.exit = std::atoi(fields[1].c_str());
        r.err = unescape(fields[2]);
        if (!fields[3].empty()) r.size = std::stoul(fields[3]);
        return r;
    }
    return std::nullopt;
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
    // A probe ("-i file" and nothing else) and a run into "-" write no file.
    std::string output = last;
    if (last == "-" || (argc > 2 && std::string_view(argv[argc - 2]) == "-i")) output.clear();
    if (auto rule = rule_for(line)) {
        if (!output.empty()) {
            std::remove(output.c_str());
            write_file(output, rule->size ? std::string(*rule->size, 'x') : std::string("fake output\n"));
        }
        put(2, rule->err);
        return rule->exit;
    }
    if (!output.empty()) {
        std::remove(output.c_str());
        write_file(output, "fake output\n");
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
