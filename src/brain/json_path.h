#pragma once
// Walking the runtime's JSON as a map-based reader would see it: of a repeated key the last occurrence counts,
// and members are visited in ascending byte order of their keys.
#include <initializer_list>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace kv {

// The member `key` of an object (its last occurrence), or nullptr for another kind of value or a missing key.
const json::Value* member(const json::Value& v, std::string_view key);
// Follows object members from `v`; nullptr as soon as a step fails.
const json::Value* member_path(const json::Value& v, std::initializer_list<std::string_view> keys);
// The members of an object, one per key (its last occurrence), in ascending byte order of the keys.
std::vector<const std::pair<std::string, json::Value>*> sorted_members(const json::Value& v);

}  // namespace kv
