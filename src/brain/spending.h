#pragma once
// This month's spending view of the interface: the local router's totals, or what the paired brain reports.
#include <map>
#include <optional>
#include <string>

#include "base/json.h"

namespace kv {

struct Spending {
    double spent = 0;
    double limit = 0;
    double share = 0;
    std::map<std::string, double> by_source;  // written in ascending key order
    bool cloud_allowed = true;
    std::optional<std::string> warning;

    bool operator==(const Spending&) const = default;
};

// {"spent","limit","share","by_source","cloud_allowed","warning"} in this order; 0 as 0.0, a non-finite
// number as null.
json::Json spending_to_json(const Spending& s);
// An object (spent and by_source required, the rest defaulted; null warning counts as absent) or an array in the
// same order (at least the first four). Any number reads as a double; a wrong type refuses the whole value.
std::optional<Spending> spending_from_json(const json::Value& v);

}  // namespace kv
