#pragma once
// The independent sides of the calendar reader's tests: today's lines of feeds as python3-icalendar reads them
// and python3-recurring-ical-events expands them (tests/jobs/ical_today_reference.py), and as libical 3 reads and
// its recurrence iterator expands them (tests/peers/ical/ical_reference.c), each in one run for many feeds.
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <expected>
#include <filesystem>
#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/json.h"
#include "base/process.h"
#include "testing/testing.h"

namespace kv::testing {

struct ReferenceFeed {
    std::string name;
    std::string text;
    std::int64_t now = 0;
};

// The time limit of one run: five minutes, or KV_ICAL_REFERENCE_MINUTES for a wide sweep by hand on a loaded
// machine (the reference walks some generated rules for seconds).
inline std::chrono::minutes reference_limit() {
    const char* v = std::getenv("KV_ICAL_REFERENCE_MINUTES");
    const long n = v && *v ? std::strtol(v, nullptr, 10) : 0;
    return std::chrono::minutes(n > 0 ? n : 5);
}

// Writes each feed into `dir` and the manifest both references read: a row of name, file and clock per feed.
inline std::filesystem::path write_manifest(const std::filesystem::path& dir, const std::vector<ReferenceFeed>& feeds) {
    std::string manifest;
    for (std::size_t i = 0; i < feeds.size(); ++i) {
        auto file = dir / fmt::format("feed-{}.ics", i);
        spit(file, feeds[i].text);
        manifest += fmt::format("{}\t{}\t{}\n", feeds[i].name, file.string(), feeds[i].now);
    }
    spit(dir / "manifest", manifest);
    return dir / "manifest";
}

// Each feed's lines by its name, or what stopped the reference. `tolerant`: a feed the library fails on is left
// out of the answer instead of failing the whole run.
inline std::expected<std::map<std::string, std::vector<std::string>>, std::string> reference_today_run(
    const std::string& zone, const std::vector<ReferenceFeed>& feeds, bool tolerant) {
    TempDir dir;
    const std::filesystem::path manifest = write_manifest(dir.path(), feeds);
    process::Command cmd("/usr/bin/python3");
    cmd.arg(std::string(KV_JOBS_TESTS_DIR) + "/ical_today_reference.py").arg(zone).arg(manifest.string());
    if (tolerant) cmd.arg("--tolerant");
    auto ran = process::run(std::move(cmd), reference_limit());
    if (!ran) return std::unexpected(ran.error().message());
    if (!ran->status.success())
        return std::unexpected("the reference failed (python3-icalendar, python3-recurring-ical-events): " + ran->err);
    auto parsed = json::Json::parse(ran->out, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object()) return std::unexpected("the reference wrote no JSON: " + ran->out);
    std::map<std::string, std::vector<std::string>> out;
    for (auto it = parsed.begin(); it != parsed.end(); ++it)
        if (!it.value().is_null()) out[it.key()] = it.value().get<std::vector<std::string>>();
    return out;
}

// The same through libical; a feed libical cannot parse is left out of the answer.
inline std::expected<std::map<std::string, std::vector<std::string>>, std::string> libical_today_run(
    const std::string& zone, const std::vector<ReferenceFeed>& feeds) {
    TempDir dir;
    const std::filesystem::path manifest = write_manifest(dir.path(), feeds);
    process::Command cmd((bin_dir() / "korvane-test-ical-reference").string());
    cmd.arg(zone).arg(manifest.string());
    auto ran = process::run(std::move(cmd), reference_limit());
    if (!ran) return std::unexpected(ran.error().message());
    if (!ran->status.success()) return std::unexpected("the reference failed (libical): " + ran->err);
    std::map<std::string, std::vector<std::string>> out;
    std::string name;
    bool readable = false;
    std::string_view rest = ran->out;
    while (!rest.empty()) {
        const std::size_t lf = rest.find('\n');
        std::string_view row = rest.substr(0, lf);
        rest.remove_prefix(lf == std::string_view::npos ? rest.size() : lf + 1);
        if (row.starts_with('=')) {
            name = std::string(row.substr(1));
            readable = true;
            out[name];
        } else if (row == "!") {
            out.erase(name);
            readable = false;
        } else if (row.starts_with('+') && readable) {
            out[name].emplace_back(row.substr(1));
        }
    }
    return out;
}

// The runs in batches of at most this many feeds, each run within its own time limit: a wide sweep's thousands
// of feeds on a loaded machine would outlast any one.
constexpr std::size_t kReferenceBatch = 250;


template <class Run>
std::expected<std::map<std::string, std::vector<std::string>>, std::string> in_batches(const std::vector<ReferenceFeed>& feeds,
                                                                                       Run&& run) {
    std::map<std::string, std::vector<std::string>> out;
    for (std::size_t at = 0; at < feeds.size(); at += kReferenceBatch) {
        const std::vector<ReferenceFeed> batch(feeds.begin() + static_cast<std::ptrdiff_t>(at),
                                               feeds.begin() + static_cast<std::ptrdiff_t>(std::min(feeds.size(), at + kReferenceBatch)));
        auto part = run(batch);
        if (!part) return part;
        out.merge(*part);
    }
    return out;
}

inline std::expected<std::map<std::string, std::vector<std::string>>, std::string> reference_today(
    const std::string& zone, const std::vector<ReferenceFeed>& feeds, bool tolerant = false) {
    return in_batches(feeds, [&](const std::vector<ReferenceFeed>& b) { return reference_today_run(zone, b, tolerant); });
}

inline std::expected<std::map<std::string, std::vector<std::string>>, std::string> libical_today(
    const std::string& zone, const std::vector<ReferenceFeed>& feeds) {
    return in_batches(feeds, [&](const std::vector<ReferenceFeed>& b) { return libical_today_run(zone, b); });
}

}  // namespace kv::testing
