#pragma once
// The provider-neutral calendar records every calendar source produces and every writer
// consumes, the one calendar error, and the conversion to and from the host's calendar
// event record. Instants are RFC 3339 texts; the iCalendar reader writes them in UTC at
// whole seconds with a trailing "Z". Plain values: copied or moved between tasks.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/protocol/calendar.h"
#include "core/result.h"

namespace orlin::calendar {

// Every calendar failure. The display text is a fixed prefix followed by `detail`.
struct CalError {
  enum class Kind : std::uint8_t {
    Auth,
    Network,
    Parse,
    NotFound,
    WriteNotAllowed,
    ProviderUnsupported,
    Conflict,
    SyncCursorExpired,
    Other,
  };
  Kind kind = Kind::Other;
  std::string detail;

  std::string text() const;
  bool operator==(const CalError&) const = default;

  static CalError auth(std::string d) { return {Kind::Auth, std::move(d)}; }
  static CalError network(std::string d) { return {Kind::Network, std::move(d)}; }
  static CalError parse(std::string d) { return {Kind::Parse, std::move(d)}; }
  static CalError not_found(std::string d) { return {Kind::NotFound, std::move(d)}; }
  static CalError write_not_allowed(std::string d) { return {Kind::WriteNotAllowed, std::move(d)}; }
  static CalError conflict(std::string d) { return {Kind::Conflict, std::move(d)}; }
  static CalError cursor_expired(std::string d) { return {Kind::SyncCursorExpired, std::move(d)}; }
  static CalError other(std::string d) { return {Kind::Other, std::move(d)}; }
};

template <class T>
using CalResult = Result<T, CalError>;

enum class ShowAs : std::uint8_t { Free, Busy, Tentative, Oof, Unknown };
std::string_view show_as_text(ShowAs s);
// Exact comparison; any other text (other case included) is Unknown.
ShowAs show_as_from_text(std::string_view s);

struct EventAttendee {
  std::string email;
  std::optional<std::string> name;    // common name
  std::optional<std::string> status;  // participation status, lower case
  bool operator==(const EventAttendee&) const = default;
};

struct EventAlarm {
  std::int64_t minutes_before = 0;  // negative: after the start
  std::string action;               // upper case, e.g. DISPLAY
  bool operator==(const EventAlarm&) const = default;
};
// {"minutes_before":N,"action":"..."}
std::string alarm_to_json(const EventAlarm& a);

struct RecurrenceOverride {
  std::string recurrence_id;  // instant the instance would have had
  bool cancelled = false;
  std::optional<std::string> start;
  std::optional<std::string> end;
  std::optional<std::string> subject;
  bool all_day = false;
  bool operator==(const RecurrenceOverride&) const = default;
};
// Object with the six keys (optional ones left out when absent), or the array of the six
// values; failures carry the JSON reader's texts ("struct RecurrenceOverride").
Result<RecurrenceOverride, core::json::Error> read_recurrence_override(const core::json::Value& v);
std::string recurrence_override_to_json(const RecurrenceOverride& o);

struct EventRecurrence {
  std::vector<std::string> exdates;
  // Extra instances (RDATE), in the text form of `start`, a period by its start.
  std::vector<std::string> rdates;
  // The end of each RDATE period, by the period's start (both as in `rdates`).
  std::map<std::string, std::string> rdate_ends;
  std::vector<RecurrenceOverride> overrides;
  std::optional<std::string> tzid;
  std::optional<std::string> vtimezone;    // CRLF-joined lines, no final CRLF
  std::optional<std::string> start_local;  // "YYYYMMDD" or "YYYYMMDDTHHMMSS"
  bool unsupported = false;
  bool operator==(const EventRecurrence&) const = default;
};

struct NormalizedEvent {
  std::string event_id;
  std::string account_id;
  std::string subject;
  std::string start;
  std::string end;
  bool all_day = false;
  std::optional<std::string> organizer_email;
  std::optional<std::string> location;
  ShowAs show_as = ShowAs::Busy;
  std::vector<EventAttendee> attendees;
  std::vector<EventAlarm> alarms;
  std::optional<std::string> rrule;
  EventRecurrence recurrence;
  std::optional<std::string> etag;
  std::optional<std::string> href;
  std::optional<std::string> notes;
  std::int64_t sequence = 0;

  bool operator==(const NormalizedEvent&) const = default;

  // Alarms and recurrence details are not carried by the wire record.
  core::CalendarEventWire to_wire() const;
  static NormalizedEvent from_wire(const core::CalendarEventWire& w);
};

// A fetch window: RFC 3339 bounds, end exclusive.
struct TimeWindow {
  std::string start;
  std::string end;
  bool operator==(const TimeWindow&) const = default;
};

enum class CalendarProviderKind : std::uint8_t { CalDav, Proton, Google, M365 };
std::string_view provider_kind_text(CalendarProviderKind k);
// Exact, case-sensitive: "caldav", "proton", "google", "m365".
std::optional<CalendarProviderKind> parse_provider_kind(std::string_view s);

}  // namespace orlin::calendar
