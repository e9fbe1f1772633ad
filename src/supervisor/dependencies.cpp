#include "supervisor/dependencies.h"

#include <algorithm>
#include <set>

namespace kv {

namespace se = supervisor_error;

std::expected<std::vector<Manifest>, SupervisorError> check_manifests(std::vector<Manifest> manifests) {
    std::set<std::string> ids;
    for (const Manifest& m : manifests) {
        if (!ids.insert(m.id).second) return std::unexpected(SupervisorError{se::DuplicateId{m.id}});
        if (m.kind == ComponentKind::service && !m.start)
            return std::unexpected(SupervisorError{se::ServiceWithoutStart{m.id}});
    }
    for (const Manifest& m : manifests)
        for (const std::string& dep : m.depends_on)
            if (!ids.contains(dep)) return std::unexpected(SupervisorError{se::UnknownDependency{m.id, dep}});
    KV_TRY(start_order(manifests));
    return manifests;
}

std::expected<std::vector<Manifest>, SupervisorError> start_order(const std::vector<Manifest>& manifests) {
    std::vector<bool> done(manifests.size(), false);
    std::set<std::string> placed;
    std::vector<Manifest> result;
    result.reserve(manifests.size());
    while (result.size() < manifests.size()) {
        bool progress = false;
        for (std::size_t i = 0; i < manifests.size(); ++i) {
            if (done[i]) continue;
            const Manifest& m = manifests[i];
            bool ready = std::ranges::all_of(m.depends_on, [&](const std::string& d) { return placed.contains(d); });
            if (!ready) continue;
            result.push_back(m);
            placed.insert(m.id);
            done[i] = true;
            progress = true;
        }
        if (!progress) {
            se::DependencyCycle cycle;
            for (std::size_t i = 0; i < manifests.size(); ++i)
                if (!done[i]) cycle.ids.push_back(manifests[i].id);
            return std::unexpected(SupervisorError{std::move(cycle)});
        }
    }
    return result;
}

std::vector<std::string> mode_components(const std::vector<Manifest>& manifests, Mode mode) {
    std::set<std::string> wanted;
    for (const Manifest& m : manifests)
        if (m.modes.empty() || std::ranges::find(m.modes, mode) != m.modes.end()) wanted.insert(m.id);
    for (bool added = true; added;) {
        added = false;
        for (const Manifest& m : manifests) {
            if (!wanted.contains(m.id)) continue;
            for (const std::string& dep : m.depends_on) added |= wanted.insert(dep).second;
        }
    }
    std::vector<std::string> out;
    for (const Manifest& m : manifests)
        if (wanted.contains(m.id)) out.push_back(m.id);
    return out;
}

}  // namespace kv
