#pragma once
// What the jobs need of the application around them. The shell implements it over its registered states; every
// member blocks its caller, so callers run on the blocking pool.
#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "base/json.h"
#include "jobs/records.h"
#include "settings/config.h"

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

    // --- What the runner needs of the application.
    // A copy of the settings, taken under their lock; the failure's text for a host that has none.
    virtual std::expected<Config, std::string> config() = 0;
    // The paired brain's answer to the text within `limit`; none without an online link or an answer in time.
    virtual std::optional<std::string> ask_brain(const std::string& text, std::chrono::seconds limit) = 0;
    // The local router, as a background question with the job's strong wish, booked under the jobs: the
    // answer's text, or the error's text.
    virtual std::expected<std::string, std::string> ask_local(const std::string& text, bool strong) = 0;
    // The director's instructions for a clip of the job.
    virtual std::string director_text(const Job& job) = 0;
    // Shoots the job's clip (in its world when it names one) from the brain's answer in a new folder inside
    // `folder`: the success or the failure text. The shoot stays the job's until it ends, for resume_clip.
    virtual std::expected<std::string, std::string> clip_from_theme(const std::filesystem::path& folder,
                                                                    const std::string& answer, const Job& job) = 0;
    // The job's shoot inside `folder` that an earlier run left unfinished, run on to its end in its own folder
    // with its stored script: the success or the failure text; none when the job has no shoot to take up.
    virtual std::optional<std::expected<std::string, std::string>> resume_clip(const std::filesystem::path& folder,
                                                                               const Job& job) = 0;
    // --- end of the runner's needs.

    // A notice for the user (the outcome of a sign-in); a host without an interface has nobody to tell.
    virtual void notify(const std::string& text) { (void)text; }
    // The end of a Google sign-in: whether it succeeded, its notice, and the consent address of the fresh sign-in
    // that already waits in its place after a failure that another try can mend (none otherwise).
    virtual void sign_in_ended(bool ok, const std::string& text, const std::optional<std::string>& fresh_consent) {
        (void)ok;
        (void)fresh_consent;
        notify(text);
    }
};

}  // namespace kv::jobs
