#pragma once
// Letters as Russian mailers send them (tests/jobs/fixtures/mail) and what Python's email package reads from the
// same files: the independent reading our mail reader is held to.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/process.h"
#include "testing/testing.h"

namespace kv::testing::mail {

inline std::filesystem::path fixtures() { return KV_JOBS_FIXTURES; }

// The letter files in name order, which is the order they arrive in.
inline std::vector<std::filesystem::path> corpus() {
    std::vector<std::filesystem::path> files;
    for (const auto& e : std::filesystem::directory_iterator(fixtures() / "mail"))
        if (e.path().extension() == ".eml") files.push_back(e.path());
    std::sort(files.begin(), files.end());
    return files;
}

struct Reading {
    std::string subject;
    std::string from;
    std::string first_line;  // of the plain text; empty when the letter has none
};

// Python's reading of each file, in order; empty when /usr/bin/python3 cannot run (the caller fails on it).
inline std::vector<Reading> python_readings(const std::vector<std::filesystem::path>& files) {
    process::Command c("/usr/bin/python3");
    c.arg((fixtures() / "mail_reference.py").string());
    for (const auto& f : files) c.arg(f.string());
    auto run = process::run(std::move(c), std::chrono::seconds(60));
    std::vector<Reading> out;
    if (!run || !run->status.success()) return out;
    std::size_t at = 0;
    while (at < run->out.size()) {
        auto lf = run->out.find('\n', at);
        auto line = run->out.substr(at, lf == std::string::npos ? std::string::npos : lf - at);
        at = lf == std::string::npos ? run->out.size() : lf + 1;
        auto j = nlohmann::json::parse(line);
        out.push_back({j["subject"], j["from"], j["first_line"]});
    }
    return out;
}

// The header block (with its blank line) and the text of a letter file.
inline std::pair<std::string, std::string> split(const std::string& letter) {
    auto end = letter.find("\r\n\r\n");
    if (end == std::string::npos) return {letter, ""};
    return {letter.substr(0, end + 4), letter.substr(end + 4)};
}

}  // namespace kv::testing::mail
