#pragma once
// What every benchmark prints: one line per figure, the measured value beside the reference measured in the
// same run (these machines are noisy, so only the pair means something) and the budget it is held to.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <unistd.h>

namespace kv::bench {

struct Figure {
    std::string what;       // "start to page served (headless), median of 5"
    double value = 0;
    std::string unit;       // "ms", "s", "MB"
    std::string reference;  // what the value is compared with: "korvane --version"
    double reference_value = 0;
    std::string budget;     // "≤ 0.3 s"; empty when there is none
};

inline void print(const Figure& f) {
    std::printf("%-52s %10.3f %-3s | %s: %.3f %s", f.what.c_str(), f.value, f.unit.c_str(), f.reference.c_str(),
                f.reference_value, f.unit.c_str());
    if (!f.budget.empty()) std::printf(" | budget %s", f.budget.c_str());
    std::printf("\n");
    std::fflush(stdout);
}

// A ratio against its reference, held to a budget given as a multiple: "over" means the budget is broken.
inline void print_ratio(const std::string& what, double ratio, double budget) {
    std::printf("%-52s %10.2f ×   | budget ≤ %.2f × (%s)\n", what.c_str(), ratio, budget,
                ratio <= budget ? "within" : "over");
    std::fflush(stdout);
}

// The value at fraction q (0.5 the median, 0.99 the 99th percentile) of the samples.
inline double quantile(std::vector<double> samples, double q) {
    if (samples.empty()) return 0;
    std::sort(samples.begin(), samples.end());
    auto at = static_cast<std::size_t>(q * static_cast<double>(samples.size() - 1) + 0.5);
    return samples[std::min(at, samples.size() - 1)];
}

// For a bench that needs the tests' private services (a sound server): runs this program once more under
// scripts/with-services, found from the executable (the source folder is two levels above build/bin). Returns only
// when that is not possible (already under it, no such script, exec failed).
inline void rerun_under_test_services(int argc, char** argv) {
    namespace fs = std::filesystem;
    std::error_code ec;
    const fs::path self = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return;
    const fs::path services = self.parent_path().parent_path().parent_path() / "scripts/with-services";
    if (std::getenv("KV_BENCH_SERVICES") || !fs::exists(services)) return;
    setenv("KV_BENCH_SERVICES", "1", 1);
    std::vector<std::string> args{services.string(), self.string()};
    for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
    std::vector<char*> c_args;
    for (std::string& a : args) c_args.push_back(a.data());
    c_args.push_back(nullptr);
    execv(c_args[0], c_args.data());
}

}  // namespace kv::bench
