#pragma once
// Internally tagged JSON objects: one member names the variant, the variant's fields sit beside it.
#include <cstddef>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace kv::json {

// The tag member (`what` names the object in a type error): required, once, anywhere among the keys, one of
// `names` with its letter case; gives the variant's index.
Result<std::size_t> read_tag(const Value& v, std::string_view tag, std::string_view what,
                             const std::vector<std::string_view>& names);

}  // namespace kv::json
