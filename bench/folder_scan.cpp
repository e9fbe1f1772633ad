// The idle cost of the recordings folder's scan, which the worker makes every 5 s while it has nothing to do:
// its CPU time per scan as a share of one core at that period, with 2000 kept meetings beside an empty folder,
// and, for comparison, a scan that reads and stores every record each time.
//   bench-folder_scan [meetings=2000]
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <fmt/format.h>

#include "bench.h"
#include "processing/folder_scan.h"
#include "processing/worker.h"
#include "recorder/meeting.h"
#include "store/meetings.h"

namespace {

namespace fs = std::filesystem;
using namespace kv;

constexpr double kPeriodSeconds = 5.0;

double cpu_seconds() {
    rusage r{};
    getrusage(RUSAGE_SELF, &r);
    auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
    return s(r.ru_utime) + s(r.ru_stime);
}

bool fill(const fs::path& recordings, int meetings) {
    for (int i = 0; i < meetings; ++i) {
        const std::uint64_t started = 1741338300 + static_cast<std::uint64_t>(i) * 3600;
        auto folder = recorder::create_meeting_folder(recordings, started);
        if (!folder) return false;
        recorder::Meeting m{std::to_string(started), started, started + 1800, recorder::Trigger::manual(),
                            recorder::MeetingState::finished, 48000, {}, std::nullopt};
        m.tracks.push_back({recorder::TrackKind::system, "system.f32le.raw", 2, "f32le", "Динамики", 86'400'000});
        m.tracks.push_back({recorder::TrackKind::mic, "mic.f32le.raw", 1, "f32le", "Микрофон", 86'400'000});
        if (!recorder::write_meeting(*folder, m)) return false;
    }
    return true;
}

// CPU seconds of one scan, averaged over `turns` scans after a first one that imports everything.
template <class Scan>
double per_scan(Scan&& scan, int turns) {
    scan();
    const double before = cpu_seconds();
    for (int i = 0; i < turns; ++i) scan();
    return (cpu_seconds() - before) / turns;
}

}  // namespace

int main(int argc, char** argv) {
    const int meetings = argc > 1 ? std::atoi(argv[1]) : 2000;
    char tmpl[] = "/tmp/kv-bench-scan.XXXXXX";
    if (!mkdtemp(tmpl)) return 1;
    const fs::path dir = tmpl;
    const fs::path full = dir / "full", empty = dir / "empty";
    fs::create_directories(full);
    fs::create_directories(empty);
    if (!fill(full, meetings)) {
        std::fprintf(stderr, "folder_scan: the meetings were not written\n");
        return 1;
    }
    auto db = store::open_meetings_db(dir / "meetings.sqlite");
    if (!db) {
        std::fprintf(stderr, "folder_scan: %s\n", db.error().message().c_str());
        return 1;
    }
    processing::Worker worker(*db);

    processing::ScanMemory kept, none;
    const double idle = per_scan([&] { (void)processing::scan_meeting_folders(worker, full, kept); }, 200);
    const double floor = per_scan([&] { (void)processing::scan_meeting_folders(worker, empty, none); }, 200);
    const double every = per_scan([&] { (void)processing::scan_meeting_folders(worker, full); }, 5);
    std::error_code ec;
    fs::remove_all(dir, ec);

    auto share = [](double seconds) { return 100.0 * seconds / kPeriodSeconds; };
    bench::print({fmt::format("idle folder scan, {} meetings, % of a core", meetings), share(idle), "%",
                  "the same scan of an empty folder", share(floor), "≤ 0.2 %"});
    bench::print({fmt::format("scan reading every record, {} meetings", meetings), share(every), "%",
                  "the idle scan", share(idle), ""});
    return 0;
}
