"""Today's lines of calendar feeds as python3-icalendar reads them and python3-recurring-ical-events expands them:
the independent side of the calendar reader's differential test.

Usage: /usr/bin/python3 ical_today_reference.py ZONE MANIFEST [--tolerant]
The manifest file holds one feed a line: NAME<TAB>PATH<TAB>NOW (Unix seconds). Prints a JSON object from each name to
its list of lines.

Only the line form is ours (the library knows nothing of it): the events not over at NOW that begin before the next
local midnight (of the local date plus one day), in the feed's order of events and each event's in time order;
"весь день — " and the title for a date, else "HH:MM–HH:MM title" on the local clock (with both offsets when the
end reads at or before the start on the same day); an event written without DTEND
or DURATION lasting a day (a date) or an hour, a date's with its end at its start a day; an instance whose record says STATUS:CANCELLED left out; a title
as one line (line breaks and tabs a space, other control characters dropped).

The feed's lines are unfolded on its bytes first (RFC 5545 3.1: a fold may split a letter's bytes), as the library
decodes before it unfolds. A feed of several VCALENDARs is read one calendar at a time, each with its own zone
blocks (the library keeps the first block of a TZID for the whole process otherwise) and its own X-WR-TIMEZONE,
and their events are then expanded together, so that the versions of one UID meet across calendars; records of one
UID and version at other starts are one event, listed where the last of them stands. An instance
the library yields twice (the spring gap moves one onto another's start) is listed once.
"""
import re
import json
import sys
from datetime import date, datetime, timedelta, timezone
from zoneinfo import ZoneInfo

import recurring_ical_events
import x_wr_timezone
from icalendar import Calendar
from icalendar.timezone_cache import _timezone_cache

MAX_LINES = 50
MAX_LINE_CHARS = 300


def local_midnight(zone, day):
    """The instant a local date begins: its first pass when the clock passes it twice, the instant the clock jumps
    past it when a change skips it."""
    return datetime(day.year, day.month, day.day, tzinfo=zone).timestamp()


def instant(zone, value):
    if isinstance(value, datetime):
        if value.tzinfo is None:
            return value.replace(tzinfo=zone).timestamp()
        return value.timestamp()
    return local_midnight(zone, value)


def utc_offset(moment):
    seconds = int(moment.utcoffset().total_seconds())
    sign = '-' if seconds < 0 else '+'
    seconds = abs(seconds)
    text = f'UTC{sign}{seconds // 3600}'
    return text + f':{seconds % 3600 // 60:02}' if seconds % 3600 else text


def plural(n, one, few, many):
    if n % 10 == 1 and n % 100 != 11:
        return one
    if 2 <= n % 10 <= 4 and not 12 <= n % 100 <= 14:
        return few
    return many


def version_key(ev):
    """An event's record: its UID, RECURRENCE-ID and version (the library's copies of an instance keep them)."""
    rid = ev.get('RECURRENCE-ID')
    stamp = ev.get('DTSTAMP')
    return (str(ev.get('UID')), rid.to_ical() if rid is not None else None, str(ev.get('SEQUENCE', '')),
            stamp.to_ical() if stamp is not None else None)


def calendars(data):
    """The feed's VCALENDARs, each read on its own zone blocks and brought into RFC 5545 form."""
    data = re.sub(rb'\r?\n[ \t]', b'', data)
    pieces = re.split(rb'(?im)^(?=BEGIN:VCALENDAR[ \t]*\r?$)', data)
    out = []
    for piece in pieces:
        if not re.search(rb'(?i)BEGIN:VCALENDAR', piece):
            continue
        _timezone_cache.clear()
        out.append(x_wr_timezone.to_standard(Calendar.from_ical(piece)))
    return out


def title_of(ev):
    text = str(ev.get('SUMMARY', ''))
    text = re.sub('[\t\n\v\f\r\x85\u2028\u2029]', ' ', text)
    return re.sub('[\x00-\x1f\x7f-\x9f]', '', text).strip()


def today_lines(zone, data, now):
    cal = Calendar()
    for one in calendars(data):
        for ev in one.walk('VEVENT'):
            cal.add_component(ev)
    # Each event's place in the feed, and whether it says how long it lasts. Records of one version key (a series
    # written one instance a record) are told apart by their start.
    order = {}
    for index, ev in enumerate(cal.walk('VEVENT')):
        alone = 'RRULE' not in ev and 'RDATE' not in ev and 'DTSTART' in ev
        order.setdefault(version_key(ev), []).append(
            (index, 'DTEND' in ev or 'DURATION' in ev, ev['DTSTART'].dt if alone else None))

    def place_of(ev):
        """The place of the last record of the instance's key (a series written one instance a record is one event,
        as a full tie keeps its last), and whether the last record of the key at the instance's start says how long
        it lasts."""
        records = order[version_key(ev)]
        for index, has_length, start in reversed(records):
            if start is not None and start == ev['DTSTART'].dt:
                return records[-1][0], has_length
        return records[-1][:2]
    now_utc = datetime.fromtimestamp(now, timezone.utc)
    tomorrow = datetime.fromtimestamp(now, zone).date() + timedelta(days=1)
    bound = local_midnight(zone, tomorrow)
    found = []
    for ev in recurring_ical_events.of(cal).between(now_utc - timedelta(days=3), now_utc + timedelta(days=3)):
        if str(ev.get('STATUS', '')).strip().upper() == 'CANCELLED':
            continue
        index, has_length = place_of(ev)
        start_value = ev['DTSTART'].dt
        all_day = not isinstance(start_value, datetime)
        start = instant(zone, start_value)
        if start is None:
            continue
        if has_length:
            end = instant(zone, ev['DTEND'].dt)
            if all_day and end is not None and end <= start:
                # A day's event with its end at its start (DTEND equal to DTSTART, DURATION:PT0S) is that day's.
                end = local_midnight(zone, start_value + timedelta(days=1))
        elif all_day:
            end = local_midnight(zone, start_value + timedelta(days=1))
        else:
            end = start + 3600
        if end is None:
            continue
        end = max(end, start)
        if end <= now or start >= bound:
            continue
        title = title_of(ev)
        if all_day:
            line = 'весь день — ' + title
        else:
            a = datetime.fromtimestamp(start, zone)
            b = datetime.fromtimestamp(end, zone)
            if (end > start and a.utcoffset() != b.utcoffset() and a.date() == b.date()
                    and (b.hour, b.minute) <= (a.hour, a.minute)):
                # An end the autumn change makes read at or before its start: both times with their offsets.
                line = f'{a:%H:%M} ({utc_offset(a)})\u2013{b:%H:%M} ({utc_offset(b)}) {title}'
            else:
                line = f'{a:%H:%M}\u2013{b:%H:%M} {title}'
        if len(line) > MAX_LINE_CHARS:
            line = line[:MAX_LINE_CHARS] + '…'
        found.append((index, start, line))
    found.sort(key=lambda f: (f[0], f[1]))
    # A recurrence set holds an instance once (RFC 5545 3.8.5.3): dateutil yields an instance that the spring gap
    # moves onto another's start twice.
    found = [f for i, f in enumerate(found) if i == 0 or (found[i - 1][0], found[i - 1][1]) != (f[0], f[1])]
    lines = [f[2] for f in found]
    if len(lines) > MAX_LINES:
        rest = len(lines) - MAX_LINES
        lines = lines[:MAX_LINES] + [f'…и ещё {rest} {plural(rest, "событие", "события", "событий")} на сегодня']
    return lines


def main():
    zone = ZoneInfo(sys.argv[1])
    # --tolerant: a feed the library cannot read (it raises) maps to null instead of ending the run.
    tolerant = len(sys.argv) > 3 and sys.argv[3] == '--tolerant'
    out = {}
    with open(sys.argv[2], encoding='utf-8') as f:
        rows = f.read().splitlines()
    for row in rows:
        if not row:
            continue
        name, path, now = row.split('\t')
        with open(path, 'rb') as f:
            data = f.read()
        if not tolerant:
            out[name] = today_lines(zone, data, int(now))
            continue
        try:
            out[name] = today_lines(zone, data, int(now))
        except Exception:  # noqa: BLE001 - any failure of the library on a feed
            out[name] = None
    json.dump(out, sys.stdout, ensure_ascii=False)


main()
