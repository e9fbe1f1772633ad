"""Today's lines of calendar feeds as python3-icalendar reads them and python3-recurring-ical-events expands them:
the independent side of the calendar reader's differential test.

Usage: /usr/bin/python3 ical_today_reference.py ZONE MANIFEST [--tolerant]
The manifest file holds one feed a line: NAME<TAB>PATH<TAB>NOW (Unix seconds). Prints a JSON object from each name to
its list of lines.

Only the line form is ours (the library knows nothing of it): the events not over at NOW that begin before the next
local midnight (of the local date plus one day), in the feed's order of events and each event's in time order;
"весь день — " and the title for a date, else "HH:MM–HH:MM title" on the local clock (with both offsets when the
end reads at or before the start on the same day); an event written without DTEND
or DURATION lasting a day (a date) or an hour; an instance whose record says STATUS:CANCELLED left out.
"""
import json
import sys
from datetime import date, datetime, timedelta, timezone
from zoneinfo import ZoneInfo

import recurring_ical_events
from icalendar import Calendar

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


def today_lines(zone, data, now):
    cal = Calendar.from_ical(data)
    # Each event's place in the feed, and whether it says how long it lasts.
    order = {}
    for index, ev in enumerate(cal.walk('VEVENT')):
        rid = ev.get('RECURRENCE-ID')
        key = (str(ev.get('UID')), rid.to_ical() if rid is not None else None)
        order[key] = (index, 'DTEND' in ev or 'DURATION' in ev)
    now_utc = datetime.fromtimestamp(now, timezone.utc)
    tomorrow = datetime.fromtimestamp(now, zone).date() + timedelta(days=1)
    bound = local_midnight(zone, tomorrow)
    found = []
    for ev in recurring_ical_events.of(cal).between(now_utc - timedelta(days=3), now_utc + timedelta(days=3)):
        if str(ev.get('STATUS', '')).strip().upper() == 'CANCELLED':
            continue
        rid = ev.get('RECURRENCE-ID')
        index, has_length = order[(str(ev.get('UID')), rid.to_ical() if rid is not None else None)]
        start_value = ev['DTSTART'].dt
        all_day = not isinstance(start_value, datetime)
        start = instant(zone, start_value)
        if start is None:
            continue
        if has_length:
            end = instant(zone, ev['DTEND'].dt)
        elif all_day:
            end = local_midnight(zone, start_value + timedelta(days=1))
        else:
            end = start + 3600
        if end is None:
            continue
        end = max(end, start)
        if end <= now or start >= bound:
            continue
        title = ' '.join(str(ev.get('SUMMARY', '')).replace('\r', '').split('\n')).strip()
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
