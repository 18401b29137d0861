/*
 * Converts calendar events, attendees, accounts, credentials, sync states and meeting briefs
 * between C++ structs and JSON. Writers stream straight into a `json::Writer`, and the event and
 * brief writers call the attendee and thread writers for their nested lists. Readers pass a field
 * table and a callback to `json::read_record`, which hands back each value with its position in
 * that table. Tables and switches are therefore tied together by order alone. Credentials can be
 * read and summarised with their secrets masked, but not written.
 */
#include "core/protocol/calendar.h"

#include <fmt/format.h>

#include <array>
#include <chrono>

#include "core/json_fields.h"
#include "core/record_io.h"

namespace orlin::core {
namespace {

using json::Error;
using json::FieldSpec;
using json::Presence;
using json::Value;

// Indexed by the numeric value of `CalendarSyncState`, so the order must match the enumerators:
// `Error` is 2 and gives "error". A new enumerator needs its name at the same position here.
constexpr std::array<std::string_view, 4> kSyncStateNames = {"ok", "syncing", "error", "backoff"};

// A field's position here is its case number in `read_calendar_event_wire` and its place in the
// array form. Inserting or moving an entry means renumbering that switch, and the compiler will
// not notice a mismatch when both members are texts. The required fields come first, because array
// form can only leave off trailing values.
constexpr std::array<FieldSpec, 18> kEventFields = {{
    {"event_id", Presence::Required},
    {"account_id", Presence::Required},
    {"subject", Presence::Required},
    {"start", Presence::Required},
    {"end", Presence::Required},
    {"all_day", Presence::Defaulted},
    {"organizer_email", Presence::Defaulted},
    {"location", Presence::Defaulted},
    {"show_as", Presence::Defaulted},
    {"attendees", Presence::Defaulted},
    {"rrule", Presence::Defaulted},
    {"etag", Presence::Defaulted},
    {"href", Presence::Defaulted},
    {"sequence", Presence::Defaulted},
    {"series_id", Presence::Defaulted},
    {"recurrence_unsupported", Presence::Defaulted},
    {"recurrence_truncated", Presence::Defaulted},
    {"notes", Presence::Defaulted},
}};

// Positions pair with the cases in `read_calendar_attendee_wire`; `status`, the last, is taken by
// the default label.
constexpr std::array<FieldSpec, 3> kAttendeeFields = {{
    {"email", Presence::Required},
    {"name", Presence::Defaulted},
    {"status", Presence::Defaulted},
}};

constexpr std::array<FieldSpec, 5> kAccountFields = {{
    {"account_id", Presence::Required},
    {"provider", Presence::Required},
    {"write_enabled", Presence::Defaulted},
    {"email", Presence::Defaulted},
    {"display_name", Presence::Defaulted},
}};

// Nothing is required, so an empty object or array yields a credential with an empty username and
// no `auth_header`.
constexpr std::array<FieldSpec, 3> kCredentialFields = {{
    {"username", Presence::Defaulted},
    {"password", Presence::Defaulted},
    {"auth_header", Presence::Defaulted},
}};

}  // namespace

std::string_view wire_name(CalendarSyncState v) {
  // No bounds check: the value must be one of the four declared enumerators, since a number cast
  // from elsewhere would index past the array.
  return kSyncStateNames[static_cast<std::size_t>(v)];
}

std::string format_calendar_time(std::int64_t unix_seconds) {
  using namespace std::chrono;
  // Range check on seconds first, so that the day arithmetic below cannot overflow.
  constexpr std::int64_t kFirst = -62167219200;  // 0000-01-01T00:00:00Z
  constexpr std::int64_t kLast = 253402300799;   // 9999-12-31T23:59:59Z
  // Both limits are inclusive. 253402300799 still formats as the last second of year 9999; one
  // more gives the empty text, so callers must be ready for an empty result.
  if (unix_seconds < kFirst || unix_seconds > kLast) return {};
  const sys_seconds t{seconds{unix_seconds}};
  // `floor` rounds towards the past, which matters before 1970. For -1 it gives the day before the
  // epoch and leaves 86399 seconds, printed as 1969-12-31T23:59:59Z. A truncating cast would pick
  // 1970-01-01 and leave a negative time of day.
  const auto day = floor<days>(t);
  const year_month_day ymd{day};
  const hh_mm_ss hms{t - day};
  // The casts turn chrono's calendar types into plain integers, which the zero-padding specs need:
  // year 33 prints as 0033, month 2 as 02.
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                     hms.hours().count(), hms.minutes().count(), hms.seconds().count());
}

// ---- writers ----

void write_json(json::Writer& w, const CalendarAttendeeWire& v) {
  w.begin_object();
  w.field("email", v.email);
  w.field_if("name", v.name);
  w.field_if("status", v.status);
  w.end_object();
}

void write_json(json::Writer& w, const CalendarEventWire& v) {
  w.begin_object();
  w.field("event_id", v.event_id);
  w.field("account_id", v.account_id);
  w.field("subject", v.subject);
  w.field("start", v.start);
  w.field("end", v.end);
  // Written even when false, like `sequence` when 0 and the two recurrence flags, so a consumer
  // need not know the defaults.
  w.field("all_day", v.all_day);
  w.field_if("organizer_email", v.organizer_email);
  w.field_if("location", v.location);
  w.field("show_as", v.show_as);
  // The key is written by hand because the value is a nested array. With no attendees the loop
  // does nothing and the output is still `[]`.
  w.key("attendees");
  w.begin_array();
  for (const auto& a : v.attendees) write_json(w, a);
  w.end_array();
  w.field_if("rrule", v.rrule);
  w.field_if("etag", v.etag);
  w.field_if("href", v.href);
  w.field("sequence", v.sequence);
  w.field_if("series_id", v.series_id);
  w.field("recurrence_unsupported", v.recurrence_unsupported);
  w.field("recurrence_truncated", v.recurrence_truncated);
  w.field_if("notes", v.notes);
  w.end_object();
}

void write_json(json::Writer& w, const CalendarAccountWire& v) {
  w.begin_object();
  w.field("account_id", v.account_id);
  w.field("provider", v.provider);
  w.field("write_enabled", v.write_enabled);
  w.field_if("email", v.email);
  w.field_if("display_name", v.display_name);
  w.end_object();
}

// A bare string rather than an object, so the caller must already have written a key or be inside
// an array.
void write_json(json::Writer& w, CalendarSyncState v) { w.value(wire_name(v)); }

void write_json(json::Writer& w, const MeetingBriefAttendeeWire& v) {
  w.begin_object();
  w.field("email", v.email);
  w.field_if("name", v.name);
  w.field("recent_thread_count", v.recent_thread_count);
  w.field_if("last_subject", v.last_subject);
  w.field_if("last_message_at", v.last_message_at);
  w.end_object();
}

void write_json(json::Writer& w, const MeetingBriefThreadWire& v) {
  w.begin_object();
  w.field("thread_id", v.thread_id);
  w.field_if("subject", v.subject);
  w.field_if("snippet", v.snippet);
  w.field("account_id", v.account_id);
  w.end_object();
}

void write_json(json::Writer& w, const MeetingBriefWire& v) {
  w.begin_object();
  // The key and the nested event appear together or not at all, whereas both lists below are
  // written even when empty.
  wire::put_if(w, "event", v.event);
  w.key("attendees");
  w.begin_array();
  for (const auto& a : v.attendees) write_json(w, a);
  w.end_array();
  w.key("related_threads");
  w.begin_array();
  for (const auto& t : v.related_threads) write_json(w, t);
  w.end_array();
  w.field_if("note", v.note);
  w.end_object();
}

// ---- readers ----

Result<CalendarAttendeeWire, Error> read_calendar_attendee_wire(const Value& v) {
  CalendarAttendeeWire out;
  // An error in a field leaves the callback, then `read_record`, then this function through `TRY`,
  // so a half-filled `out` never reaches the caller.
  TRY(json::read_record(v, "struct CalendarAttendeeWire", kAttendeeFields,
                        [&out](std::size_t i, const Value& f) -> Result<void, Error> {
                          switch (i) {
                            case 0:
                              out.email = TRY(json::read_string(f));
                              break;
                            case 1:
                              out.name = TRY(wire::read_optional_string(f));
                              break;
                            default:
                              out.status = TRY(wire::read_optional_string(f));
                              break;
                          }
                          return {};
                        }));
  return out;
}

Result<std::vector<CalendarAttendeeWire>, Error> read_calendar_attendees(const Value& v) {
  // Serves both the nested list in an event and a standalone attendee list, so a change to the
  // attendee form affects both.
  return json::read_seq<CalendarAttendeeWire>(v, read_calendar_attendee_wire);
}

Result<CalendarEventWire, Error> read_calendar_event_wire(const Value& v) {
  CalendarEventWire out;
  // Members whose fields are left off keep their initial values. An array of five texts fills
  // cases 0 to 4 and leaves `all_day` false, `sequence` 0, `show_as` empty and the attendee list
  // empty.
  TRY(json::read_record(v, "struct CalendarEventWire", kEventFields,
                        [&out](std::size_t i, const Value& f) -> Result<void, Error> {
                          switch (i) {
                            case 0:
                              out.event_id = TRY(json::read_string(f));
                              break;
                            case 1:
                              out.account_id = TRY(json::read_string(f));
                              break;
                            case 2:
                              out.subject = TRY(json::read_string(f));
                              break;
                            case 3:
                              out.start = TRY(json::read_string(f));
                              break;
                            case 4:
                              out.end = TRY(json::read_string(f));
                              break;
                            case 5:
                              out.all_day = TRY(json::read_bool(f));
                              break;
                            case 6:
                              out.organizer_email = TRY(wire::read_optional_string(f));
                              break;
                            case 7:
                              out.location = TRY(wire::read_optional_string(f));
                              break;
                            case 8:
                              // A plain text, not an optional one: the key may be missing, but an
                              // explicit null is refused. The same holds for the flags, `sequence`
                              // and `attendees`.
                              out.show_as = TRY(json::read_string(f));
                              break;
                            case 9:
                              out.attendees = TRY(read_calendar_attendees(f));
                              break;
                            case 10:
                              out.rrule = TRY(wire::read_optional_string(f));
                              break;
                            case 11:
                              out.etag = TRY(wire::read_optional_string(f));
                              break;
                            case 12:
                              out.href = TRY(wire::read_optional_string(f));
                              break;
                            case 13:
                              out.sequence = TRY(json::read_i64(f));
                              break;
                            case 14:
                              out.series_id = TRY(wire::read_optional_string(f));
                              break;
                            case 15:
                              out.recurrence_unsupported = TRY(json::read_bool(f));
                              break;
                            case 16:
                              out.recurrence_truncated = TRY(json::read_bool(f));
                              break;
                            // Stands for index 17, `notes`. A field appended to the table without
                            // its own case would land here and overwrite the notes.
                            default:
                              out.notes = TRY(wire::read_optional_string(f));
                              break;
                          }
                          return {};
                        }));
  return out;
}

Result<CalendarAccountWire, Error> read_calendar_account_wire(const Value& v) {
  CalendarAccountWire out;
  TRY(json::read_record(v, "struct CalendarAccountWire", kAccountFields,
                        [&out](std::size_t i, const Value& f) -> Result<void, Error> {
                          switch (i) {
                            case 0:
                              out.account_id = TRY(json::read_string(f));
                              break;
                            case 1:
                              out.provider = TRY(json::read_string(f));
                              break;
                            case 2:
                              out.write_enabled = TRY(json::read_bool(f));
                              break;
                            case 3:
                              out.email = TRY(wire::read_optional_string(f));
                              break;
                            // Index 4, `display_name`; give it an explicit case before appending
                            // another account field.
                            default:
                              out.display_name = TRY(wire::read_optional_string(f));
                              break;
                          }
                          return {};
                        }));
  return out;
}

Result<CalendarCredential, Error> read_calendar_credential(const Value& v) {
  CalendarCredential out;
  TRY(json::read_record(v, "struct CalendarCredential", kCredentialFields,
                        [&out](std::size_t i, const Value& f) -> Result<void, Error> {
                          switch (i) {
                            case 0:
                              out.username = TRY(json::read_string(f));
                              break;
                            case 1:
                              // Wrapped in `Secret` as soon as it is read, so no plain-text copy
                              // is kept in a named variable here.
                              out.password = Secret(TRY(json::read_string(f)));
                              break;
                            default:
                              // Null is tested first because `read_string` accepts only a string;
                              // skipping it leaves the optional unset. An empty string is not null
                              // and sets it, so `diagnostic` then shows `Some(<redacted>)`.
                              if (!f.is_null()) out.auth_header = Secret(TRY(json::read_string(f)));
                              break;
                          }
                          return {};
                        }));
  return out;
}

std::string diagnostic(const CalendarCredential& v) {
  // Only the presence of `auth_header` is looked at; neither secret's content is passed to the
  // formatter. Doubled braces print as single ones.
  return fmt::format("CalendarCredential {{ username: {}, password: <redacted>, auth_header: {} }}",
                     json::quote_debug(v.username), v.auth_header ? "Some(<redacted>)" : "None");
}

}  // namespace orlin::core
