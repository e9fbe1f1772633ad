#pragma once
// The sources check: both fact sources read on demand with the readers the jobs use, each failure worded as this
// check's own text.
#include <optional>
#include <string>
#include <vector>

#include "base/async.h"
#include "base/json.h"
#include "base/threads.h"
#include "jobs/calendar/calendar.h"
#include "jobs/mail/letters.h"
#include "settings/config.h"

namespace kv::jobs {

inline constexpr std::string_view kCalendarUrlSecret = "CALENDAR_ICS_URL";
inline constexpr std::string_view kMailPasswordSecret = "IMAP_PASSWORD";

struct Facts {
    std::vector<std::string> today;           // empty when the calendar was not read; its last line names the
                                              // events left out for their cost, when there are any
    std::optional<std::string> calendar_error;
    std::vector<Letter> letters;              // empty when the mail was not read
    std::size_t unread = 0;                   // the mailbox's unseen letters; the newest of them are `letters`
    std::optional<std::string> mail_error;
};
// {"today","calendar_error","letters","unread","mail_error"}, all five always written.
json::Json to_json(const Facts& facts);
json::Json to_json(const Letter& letter);

struct SourcesCheckOptions {
    FetchOptions feed;
    MailOptions mail;
    StopFlag stop;  // the application's quit: it ends the mail read at once; none: nothing ends it early
};

// Calendar first, then mail (its password read before the mailbox is looked at, the IMAP read on the blocking
// pool). Never fails: each source's failure is its own error field.
Task<Facts> check_sources(Config config, SourcesCheckOptions options = {});

}  // namespace kv::jobs
