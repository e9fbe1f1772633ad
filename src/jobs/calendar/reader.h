#pragma once
// The iCal reader's room: one file per concept of RFC 5545, each read in one place. The public face is
// jobs/calendar/calendar.h (fetch_ics, parse_ics, read_ics, events_today and the value readers); these are its parts, in
// the order a feed passes through them:
//
//   values.h, values.cpp  content lines and their values: a line's name, parameters and value (names in any
//                         case), numbers, escaped texts, dates and date-times as written, DURATION (nominal days),
//                         UTC offsets, weekday items and lists; the civil arithmetic of days, months and weekdays;
//                         the public parse_ics_datetime, ics_unescape, rrule_param and byday_weekday.
//   zones.h, zones.cpp    zones and VTIMEZONE blocks: a local date and time as an instant in a zone of the
//                         database, a zone only the feed describes (STANDARD and DAYLIGHT parts, their rules
//                         expanded by rules.cpp's engine as an event's are, and RDATE onsets; copies of one block
//                         kept once, the feed's bound counting the onsets of the distinct ones), UTC, or floating in
//                         X-WR-TIMEZONE or the machine's zone; times a change skips or repeats; the reading of the
//                         blocks themselves (a TZID unescaped, as a TEXT is).
//   rules.h, rules.cpp    rules and their candidates: an RRULE with the defaults its start gives, every BY part
//                         (BYWEEKNO and BYYEARDAY too) and BYSETPOS; the candidates of each period, listed around
//                         the kept window and counted without listing before it for COUNT (a period's set once per
//                         kind, a cycle of the calendar once per rule, a rule within the day from its BY lists).
//   series.h, series.cpp  overrides of one UID and the expansion of a record: RECURRENCE-ID (RANGE=THISANDFUTURE
//                         too), RDATE, EXDATE, STATUS and the event's length; the feed's bounds of work and of
//                         occurrences, and the events they leave out.
//   feed.cpp              the feed: its fetch, the unfolding of its lines into event records and zone blocks, the
//                         versions of a UID (an iMIP message by its METHOD), and today's lines (event_line,
//                         left_out_line).
#include "jobs/calendar/series.h"
