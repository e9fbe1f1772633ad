// One event's series and its expansion (series.h).
#include "jobs/calendar/series.h"

namespace kv::jobs::ical {

std::int64_t end_after(const Placement& place, const Length& length, bool date, std::int64_t local, std::int64_t t) {
    std::int64_t e = 0;
    if (length.nominal) {
        const std::int64_t from = date ? floor_div(local, kDay) * kDay : local;
        e = Zones::instant(place, from + length.days * kDay).value_or(t + length.days * kDay) + length.seconds;
    } else if (__builtin_add_overflow(t, length.seconds, &e)) {
        e = std::numeric_limits<std::int64_t>::max();
    }
    return std::max(e, t);
}

Length Expander::length_of(const Record& r, std::optional<std::int64_t> start) {
    Length l;
    const Wall& wall = *r.start;
    if (wall.date) l.seconds = 0, l.days = 1, l.nominal = true;
    std::optional<std::int64_t> end = r.end && start ? zones_.resolve(*r.end) : std::nullopt;
    if (end) {
        l = {std::max<std::int64_t>(*end - *start, 0), 0, false};
        if (wall.date && r.end->date)
            l = {0, std::max<std::int64_t>(day_number(r.end->local) - day_number(wall.local), 0), true};
    } else if (r.duration) {
        const Duration d = *r.duration;
        if (d.days < -100000000 || d.days > 100000000 || d.days * kDay + d.seconds <= 0) l = {0, 0, false};
        else l = {d.seconds, d.days, d.days != 0 || wall.date};
    }
    // A day's event written with its end at its start (DTEND equal to DTSTART, DURATION:PT0S), as some
    // exporters write one-day events, is that day's event.
    if (wall.date && l.days <= 0 && l.seconds <= 0) l = {0, 1, true};
    return l;
}

void Expander::expand(const Record& r, const Overrides* ov, std::size_t later) {
    if (!r.start || r.cancelled) return;
    if (const Placement::Kind lost = names_lost_zone(r); lost != Placement::database) {
        (lost == Placement::dense ? dense_zone_ : unzoned_).push_back(r.summary);
        return;
    }
    const bool crowded = full();
    clipped_ = false;
    const std::size_t rollback = out_.size();
    const std::size_t bytes_before = bytes_;
    produced_ = 0;
    std::int64_t work = std::max<std::int64_t>(feed_work_ - share_ * static_cast<std::int64_t>(later), 0);
    const std::int64_t budget = work;
    const bool ok = work > 0 && expand_within(r, ov, work);
    feed_work_ -= budget - std::max<std::int64_t>(work, 0);
    if (!ok) {
        // Past its bound of work an event is dropped whole, never cut at some arbitrary instance, and named.
        out_.resize(rollback);
        bytes_ = bytes_before;
    }
    // Named for what cut it: the feed's occurrences filled before or while it was read, or its own cost.
    if (crowded || (ok && clipped_)) crowded_out_.push_back(r.summary);
    else if (!ok) left_out_.push_back(r.summary);
}

bool Expander::expand_within(const Record& r, const Overrides* ov, std::int64_t& work) {
    const Wall& wall = *r.start;
    const bool ruled = r.rule && !r.recurrence_id;
    Placement place = zones_.place(wall);
    std::int64_t first_local = local_seconds(wall.local);
    // A series begun in UTC in a calendar that names its zone keeps to that zone's days and hours.
    if (wall.utc && (ruled || !r.added.empty()) && zones_.calendar_zone()) {
        place = {Placement::database, zones_.calendar_zone(), nullptr};
        first_local = Zones::wall_of(place, first_local);
    }
    const std::int64_t first_day = floor_div(first_local, kDay), first_tod = first_local - first_day * kDay;
    const CivilDate first_date = civil_from_days(first_day);
    const LocalDateTime first_wall{static_cast<int>(first_date.year), first_date.month, first_date.day,
                                   static_cast<unsigned>(first_tod / 3600), static_cast<unsigned>(first_tod / 60 % 60),
                                   static_cast<unsigned>(first_tod % 60)};
    const auto rule = ruled ? read_rule(*r.rule, first_wall, wall.date) : std::nullopt;
    const std::optional<std::int64_t> start = Zones::instant(place, first_local);
    if (!start) return true;
    const Length length = length_of(r, start);
    auto end_of = [&](std::int64_t local, std::int64_t t) { return end_after(place, length, wall.date, local, t); };
    const std::int64_t longest = length.nominal ? (length.days + 1) * kDay + std::max<std::int64_t>(length.seconds, 0)
                                                : length.seconds;
    std::int64_t keep_from = now_ - kIcsHorizon;
    std::int64_t horizon = now_ + kIcsHorizon;

    std::vector<Found> found;
    std::vector<std::int64_t> rule_starts;  // instants the rule gave, to drop the same ones written as RDATE
    // Once the feed's occurrences fill half their bound, later events keep only what today's lines can need
    // (under way now, or begun within two days), so that the first events do not crowd out the last.
    const bool narrow = out_.size() >= kMaxOccurrences / 2 || bytes_ >= kMaxOccurrenceBytes / 2;
    auto take = [&](std::int64_t t, std::int64_t e) {
        if (e < keep_from || t > horizon) return;
        if (narrow && (e <= now_ || t >= now_ + 2 * kDay)) return;
        found.push_back({t, e, &r.summary});
    };

    // The rule's instances; false when the event ran out of work.
    auto expand_rule = [&]() -> bool {
        RuleCounts& counts = book_.counts(rule->signature());
        Candidates cands(*rule, first_local, counts, book_);
        if (cands.sub_daily()) {
            // What today can need of a rule that repeats within the day: the instances under way now and
            // those of the next two days.
            std::int64_t lower = 0;
            if (__builtin_sub_overflow(now_ - kDay, longest, &lower)) lower = std::numeric_limits<std::int64_t>::min() / 2;
            keep_from = std::max(keep_from, lower);
            horizon = std::min(horizon, now_ + 2 * kDay);
        }
        std::optional<std::int64_t> until_at, until_local, until_day;
        if (rule->until) {
            const Wall& u = *rule->until;
            if (wall.date) {
                until_day = day_number(u.local);
            } else if (place.floating) {
                until_local = local_seconds(u.local);  // a floating series reads its UNTIL on its own clock
            } else if (u.utc) {
                until_at = local_seconds(u.local);
            } else {
                // A local UNTIL or a date stays in the series' zone.
                until_at = Zones::instant(place, local_seconds(u.local));
                if (!until_at) until_at = std::numeric_limits<std::int64_t>::min();
            }
        }
        const auto count = rule->count;
        const std::int64_t last_local = Zones::wall_of(place, horizon) + 2 * kDay;
        // The local second from which an instance can still be under way now (an hour or two of a clock
        // change to spare), and the one from which it can still be kept.
        const auto local_at = [&](std::int64_t t, std::int64_t less) {
            std::int64_t at = 0;
            if (__builtin_sub_overflow(t, less, &at) || at < *start) return first_local;
            return std::max(first_local, Zones::wall_of(place, at));
        };
        const std::int64_t current_from = std::max(first_local, local_at(now_, longest) - 3 * 3600);
        const std::int64_t kept_from = std::max(first_local, local_at(keep_from, longest) - 2 * kDay);
        // One pass over the candidates from local second `from`, COUNT counted up to it without listing,
        // taking those `current` or past (ended by now) as told, to `stop` (local); false: out of work.
        auto pass = [&](std::int64_t from, std::int64_t stop, bool current) -> bool {
            std::uint64_t counted = 0;
            if (count) {
                auto before = cands.count_before(from, work);
                if (!before) return false;
                counted = *before;
                if (counted >= *count) return true;
            }
            std::int64_t k = cands.period_of(from);
            bool done = false;
            while (!done) {
                if (full()) return true;
                if (--work < 0) return false;
                k = cands.next_open(k, std::min(last_local, stop), work);
                if (work < 0) return false;
                if (cands.begins(k) > std::min(last_local, stop)) break;
                const bool went_on = cands.each(k, from, work, [&](std::int64_t local) {
                    if (count && counted >= *count) return done = true, false;
                    if (local >= stop) return done = true, false;
                    if (until_local && local > *until_local) return done = true, false;
                    if (until_day && floor_div(local, kDay) > *until_day) return done = true, false;
                    // An instance at a local time that the spring change skips is read as DTSTART is, with
                    // the offset before the change (RFC 5545 3.3.5): moved by the gap, never dropped.
                    auto t = Zones::instant(place, local);
                    ++counted;
                    if (!t) return true;
                    if (until_at && *t > *until_at) return done = true, false;
                    if (*t > horizon) return done = true, false;
                    const std::int64_t e = end_of(local, *t);
                    if ((e > now_) != current) return true;
                    rule_starts.push_back(*t);
                    take(*t, e);
                    if (found.size() >= event_cap_ + current) return done = true, false;
                    return true;
                });
                if (!went_on && !done) return false;  // out of work
                ++k;
            }
            return true;
        };
        // What is under way now or to come goes first: when an event has more instances than it may keep,
        // the past ones give way.
        if (!pass(current_from, std::numeric_limits<std::int64_t>::max(), true)) return false;
        const std::int64_t past_stop = Zones::wall_of(place, now_) + 3 * 3600;
        if (found.size() <= event_cap_ && kept_from < past_stop && !pass(kept_from, past_stop, false))
            return false;
        return true;
    };
    if (rule && rule->count == 0u) return true;
    if (rule) {
        if (!expand_rule()) return false;
        std::sort(rule_starts.begin(), rule_starts.end());
        rule_starts.erase(std::unique(rule_starts.begin(), rule_starts.end()), rule_starts.end());
        // The start is the first instance even when the rule would not give it.
        if (!std::binary_search(rule_starts.begin(), rule_starts.end(), *start)) {
            take(*start, end_of(first_local, *start));
            rule_starts.insert(std::upper_bound(rule_starts.begin(), rule_starts.end(), *start), *start);
        }
    } else {
        take(*start, end_of(first_local, *start));
    }
    if (!rule) rule_starts.push_back(*start);

    // RDATE: instances of their own, past UNTIL and COUNT, once each; a period with the end it gives.
    struct AddedAt {
        std::int64_t start;
        std::optional<std::int64_t> end;
    };
    std::vector<AddedAt> added;
    for (const Record::Added& a : r.added) {
        if (--work < 0) return false;
        const Placement at = zones_.place(a.start);
        auto t = Zones::instant(at, local_seconds(a.start.local));
        if (!t || std::binary_search(rule_starts.begin(), rule_starts.end(), *t)) continue;
        std::optional<std::int64_t> e;
        if (a.end) {
            e = zones_.resolve(*a.end);
            if (!e) continue;
        } else if (a.duration) {
            const Duration d = *a.duration;
            if (d.days < -100000000 || d.days > 100000000) continue;
            // Its days on the wall clock of its start, its hours, minutes and seconds exact (RFC 5545 3.3.6).
            e = d.days == 0 ? *t : Zones::instant(at, Zones::wall_of(at, *t) + d.days * kDay).value_or(*t + d.days * kDay);
            if (__builtin_add_overflow(*e, d.seconds, &*e)) e = std::numeric_limits<std::int64_t>::max();
        }
        if (e) e = std::max(*e, *t);
        added.push_back({*t, e});
    }
    std::stable_sort(added.begin(), added.end(), [](const AddedAt& a, const AddedAt& b) { return a.start < b.start; });
    added.erase(std::unique(added.begin(), added.end(), [](const AddedAt& a, const AddedAt& b) { return a.start == b.start; }),
                added.end());
    for (const AddedAt& a : added) take(a.start, a.end ? *a.end : end_of(Zones::wall_of(place, a.start), a.start));

    // Looked up once per instance: sorted lists, never a scan of every EXDATE.
    // A rule this reader does not know leaves the start alone, excluded or not; its RDATEs are excluded as
    // any others.
    const bool keep_start = ruled && !rule;
    std::vector<std::int64_t> excluded;
    excluded.reserve(r.excluded.size());
    for (const Wall& w : r.excluded)
        if (auto t = zones_.resolve(w)) excluded.push_back(*t);
    std::sort(excluded.begin(), excluded.end());
    work -= static_cast<std::int64_t>(excluded.size() / 8);
    if (work < 0) return false;

    std::stable_sort(found.begin(), found.end(), [](const Found& a, const Found& b) { return a.start < b.start; });
    // An instance moved by the spring gap onto another's start is that one instance (a recurrence set holds
    // each instant once, RFC 5545 3.8.5.3).
    found.erase(std::unique(found.begin(), found.end(), [](const Found& a, const Found& b) { return a.start == b.start; }),
                found.end());
    // Past the event's bound the instances that ended by now give way to those under way and to come.
    std::size_t past_room = event_cap_;
    for (const Found& f : found) past_room -= f.end > now_ && past_room > 0;
    for (Found f : found) {
        if ((!keep_start || f.start != *start) && std::binary_search(excluded.begin(), excluded.end(), f.start)) continue;
        if (f.end <= now_) {
            if (past_room == 0) continue;
            --past_room;
        }
        if (ov) {
            if (std::binary_search(ov->replaced.begin(), ov->replaced.end(), f.start)) continue;
            if (!ov->replaced_days.empty() &&
                std::binary_search(ov->replaced_days.begin(), ov->replaced_days.end(),
                                   floor_div(Zones::wall_of(place, f.start), kDay)))
                continue;
            auto later = std::upper_bound(ov->ranges.begin(), ov->ranges.end(), f.start,
                                          [](std::int64_t t, const Overrides::Range& g) { return t < g.from; });
            if (later != ov->ranges.begin()) {
                const Overrides::Range& g = *std::prev(later);
                if (!g.summary) continue;
                // Moved as the named instance moved, on the series' wall clock: by the difference of the local
                // dates and then of the local times of day (three days earlier at 10:45 stays 10:45 past a
                // change of the clock).
                const std::int64_t named = Zones::wall_of(place, g.from), moved = Zones::wall_of(place, g.to);
                const std::int64_t days = floor_div(moved, kDay) - floor_div(named, kDay);
                const std::int64_t rest = (moved - floor_div(moved, kDay) * kDay) - (named - floor_div(named, kDay) * kDay);
                const std::int64_t local = Zones::wall_of(place, f.start) + days * kDay + rest;
                f.start = Zones::instant(place, local).value_or(f.start + days * kDay + rest);
                f.end = end_after(place, g.length, wall.date, Zones::wall_of(place, f.start), f.start);
                f.summary = g.summary;
            }
        }
        add(*f.summary, f.start, f.end, wall.date);
        if (full()) {
            clipped_ = true;
            break;
        }
        if (produced_ >= event_cap_) break;
    }
    return true;
}

Placement::Kind Expander::names_lost_zone(const Record& r) {
    Placement::Kind found = Placement::database;
    auto look = [&](const std::optional<Wall>& w) {
        if (w && found == Placement::database) found = zones_.lost(*w);
    };
    look(r.start), look(r.end), look(r.recurrence_id);
    for (const Wall& w : r.excluded) look(w);
    for (const Record::Added& a : r.added) look(a.start), look(a.end);
    return found;
}

void Expander::add(const std::string& summary, std::int64_t t, std::int64_t end, bool all_day) {
    // An occurrence that would pass the bound of bytes is not taken: a title made valid UTF-8 may hold three
    // bytes for each one the feed gave.
    if (!out_.empty() && bytes_ + sizeof(IcsEvent) + summary.size() > kMaxOccurrenceBytes) filled_ = true;
    if (full()) {
        clipped_ = true;
        return;
    }
    out_.push_back(IcsEvent{summary, t, end, all_day});
    bytes_ += sizeof(IcsEvent) + summary.size();
    ++produced_;
}

}  // namespace kv::jobs::ical
