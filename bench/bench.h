#pragma once
// What every benchmark prints: one line per figure, the measured value beside the reference measured in the
// same run (these machines are noisy, so only the pair means something) and the budget it is held to.
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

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

// The value at fraction q (0.5 the median, 0.99 the 99th percentile) of the samples.
inline double quantile(std::vector<double> samples, double q) {
    if (samples.empty()) return 0;
    std::sort(samples.begin(), samples.end());
    auto at = static_cast<std::size_t>(q * static_cast<double>(samples.size() - 1) + 0.5);
    return samples[std::min(at, samples.size() - 1)];
}

}  // namespace kv::bench
