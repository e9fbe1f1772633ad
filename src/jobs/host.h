#pragma once
// What the jobs need of the application around them. The shell implements it over its registered states; every
// member blocks its caller, so callers run on the blocking pool.
#include <expected>
#include <optional>
#include <string>

#include "base/json.h"

namespace kv::jobs {

class JobHost {
public:
    virtual ~JobHost() = default;
    // The paired brain's state by name ("jobs", "расписания"); none when there is no channel, the link is not
    // online, or no readable reply came within the link's wait. Any value, null included, is the brain's answer.
    virtual std::optional<json::Json> brain_state(const std::string& name) = 0;
    // A command for one of the brain's parts ("job:{id}" with "run", "on" or "off"): nothing on success, else the
    // link's or the brain's text.
    virtual std::expected<void, std::string> brain_command(const std::string& id, const std::string& action) = 0;

    // A notice for the user (the outcome of a sign-in); a host without an interface has nobody to tell.
    virtual void notify(const std::string& text) { (void)text; }
};

}  // namespace kv::jobs
