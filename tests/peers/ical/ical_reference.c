/* Today's lines of calendar feeds as libical 3 reads them and its own recurrence iterator (icalrecur_iterator)
 * expands them: the second independent side of the calendar reader's differential test.
 *
 * Usage: korvane-test-ical-reference ZONE MANIFEST
 * The manifest holds one feed a line: NAME<TAB>PATH<TAB>NOW (Unix seconds). For each feed it prints "=NAME", then
 * one "+LINE" per line of today, or "!" when libical cannot read the feed or takes more than three seconds over it
 * (its iterator steps through every second of a gap that a rule within the day leaves).
 *
 * Only the line form is ours (libical knows nothing of it), as tests/jobs/ical_today_reference.py writes it: the
 * instances not over at NOW that begin before the next local midnight, in the feed's order of events and each
 * event's in time order; "весь день — " and the title for a date, else "HH:MM–HH:MM title" on the local clock
 * (with both offsets when the end reads at or before the start on the same day); an event without DTEND or
 * DURATION lasting a day (a date) or an hour, a date's with its end at its start a day; a record with
 * STATUS:CANCELLED left out; of the records of one UID without RECURRENCE-ID only the latest version (the highest
 * SEQUENCE, then DTSTAMP; libical keeps every copy; records tied in both at other starts all count, as one event
 * where the last of them stands); a title as
 * one line (line breaks and tabs a space, other controls dropped). Each VCALENDAR of a feed is parsed on its own, its TZIDs read from its own blocks. Lengths follow RFC 5545:
 * DTEND less DTSTART as instants, DURATION's days and weeks on the wall clock and the rest exact. ZONE is the
 * machine's zone: floating times and dates are read in it.
 */
#define _GNU_SOURCE
#include <libical/ical.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#define MAX_LINES 50
#define MAX_LINE_CHARS 300
#define MAX_FOUND 200000

static icaltimezone *machine;

typedef struct {
    int event;
    int64_t start, end;
    int all_day;
    char *title;
} Found;

static Found found[MAX_FOUND];
static int nfound;

static char *slurp(const char *path) {
    FILE *f = fopen(path, "rb");
    if (!f) return NULL;
    fseek(f, 0, SEEK_END);
    long n = ftell(f);
    fseek(f, 0, SEEK_SET);
    char *s = malloc((size_t)n + 1);
    if (fread(s, 1, (size_t)n, f) != (size_t)n) n = 0;
    s[n] = 0;
    fclose(f);
    return s;
}

/* The first instant of a date on the machine's clock: of a midnight the autumn change passes twice its first
 * pass, of one the spring change skips the end of the gap. Asked with tm_isdst = -1, mktime picks either pass of
 * a repeated midnight by what it was asked before. */
static int64_t midnight(int y, int m, int d) {
    /* Callers step days past the month's end: the date they mean first. */
    struct tm noon = {0};
    noon.tm_year = y - 1900, noon.tm_mon = m - 1, noon.tm_mday = d, noon.tm_hour = 12;
    const time_t day = timegm(&noon);
    gmtime_r(&day, &noon);
    y = noon.tm_year + 1900, m = noon.tm_mon + 1, d = noon.tm_mday;
    int64_t first = INT64_MAX;
    for (int dst = 0; dst <= 1; ++dst) {
        struct tm t = {0};
        t.tm_year = y - 1900, t.tm_mon = m - 1, t.tm_mday = d, t.tm_isdst = dst;
        const time_t at = mktime(&t);
        if (at != (time_t)-1 && t.tm_year == y - 1900 && t.tm_mon == m - 1 && t.tm_mday == d && (int64_t)at < first)
            first = (int64_t)at;
    }
    if (first != INT64_MAX) return first;
    struct tm t = {0};
    t.tm_year = y - 1900, t.tm_mon = m - 1, t.tm_mday = d, t.tm_isdst = -1;
    return (int64_t)mktime(&t);
}

static int64_t instant(struct icaltimetype t) {
    if (icaltime_is_date(t)) return midnight(t.year, t.month, t.day);
    if (icaltime_is_utc(t)) return (int64_t)icaltime_as_timet_with_zone(t, icaltimezone_get_utc_timezone());
    return (int64_t)icaltime_as_timet_with_zone(t, t.zone ? (icaltimezone *)t.zone : machine);
}

static struct icaltimetype value_of(icalproperty *p, icalcomponent *ev) {
    return icalproperty_get_datetime_with_component(p, ev);
}

static void keep(int event, int64_t start, int64_t end, int all_day, const char *title) {
    if (nfound >= MAX_FOUND) return;
    found[nfound++] = (Found){event, start, end, all_day, strdup(title)};
}

static int by_place(const void *a, const void *b) {
    const Found *x = a, *y = b;
    if (x->event != y->event) return x->event < y->event ? -1 : 1;
    return x->start < y->start ? -1 : x->start > y->start;
}

/* The title as the Python side writes it: line breaks and tabs as spaces, other control characters (C0, DEL,
 * C1) dropped, trimmed. */
static char *title_of(icalcomponent *ev) {
    const char *s = icalcomponent_get_summary(ev);
    if (!s) s = "";
    char *out = malloc(strlen(s) + 1), *o = out;
    for (const unsigned char *c = (const unsigned char *)s; *c; ++c) {
        if (*c == '\t' || *c == '\n' || *c == '\v' || *c == '\f' || *c == '\r') {
            *o++ = ' ';
        } else if (*c < 0x20 || *c == 0x7f) {
            continue;
        } else if (*c == 0xc2 && c[1] >= 0x80 && c[1] <= 0x9f) {
            if (c[1] == 0x85) *o++ = ' ';
            ++c;
        } else if (*c == 0xe2 && c[1] == 0x80 && (c[2] == 0xa8 || c[2] == 0xa9)) {
            *o++ = ' ';
            c += 2;
        } else {
            *o++ = (char)*c;
        }
    }
    *o = 0;
    char *b = out;
    while (*b == ' ' || *b == '\t') ++b;
    char *e = b + strlen(b);
    while (e > b && (e[-1] == ' ' || e[-1] == '\t')) --e;
    *e = 0;
    memmove(out, b, strlen(b) + 1);
    return out;
}

static void utc_offset(char *out, long off) {
    long a = off < 0 ? -off : off;
    if (a % 3600) sprintf(out, "UTC%c%ld:%02ld", off < 0 ? '-' : '+', a / 3600, a % 3600 / 60);
    else sprintf(out, "UTC%c%ld", off < 0 ? '-' : '+', a / 3600);
}

static void print_line(const Found *f) {
    char line[8192];
    if (f->all_day) {
        snprintf(line, sizeof line, "весь день — %s", f->title);
    } else {
        time_t a = (time_t)f->start, b = (time_t)f->end;
        struct tm x, y;
        localtime_r(&a, &x);
        localtime_r(&b, &y);
        if (f->end > f->start && x.tm_gmtoff != y.tm_gmtoff && x.tm_yday == y.tm_yday && x.tm_year == y.tm_year &&
            y.tm_hour * 60 + y.tm_min <= x.tm_hour * 60 + x.tm_min) {
            char ox[16], oy[16];
            utc_offset(ox, x.tm_gmtoff);
            utc_offset(oy, y.tm_gmtoff);
            snprintf(line, sizeof line, "%02d:%02d (%s)\u2013%02d:%02d (%s) %s", x.tm_hour, x.tm_min, ox, y.tm_hour,
                     y.tm_min, oy, f->title);
        } else {
            snprintf(line, sizeof line, "%02d:%02d\u2013%02d:%02d %s", x.tm_hour, x.tm_min, y.tm_hour, y.tm_min, f->title);
        }
    }
    /* At most MAX_LINE_CHARS characters, then an ellipsis. */
    int chars = 0;
    for (char *c = line; *c; ++c) {
        if (((unsigned char)*c & 0xC0) != 0x80 && ++chars > MAX_LINE_CHARS) {
            strcpy(c, "…");
            break;
        }
    }
    printf("+%s\n", line);
}

static const char *plural(long n) {
    if (n % 10 == 1 && n % 100 != 11) return "событие";
    if (n % 10 >= 2 && n % 10 <= 4 && !(n % 100 >= 12 && n % 100 <= 14)) return "события";
    return "событий";
}

/* The instance's end: DTEND less DTSTART as instants (two dates: days of the wall clock), or DURATION (its days
 * and weeks on the wall clock, the rest exact), or a day for a date and an hour for a time. */
typedef struct {
    enum { none, end_time, end_days, duration } kind;
    int64_t length, days;
    struct icaldurationtype d;
} Length;

static int64_t end_of(struct icaltimetype start, int64_t at, const Length *l) {
    int64_t e = at;
    if (l->kind == end_time) {
        e = at + l->length;
    } else if (l->kind == end_days || (l->kind == none && icaltime_is_date(start))) {
        /* A day's event with its end at its start is that day's. */
        e = midnight(start.year, start.month, start.day + (int)(l->kind == none || l->days <= 0 ? 1 : l->days));
    } else if (l->kind == duration) {
        int64_t days = (int64_t)l->d.weeks * 7 + l->d.days;
        int64_t secs = (int64_t)l->d.hours * 3600 + l->d.minutes * 60 + l->d.seconds;
        if (l->d.is_neg) days = -days, secs = -secs;
        struct icaltimetype t = start;
        if (days) {
            struct icaldurationtype nd = icaldurationtype_null_duration();
            nd.days = (unsigned)(days < 0 ? -days : days);
            nd.is_neg = days < 0;
            t = icaltime_add(t, nd);
        }
        e = instant(t) + secs;
        if (icaltime_is_date(start) && e <= at) e = midnight(start.year, start.month, start.day + 1);
    } else {
        e = at + 3600;
    }
    return e < at ? at : e;
}

/* The feed's VCALENDARs, each parsed on its own (libical finds a TZID's block in its own calendar). */
#define MAX_CALS 1024
#define MAX_EVENTS 4096

static int split_calendars(char *text, icalcomponent **cals) {
    /* Unfolded first, so that a fold inside a BEGIN line splits nothing (libical unfolds the rest alike). */
    char *w = text;
    for (char *r = text; *r;) {
        if ((r[0] == '\r' && r[1] == '\n' && (r[2] == ' ' || r[2] == '\t'))) { r += 3; continue; }
        if (r[0] == '\n' && (r[1] == ' ' || r[1] == '\t')) { r += 2; continue; }
        *w++ = *r++;
    }
    *w = 0;
    int n = 0;
    char *at = text;
    char *begin = strstr(at, "BEGIN:VCALENDAR");
    while (begin && n < MAX_CALS) {
        char *next = strstr(begin + 15, "BEGIN:VCALENDAR");
        char saved = 0;
        if (next) saved = *next, *next = 0;
        icalcomponent *c = icalparser_parse_string(begin);
        if (next) *next = saved;
        if (!c) return -1;
        cals[n++] = c;
        begin = next;
    }
    return n;
}

static int64_t stamp_of(icalcomponent *ev) {
    icalproperty *p = icalcomponent_get_first_property(ev, ICAL_DTSTAMP_PROPERTY);
    if (!p) return INT64_MIN;
    struct icaltimetype t = icalproperty_get_dtstamp(p);
    if (icaltime_is_null_time(t)) return INT64_MIN;
    return (int64_t)icaltime_as_timet_with_zone(t, icaltimezone_get_utc_timezone());
}

/* The instant of an event's DTSTART, 0 without one. */
static int64_t start_of(icalcomponent *ev) {
    icalproperty *p = icalcomponent_get_first_property(ev, ICAL_DTSTART_PROPERTY);
    return p ? instant(value_of(p, ev)) : 0;
}

/* Whether a later version of the same UID (without RECURRENCE-ID) supersedes the event: the highest SEQUENCE,
 * then the latest DTSTAMP, then the later in the feed (RFC 5545 3.8.7.4; libical itself keeps every copy).
 * Records tied in both that start at other times are instances of a series written one a record, not versions. */
static int superseded(icalcomponent **evs, int n, int i) {
    const char *uid = icalcomponent_get_uid(evs[i]);
    if (!uid || !*uid || icalcomponent_get_first_property(evs[i], ICAL_RECURRENCEID_PROPERTY)) return 0;
    const int seq = icalcomponent_get_sequence(evs[i]);
    const int64_t stamp = stamp_of(evs[i]);
    for (int j = 0; j < n; ++j) {
        if (j == i || icalcomponent_get_first_property(evs[j], ICAL_RECURRENCEID_PROPERTY)) continue;
        const char *other = icalcomponent_get_uid(evs[j]);
        if (!other || strcmp(other, uid) != 0) continue;
        const int s2 = icalcomponent_get_sequence(evs[j]);
        const int64_t t2 = stamp_of(evs[j]);
        if (s2 == seq && t2 == stamp && start_of(evs[j]) != start_of(evs[i])) continue;
        if (s2 > seq || (s2 == seq && (t2 > stamp || (t2 == stamp && j > i)))) return 1;
    }
    return 0;
}

/* Where an event is listed: a series written one record an instance (records of one UID, SEQUENCE and DTSTAMP
 * without RECURRENCE-ID) is one event, at the place of its last record. */
static int place_of(icalcomponent **evs, int n, int i) {
    const char *uid = icalcomponent_get_uid(evs[i]);
    if (!uid || !*uid || icalcomponent_get_first_property(evs[i], ICAL_RECURRENCEID_PROPERTY)) return i;
    const int seq = icalcomponent_get_sequence(evs[i]);
    const int64_t stamp = stamp_of(evs[i]);
    int place = i;
    for (int j = i + 1; j < n; ++j) {
        if (icalcomponent_get_first_property(evs[j], ICAL_RECURRENCEID_PROPERTY)) continue;
        const char *other = icalcomponent_get_uid(evs[j]);
        if (other && strcmp(other, uid) == 0 && icalcomponent_get_sequence(evs[j]) == seq && stamp_of(evs[j]) == stamp) place = j;
    }
    return place;
}

/* The zone of a PERIOD's times: its TZID's block in the event's calendar, else the builtin zone of that name. */
static struct icaltimetype zoned(struct icaltimetype t, icalproperty *p, icalcomponent *ev) {
    icalparameter *tz = icalproperty_get_first_parameter(p, ICAL_TZID_PARAMETER);
    if (!tz || icaltime_is_utc(t) || icaltime_is_date(t)) return t;
    const char *name = icalparameter_get_tzid(tz);
    icaltimezone *z = icalcomponent_get_timezone(icalcomponent_get_parent(ev), name);
    if (!z) z = icaltimezone_get_builtin_timezone(name);
    if (z) t.zone = z;
    return t;
}

static void read_feed(const char *name, const char *path, int64_t now) {
    printf("=%s\n", name);
    char *text = slurp(path);
    static icalcomponent *cals[MAX_CALS];
    const int ncals = text ? split_calendars(text, cals) : -1;
    free(text);
    if (ncals <= 0) {
        printf("!\n");
        return;
    }
    static icalcomponent *evs[MAX_EVENTS];
    int nevs = 0;
    for (int c = 0; c < ncals; ++c)
        for (icalcomponent *ev = icalcomponent_get_first_component(cals[c], ICAL_VEVENT_COMPONENT); ev && nevs < MAX_EVENTS;
             ev = icalcomponent_get_next_component(cals[c], ICAL_VEVENT_COMPONENT))
            evs[nevs++] = ev;
    nfound = 0;
    time_t nt = (time_t)now;
    struct tm lt;
    localtime_r(&nt, &lt);
    const int64_t bound = midnight(lt.tm_year + 1900, lt.tm_mon + 1, lt.tm_mday + 1);
    for (int index = 0; index < nevs; ++index) {
        icalcomponent *ev = evs[index];
        if (superseded(evs, nevs, index)) continue;
        if (icalcomponent_get_status(ev) == ICAL_STATUS_CANCELLED) continue;
        icalproperty *dp = icalcomponent_get_first_property(ev, ICAL_DTSTART_PROPERTY);
        if (!dp) continue;
        struct icaltimetype start = value_of(dp, ev);
        if (icaltime_is_null_time(start)) continue;
        const int64_t first = instant(start);
        Length len = {none, 0, 0, icaldurationtype_null_duration()};
        icalproperty *ep = icalcomponent_get_first_property(ev, ICAL_DTEND_PROPERTY);
        if (ep) {
            struct icaltimetype end = value_of(ep, ev);
            if (icaltime_is_date(start) && icaltime_is_date(end)) {
                len.kind = end_days;
                len.days = (midnight(end.year, end.month, end.day) - midnight(start.year, start.month, start.day) + 43200) / 86400;
                if (len.days < 0) len.days = 0;
            } else {
                len.kind = end_time;
                len.length = instant(end) - first;
                if (len.length < 0) len.length = 0;
            }
        } else if ((ep = icalcomponent_get_first_property(ev, ICAL_DURATION_PROPERTY))) {
            len.kind = duration;
            len.d = icalproperty_get_duration(ep);
        }
        const int64_t length = len.kind == end_time ? len.length : 40 * 86400;
        char *title = title_of(ev);
        /* Excluded instants. */
        static int64_t excluded[4096];
        int nex = 0;
        for (icalproperty *p = icalcomponent_get_first_property(ev, ICAL_EXDATE_PROPERTY); p && nex < 4096;
             p = icalcomponent_get_next_property(ev, ICAL_EXDATE_PROPERTY))
            excluded[nex++] = instant(value_of(p, ev));
        /* The rule's instances, DTSTART first, then RDATEs not already there (a PERIOD with its own end). */
        static int64_t starts[MAX_FOUND / 4], ends[MAX_FOUND / 4];
        static struct icaltimetype walls[MAX_FOUND / 4];
        int ns = 0;
        icalproperty *rp = icalcomponent_get_first_property(ev, ICAL_RRULE_PROPERTY);
        if (rp) {
            struct icalrecurrencetype rule = icalproperty_get_rrule(rp);
            icalrecur_iterator *it = icalrecur_iterator_new(rule, start);
            if (it) {
                for (struct icaltimetype t = icalrecur_iterator_next(it); !icaltime_is_null_time(t);
                     t = icalrecur_iterator_next(it)) {
                    if (!icaltime_is_date(t) && !icaltime_is_utc(t) && !t.zone) t.zone = start.zone;
                    const int64_t at = instant(t);
                    if (at > now + 3 * 86400) break;
                    if (at + length < now - 3 * 86400 && ns > 0) continue;
                    if (ns < MAX_FOUND / 4) starts[ns] = at, ends[ns] = INT64_MIN, walls[ns++] = t;
                }
                icalrecur_iterator_free(it);
            }
            int has_first = 0;
            for (int i = 0; i < ns; ++i) has_first |= starts[i] == first;
            if (!has_first && ns < MAX_FOUND / 4) starts[ns] = first, ends[ns] = INT64_MIN, walls[ns++] = start;
        } else {
            starts[ns] = first, ends[ns] = INT64_MIN, walls[ns++] = start;
        }
        for (icalproperty *p = icalcomponent_get_first_property(ev, ICAL_RDATE_PROPERTY); p && ns < MAX_FOUND / 4;
             p = icalcomponent_get_next_property(ev, ICAL_RDATE_PROPERTY)) {
            struct icaldatetimeperiodtype v = icalproperty_get_rdate(p);
            struct icaltimetype t;
            int64_t e = INT64_MIN;
            if (!icalperiodtype_is_null_period(v.period)) {
                t = zoned(v.period.start, p, ev);
                if (!icaltime_is_null_time(v.period.end)) {
                    e = instant(zoned(v.period.end, p, ev));
                } else {
                    Length d = {duration, 0, 0, v.period.duration};
                    e = end_of(t, instant(t), &d);
                }
            } else {
                t = value_of(p, ev);
            }
            if (icaltime_is_null_time(t)) continue;
            const int64_t at = instant(t);
            int dup = 0;
            for (int i = 0; i < ns; ++i) dup |= starts[i] == at;
            if (!dup) starts[ns] = at, ends[ns] = e, walls[ns++] = t;
        }
        for (int i = 0; i < ns; ++i) {
            /* A recurrence set holds an instance once (RFC 5545 3.8.5.3): libical may yield one twice. */
            if (i > 0 && starts[i - 1] == starts[i]) continue;
            int gone = 0;
            for (int j = 0; j < nex; ++j) gone |= excluded[j] == starts[i];
            if (gone) continue;
            const int64_t e = ends[i] != INT64_MIN ? ends[i] : end_of(walls[i], starts[i], &len);
            if (e <= now || starts[i] >= bound) continue;
            keep(place_of(evs, nevs, index), starts[i], e < starts[i] ? starts[i] : e, icaltime_is_date(start), title);
        }
        free(title);
    }
    qsort(found, (size_t)nfound, sizeof found[0], by_place);
    for (int i = 0; i < nfound && i < MAX_LINES; ++i) print_line(&found[i]);
    if (nfound > MAX_LINES) {
        const long rest = nfound - MAX_LINES;
        printf("+…и ещё %ld %s на сегодня\n", rest, plural(rest));
    }
    for (int i = 0; i < nfound; ++i) free(found[i].title);
    for (int c = 0; c < ncals; ++c) icalcomponent_free(cals[c]);
}

int main(int argc, char **argv) {
    if (argc < 3) {
        fprintf(stderr, "usage: %s ZONE MANIFEST\n", argv[0]);
        return 2;
    }
    setenv("TZ", argv[1], 1);
    tzset();
    machine = icaltimezone_get_builtin_timezone(argv[1]);
    if (!machine) {
        fprintf(stderr, "libical knows no zone %s\n", argv[1]);
        return 2;
    }
    char *manifest = slurp(argv[2]);
    if (!manifest) return 2;
    for (char *row = strtok(manifest, "\n"); row; row = strtok(NULL, "\n")) {
        char *name = row, *path = strchr(name, '\t');
        if (!path) continue;
        *path++ = 0;
        char *at = strchr(path, '\t');
        if (!at) continue;
        *at++ = 0;
        /* Each feed in a child of its own, so that one libical never finishes ends only that feed. */
        fflush(stdout);
        int out[2];
        if (pipe(out) != 0) return 2;
        pid_t child = fork();
        if (child == 0) {
            close(out[0]);
            dup2(out[1], 1);
            alarm(3);
            read_feed(name, path, strtoll(at, NULL, 10));
            fflush(stdout);
            _exit(0);
        }
        close(out[1]);
        char buf[65536];
        size_t have = 0, cap = 0;
        char *text = NULL;
        ssize_t n;
        while ((n = read(out[0], buf, sizeof buf)) > 0) {
            if (have + (size_t)n + 1 > cap) {
                cap = (have + (size_t)n + 1) * 2;
                text = realloc(text, cap);
            }
            memcpy(text + have, buf, (size_t)n);
            have += (size_t)n;
        }
        close(out[0]);
        int status = 0;
        waitpid(child, &status, 0);
        if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
            fwrite(text, 1, have, stdout);
        } else {
            printf("=%s\n!\n", name);
        }
        free(text);
    }
    free(manifest);
    return 0;
}
