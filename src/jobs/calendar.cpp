#include "jobs/calendar.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <limits>

#include <fmt/format.h>

#include "base/text.h"
#include "settings/http_client.h"
#include "settings/http_status.h"

namespace kv::jobs {

namespace {

constexpr std::int64_t kDay = 86400;
constexpr std::int64_t kWeek = 7 * kDay;

bool all_digits(std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

unsigned number(std::string_view digits) {
    unsigned n = 0;
    for (char c : digits) n = n * 10 + static_cast<unsigned>(c - '0');
    return n;
}

// A decimal with an optional sign; none when it does not fit or holds anything else.
std::optional<std::int64_t> read_signed(std::string_view s) {
    bool negative = false;
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
        negative = s[0] == '-';
        s.remove_prefix(1);
    }
    if (s.empty() || !all_digits(s)) return std::nullopt;
    std::uint64_t magnitude = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), magnitude);
    if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    constexpr auto max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    if (negative) {
        if (magnitude > max + 1) return std::nullopt;
        return magnitude == max + 1 ? std::numeric_limits<std::int64_t>::min() : -static_cast<std::int64_t>(magnitude);
    }
    if (magnitude > max) return std::nullopt;
    return static_cast<std::int64_t>(magnitude);
}

std::optional<std::uint64_t> read_unsigned(std::string_view s) {
    if (!s.empty() && s[0] == '+') s.remove_prefix(1);
    if (s.empty() || !all_digits(s)) return std::nullopt;
    std::uint64_t n = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
    if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return n;
}

// Every `from` (two characters) replaced by `to`, left to right, into a new text: one pass, never a replace in
// place, which moves the whole rest of the text for every hit.
std::string replaced(std::string_view s, std::string_view from, char to) {
    std::string out;
    out.reserve(s.size());
    std::size_t at = 0;
    while (true) {
        std::size_t hit = s.find(from, at);
        if (hit == std::string_view::npos) break;
        out.append(s.substr(at, hit - at));
        out.push_back(to);
        at = hit + from.size();
    }
    out.append(s.substr(at));
    return out;
}

// The event being read, until its END:VEVENT.
struct Record {
    std::string summary;
    std::optional<IcsTime> start, end;
    std::optional<std::string> rule;
    std::vector<std::int64_t> excluded;
};

class Expander {
public:
    Expander(std::int64_t now, const LocalZone& zone, std::vector<IcsEvent>& out) : now_(now), zone_(zone), out_(out) {}

    void expand(const Record& r) {
        if (!r.start) return;
        produced_ = 0;
        const std::int64_t start = r.start->at;
        std::int64_t length = r.end ? std::max<std::int64_t>(r.end->at - start, 0) : (r.start->all_day ? kDay : 3600);
        // Occurrences over long before now never reach today's lines.
        const std::int64_t keep_from = now_ - kIcsHorizon;
        if (!r.rule) {
            add_unless_over(r, start, length, keep_from);
            return;
        }
        auto freq = rrule_param(*r.rule, "FREQ");
        std::int64_t step = 0;
        if (freq == "DAILY") step = kDay;
        else if (freq == "WEEKLY") step = kWeek;
        if (step == 0) {
            add_unless_over(r, start, length, keep_from);
            return;
        }
        std::int64_t interval = 1;
        if (auto v = rrule_param(*r.rule, "INTERVAL"))
            if (auto n = read_signed(*v); n && *n >= 2) interval = *n;
        // A step too large to count in seconds leaves the first candidate only.
        bool endless_step = __builtin_mul_overflow(step, interval, &step);

        std::int64_t horizon = now_ + kIcsHorizon;
        if (auto v = rrule_param(*r.rule, "UNTIL"))
            if (auto until = parse_ics_datetime(*v, zone_)) horizon = std::min(horizon, until->at);
        std::optional<std::uint64_t> count;
        if (auto v = rrule_param(*r.rule, "COUNT")) count = read_unsigned(*v);

        std::array<bool, 7> days{};
        bool by_day = false;
        if (auto v = rrule_param(*r.rule, "BYDAY")) {
            std::string_view rest = *v;
            while (true) {
                std::size_t comma = rest.find(',');
                if (auto d = byday_weekday(rest.substr(0, comma))) days[*d] = by_day = true;
                if (comma == std::string_view::npos) break;
                rest.remove_prefix(comma + 1);
            }
        }
        if (by_day) {
            step = kDay;
            endless_step = false;
        }

        // Looked up once per candidate: a sorted list, never a scan of every EXDATE.
        std::vector<std::int64_t> excluded = r.excluded;
        std::sort(excluded.begin(), excluded.end());

        std::int64_t t = start;
        std::uint64_t i = 0;
        // Candidates over long before now: one jump past them, each still counted.
        if (!endless_step && t + length < keep_from) {
            std::uint64_t over = static_cast<std::uint64_t>((keep_from - length - t) / step);
            if (count) over = std::min(over, *count);
            i = over;
            t += static_cast<std::int64_t>(over) * step;
        }
        // Every kept candidate is an occurrence and an EXDATE removes at most one, so the event's bound also
        // bounds the candidates looked at: at most 7 per occurrence or exclusion with a weekday list.
        while (t <= horizon && (!count || i < *count)) {
            if (full() || produced_ >= kMaxEventOccurrences) return;
            bool wanted = true;
            if (by_day) {
                LocalDateTime local = zone_.to_local(t);
                auto weekday = weekday_of(local.year, local.month, local.day);
                wanted = weekday && days[*weekday];
            }
            if (wanted && std::binary_search(excluded.begin(), excluded.end(), t)) wanted = false;
            if (wanted) add(r, t, length);
            ++i;
            if (endless_step || __builtin_add_overflow(t, step, &t)) return;
        }
    }

private:
    bool full() const { return out_.size() >= kMaxOccurrences || bytes_ >= kMaxOccurrenceBytes; }

    static std::int64_t end_of(std::int64_t t, std::int64_t length) {
        std::int64_t end = 0;
        if (__builtin_add_overflow(t, length, &end)) end = std::numeric_limits<std::int64_t>::max();
        return end;
    }

    void add_unless_over(const Record& r, std::int64_t t, std::int64_t length, std::int64_t keep_from) {
        if (end_of(t, length) >= keep_from) add(r, t, length);
    }

    void add(const Record& r, std::int64_t t, std::int64_t length) {
        if (full()) return;
        out_.push_back(IcsEvent{r.summary, t, end_of(t, length), r.start->all_day});
        bytes_ += sizeof(IcsEvent) + r.summary.size();
        ++produced_;
    }

    std::int64_t now_;
    const LocalZone& zone_;
    std::vector<IcsEvent>& out_;
    std::size_t bytes_ = 0;
    std::size_t produced_ = 0;  // by the event being expanded
};

class Reader {
public:
    Reader(std::int64_t now, const LocalZone& zone) : zone_(zone), expander_(now, zone, events_) {}

    void line(std::string_view l) {
        if (l == "BEGIN:VEVENT") {
            open_ = Record{};
            return;
        }
        if (l == "END:VEVENT") {
            if (open_) expander_.expand(*open_);
            open_.reset();
            return;
        }
        if (!open_) return;
        std::size_t colon = l.find(':');
        if (colon == std::string_view::npos) return;
        std::string_view name = l.substr(0, colon);
        name = name.substr(0, name.find(';'));
        std::string_view value = l.substr(colon + 1);
        if (name == "DTSTART") {
            open_->start = parse_ics_datetime(value, zone_);
        } else if (name == "DTEND") {
            open_->end = parse_ics_datetime(value, zone_);
        } else if (name == "SUMMARY") {
            open_->summary = ics_unescape(value);
        } else if (name == "RRULE") {
            open_->rule = std::string(value);
        } else if (name == "EXDATE") {
            while (true) {
                std::size_t comma = value.find(',');
                if (auto t = parse_ics_datetime(value.substr(0, comma), zone_)) open_->excluded.push_back(t->at);
                if (comma == std::string_view::npos) break;
                value.remove_prefix(comma + 1);
            }
        }
    }

    std::vector<IcsEvent> take() { return std::move(events_); }

private:
    const LocalZone& zone_;
    std::vector<IcsEvent> events_;
    Expander expander_;
    std::optional<Record> open_;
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
bool holds_calendar(std::string_view body) {
    constexpr std::string_view mark = "BEGIN:VCALENDAR";
    for (std::size_t at = 0; at + mark.size() <= body.size(); ++at)
        if (text::ascii_iequals(body.substr(at, mark.size()), mark)) return true;
    return false;
}

// The HTTP library's own detail names host and port; the feed's failure keeps only the kind and the plain
// text of the cause.
std::string feed_failure(HttpError e) {
    e.detail = e.code_text;
    return e.message();
}

}  // namespace

Task<std::expected<std::vector<IcsEvent>, std::string>> fetch_ics(std::string address, FetchOptions options) {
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
    co_return parse_ics(text::from_utf8_lossy(answer->body));
}

std::vector<IcsEvent> parse_ics(std::string_view text, std::int64_t now, const LocalZone& zone) {
    Reader reader(now, zone);
    std::string current;
    bool have = false;
    while (true) {
        std::size_t lf = text.find('\n');
        std::string_view piece = text.substr(0, lf);
        while (!piece.empty() && piece.back() == '\r') piece.remove_suffix(1);
        if (!piece.empty() && (piece[0] == ' ' || piece[0] == '\t')) {
            if (have) current.append(piece.substr(1));
        } else {
            if (have) reader.line(current);
            current.assign(piece);
            have = true;
        }
        if (lf == std::string_view::npos) break;
        text.remove_prefix(lf + 1);
    }
    if (have) reader.line(current);
    return reader.take();
}

std::vector<IcsEvent> parse_ics(std::string_view text) { return parse_ics(text, unix_now(), LocalZone::machine()); }

std::vector<std::string> events_today(const std::vector<IcsEvent>& events, std::int64_t now, const LocalZone& zone) {
    LocalDateTime tomorrow = zone.to_local(now + kDay);
    tomorrow.hour = tomorrow.minute = tomorrow.second = 0;
    std::int64_t bound = zone.unique_instant(tomorrow).value_or(now + kDay);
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
    return fmt::format("{:02}:{:02}\u2013{:02}:{:02} {}", from.hour, from.minute, to.hour, to.minute, event.summary);
}

std::optional<IcsTime> parse_ics_datetime(std::string_view raw, const LocalZone& zone) {
    std::string trimmed = text::trim(raw);
    std::string_view s = trimmed;
    if (s.size() == 8) {
        if (!all_digits(s)) return std::nullopt;
        LocalDateTime midnight{static_cast<int>(number(s.substr(0, 4))), number(s.substr(4, 2)), number(s.substr(6, 2))};
        auto at = zone.unique_instant(midnight);
        if (!at) return std::nullopt;
        return IcsTime{*at, true};
    }
    bool utc = !s.empty() && s.back() == 'Z';
    while (!s.empty() && s.back() == 'Z') s.remove_suffix(1);
    if (s.size() != 15 || s[8] != 'T' || !all_digits(s.substr(0, 8)) || !all_digits(s.substr(9))) return std::nullopt;
    LocalDateTime t{static_cast<int>(number(s.substr(0, 4))), number(s.substr(4, 2)), number(s.substr(6, 2)),
                    number(s.substr(9, 2)), number(s.substr(11, 2)), number(s.substr(13, 2))};
    auto at = utc ? LocalZone::utc().unique_instant(t) : zone.unique_instant(t);
    if (!at) return std::nullopt;
    return IcsTime{*at, false};
}

std::string ics_unescape(std::string_view text) {
    // One kind after the other, as each pass sees what the one before made of the text.
    std::string s = replaced(text, "\\n", ' ');
    s = replaced(s, "\\N", ' ');
    s = replaced(s, "\\,", ',');
    s = replaced(s, "\\;", ';');
    s = replaced(s, "\\\\", '\\');
    return text::trim(s);
}

std::optional<std::string> rrule_param(std::string_view rule, std::string_view key) {
    while (true) {
        std::size_t semicolon = rule.find(';');
        std::string_view piece = rule.substr(0, semicolon);
        if (std::size_t eq = piece.find('='); eq != std::string_view::npos && text::ascii_iequals(piece.substr(0, eq), key))
            return std::string(piece.substr(eq + 1));
        if (semicolon == std::string_view::npos) return std::nullopt;
        rule.remove_prefix(semicolon + 1);
    }
}

std::optional<unsigned> byday_weekday(std::string_view item) {
    std::string trimmed = text::trim(item);
    std::string_view s = trimmed;
    while (!s.empty() && ((s[0] >= '0' && s[0] <= '9') || s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
    static constexpr std::array<std::string_view, 7> kDays{"MO", "TU", "WE", "TH", "FR", "SA", "SU"};
    for (unsigned d = 0; d < kDays.size(); ++d)
        if (s == kDays[d]) return d;
    return std::nullopt;
}

}  // namespace kv::jobs
