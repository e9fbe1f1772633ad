#pragma once
// Zones: how a local date and time becomes an instant in a zone of the database, in a zone only the feed's
// VTIMEZONE block describes (its STANDARD and DAYLIGHT parts, their rules expanded by the calendar's own recurrence
// engine, and their RDATE onsets), in UTC, or floating in the calendar's X-WR-TIMEZONE or the machine's zone; and
// the reading of those blocks.
#include <map>
#include <memory>
#include <tuple>
#include <optional>
#include <string>
#include <vector>

#include "base/text_table.h"
#include "jobs/calendar/rules.h"
#include "jobs/calendar/values.h"

namespace kv::jobs::ical {

// Bounds on what one feed's zone blocks can make every candidate cost: identical blocks (every invitation of a
// collection names its own copy of one zone) are kept once, and what is bounded is the parts kept of the distinct
// ones in all.
constexpr std::size_t kMaxFeedObservances = 256 * 64;
constexpr std::size_t kMaxObservances = 64;  // of one zone, kept around the window
constexpr std::size_t kMaxZoneParts = 20000;  // onsets of one zone, as read (its rules' around the window)
// The work the rules of a feed's zone blocks may cost, in the recurrence engine's units: of one block, and of the
// feed's blocks in all. A block past either is left out like one of too many onsets.
constexpr std::int64_t kMaxZoneWork = 1'000'000;
constexpr std::int64_t kMaxFeedZoneWork = 8'000'000;


// The instant of a local date and time (seconds of the local day count) in a zone: a time passed twice is its
// first pass, a time a clock change skips is read with the offset in force before the change (RFC 5545 3.3.5).
std::optional<std::int64_t> local_instant(const LocalZone& zone, std::int64_t local);

inline std::int64_t local_seconds(const LocalDateTime& t) { return day_number(t) * kDay + time_of_day(t); }

// One onset of a STANDARD or DAYLIGHT part of a zone block: its DTSTART, an instance of its rule or an RDATE.
struct Observance {
    std::int64_t onset = 0;  // local seconds, on the clock before the change
    std::int64_t from = 0, to = 0;
};

// A zone as the feed's VTIMEZONE block gives it, for zone names the zone database does not know.
struct FeedZone {
    std::vector<Observance> parts;

    // Local seconds (day number × 86400 + time of day) → the offset in force: the one whose latest onset on the
    // local clock is not after it. A part's onset is written on the clock before it; a time its change skips
    // still reads with the offset before it, and a time it repeats with the offset before it too (the first pass).
    std::int64_t offset_at(std::int64_t local) const;

    // Only the parts in force around [lo, hi] (local seconds) are ever asked for: a zone written one part per
    // change since 1970 keeps the one in force at lo and those after it, never merely its first ones.
    void keep_around(std::int64_t lo, std::int64_t hi);

    // The parts as one text: blocks that read the same share one zone.
    std::string content() const;
};

// How a record's local dates and times become instants: the local calendar of a zone of the database (UTC
// included) or of the feed.
struct Placement {
    // lost: a block the feed's bound of zones left out; dense: one of more onsets than a zone may have
    enum Kind { database, feed, lost, dense } kind = database;
    const LocalZone* zone = nullptr;
    const FeedZone* feed_zone = nullptr;
    bool utc = false;  // UTC needs no zone lookup
    bool floating = false;  // a local time of no zone but the calendar's own
};

// Every VCALENDAR of a feed (a concatenation of calendars, as exporters and proxies write) is read in its own
// zones: its X-WR-TIMEZONE and its VTIMEZONE blocks hold for its own events only, so the same TZID may name
// other offsets in another calendar. The reader tells which calendar it is in (use), both while it reads the
// blocks and while it places an event's times.
class Zones {
public:
    Zones(std::int64_t now, const LocalZone& machine) : now_(now), machine_(machine), utc_(LocalZone::utc()) {}

    // The calendar whose blocks and events follow (0 for the first, and for lines before any).
    void use(std::size_t calendar) {
        calendar_ = calendar;
        if (calendar_zones_.size() <= calendar) calendar_zones_.resize(calendar + 1);
    }

    // A block of the calendar; `whole`: false when it had more onsets than are read, so that it cannot be kept;
    // `spent`: the feed's work for its blocks' rules ran out before it (left out as past the feed's bound of zones).
    void add_feed_zone(std::string name, FeedZone z, bool whole = true, bool spent = false);

    // The instants around the clock whose offsets a feed zone keeps: what an event's instances kept and their
    // ends can ask for.
    std::int64_t window_lo() const { return now_ - 3 * kIcsHorizon - 2 * kDay; }
    std::int64_t window_hi() const { return now_ + 3 * kIcsHorizon; }

    // The calendar's own zone (X-WR-TIMEZONE), when the zone database knows it.
    void set_calendar_zone(std::string_view name);
    const LocalZone* calendar_zone() const {
        if (calendar_ >= calendar_zones_.size() || !calendar_zones_[calendar_]) return nullptr;
        return &*calendar_zones_[calendar_];
    }

    // A date is a day of the local calendar; a floating time one of the calendar's zone, else of the local one;
    // TZID names a zone of the database, else one of the calendar's blocks, else the local one.
    Placement place(const Wall& w);

    // Whether a value names a block of its calendar that was left out: past the feed's bound of zones (lost) or
    // of its own onsets (dense); database otherwise.
    Placement::Kind lost(const Wall& w) {
        const Placement::Kind k = place(w).kind;
        return k == Placement::lost || k == Placement::dense ? k : Placement::database;
    }

    static std::optional<std::int64_t> instant(const Placement& p, std::int64_t local);

    // The local seconds of an instant in a placement.
    static std::int64_t wall_of(const Placement& p, std::int64_t at);

    // A value on its own (an end, an excluded or added start, RECURRENCE-ID).
    std::optional<std::int64_t> resolve(const Wall& w) { return instant(place(w), local_seconds(w.local)); }

    const LocalZone& machine() const { return machine_; }

private:
    // Blocks by calendar and TZID, a sorted index: the names are the feed's.
    struct ByCalendarAndName {
        using is_transparent = void;
        template <class A, class B>
        bool operator()(const A& a, const B& b) const {
            if (a.first != b.first) return a.first < b.first;
            return std::string_view(a.second) < std::string_view(b.second);
        }
    };

    std::int64_t now_;
    const LocalZone& machine_;
    LocalZone utc_;
    std::size_t calendar_ = 0;
    std::vector<std::optional<LocalZone>> calendar_zones_;  // by calendar
    TextMap<std::optional<LocalZone>> named_;
    // By calendar and TZID, the distinct zone its block reads as, or why it was left out.
    static constexpr std::size_t kLost = std::numeric_limits<std::size_t>::max(), kDense = kLost - 1;
    std::map<std::pair<std::size_t, std::string>, std::size_t, ByCalendarAndName> feed_;
    std::vector<std::unique_ptr<FeedZone>> distinct_;
    std::map<std::string, std::size_t> by_content_;
    std::size_t observances_ = 0;
};


// The lines outside events: VTIMEZONE blocks with their STANDARD and DAYLIGHT parts (offsets, onsets and yearly
// rules), and the calendar's X-WR-TIMEZONE, read into the feed's zones.
class ZoneBlocks {
public:
    explicit ZoneBlocks(Zones& zones) : zones_(zones) {}

    // One line that is no event's, its block names already in upper case.
    void line(std::string_view l);

private:
    struct Part {
        std::optional<Wall> start;
        std::optional<std::int64_t> from, to;
        std::string rule;
        std::vector<Wall> onsets;  // RDATE
    };

    void finish_part(const Part& part);

    // The onsets of a part's rule (its instances on the clock before the change, UNTIL in UTC, COUNT counted from
    // DTSTART) in the window and the last before it, as the recurrence engine expands an event's rule; false when
    // they pass the zone's bound of onsets or of work.
    bool rule_onsets(const Rule& rule, std::int64_t first, std::int64_t from, std::vector<std::int64_t>& out);

    Zones& zones_;
    RuleBook book_;
    std::int64_t work_ = kMaxFeedZoneWork;  // left of the feed's
    std::int64_t zone_work_ = kMaxZoneWork;  // left of the block's
    std::optional<FeedZone> zone_;
    std::string zone_name_;
    bool whole_ = true;  // every part of the block was read
    bool spent_ = false;  // the feed's work for the rules ran out on it
    bool capped_ = false;  // the block's work is what was left of the feed's
    // The onsets of the rules read so far, by rule, DTSTART and offset: a collection of invitations repeats one
    // block in each.
    std::map<std::tuple<std::string, std::int64_t, std::int64_t>, std::vector<std::int64_t>> expanded_;
    std::size_t expanded_onsets_ = 0;
    std::optional<Part> part_;
};

}  // namespace kv::jobs::ical
