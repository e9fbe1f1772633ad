#pragma once
// The facts a job asks for (today's calendar from the iCal feed, the newest unread letters) and the prompt text
// built from them.
#include <string>
#include <string_view>
#include <vector>

#include "base/async.h"
#include "base/threads.h"
#include "jobs/calendar/calendar.h"
#include "jobs/mail/letters.h"
#include "jobs/records.h"
#include "settings/config.h"

namespace kv::jobs {

// What could be read, block after block in the order of the contexts, and one entry for each context that could
// not be read.
struct JobFacts {
    std::string text;
    std::vector<std::string> unavailable;
    bool operator==(const JobFacts&) const = default;
};

// How the readers reach their sources; tests point them at loopback peers.
struct FactOptions {
    FetchOptions feed;
    MailOptions mail;
    StopFlag stop;  // the application's quit: it ends the mail read at once; none: nothing ends it early
};

// Never fails: a source that cannot be read becomes an entry of `unavailable`. The secret store and the mailbox
// are read on the blocking pool.
Task<JobFacts> job_facts(std::vector<Context> contexts, Config settings, FactOptions options = {});

// The prompt alone when there are no facts; else the prompt, a blank line, the facts and the unreadable sources.
std::string job_prompt_text(const JobFacts& facts, std::string_view prompt);

// What a calendar job's prompt ends with, so the answer carries its changes in a form we read.
extern const std::string_view kCalendarInstruction;

}  // namespace kv::jobs
