// korvane-fake-whisper: a stand-in for whisper-cli, scripted through its environment.
//   KV_FAKE_WHISPER_LOG      append one line per start: the arguments separated by \x1f
//   KV_FAKE_WHISPER_ANSWERS  a folder of answers: for "-f <file>", the first "<name>.json" of the folder (in
//                            name order) whose <name> occurs in the file's path, else "default.json", else an
//                            empty transcription; written to "<-of>.json" as whisper-cli writes its output
//   KV_FAKE_WHISPER_LANGUAGE the language a "-dl" start reports (default "en")
//   KV_FAKE_WHISPER_STDERR   written to standard error (escapes \n \r \t \\ \xHH)
//   KV_FAKE_WHISPER_EXIT     exit code (default 0); a failing start writes no output
//   KV_FAKE_WHISPER_TEXT     with "-otxt": written to "<-of>.txt" (escapes as above); unset, no file is written
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "stand_in_io.h"

namespace {

namespace fs = std::filesystem;
using kv::stand_in::put;
using kv::stand_in::unescape;

std::string env(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

std::string answer_for(const std::string& input) {
    std::string folder = env("KV_FAKE_WHISPER_ANSWERS");
    if (folder.empty()) return R"({"transcription": []})";
    std::vector<fs::path> answers;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(folder, ec))
        if (entry.path().extension() == ".json") answers.push_back(entry.path());
    std::sort(answers.begin(), answers.end());
    for (const fs::path& a : answers)
        if (a.stem() != "default" && input.find(a.stem().string()) != std::string::npos) return slurp(a);
    if (fs::exists(fs::path(folder) / "default.json")) return slurp(fs::path(folder) / "default.json");
    return R"({"transcription": []})";
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    std::string line;
    for (std::size_t i = 0; i < args.size(); ++i) line += (i ? "\x1f" : "") + args[i];
    if (std::string log = env("KV_FAKE_WHISPER_LOG"); !log.empty()) {
        if (FILE* f = std::fopen(log.c_str(), "ab")) {
            std::fputs((line + "\n").c_str(), f);
            std::fclose(f);
        }
    }
    auto value_of = [&](std::string_view flag) -> std::string {
        auto it = std::find(args.begin(), args.end(), flag);
        return it != args.end() && it + 1 != args.end() ? *(it + 1) : "";
    };

    put(2, unescape(env("KV_FAKE_WHISPER_STDERR")));
    int exit = std::atoi(env("KV_FAKE_WHISPER_EXIT").c_str());
    if (std::find(args.begin(), args.end(), "-dl") != args.end()) {
        std::string language = env("KV_FAKE_WHISPER_LANGUAGE");
        put(2, "whisper_full_with_state: auto-detected language: " + (language.empty() ? "en" : language) +
                   " (p = 0.91)\n");
        return exit;
    }
    if (exit != 0) return exit;
    std::string out = value_of("-of");
    if (std::find(args.begin(), args.end(), "-otxt") != args.end()) {
        if (const char* text = std::getenv("KV_FAKE_WHISPER_TEXT"); text && !out.empty())
            std::ofstream(out + ".txt", std::ios::binary) << unescape(text);
        return 0;
    }
    if (!out.empty()) {
        std::ofstream(out + ".json", std::ios::binary) << answer_for(value_of("-f"));
    }
    return 0;
}
