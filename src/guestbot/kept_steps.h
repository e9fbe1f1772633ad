#pragma once
// What a work's folder kept of its paid steps, read back by whoever carries the work on (the course trying a held
// result again, or the start that takes up a work an earlier run left unfinished): which step came last, and the
// result taken up from it without paying again.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "fal/fal.h"
#include "guestbot/guest_job.h"
#include "guestbot/guest_job_run.h"

namespace kv {

// The result of a work taken up from what its paid steps left in its folder: the latest step's file when it is the
// result, fetched from its kept link or awaited from its ticket (every other ticket of the work awaited too). An
// error otherwise, `held` while the link or the ticket stays for a later try. Pays for nothing.
GuestResult take_up_guest_result(const GuestWork& work, const std::vector<FalOutput>& outputs);
// Whether the latest paid step of a work's folder is a step whose file is the result (false with no step).
bool latest_step_is_result(const std::filesystem::path& steps);
// The number of the latest paid step of a work's folder; none with no step.
std::optional<unsigned> latest_step_number(const std::filesystem::path& steps);

// Whether the work was cut off on a step that only leads to its result while that step's paid result is still
// held (its link, or its request in the queue): the work can go on from it.
bool cut_on_held_lead(const GuestWork& work, const std::vector<FalOutput>& outputs);

// What keeps a held work's latest paid step: the request it names and the file that holds it (the result's link,
// else its ticket in the queue folder, else its request file), and whether the service said the result is ready
// (its link is kept). None when the folder keeps no step.
struct HeldStep {
    std::string request;
    std::filesystem::path kept;
    bool ready = false;
};
std::optional<HeldStep> held_step(const GuestWork& work, const std::vector<FalOutput>& outputs);

}  // namespace kv
