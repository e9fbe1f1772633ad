#pragma once
// The panel list as the interface draws it: every saved panel fetched and extracted afresh, one after another.
#include <vector>

#include "panels/engine.h"
#include "panels/records.h"

namespace kv::panels {

inline constexpr std::string_view kNoRuleYet = "правило разбора ещё не составлено";

// One view per saved panel, in file order; a panel's trouble goes into its own error. Never fails as a whole.
std::vector<PanelView> panels_view(const FetchOptions& options = {});
// The view of one panel: unfetched without a rule, else its series or the fetch's or extraction's error.
PanelView panel_view(const Panel& panel, const FetchOptions& options = {});

}  // namespace kv::panels
