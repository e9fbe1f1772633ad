// The feed: its fetch, the reading of its lines into event records and zone blocks, and today's lines.
#include <map>
#include <tuple>

#include <fmt/format.h>

#include "base/text_table.h"
#include "jobs/calendar/calendar.h"
#include "jobs/calendar/reader.h"
#include "settings/http_client.h"
#include "settings/http_status.h"

namespace kv::jobs {

namespace ical {
namespace {

// Reads the feed's lines into records and zones; the expansion waits for the end of the text, as a zone block or
// a moved instance may come after the events that use it.
class Reader {
public:
    Reader(std::int64_t now, const LocalZone& zone, std::int64_t work) : now_(now), work_(work), zones_(now, zone) {}

    void line(std::string_view l) {
        // Block lines with white space after them, as some exports write them, still open and close blocks; the
        // names of blocks, as of properties, are read in any case.
        std::string_view mark = l;
        while (!mark.empty() && (mark.back() == ' ' || mark.back() == '\t')) mark.remove_suffix(1);
        std::string block;
        if (text::ascii_iequals(mark.substr(0, 6), "BEGIN:") || text::ascii_iequals(mark.substr(0, 4), "END:")) {
            block = ascii_upper(mark);
            l = block;
        }
        if (l == "BEGIN:VEVENT") {
            open_ = Record{};
            open_->calendar = calendar_;
            depth_ = 0;
            return;
        }
        if (l == "END:VEVENT") {
            if (open_) records_.push_back(std::move(*open_));
            open_.reset();
            return;
        }
        if (open_) {
            // The lines of a block inside the event (an alarm) are that block's, never the event's.
            if (l.starts_with("BEGIN:")) ++depth_;
            else if (l.starts_with("END:")) depth_ -= depth_ > 0;
            else if (depth_ == 0) event_property(l);
            return;
        }
        if (l == "BEGIN:VCALENDAR") {
            // Calendars one after another in one feed: each is read in its own zones.
            calendar_ += std::exchange(began_, true);
            zones_.use(calendar_);
        }
        if (text::ascii_iequals(l.substr(0, 6), "METHOD"))
            if (auto p = split_line(l); p && text::ascii_iequals(p->name, "METHOD")) {
                if (methods_.size() <= calendar_) methods_.resize(calendar_ + 1);
                methods_[calendar_] = ascii_upper(text::trim(p->value));
            }
        blocks_.line(l);
    }

    IcsRead take() {
        // A feed of saved iMIP messages (RFC 5546): an attendee's answer (REPLY, REFRESH, COUNTER,
        // DECLINECOUNTER) is no version of the meeting, however little or much of it it repeats; an ADD's
        // instances join its series.
        {
            std::vector<Record> kept;
            kept.reserve(records_.size());
            for (Record& r : records_) {
                const std::string_view method = r.calendar < methods_.size() ? methods_[r.calendar] : "";
                if (method == "REPLY" || method == "REFRESH" || method == "COUNTER" || method == "DECLINECOUNTER") continue;
                r.adds = method == "ADD" && !r.uid.empty() && !r.recurrence_id;
                kept.push_back(std::move(r));
            }
            records_ = std::move(kept);
        }
        std::vector<bool> current = current_versions();
        join_added(current);
        TextMap<Overrides, std::string_view> overrides;
        for (std::size_t i = 0; i < records_.size(); ++i) {
            const Record& r = records_[i];
            if (!current[i] || !r.recurrence_id || r.uid.empty()) continue;
            zones_.use(r.calendar);
            auto t = zones_.resolve(*r.recurrence_id);
            if (!t) continue;
            Overrides& o = overrides[r.uid];
            o.replaced.push_back(*t);
            // A date names the series' instance of that day, whatever its time.
            if (r.recurrence_id->date) o.replaced_days.push_back(day_number(r.recurrence_id->local));
            if (!r.this_and_future) continue;
            Overrides::Range range{*t, *t, {0, 0, false}, r.cancelled ? nullptr : &r.summary};
            if (r.start)
                if (auto s = zones_.resolve(*r.start)) {
                    range.to = *s;
                    Expander probe(now_, zones_, scratch_);
                    range.length = probe.length_of(r, s);
                }
            o.ranges.push_back(range);
        }
        for (auto& [uid, o] : overrides) {
            std::sort(o.replaced.begin(), o.replaced.end());
            std::sort(o.replaced_days.begin(), o.replaced_days.end());
            std::sort(o.ranges.begin(), o.ranges.end(), [](const auto& a, const auto& b) { return a.from < b.from; });
        }
        IcsRead read;
        std::size_t kept = 0;
        for (bool c : current) kept += c;
        Expander expander(now_, zones_, read.events, work_, kept);
        auto expand = [&](std::size_t i) {
            const Record& r = records_[i];
            zones_.use(r.calendar);
            auto m = r.recurrence_id || r.uid.empty() ? overrides.end() : overrides.find(r.uid);
            expander.expand(r, m == overrides.end() ? nullptr : &m->second, --kept);
        };
        // A series written one instance a record is one event: its records' instances together, in time order,
        // where its last record stands.
        const FlatSeries flat = flat_series(current);
        for (std::size_t i = 0; i < records_.size(); ++i) {
            if (!current[i]) continue;
            if (flat.of[i] >= flat.series.size()) {
                expand(i);
            } else if (const std::vector<std::size_t>& members = flat.series[flat.of[i]]; members.back() == i) {
                const std::size_t from = read.events.size();
                for (std::size_t j : members) expand(j);
                std::stable_sort(read.events.begin() + static_cast<std::ptrdiff_t>(from), read.events.end(),
                                 [](const IcsEvent& a, const IcsEvent& b) { return a.start < b.start; });
            }
        }
        read.left_out = expander.left_out();
        read.crowded_out = expander.crowded_out();
        read.unzoned = expander.unzoned();
        read.dense_zone = expander.dense_zone();
        return read;
    }

private:
    // Each ADD's start (and its RDATEs), with its own end or length, becomes an instance of the current series
    // of its UID; an ADD whose series the feed does not hold is an event of its own.
    void join_added(std::vector<bool>& current) {
        std::map<std::string_view, std::size_t> series;
        for (std::size_t i = 0; i < records_.size(); ++i)
            if (current[i] && !records_[i].adds && !records_[i].uid.empty() && !records_[i].recurrence_id)
                series.try_emplace(records_[i].uid, i);
        for (std::size_t i = 0; i < records_.size(); ++i) {
            Record& a = records_[i];
            if (!a.adds) continue;
            auto s = series.find(a.uid);
            if (s == series.end()) continue;
            Record& into = records_[s->second];
            if (a.start) into.added.push_back({*a.start, a.end, a.end ? std::nullopt : a.duration});
            for (Record::Added& more : a.added) into.added.push_back(std::move(more));
            current[i] = false;
        }
    }

    // The series written one instance a record (current records of one UID, SEQUENCE and DTSTAMP, without
    // RECURRENCE-ID), each its records' indexes in feed order; `of[i]`: the series of record i, or none.
    struct FlatSeries {
        std::vector<std::vector<std::size_t>> series;
        std::vector<std::size_t> of;
    };
    FlatSeries flat_series(const std::vector<bool>& current) const {
        FlatSeries out;
        out.of.assign(records_.size(), std::numeric_limits<std::size_t>::max());
        using Key = std::tuple<std::string_view, std::int64_t, std::optional<std::int64_t>>;
        std::map<Key, std::vector<std::size_t>> groups;
        for (std::size_t i = 0; i < records_.size(); ++i) {
            const Record& r = records_[i];
            if (current[i] && !r.uid.empty() && !r.recurrence_id && !r.adds) groups[Key{r.uid, r.sequence, r.stamp}].push_back(i);
        }
        for (auto& [key, members] : groups) {
            if (members.size() < 2) continue;
            for (std::size_t i : members) out.of[i] = out.series.size();
            out.series.push_back(std::move(members));
        }
        return out;
    }

    // Which records are the current version of what they describe: of the records of one UID (and one
    // RECURRENCE-ID, the instant it names), the one its organiser sent last, with the highest SEQUENCE, the
    // latest DTSTAMP breaking a tie (RFC 5545 3.8.7.4, RFC 5546 2.1.5), the later in the feed a full tie. Across
    // the feed's calendars too. Records of a series tied in both that start at other times are not versions of
    // one another but its instances written one by one (a series exported flat): each is kept. A record without
    // UID is an event of its own. A series its organiser cancelled takes along the overrides of an earlier
    // SEQUENCE (RFC 5546 3.2.5 cancels every instance).
    std::vector<bool> current_versions() {
        std::vector<bool> current(records_.size(), true);
        using Version = std::tuple<std::int64_t, std::optional<std::int64_t>>;
        // Sorted indexes: the UIDs are the feed's.
        using Key = std::tuple<std::string_view, bool, std::int64_t>;
        std::map<Key, Version> latest;
        std::vector<std::optional<Key>> keys(records_.size());
        for (std::size_t i = 0; i < records_.size(); ++i) {
            const Record& r = records_[i];
            if (r.uid.empty() || r.adds) continue;
            std::int64_t named = 0;
            if (r.recurrence_id) {
                zones_.use(r.calendar);
                auto t = zones_.resolve(*r.recurrence_id);
                if (!t) continue;
                named = *t;
            }
            keys[i] = Key{r.uid, r.recurrence_id.has_value(), named};
            const Version v{r.sequence, r.stamp};
            auto [it, fresh] = latest.try_emplace(*keys[i], v);
            if (!fresh && v > it->second) it->second = v;
        }
        // Of the latest, one for each start (an override stands for one instance whatever its start).
        std::map<std::tuple<Key, std::optional<std::int64_t>>, std::size_t> kept;
        std::map<std::string_view, std::int64_t> cancelled;  // UID → the SEQUENCE of its series' cancellation
        for (std::size_t i = 0; i < records_.size(); ++i) {
            if (!keys[i]) continue;
            const Record& r = records_[i];
            current[i] = false;
            if (Version{r.sequence, r.stamp} != latest[*keys[i]]) continue;
            std::optional<std::int64_t> start;
            if (!r.recurrence_id && r.start) {
                zones_.use(r.calendar);
                start = zones_.resolve(*r.start);
                if (!start) start = local_seconds(r.start->local);
            }
            auto [it, fresh] = kept.try_emplace({*keys[i], start}, i);
            if (!fresh) it->second = i;
            if (!r.recurrence_id && r.cancelled) {
                auto [c, first] = cancelled.try_emplace(r.uid, r.sequence);
                if (!first) c->second = std::max(c->second, r.sequence);
            }
        }
        for (const auto& [key, i] : kept) current[i] = true;
        for (std::size_t i = 0; i < records_.size(); ++i) {
            const Record& r = records_[i];
            if (!current[i] || !r.recurrence_id || r.uid.empty()) continue;
            if (auto c = cancelled.find(r.uid); c != cancelled.end() && c->second > r.sequence) current[i] = false;
        }
        return current;
    }

    void event_property(std::string_view l) {
        auto p = split_line(l);
        if (!p) return;
        const std::string name = ascii_upper(p->name);
        p->name = name;
        auto wall = [&](std::string_view value) {
            auto w = read_wall(value);
            if (w && !w->utc && !w->date) w->tzid = parameter(p->params, "TZID");
            return w;
        };
        if (p->name == "DTSTART") {
            open_->start = wall(p->value);
        } else if (p->name == "DTEND") {
            open_->end = wall(p->value);
        } else if (p->name == "DURATION") {
            open_->duration = read_duration(p->value);
        } else if (p->name == "SUMMARY") {
            open_->summary = title_text(ics_unescape(p->value));
        } else if (p->name == "RRULE") {
            open_->rule = std::string(p->value);
        } else if (p->name == "UID") {
            open_->uid = text::trim(p->value);
        } else if (p->name == "RECURRENCE-ID") {
            open_->recurrence_id = wall(p->value);
            open_->this_and_future = text::ascii_iequals(parameter(p->params, "RANGE"), "THISANDFUTURE");
        } else if (p->name == "EXDATE") {
            each_item(p->value, [&](std::string_view piece) {
                if (auto w = wall(piece)) open_->excluded.push_back(std::move(*w));
            });
        } else if (p->name == "RDATE") {
            // Dates and date-times are instances of their own; a period ("start/end" or "start/duration")
            // one with its own end.
            each_item(p->value, [&](std::string_view piece) {
                const std::size_t slash = piece.find('/');
                auto start = wall(piece.substr(0, slash));
                if (!start) return;
                Record::Added a{std::move(*start), std::nullopt, std::nullopt};
                if (slash != std::string_view::npos) {
                    const std::string_view rest = piece.substr(slash + 1);
                    if (rest.find_first_of("Pp") != std::string_view::npos) a.duration = read_duration(rest);
                    else a.end = wall(rest);
                    if (!a.end && !a.duration) return;
                }
                open_->added.push_back(std::move(a));
            });
        } else if (p->name == "SEQUENCE") {
            open_->sequence = read_signed(text::trim(p->value)).value_or(0);
        } else if (p->name == "DTSTAMP") {
            // Always UTC; a value that does not read is older than any that does.
            if (auto w = read_wall(p->value)) open_->stamp = local_seconds(w->local);
        } else if (p->name == "STATUS") {
            open_->cancelled = text::ascii_iequals(text::trim(p->value), "CANCELLED");
        }
    }

    std::int64_t now_, work_;
    Zones zones_;
    std::vector<Record> records_;
    std::vector<std::string> methods_;  // METHOD by calendar
    std::optional<Record> open_;
    unsigned depth_ = 0;
    std::size_t calendar_ = 0;
    bool began_ = false;
    ZoneBlocks blocks_{zones_};
    std::vector<IcsEvent> scratch_;
};


// The address as a browser reads it: C0 controls and spaces at both ends dropped, tabs and line breaks inside
// removed.
std::string trim_address(std::string_view address) {
    auto edge = [](char c) { return static_cast<unsigned char>(c) <= 0x20; };
    while (!address.empty() && edge(address.front())) address.remove_prefix(1);
    while (!address.empty() && edge(address.back())) address.remove_suffix(1);
    std::string out;
    out.reserve(address.size());
    for (char c : address)
        if (c != '\t' && c != '\r' && c != '\n') out.push_back(c);
    return out;
}

// Whether the body holds a calendar at all (the property name ignoring ASCII case, as iCalendar reads names): a
// sign-in page or an error page of the calendar's site answers 200 too, and must not read as an empty day.
// The line may be folded anywhere (RFC 5545 3.1), as any other: a fold between its letters is passed over.
bool holds_calendar(std::string_view body) {
    constexpr std::string_view mark = "BEGIN:VCALENDAR";
    // The length of a fold (CRLF or LF, then a space or a tab) at `at`, 0 when there is none.
    auto fold = [&](std::size_t at) -> std::size_t {
        std::size_t n = at < body.size() && body[at] == '\r' ? 1 : 0;
        if (at + n >= body.size() || body[at + n] != '\n') return 0;
        ++n;
        return at + n < body.size() && (body[at + n] == ' ' || body[at + n] == '\t') ? n + 1 : 0;
    };
    auto upper = [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; };
    for (std::size_t at = body.find_first_of("Bb"); at != std::string_view::npos; at = body.find_first_of("Bb", at + 1)) {
        std::size_t i = at, k = 0;
        while (k < mark.size() && i < body.size()) {
            if (upper(body[i]) == mark[k]) {
                ++i, ++k;
            } else if (const std::size_t f = k > 0 ? fold(i) : 0) {
                i += f;
            } else {
                break;
            }
        }
        if (k == mark.size()) return true;
    }
    return false;
}

// The HTTP library's own detail names host and port; the feed's failure keeps only the kind and the plain
// text of the cause.
std::string feed_failure(HttpError e) {
    e.detail = e.code_text;
    return e.message();
}

}  // namespace
}  // namespace ical

using namespace ical;

Task<std::expected<IcsRead, std::string>> fetch_ics_read(std::string address, FetchOptions options) {
    HttpClientBuilder builder;
    builder.timeout = options.timeout;
    auto client = HttpClientAsync::build(std::move(builder));
    if (!client) co_return std::unexpected(feed_failure(client.error()));
    HttpRequest request;
    request.url = trim_address(address);
    auto answer = co_await client->send(std::move(request));
    if (!answer) co_return std::unexpected(feed_failure(answer.error()));
    if (answer->status >= 400 && answer->status <= 599)
        co_return std::unexpected(fmt::format("сервер ответил {}", status_text(answer->status)));
    // 204 says there is nothing to read; any other answer must be a calendar.
    if (answer->status != 204 && !holds_calendar(answer->body)) co_return std::unexpected(std::string(kNotACalendar));
    // The body goes in as it came: a line folded inside a letter's bytes is whole only once unfolded (RFC 5545
    // 3.1), and each line is made valid UTF-8 then.
    co_return read_ics(answer->body, options.now.value_or(unix_now()), LocalZone::machine(), options.limits);
}

Task<std::expected<std::vector<IcsEvent>, std::string>> fetch_ics(std::string address, FetchOptions options) {
    auto read = co_await fetch_ics_read(std::move(address), options);
    if (!read) co_return std::unexpected(std::move(read.error()));
    co_return std::move(read->events);
}

IcsRead read_ics(std::string_view text, std::int64_t now, const LocalZone& zone, IcsLimits limits) {
    Reader reader(now, zone, limits.work);
    std::string current;
    bool have = false;
    // Folds split a line at any octet, a letter's bytes too: a line is read as UTF-8 only once it is whole, every
    // invalid sequence then one U+FFFD.
    auto hand_on = [&] {
        if (text::is_valid_utf8(current)) reader.line(current);
        else reader.line(text::from_utf8_lossy(current));
    };
    while (true) {
        std::size_t lf = text.find('\n');
        std::string_view piece = text.substr(0, lf);
        while (!piece.empty() && piece.back() == '\r') piece.remove_suffix(1);
        if (!piece.empty() && (piece[0] == ' ' || piece[0] == '\t')) {
            if (have) current.append(piece.substr(1));
        } else {
            if (have) hand_on();
            current.assign(piece);
            have = true;
        }
        if (lf == std::string_view::npos) break;
        text.remove_prefix(lf + 1);
    }
    if (have) hand_on();
    return reader.take();
}

std::vector<IcsEvent> parse_ics(std::string_view text, std::int64_t now, const LocalZone& zone) {
    return read_ics(text, now, zone).events;
}

std::string left_out_line(const std::vector<std::string>& titles, LeftOutFor reason) {
    constexpr std::size_t kNamed = 3;
    std::string names;
    for (std::size_t i = 0; i < titles.size() && i < kNamed; ++i) {
        std::string title = titles[i].empty() ? std::string("без названия") : titles[i];
        if (std::string_view cut = text::take_chars(title, 80); cut.size() < title.size()) title = std::string(cut) + "…";
        names += fmt::format("{}«{}»", i ? ", " : "", title);
    }
    if (titles.size() > kNamed) names += fmt::format(" и ещё {}", titles.size() - kNamed);
    const bool one = titles.size() == 1;
    if (reason == LeftOutFor::occurrences)
        return fmt::format("{} {} {} не полностью: в календаре слишком много повторений", one ? "событие" : "события", names,
                           one ? "показано" : "показаны");
    if (reason == LeftOutFor::zones)
        return fmt::format("{} {} {}: в календаре слишком много часовых поясов", one ? "событие" : "события", names,
                           one ? "пропущено" : "пропущены");
    if (reason == LeftOutFor::zone_onsets)
        return fmt::format("{} {} {}: в описании {} слишком много переходов", one ? "событие" : "события", names,
                           one ? "пропущено" : "пропущены", one ? "его часового пояса" : "их часовых поясов");
    if (one) return fmt::format("событие {} пропущено: его повторения слишком долго разбирать", names);
    return fmt::format("события {} пропущены: их повторения слишком долго разбирать", names);
}

std::vector<std::string> left_out_lines(const IcsRead& read) {
    std::vector<std::string> out;
    if (!read.left_out.empty()) out.push_back(left_out_line(read.left_out, LeftOutFor::cost));
    if (!read.crowded_out.empty()) out.push_back(left_out_line(read.crowded_out, LeftOutFor::occurrences));
    if (!read.unzoned.empty()) out.push_back(left_out_line(read.unzoned, LeftOutFor::zones));
    if (!read.dense_zone.empty()) out.push_back(left_out_line(read.dense_zone, LeftOutFor::zone_onsets));
    return out;
}

std::vector<std::string> events_today(const std::vector<IcsEvent>& events, std::int64_t now, const LocalZone& zone) {
    // The next local midnight: the local date plus one civil day (a day of a clock change is 23 or 25 hours
    // long); a midnight that a change skips is the instant the clock jumps past it.
    const std::int64_t tomorrow = day_number(zone.to_local(now)) + 1;
    std::int64_t bound = local_instant(zone, tomorrow * kDay).value_or(now + kDay);
    std::vector<std::string> lines;
    std::size_t bytes = 0, left_out = 0;
    for (const IcsEvent& e : events) {
        if (e.end <= now || e.start >= bound) continue;
        if (left_out == 0 && lines.size() < kMaxTodayLines) {
            std::string line = event_line(e, zone);
            if (std::string_view cut = text::take_chars(line, kMaxTodayLineChars); cut.size() < line.size())
                line = std::string(cut) + "…";
            if (bytes + line.size() <= kMaxTodayBytes) {
                bytes += line.size();
                lines.push_back(std::move(line));
                continue;
            }
        }
        ++left_out;
    }
    if (left_out > 0)
        lines.push_back(fmt::format("…и ещё {} {} на сегодня", left_out,
                                    text::plural(left_out, "событие", "события", "событий")));
    return lines;
}

std::vector<std::string> events_today(const std::vector<IcsEvent>& events) {
    return events_today(events, unix_now(), LocalZone::machine());
}

std::string event_line(const IcsEvent& event, const LocalZone& zone) {
    if (event.all_day) return "весь день — " + event.summary;
    LocalDateTime from = zone.to_local(event.start), to = zone.to_local(event.end);
    const std::int64_t from_offset = local_seconds(from) - event.start, to_offset = local_seconds(to) - event.end;
    // An end within the hour the autumn change repeats reads on the clock at or before its start ("02:30–02:00"):
    // each time then says its offset, so that the end reads after the start.
    if (event.end > event.start && from_offset != to_offset && day_number(from) == day_number(to) &&
        time_of_day(to) / 60 <= time_of_day(from) / 60) {
        auto utc = [](std::int64_t offset) {
            const std::int64_t a = offset < 0 ? -offset : offset;
            std::string out = fmt::format("UTC{}{}", offset < 0 ? "-" : "+", a / 3600);
            if (a % 3600) out += fmt::format(":{:02}", a % 3600 / 60);
            return out;
        };
        return fmt::format("{:02}:{:02} ({})\u2013{:02}:{:02} ({}) {}", from.hour, from.minute, utc(from_offset), to.hour,
                           to.minute, utc(to_offset), event.summary);
    }
    return fmt::format("{:02}:{:02}\u2013{:02}:{:02} {}", from.hour, from.minute, to.hour, to.minute, event.summary);
}

}  // namespace kv::jobs
