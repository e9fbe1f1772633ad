#pragma once
// The user's calendar as an iCalendar feed at a secret address: fetched, read by our own reader (VEVENT with
// DTSTART, DTEND or DURATION, SUMMARY, STATUS, EXDATE, RDATE, RECURRENCE-ID and an RRULE of any frequency with its
// BY parts, in the zone its TZID names), expanded up to 14 days ahead, and turned into today's lines on the local
// clock. The reader's parts live in jobs/calendar/, one file per concept (jobs/calendar/reader.h says which).
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/async.h"
#include "base/local_time.h"

namespace kv::jobs {

// One occurrence of an event.
struct IcsEvent {
    std::string summary;
    std::int64_t start = 0;  // Unix seconds
    std::int64_t end = 0;    // never before start
    bool all_day = false;    // DTSTART was a date
    bool operator==(const IcsEvent&) const = default;
};

struct IcsTime {
    std::int64_t at = 0;
    bool all_day = false;
    bool operator==(const IcsTime&) const = default;
};

// How far ahead recurrences are expanded.
inline constexpr std::int64_t kIcsHorizon = 14 * 86400;
// At most this many occurrences, holding at most this many bytes, come out of one feed, however its rules are
// written: every occurrence carries its own copy of the title. One event gives at most kMaxEventOccurrences of
// them: a daily rule reaches a few dozen around today, so only an event under way for years meets the bound (one
// from year 1 to 9999 would otherwise copy its title 200 000 times, every copy a line of today).
inline constexpr std::size_t kMaxOccurrences = 20000;
inline constexpr std::size_t kMaxOccurrenceBytes = 16u << 20;
inline constexpr std::size_t kMaxEventOccurrences = 1000;
// In a feed of many events each keeps fewer, down to this many (more than a day's lines), so that the feed's
// bound leaves room for its last events too; an event that loses occurrences to the feed's bound is named like
// one left out for its cost.
inline constexpr std::size_t kMinEventOccurrences = 60;

// Today's lines go into a prompt sent to a paid model: at most this many, each cut to kMaxTodayLineChars
// characters, together at most kMaxTodayBytes bytes; the events left out are counted in one last line.
inline constexpr std::size_t kMaxTodayLines = 50;
inline constexpr std::size_t kMaxTodayLineChars = 300;
inline constexpr std::size_t kMaxTodayBytes = 16u << 10;

// The work one feed may cost in all, in units that cost about the same whatever its rules (a candidate listed,
// a day looked at, a period counted): about a second of one core for the worst feed of 2 MB. Each event keeps a
// share of it for itself, so the first events never use up what the last need; an event that needs more than
// it is left is left out whole and named (IcsRead::left_out).
inline constexpr std::int64_t kMaxFeedWork = 40'000'000;
struct IcsLimits {
    std::int64_t work = kMaxFeedWork;
};

// A feed as read: its occurrences, the titles of the events left out for their cost, of those that lost
// occurrences to the feed's bound of them, of those left out because their zone's block passed the feed's bound of
// zones, and of those whose zone's block has more onsets than one zone may (both never read in another zone), each
// in the feed's order.
struct IcsRead {
    std::vector<IcsEvent> events;
    std::vector<std::string> left_out;
    std::vector<std::string> crowded_out;
    std::vector<std::string> unzoned;
    std::vector<std::string> dense_zone;
};

struct FetchOptions {
    std::chrono::milliseconds timeout{std::chrono::seconds(20)};  // the whole exchange
    std::optional<std::int64_t> now;  // the clock the feed is read on; none: the machine's
    IcsLimits limits;
};

// The failure of an answer that is no iCalendar (no "BEGIN:VCALENDAR" in it), such as a sign-in page.
inline constexpr std::string_view kNotACalendar =
    "по ссылке пришёл не календарь iCal — проверьте, что сохранён «Секретный адрес в формате iCal» из настроек "
    "календаря";

// GETs the feed and reads it on the machine's clock (or options.now) in the machine's zone. The failure texts never hold the address (it is a secret):
// "сервер ответил 404 (не найдено)", kNotACalendar for an answer with no calendar in it (a 204 is an empty one), or
// the kind of failure with the HTTP library's plain text of it.
Task<std::expected<std::vector<IcsEvent>, std::string>> fetch_ics(std::string address, FetchOptions options = {});
// The same with the events left out for their cost.
Task<std::expected<IcsRead, std::string>> fetch_ics_read(std::string address, FetchOptions options = {});

// The occurrences of the feed's events in the order of their END:VEVENT lines, each event's in time order (a series
// written one instance a record is one event, where its last record stands).
// Never fails; linear in the feed. Names of blocks, properties, parameters and rule parts, and enumerated values
// (FREQ=daily, BYDAY=we, status:cancelled), are read in any case; texts keep theirs. Occurrences that ended more
// than the horizon before `now`, or begin after the horizon, are skipped (they can never be today's), though
// COUNT still counts them: a period's matches are counted without listing them, once per kind of period, and a
// cycle of the calendar once per rule, so a rule that began centuries ago costs what a recent one does; a rule
// within the day (HOURLY, MINUTELY, SECONDLY) keeps only the day before and the two after `now`, its candidates
// taken from its BY lists. When an event has more instances than it may keep, those under way or to come go
// first. Every BY part is read: BYYEARDAY and BYWEEKNO (from either end, weeks of WKST holding four days of
// their year) as well. DURATION counts its days and weeks on the wall clock.
// A series steps on the wall clock of its zone (TZID: the zone database's, else the feed's VTIMEZONE, its onsets
// rules expanded by the same recurrence engine or RDATEs, else the local zone; an event of a block past the feed's
// bound of zones is left out and named in IcsRead::unzoned, of a block of too many onsets in IcsRead::dense_zone; a
// floating time: the calendar's X-WR-TIMEZONE when the database knows it, else the local zone; a UTC start with a
// rule: that X-WR-TIMEZONE too; a date: the local calendar); each VCALENDAR of a feed in its own X-WR-TIMEZONE and
// VTIMEZONE blocks. A local time passed twice is its first pass, one a change skips reads with the offset before the
// change, a rule's instance there too (moved by the gap; one that lands on another's start is that one). RDATE adds
// instances (a PERIOD with its own end), STATUS:CANCELLED removes a record's own, and a record with RECURRENCE-ID
// stands instead of the instance of its UID's series that starts then (RANGE=THISANDFUTURE: and moves every later one
// on the wall clock). Of the records of one UID and RECURRENCE-ID only the latest version counts: the highest
// SEQUENCE, then the latest DTSTAMP (records tied in both that start at other times are a series written one instance
// a record: each counts); a cancelled series takes along the overrides of an earlier SEQUENCE; a RECURRENCE-ID
// written as a date names a series' instance of that day. A VCALENDAR of an iMIP METHOD (saved invitations, RFC
// 5546): REPLY, REFRESH, COUNTER and DECLINECOUNTER are no version of the meeting and are not read; an ADD's
// instances join the current series of its UID (an event of their own without one). Lines of blocks nested in an
// event (VALARM) are never the event's; a title is one line, its control characters dropped or read as a space. A
// line is read as UTF-8 once unfolded, every invalid sequence then U+FFFD.
std::vector<IcsEvent> parse_ics(std::string_view text, std::int64_t now, const LocalZone& zone);
std::vector<IcsEvent> parse_ics(std::string_view text);
IcsRead read_ics(std::string_view text, std::int64_t now, const LocalZone& zone, IcsLimits limits = {});

// The line that names the events left out (three named, then how many more): for their cost, "событие
// «Планёрка» пропущено: его повторения слишком долго разбирать"; past the feed's bound of occurrences,
// "событие «Планёрка» показано не полностью: в календаре слишком много повторений"; for a zone's block past the
// feed's bound, "событие «Планёрка» пропущено: в календаре слишком много часовых поясов"; for a zone's block of
// more onsets than one zone may have, "событие «Планёрка» пропущено: в описании его часового пояса слишком много
// переходов".
enum class LeftOutFor { cost, occurrences, zones, zone_onsets };
std::string left_out_line(const std::vector<std::string>& titles, LeftOutFor reason = LeftOutFor::cost);
// The lines of every kind that a read needs, for its cost first; none when nothing was left out.
std::vector<std::string> left_out_lines(const IcsRead& read);

// The lines of the events not over yet that begin before the next local midnight, in the given order, within
// the bounds above; when some are left out, the last line is "…и ещё N событий на сегодня".
std::vector<std::string> events_today(const std::vector<IcsEvent>& events, std::int64_t now, const LocalZone& zone);
std::vector<std::string> events_today(const std::vector<IcsEvent>& events);

// "весь день — Title" or "09:00–10:30 Title" (an en dash without spaces), times on the local clock; an end that
// the autumn change makes read at or before its start on the same day gives both offsets:
// "02:30 (UTC+2)–02:00 (UTC+1) Title".
std::string event_line(const IcsEvent& event, const LocalZone& zone);

// YYYYMMDD (local midnight, when it occurs exactly once) or YYYYMMDDTHHMMSS with an optional final Z (UTC;
// otherwise local, when it occurs exactly once); white space around is ignored.
std::optional<IcsTime> parse_ics_datetime(std::string_view text, const LocalZone& zone);
// \n and \N become a space, \, \; and \\ their character, in that order; then trimmed.
std::string ics_unescape(std::string_view text);
// The value of the first part of an RRULE whose name matches `key` ignoring ASCII case.
std::optional<std::string> rrule_param(std::string_view rule, std::string_view key);
// One BYDAY item ("MO", "1TU", "-1SU", in any case): 0 for Monday to 6 for Sunday.
std::optional<unsigned> byday_weekday(std::string_view item);

}  // namespace kv::jobs
