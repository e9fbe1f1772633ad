#pragma once
// Checks of a manifest set as a whole, the start order that its dependencies give, and the start set of a mode.
#include <expected>
#include <string>
#include <vector>

#include "settings/config.h"
#include "supervisor/error.h"
#include "supervisor/manifest.h"

namespace kv {

// The list unchanged when the set is sound: unique ids and a start command for every service (one pass, in list
// order), then every dependency known, then no cycle. The first failure is the answer.
std::expected<std::vector<Manifest>, SupervisorError> check_manifests(std::vector<Manifest> manifests);

// Repeated passes in list order, each placing every manifest whose dependencies are all placed (earlier in the
// same pass included); a pass that places nothing fails with every unplaced id, in list order.
std::expected<std::vector<Manifest>, SupervisorError> start_order(const std::vector<Manifest>& manifests);

// The ids, in list order, of the components a mode starts: those whose `modes` is empty or names the mode, and
// everything they depend on, whatever its own modes.
std::vector<std::string> mode_components(const std::vector<Manifest>& manifests, Mode mode);

}  // namespace kv
