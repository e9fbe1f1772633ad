"""The reference of bench-ical: the same feed read with python3-icalendar, each event's times, summary and
excluded starts taken, recurrences expanded with python3-dateutil to the same horizon; prints its own time in
milliseconds, imports excluded.  Usage: /usr/bin/python3 ical_reference.py FEED NOW_UNIX"""
import sys
import time
from datetime import date, datetime, timedelta, timezone

from dateutil.rrule import rrulestr
from icalendar import Calendar


def main():
    data = open(sys.argv[1], 'rb').read()
    now = datetime.fromtimestamp(int(sys.argv[2]), timezone.utc)
    t0 = time.perf_counter()
    cal = Calendar.from_ical(data)
    count = 0
    for ev in cal.walk('VEVENT'):
        start = ev.decoded('DTSTART')
        ev.decoded('DTEND', None)
        str(ev.get('SUMMARY', ''))
        excluded = set()
        ex = ev.get('EXDATE')
        for part in (ex if isinstance(ex, list) else [ex] if ex is not None else []):
            excluded.update(d.dt for d in part.dts)
        rule = ev.get('RRULE')
        if rule is None:
            count += 1
            continue
        if isinstance(start, date) and not isinstance(start, datetime):
            start = datetime(start.year, start.month, start.day)
        horizon = now + timedelta(days=14)
        if start.tzinfo is None:
            horizon = horizon.replace(tzinfo=None)
        for t in rrulestr(rule.to_ical().decode(), dtstart=start).between(start, horizon, inc=True):
            if t not in excluded:
                count += 1
    took = (time.perf_counter() - t0) * 1000
    print(f'{took:.3f} {count}')


main()
