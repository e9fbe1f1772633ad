#pragma once
// One event's series: the record an event's lines make, the overrides of its UID (records with RECURRENCE-ID,
// RANGE=THISANDFUTURE too), and the expansion of a record into its occurrences (its rule's instances, RDATE, its
// DTSTART, less EXDATE, with its UID's overrides), within the feed's bounds of work and occurrences.
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "jobs/calendar/rules.h"
#include "jobs/calendar/zones.h"

namespace kv::jobs::ical {

// The event being read, until its END:VEVENT.
struct Record {
    std::string summary, uid;
    std::optional<Wall> start, end, recurrence_id;
    std::optional<Duration> duration;
    std::optional<std::string> rule;
    std::vector<Wall> excluded;
    // RDATE: a start, or a period with its own end or length (RFC 5545 3.3.9).
    struct Added {
        Wall start;
        std::optional<Wall> end;
        std::optional<Duration> duration;
    };
    std::vector<Added> added;
    bool cancelled = false;
    bool this_and_future = false;  // RECURRENCE-ID;RANGE=THISANDFUTURE
    bool adds = false;  // an iMIP ADD's: instances of its UID's series, no version of it
    std::size_t calendar = 0;  // the feed's VCALENDAR it was read in
    std::int64_t sequence = 0;  // SEQUENCE: the organiser's version
    std::optional<std::int64_t> stamp;  // DTSTAMP, UTC seconds
};


// The length of a record's occurrences: days of the wall clock (a date's end, or the days and weeks of a
// DURATION: nominal, RFC 5545 3.3.6) and then exact seconds.
struct Length {
    std::int64_t seconds = 3600;
    std::int64_t days = 0;
    bool nominal = false;
    std::int64_t approx() const { return days * kDay + seconds; }
};

// The end of an occurrence that starts at `t` (`local` on its wall clock, a day's midnight for a date).
std::int64_t end_after(const Placement& place, const Length& length, bool date, std::int64_t local, std::int64_t t);

// What the records with RECURRENCE-ID of one UID do to its series.
struct Overrides {
    std::vector<std::int64_t> replaced;  // sorted starts of the instances they stand for
    // Sorted local days named by a RECURRENCE-ID written as a date: on a series of times, the instance of that day.
    std::vector<std::int64_t> replaced_days;
    // RANGE=THISANDFUTURE: from `from` on, every instance moves as the named one moved to `to` (on the series'
    // wall clock: the local dates' difference, then the local times of day's), lasts `length` and takes the title (none: the override is
    // cancelled, and so are the later instances).
    struct Range {
        std::int64_t from = 0, to = 0;
        Length length{0, 0, false};
        const std::string* summary = nullptr;
    };
    std::vector<Range> ranges;  // sorted by from
};

class Expander {
public:
    Expander(std::int64_t now, Zones& zones, std::vector<IcsEvent>& out, std::int64_t work = 0, std::size_t events = 1)
        : now_(now), zones_(zones), out_(out), feed_work_(work),
          share_(std::min<std::int64_t>(kEventShare, work / 4 / static_cast<std::int64_t>(std::max<std::size_t>(events, 1)))),
          event_cap_(std::clamp<std::size_t>(kMaxOccurrences / std::max<std::size_t>(events, 1), kMinEventOccurrences,
                                             kMaxEventOccurrences)) {}

    Length length_of(const Record& r, std::optional<std::int64_t> start);

    // `later`: how many events come after this one, each keeping its share of the feed's work.
    void expand(const Record& r, const Overrides* ov, std::size_t later);

    std::vector<std::string> left_out() { return std::move(left_out_); }
    std::vector<std::string> crowded_out() { return std::move(crowded_out_); }
    std::vector<std::string> unzoned() { return std::move(unzoned_); }
    std::vector<std::string> dense_zone() { return std::move(dense_zone_); }

private:
    struct Found {
        std::int64_t start, end;
        const std::string* summary;
    };

    bool expand_within(const Record& r, const Overrides* ov, std::int64_t& work);

    // Whether any of the record's values names a zone block that was left out (Placement::lost or dense), and
    // why; Placement::database when none does.
    Placement::Kind names_lost_zone(const Record& r);

    bool full() const { return out_.size() >= kMaxOccurrences || bytes_ >= kMaxOccurrenceBytes || filled_; }

    void add(const std::string& summary, std::int64_t t, std::int64_t end, bool all_day);

    std::int64_t now_;
    Zones& zones_;
    std::vector<IcsEvent>& out_;
    std::size_t bytes_ = 0;
    bool filled_ = false;  // the next occurrence would have passed the bound of bytes
    std::size_t produced_ = 0;  // by the event being expanded
    std::int64_t feed_work_;
    std::int64_t share_;  // of the feed's work that each event keeps for itself
    std::size_t event_cap_;  // occurrences of one event: in a feed of many events, fewer each
    bool clipped_ = false;  // the event being expanded lost occurrences to a bound
    RuleBook book_;
    std::vector<std::string> left_out_;  // past their bound of work
    std::vector<std::string> crowded_out_;  // past the feed's bound of occurrences
    std::vector<std::string> unzoned_;  // in a zone block past the feed's bound of zones
    std::vector<std::string> dense_zone_;  // in a zone block past its own bound of onsets
};

}  // namespace kv::jobs::ical
