#pragma once
// Calendars across the host protocol: events and their attendees, calendar accounts with
// their credentials, the sync state of a calendar account and the meeting brief.
//
// `CalendarEventWire`, `CalendarAttendeeWire` and `CalendarAccountWire` are written and
// read; `CalendarCredential` is only read; `CalendarSyncState` and the three meeting-brief
// records are only written. A list of attendees in this JSON form is also the text the
// store keeps for an event's attendees.
//
// Readers take a parsed value in object form (keys in any order, unknown keys skipped, a
// key given twice refused, null for an optional text meaning absent, null for a field with
// a default refused) or array form (values in declaration order, trailing ones with a
// default or optional may be left off). They judge JSON types only: date-time texts, the
// rule text, the provider word and `show_as` are the calendar features' to judge. Writers
// never fail; lists are always written. The credential's password and Authorization value
// are `Secret`s and have no writer. Plain values, no locking.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/json_write.h"
#include "core/protocol/secret.h"
#include "core/result.h"

namespace orlin::core {

struct CalendarAttendeeWire {
  std::string email;
  std::optional<std::string> name;    // left out when absent
  std::optional<std::string> status;  // e.g. the iCalendar PARTSTAT; left out when absent

  bool operator==(const CalendarAttendeeWire&) const = default;
};

// One event, or one occurrence of a recurring event. Optional texts are left out when
// absent; everything else is always written.
struct CalendarEventWire {
  std::string event_id;    // an expanded occurrence carries its own identifier
  std::string account_id;  // the calendar account
  std::string subject;
  std::string start;  // RFC 3339 date-time text
  std::string end;
  bool all_day = false;  // start and end are date-time texts all the same
  std::optional<std::string> organizer_email;
  std::optional<std::string> location;
  std::string show_as;  // "free", "busy", "tentative", "oof", "unknown" or anything else
  std::vector<CalendarAttendeeWire> attendees;
  std::optional<std::string> rrule;  // iCalendar RRULE text
  std::optional<std::string> etag;
  std::optional<std::string> href;
  std::int64_t sequence = 0;
  std::optional<std::string> series_id;  // the recurring event an occurrence came from
  // The rule lies outside what can be expanded: one occurrence, rule kept.
  bool recurrence_unsupported = false;
  // The series' expansion stopped at a limit: occurrences in the window may be missing.
  bool recurrence_truncated = false;
  std::optional<std::string> notes;

  bool operator==(const CalendarEventWire&) const = default;
};

struct CalendarAccountWire {
  std::string account_id;
  // "caldav", "proton", "google" or "m365"; any other text is carried unchanged.
  std::string provider;
  bool write_enabled = false;  // false keeps the account read-only
  std::optional<std::string> email;
  std::optional<std::string> display_name;

  bool operator==(const CalendarAccountWire&) const = default;
};

// The secrets of a calendar account; empty texts are not refused here.
struct CalendarCredential {
  std::string username;
  Secret password;                    // the CalDAV password, or the token of an authenticated feed
  std::optional<Secret> auth_header;  // a complete Authorization header value

  bool operator==(const CalendarCredential&) const = default;
};

// Bare JSON strings, written only.
enum class CalendarSyncState : std::uint8_t { Ok, Syncing, Error, Backoff };
std::string_view wire_name(CalendarSyncState v);

struct MeetingBriefAttendeeWire {
  std::string email;
  std::optional<std::string> name;  // left out when absent
  std::uint32_t recent_thread_count = 0;
  std::optional<std::string> last_subject;     // left out when absent
  std::optional<std::string> last_message_at;  // format_calendar_time form; left out when absent

  bool operator==(const MeetingBriefAttendeeWire&) const = default;
};

struct MeetingBriefThreadWire {
  std::string thread_id;
  std::optional<std::string> subject;  // left out when absent
  std::optional<std::string> snippet;  // left out when absent
  std::string account_id;              // the mail account holding the thread

  bool operator==(const MeetingBriefThreadWire&) const = default;
};

struct MeetingBriefWire {
  std::optional<CalendarEventWire> event;  // left out when no event was found
  std::vector<MeetingBriefAttendeeWire> attendees;
  std::vector<MeetingBriefThreadWire> related_threads;
  std::optional<std::string> note;  // left out when absent

  bool operator==(const MeetingBriefWire&) const = default;
};

// A time the daemon produces from a stored event: UTC, whole seconds, "Z"
// ("%Y-%m-%dT%H:%M:%SZ"). A time whose year falls outside 0000 to 9999, which that
// four-digit form cannot show, gives the empty text.
std::string format_calendar_time(std::int64_t unix_seconds);

// ---- writers ----
void write_json(json::Writer& w, const CalendarAttendeeWire& v);
void write_json(json::Writer& w, const CalendarEventWire& v);
void write_json(json::Writer& w, const CalendarAccountWire& v);
void write_json(json::Writer& w, CalendarSyncState v);
void write_json(json::Writer& w, const MeetingBriefAttendeeWire& v);
void write_json(json::Writer& w, const MeetingBriefThreadWire& v);
void write_json(json::Writer& w, const MeetingBriefWire& v);

// ---- readers ----
// Array form: event_id to end needed, the other thirteen may be left off.
Result<CalendarEventWire, json::Error> read_calendar_event_wire(const json::Value& v);
// Array form: email needed.
Result<CalendarAttendeeWire, json::Error> read_calendar_attendee_wire(const json::Value& v);
// The store's attendee text: a JSON array of attendees.
Result<std::vector<CalendarAttendeeWire>, json::Error> read_calendar_attendees(
    const json::Value& v);
// Array form: account_id and provider needed.
Result<CalendarAccountWire, json::Error> read_calendar_account_wire(const json::Value& v);
// Every key may be missing; an array of zero to three values.
Result<CalendarCredential, json::Error> read_calendar_credential(const json::Value& v);

// `CalendarCredential { username: "u", password: <redacted>, auth_header: None }`.
std::string diagnostic(const CalendarCredential& v);

}  // namespace orlin::core
