#include "brain/json_path.h"

#include <algorithm>

namespace kv {

const json::Value* member(const json::Value& v, std::string_view key) {
    if (!v.is_object()) return nullptr;
    for (auto it = v.members.rbegin(); it != v.members.rend(); ++it)
        if (it->first == key) return &it->second;
    return nullptr;
}

const json::Value* member_path(const json::Value& v, std::initializer_list<std::string_view> keys) {
    const json::Value* at = &v;
    for (std::string_view k : keys) {
        at = member(*at, k);
        if (!at) return nullptr;
    }
    return at;
}

std::vector<const std::pair<std::string, json::Value>*> sorted_members(const json::Value& v) {
    std::vector<const std::pair<std::string, json::Value>*> out;
    if (!v.is_object()) return out;
    for (const auto& m : v.members) out.push_back(&m);
    // Stable, so among repeats of a key the last one ends up last and is the one kept.
    std::stable_sort(out.begin(), out.end(), [](auto* a, auto* b) { return a->first < b->first; });
    std::vector<const std::pair<std::string, json::Value>*> unique;
    for (std::size_t i = 0; i < out.size(); ++i)
        if (i + 1 == out.size() || out[i + 1]->first != out[i]->first) unique.push_back(out[i]);
    return unique;
}

}  // namespace kv
