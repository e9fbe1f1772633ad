#pragma once
// Whether a component is installed, and the rows of the component list.
#include <optional>
#include <string>

#include "base/json.h"
#include "supervisor/manifest.h"
#include "supervisor/records.h"

namespace kv {

// The warning under a component: "{name} не установлен на этой машине" when not installed; the reason of an
// unhealthy or failed one, after the manifest's explanation when it has one; none otherwise.
std::optional<std::string> explain_text(const Manifest& m, const ComponentStatus& status);

struct ComponentRow {
    ComponentStatus status;
    std::optional<bool> installed;
    std::optional<std::uint32_t> pid;
    std::uint32_t restarts = 0;
};
// One ComponentView: id, name, kind, description, explain, status, installed, pid, restarts, vram_mb, ram_mb,
// depends_on, modes, in this order, nulls where a value is absent.
json::Json component_view(const Manifest& m, const ComponentRow& row);

}  // namespace kv
