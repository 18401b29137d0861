#pragma once
// Writing events as iCalendar objects (RFC 5545) for CalDAV servers: a whole new object
// for a create, and the parts the merge of an edit onto the server's copy shares (the
// event's instants, DTSTART/DTEND lines in their three forms, DTSTAMP, TEXT escaping,
// PARTSTAT tokens). Lines are folded by serialize_lines. Pure functions apart from
// dtstamp_now, which reads the clock.

#include <optional>
#include <string>
#include <string_view>

#include "calendar/ics.h"
#include "calendar/model.h"
#include "calendar/tz.h"

namespace orlin::calendar {

// Timed: the UTC instants; all-day: midnight of the first day and of the day after the last.
struct EventInstants {
  UtcTime start{};
  UtcTime end{};
  bool operator==(const EventInstants&) const = default;
};

CalResult<EventInstants> event_instants(const NormalizedEvent& e);
std::string dtstamp_now();
std::string escape_ics(std::string_view text);
// "NAME;VALUE=DATE:YYYYMMDD", "NAME;TZID=<server's zone>:local", or "NAME:...Z".
std::string dt_line(std::string_view name, const ContentLine* server_line, UtcTime instant,
                    bool all_day, const TzTable& table);
std::optional<std::string> partstat_of(const EventAttendee& a);
Node line(std::string text);
CalResult<std::string> event_to_ics(const NormalizedEvent& e);

// The merged object and its new SEQUENCE.
struct MergedCopy {
  std::string text;
  std::int64_t sequence = 0;
};

// Applies an edit to the server's copy of the object, changing only what the edit is about
// in the event's master VEVENT; everything else (unknown properties, alarms, instances,
// zones, lines that do not parse) is written back as it was read.
CalResult<MergedCopy> merge_into_server_copy(std::string_view server_text, const NormalizedEvent& e,
                                             const EventInstants& instants,
                                             std::string_view dtstamp);
Component rebuild_master(const Component& master, const NormalizedEvent& e, const TzTable& table,
                         std::int64_t sequence, const EventInstants& instants,
                         std::string_view dtstamp);

}  // namespace orlin::calendar
