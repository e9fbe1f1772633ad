// Zones and the reading of VTIMEZONE blocks (zones.h).
#include "jobs/calendar/zones.h"

namespace kv::jobs::ical {

std::optional<std::int64_t> local_instant(const LocalZone& zone, std::int64_t local) {
    auto at = [&](std::int64_t l) -> LocalInstants {
        const std::int64_t day = floor_div(l, kDay), seconds = l - day * kDay;
        CivilDate c = civil_from_days(day);
        if (c.year < 1 || c.year > 32000) return {};
        return zone.to_instants({static_cast<int>(c.year), c.month, c.day, static_cast<unsigned>(seconds / 3600),
                                 static_cast<unsigned>(seconds / 60 % 60), static_cast<unsigned>(seconds % 60)});
    };
    LocalInstants r = at(local);
    if (r.kind != LocalInstants::none) return r.first;
    for (std::int64_t shift : {3600, 7200, 86400}) {
        r = at(local - shift);
        if (r.kind != LocalInstants::none) return (r.kind == LocalInstants::two ? r.second : r.first) + shift;
    }
    return std::nullopt;
}

std::int64_t FeedZone::offset_at(std::int64_t local) const {
    const std::int64_t year = civil_from_days(floor_div(local, kDay)).year;
    std::optional<std::int64_t> best_onset;
    std::int64_t offset = 0, earliest = std::numeric_limits<std::int64_t>::max();
    for (const Observance& o : parts) {
        const std::int64_t first = local_seconds(o.start);
        if (first < earliest) {
            earliest = first;
            if (!best_onset) offset = o.from;
        }
        const std::int64_t gap = std::max<std::int64_t>(o.to - o.from, 0);
        auto consider = [&](std::int64_t onset) {
            if (onset + gap <= local && (!best_onset || onset > *best_onset)) {
                best_onset = onset;
                offset = o.to;
            }
        };
        if (!o.yearly) {
            consider(first);
            continue;
        }
        for (std::int64_t y = year - 1; y <= year; ++y) {
            if (y < o.start.year) continue;
            unsigned day = o.day ? nth_weekday(y, o.month, o.day->ordinal, o.day->weekday) : o.start.day;
            if (day == 0 || day > days_in_month(y, o.month)) continue;
            const std::int64_t onset = days_from_civil(y, o.month, day) * kDay + time_of_day(o.start);
            if (o.until && onset > *o.until) continue;
            consider(std::max(onset, first));
        }
    }
    return offset;
}

void FeedZone::keep_around(std::int64_t lo, std::int64_t hi) {
    std::vector<Observance> kept;
    const Observance* before = nullptr;
    for (const Observance& o : parts) {
        const std::int64_t first = local_seconds(o.start);
        if (first > hi) continue;
        if (o.yearly) {
            if (!o.until || *o.until >= lo - 400 * kDay) kept.push_back(o);
            else if (!before || first > local_seconds(before->start)) before = &o;
            continue;
        }
        if (first >= lo) kept.push_back(o);
        else if (!before || first > local_seconds(before->start)) before = &o;
    }
    if (before) kept.push_back(*before);
    if (kept.size() > kMaxObservances) {
        std::sort(kept.begin(), kept.end(),
                  [](const Observance& a, const Observance& b) { return local_seconds(a.start) > local_seconds(b.start); });
        kept.resize(kMaxObservances);
    }
    parts = std::move(kept);
}

std::string FeedZone::content() const {
    std::string out;
    for (const Observance& o : parts) {
        const std::int64_t fields[] = {local_seconds(o.start), o.from, o.to, o.yearly, o.month,
                                       o.day ? o.day->ordinal : 100, o.day ? o.day->weekday : 100,
                                       o.until.value_or(std::numeric_limits<std::int64_t>::min())};
        out.append(reinterpret_cast<const char*>(fields), sizeof fields);
    }
    return out;
}

void Zones::add_feed_zone(std::string name, FeedZone z, bool whole) {
    // The first block of a name in a calendar is the one its events use.
    const std::pair<std::size_t, std::string_view> key{calendar_, name};
    if (feed_.find(key) != feed_.end()) return;
    std::optional<std::size_t> kept;
    if (whole) {
        z.keep_around(now_ - 3 * kIcsHorizon - 2 * kDay, now_ + 3 * kIcsHorizon);
        std::string content = z.content();
        if (auto same = by_content_.find(content); same != by_content_.end()) {
            kept = same->second;
        } else if (observances_ + z.parts.size() <= kMaxFeedObservances) {
            observances_ += z.parts.size();
            kept = distinct_.size();
            by_content_.emplace(std::move(content), distinct_.size());
            distinct_.push_back(std::make_unique<FeedZone>(std::move(z)));
        }
    }
    // A block past the bound is remembered as lost: its events are named, never read in another zone.
    feed_.emplace(std::pair{calendar_, std::move(name)}, kept);
}

void Zones::set_calendar_zone(std::string_view name) {
    use(calendar_);
    calendar_zones_[calendar_] = LocalZone::named(text::trim(name));
}

Placement Zones::place(const Wall& w) {
    if (w.utc) return {Placement::database, &utc_, nullptr, true};
    if (w.date) return {Placement::database, &machine_, nullptr};
    const LocalZone* own = calendar_zone();
    if (w.tzid.empty()) return {Placement::database, own ? own : &machine_, nullptr, false, !own};
    auto known = named_.find(w.tzid);
    if (known == named_.end()) known = named_.emplace(w.tzid, LocalZone::named(w.tzid)).first;
    if (known->second) return {Placement::database, &*known->second, nullptr};
    if (auto f = feed_.find(std::pair<std::size_t, std::string_view>{calendar_, w.tzid}); f != feed_.end()) {
        if (!f->second) return {Placement::lost, nullptr, nullptr};
        return {Placement::feed, nullptr, distinct_[*f->second].get()};
    }
    return {Placement::database, &machine_, nullptr};
}

std::optional<std::int64_t> Zones::instant(const Placement& p, std::int64_t local) {
    if (p.kind == Placement::lost) return std::nullopt;
    if (p.kind == Placement::feed) return local - p.feed_zone->offset_at(local);
    if (p.utc) return local;
    return local_instant(*p.zone, local);
}

std::int64_t Zones::wall_of(const Placement& p, std::int64_t at) {
    if (p.utc || p.kind == Placement::lost) return at;
    if (p.kind == Placement::feed) {
        // The offset is looked up on the local clock: two rounds settle it.
        std::int64_t local = at + p.feed_zone->offset_at(at);
        return at + p.feed_zone->offset_at(local);
    }
    return local_seconds(p.zone->to_local(at));
}

void ZoneBlocks::line(std::string_view l) {
    if (l == "BEGIN:VTIMEZONE") {
        zone_ = FeedZone{};
        zone_name_.clear();
        whole_ = true;
        return;
    }
    if (!zone_) {
        if (text::ascii_iequals(l.substr(0, 13), "X-WR-TIMEZONE"))
            if (auto p = split_line(l); p && text::ascii_iequals(p->name, "X-WR-TIMEZONE")) zones_.set_calendar_zone(p->value);
        return;
    }
    if (l == "END:VTIMEZONE") {
        if (!zone_name_.empty() && (!zone_->parts.empty() || !whole_))
            zones_.add_feed_zone(zone_name_, std::move(*zone_), whole_);
        zone_.reset();
        part_.reset();
        return;
    }
    if (l == "BEGIN:STANDARD" || l == "BEGIN:DAYLIGHT") {
        part_ = Part{};
        return;
    }
    if (l == "END:STANDARD" || l == "END:DAYLIGHT") {
        if (part_) finish_part(*part_);
        part_.reset();
        return;
    }
    auto p = split_line(l);
    if (!p) return;
    const std::string name = ascii_upper(p->name);
    p->name = name;
    if (!part_) {
        if (p->name == "TZID") zone_name_ = std::string(p->value);
        return;
    }
    if (p->name == "DTSTART") part_->start = read_wall(p->value);
    else if (p->name == "TZOFFSETFROM") part_->from = read_offset(p->value);
    else if (p->name == "TZOFFSETTO") part_->to = read_offset(p->value);
    else if (p->name == "RRULE") part_->rule = std::string(p->value);
    else if (p->name == "RDATE")
        // Onsets of their own (RFC 5545 3.6.5): a whole history of changes may stand in one part.
        each_item(p->value, [&](std::string_view piece) {
            if (part_->onsets.size() >= kMaxZoneParts) whole_ = false;
            else if (auto w = read_wall(piece)) part_->onsets.push_back(*w);
        });
}

void ZoneBlocks::finish_part(const Part& part) {
    if (!part.start || !part.to) return;
    if (zone_->parts.size() + 1 + part.onsets.size() > kMaxZoneParts) {
        whole_ = false;
        return;
    }
    Observance o;
    o.start = part.start->local;
    o.to = *part.to;
    o.from = part.from.value_or(*part.to);
    o.month = o.start.month;
    if (!part.rule.empty() && text::ascii_iequals(rrule_param(part.rule, "FREQ").value_or(""), "YEARLY")) {
        o.yearly = true;
        if (auto m = rrule_param(part.rule, "BYMONTH"))
            if (auto n = read_signed(*m); n && *n >= 1 && *n <= 12) o.month = static_cast<unsigned>(*n);
        if (auto d = rrule_param(part.rule, "BYDAY")) o.day = read_day_item(d->substr(0, d->find(',')));
        if (auto u = rrule_param(part.rule, "UNTIL"))
            if (auto w = read_wall(*u))
                o.until = day_number(w->local) * kDay + time_of_day(w->local) + (w->utc ? o.from : 0);
    }
    zone_->parts.push_back(o);
    for (const Wall& w : part.onsets) {
        Observance once;
        once.start = w.local;
        once.to = o.to;
        once.from = o.from;
        // A local time as RFC 5545 writes onsets; one in UTC is read on the clock before the change.
        if (w.utc) {
            const std::int64_t local = local_seconds(w.local) + once.from;
            const CivilDate c = civil_from_days(floor_div(local, kDay));
            const std::int64_t s = local - floor_div(local, kDay) * kDay;
            once.start = {static_cast<int>(c.year), c.month, c.day, static_cast<unsigned>(s / 3600),
                          static_cast<unsigned>(s / 60 % 60), static_cast<unsigned>(s % 60)};
        }
        once.month = once.start.month;
        zone_->parts.push_back(once);
    }
}

}  // namespace kv::jobs::ical
