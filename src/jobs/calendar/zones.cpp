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
    std::optional<std::int64_t> best_onset;
    std::int64_t offset = 0, earliest = std::numeric_limits<std::int64_t>::max();
    for (const Observance& o : parts) {
        // Before its first onset a zone keeps the offset that onset changes from.
        if (o.onset < earliest) {
            earliest = o.onset;
            if (!best_onset) offset = o.from;
        }
        const std::int64_t gap = std::max<std::int64_t>(o.to - o.from, 0);
        if (o.onset + gap <= local && (!best_onset || o.onset > *best_onset)) {
            best_onset = o.onset;
            offset = o.to;
        }
    }
    return offset;
}

void FeedZone::keep_around(std::int64_t lo, std::int64_t hi) {
    std::vector<Observance> kept;
    const Observance* before = nullptr;
    for (const Observance& o : parts) {
        if (o.onset > hi) continue;
        if (o.onset >= lo) kept.push_back(o);
        else if (!before || o.onset > before->onset) before = &o;
    }
    if (before) kept.push_back(*before);
    std::sort(kept.begin(), kept.end(), [](const Observance& a, const Observance& b) {
        return a.onset != b.onset ? a.onset > b.onset : std::pair(a.from, a.to) < std::pair(b.from, b.to);
    });
    if (kept.size() > kMaxObservances) kept.resize(kMaxObservances);
    parts = std::move(kept);
}

std::string FeedZone::content() const {
    std::string out;
    for (const Observance& o : parts) {
        const std::int64_t fields[] = {o.onset, o.from, o.to};
        out.append(reinterpret_cast<const char*>(fields), sizeof fields);
    }
    return out;
}

void Zones::add_feed_zone(std::string name, FeedZone z, bool whole, bool spent) {
    // The first block of a name in a calendar is the one its events use.
    const std::pair<std::size_t, std::string_view> key{calendar_, name};
    if (feed_.find(key) != feed_.end()) return;
    std::size_t kept = whole || spent ? kLost : kDense;
    if (whole && !spent) {
        z.keep_around(window_lo(), window_hi());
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
    // A block left out is remembered so: its events are named, never read in another zone.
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
        if (f->second == kLost) return {Placement::lost, nullptr, nullptr};
        if (f->second == kDense) return {Placement::dense, nullptr, nullptr};
        return {Placement::feed, nullptr, distinct_[f->second].get()};
    }
    return {Placement::database, &machine_, nullptr};
}

std::optional<std::int64_t> Zones::instant(const Placement& p, std::int64_t local) {
    if (p.kind == Placement::lost || p.kind == Placement::dense) return std::nullopt;
    if (p.kind == Placement::feed) return local - p.feed_zone->offset_at(local);
    if (p.utc) return local;
    return local_instant(*p.zone, local);
}

std::int64_t Zones::wall_of(const Placement& p, std::int64_t at) {
    if (p.utc || p.kind == Placement::lost || p.kind == Placement::dense) return at;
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
        spent_ = false;
        zone_work_ = std::min(kMaxZoneWork, work_);
        capped_ = zone_work_ < kMaxZoneWork;
        return;
    }
    if (!zone_) {
        if (text::ascii_iequals(l.substr(0, 13), "X-WR-TIMEZONE"))
            if (auto p = split_line(l); p && text::ascii_iequals(p->name, "X-WR-TIMEZONE")) zones_.set_calendar_zone(p->value);
        return;
    }
    if (l == "END:VTIMEZONE") {
        if (!zone_name_.empty() && (!zone_->parts.empty() || !whole_))
            zones_.add_feed_zone(zone_name_, std::move(*zone_), whole_, spent_);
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
        // A text (RFC 5545 3.8.3.1): Outlook escapes the commas of its zones' names, which the TZID parameters
        // that name the block write plainly.
        if (p->name == "TZID") zone_name_ = text_unescape(p->value);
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

bool ZoneBlocks::rule_onsets(const Rule& rule, std::int64_t first, std::int64_t from, std::vector<std::int64_t>& out) {
    // The window on the local clock (offsets are less than a day), and far enough before it for the last onset
    // of a yearly rule of any interval in use.
    const std::int64_t lo = zones_.window_lo() - kDay, hi = zones_.window_hi() + kDay;
    std::optional<std::int64_t> until;
    if (rule.until) until = local_seconds(rule.until->local) + (rule.until->utc ? from : 0);
    Candidates cands(rule, first, book_.counts(rule.signature()), book_);
    std::optional<std::int64_t> before;
    std::int64_t& work = zone_work_;
    // One pass from local second `begin` to `stop`; false: out of work or past the bound of onsets.
    auto pass = [&](std::int64_t begin, std::int64_t stop) -> bool {
        std::uint64_t counted = 0;
        if (rule.count) {
            auto n = cands.count_before(begin, work);
            if (!n) return false;
            counted = *n;
            if (counted >= *rule.count) return true;
        }
        std::int64_t k = cands.period_of(begin);
        bool done = false, over = false;
        while (!done) {
            if (--work < 0) return false;
            k = cands.next_open(k, stop, work);
            if (work < 0) return false;
            if (cands.begins(k) > stop) break;
            const bool went_on = cands.each(k, begin, work, [&](std::int64_t local) {
                if ((rule.count && counted >= *rule.count) || local > stop || (until && local > *until))
                    return done = true, false;
                ++counted;
                if (local < lo) {
                    before = local;
                } else if (local != first) {
                    out.push_back(local);
                    if (zone_->parts.size() + out.size() > kMaxZoneParts) return over = done = true, false;
                }
                return true;
            });
            if (over) return false;
            if (!went_on && !done) return false;
            ++k;
        }
        return true;
    };
    const std::int64_t near = std::max(first, lo - 800 * kDay);
    if (!pass(near, hi)) return false;
    if (!before && near > first && !pass(first, near - 1)) return false;
    if (before && *before != first) out.push_back(*before);
    return true;
}

void ZoneBlocks::finish_part(const Part& part) {
    if (!part.start || !part.to || !whole_) return;
    const std::int64_t to = *part.to, from = part.from.value_or(to);
    auto add = [&](std::int64_t onset) { zone_->parts.push_back({onset, from, to}); };
    const LocalDateTime& start = part.start->local;
    const std::int64_t first = local_seconds(start);
    if (zone_->parts.size() + 1 + part.onsets.size() > kMaxZoneParts) {
        whole_ = false;
        return;
    }
    // DTSTART is the first onset, whatever the rule gives (RFC 5545 3.8.5.3).
    add(first);
    // The rule's onsets as an event's instances are expanded: every part of a rule read, COUNT too.
    if (!part.rule.empty())
        if (auto rule = read_rule(part.rule, start, false); rule && rule->count != 0u) {
            auto key = std::tuple(ascii_upper(part.rule), first, from);
            auto known = expanded_.find(key);
            if (known == expanded_.end()) {
                std::vector<std::int64_t> onsets;
                const std::int64_t budget = zone_work_;
                const bool ok = rule_onsets(*rule, first, from, onsets);
                work_ -= budget - std::max<std::int64_t>(zone_work_, 0);
                if (!ok) {
                    whole_ = false;
                    spent_ = capped_ && zone_work_ <= 0;
                    return;
                }
                if (expanded_onsets_ + onsets.size() > kMaxZoneParts || expanded_.size() >= 4096) {
                    expanded_.clear();
                    expanded_onsets_ = 0;
                }
                expanded_onsets_ += onsets.size();
                known = expanded_.emplace(std::move(key), std::move(onsets)).first;
            }
            if (zone_->parts.size() + known->second.size() > kMaxZoneParts) {
                whole_ = false;
                return;
            }
            for (std::int64_t o : known->second) add(o);
        }
    for (const Wall& w : part.onsets) {
        // A local time as RFC 5545 writes onsets; one in UTC is read on the clock before the change.
        add(local_seconds(w.local) + (w.utc ? from : 0));
    }
}

}  // namespace kv::jobs::ical
