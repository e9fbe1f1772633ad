#pragma once
// The providers' own bills: what the Anthropic and OpenAI organizations spent since a moment, read with the
// administrator keys ANTHROPIC_ADMIN_KEY and OPENAI_ADMIN_KEY, shown beside the journal so that spending which
// bypasses the journal shows up as a difference.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/async.h"
#include "base/json.h"
#include "base/threads.h"

namespace kv {

// One provider's figure: exactly one of usd and trouble is set.
struct ProviderCost {
    std::string provider;  // "anthropic" or "openai"
    std::optional<double> usd;
    std::optional<std::string> trouble;

    json::Json to_json() const;  // {provider, usd, trouble}
    bool operator==(const ProviderCost&) const = default;
};

// Both reports, Anthropic first, asked one after the other on a client of their own (no User-Agent, no proxy),
// each request bounded by `timeout` and ended at once by `stop`. Never fails: each problem becomes that provider's
// trouble text. Without a key no request is made.
Task<std::vector<ProviderCost>> provider_cost_reports(std::uint64_t since,
                                                      std::chrono::milliseconds timeout = std::chrono::seconds(30),
                                                      StopFlag stop = nullptr);

// Sums what a cost answer reports: numbers under "value", "amount" or any key ending in "_usd" (and decimal texts
// under "value" or "amount"), at any depth; everything else adds nothing.
double sum_reported_amounts(const json::Value& v);

}  // namespace kv
