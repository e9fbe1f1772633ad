#pragma once
// Fixed values both ends of the link agree on; the test brain uses the same header.
#include <string_view>

namespace kv::link {

// SPAKE2 identity of the brain, opener of the brain's pairing tag, and the TLS server name of the link.
inline constexpr std::string_view BRAIN_IDENTITY = "korvane-brain";
// SPAKE2 identity of the node and opener of the node's pairing tag.
inline constexpr std::string_view NODE_IDENTITY = "korvane-node";
// First input of every pairing confirmation tag.
inline constexpr std::string_view PAIR_LABEL = "korvane-pair-v1";
// Prefix of every message signed with a link key.
inline constexpr std::string_view SIGNATURE_CONTEXT = "korvane-link-v1";

static_assert(BRAIN_IDENTITY.size() == 13 && NODE_IDENTITY.size() == 12);
static_assert(PAIR_LABEL.size() == 15 && SIGNATURE_CONTEXT.size() == 15);

}  // namespace kv::link
