/*
 * Converts the calendar records to and from their outside forms: display text, JSON and the host's
 * wire record. Enum values and their texts are mapped by paired functions that must be changed
 * together. Reading a recurrence override is driven by a field table whose order is tied to the
 * switch that stores the values. The wire conversion copies field by field, so a new event field
 * is lost in transit until both directions carry it.
 */
#include "calendar/model.h"

#include <array>

#include "core/json_fields.h"
#include "core/json_write.h"
#include "core/text.h"

namespace orlin::calendar {

namespace json = core::json;

std::string CalError::text() const {
  // There is no default case, so a compiler can warn when a new kind lacks its prefix. The return
  // after the switch covers a value outside the enum.
  switch (kind) {
    case Kind::Auth:
      return "auth failed: " + detail;
    case Kind::Network:
      return "network error: " + detail;
    case Kind::Parse:
      return "parse error: " + detail;
    case Kind::NotFound:
      return "not found: " + detail;
    case Kind::WriteNotAllowed:
      return "write not allowed: " + detail;
    case Kind::ProviderUnsupported:
      return "provider unsupported: " + detail;
    case Kind::Conflict:
      return "conflict (etag): " + detail;
    case Kind::SyncCursorExpired:
      return "sync cursor expired: " + detail;
    // The one kind shown without a prefix, so its detail must make sense alone.
    case Kind::Other:
      return detail;
  }
  return detail;
}

std::string_view show_as_text(ShowAs s) {
  switch (s) {
    case ShowAs::Free:
      return "free";
    case ShowAs::Busy:
      return "busy";
    case ShowAs::Tentative:
      return "tentative";
    case ShowAs::Oof:
      return "oof";
    case ShowAs::Unknown:
      return "unknown";
  }
  return "unknown";
}

ShowAs show_as_from_text(std::string_view s) {
  if (s == "free") return ShowAs::Free;
  if (s == "busy") return ShowAs::Busy;
  if (s == "tentative") return ShowAs::Tentative;
  if (s == "oof") return ShowAs::Oof;
  // The text "unknown" also ends here, so each text show_as_text gives reads back as the value it
  // came from.
  return ShowAs::Unknown;
}

std::string alarm_to_json(const EventAlarm& a) {
  std::string out;
  json::Writer w(out);
  w.begin_object().field("minutes_before", a.minutes_before).field("action", a.action);
  w.end_object();
  return out;
}

namespace {

// The order is part of the format: a field's position here is its index in the reader's switch,
// and the table's size is the length required of the array form. Moving a row without its case
// would store values in the wrong member.
constexpr std::array<json::FieldSpec, 6> kOverrideFields{{
    {"recurrence_id", json::Presence::Required},
    {"cancelled", json::Presence::Defaulted},
    {"start", json::Presence::Optional},
    {"end", json::Presence::Optional},
    {"subject", json::Presence::Optional},
    {"all_day", json::Presence::Defaulted},
}};

constexpr std::string_view kOverrideWhat = "struct RecurrenceOverride";

}  // namespace

Result<RecurrenceOverride, json::Error> read_recurrence_override(const json::Value& v) {
  // The array form carries all six values; leaving some off is not a stored form.
  if (const auto* arr = v.as_array(); arr && arr->size() != kOverrideFields.size()) {
    // The count in this text is fixed, so it has to be changed by hand when the table grows.
    return fail(json::invalid_length(arr->size(), "struct RecurrenceOverride with 6 elements"));
  }
  // Starts from the member defaults, so a field that is never stored stays false or none.
  RecurrenceOverride out;
  auto read_opt = [](const json::Value& f) {
    return json::read_optional<std::string>(f, json::read_string);
  };
  // A failed read inside the callback returns its error from there, and the outer TRY passes it
  // on, so a half-filled override is not handed out.
  TRY(json::read_record(v, kOverrideWhat, kOverrideFields,
                        [&](std::size_t i, const json::Value& f) -> Result<void, json::Error> {
                          switch (i) {
                            case 0:
                              out.recurrence_id = TRY(json::read_string(f));
                              break;
                            case 1:
                              out.cancelled = TRY(json::read_bool(f));
                              break;
                            case 2:
                              out.start = TRY(read_opt(f));
                              break;
                            case 3:
                              out.end = TRY(read_opt(f));
                              break;
                            case 4:
                              out.subject = TRY(read_opt(f));
                              break;
                            // This is index 5, all_day. A field added to the table needs a case of
                            // its own, or its value would land here.
                            default:
                              out.all_day = TRY(json::read_bool(f));
                              break;
                          }
                          return {};
                        }));
  return out;
}

// The keys must match those in kOverrideFields for the result to read back. Both flags are written
// even when false.
std::string recurrence_override_to_json(const RecurrenceOverride& o) {
  std::string out;
  json::Writer w(out);
  w.begin_object()
      .field("recurrence_id", o.recurrence_id)
      .field("cancelled", o.cancelled)
      .field_if("start", o.start)
      .field_if("end", o.end)
      .field_if("subject", o.subject)
      .field("all_day", o.all_day);
  w.end_object();
  return out;
}

core::CalendarEventWire NormalizedEvent::to_wire() const {
  core::CalendarEventWire w;
  w.event_id = event_id;
  w.account_id = account_id;
  w.subject = subject;
  w.start = start;
  w.end = end;
  w.all_day = all_day;
  w.organizer_email = organizer_email;
  w.location = location;
  w.show_as = std::string(show_as_text(show_as));
  // The three values are given by position, so their order has to follow the member order of the
  // wire attendee.
  for (const auto& a : attendees) w.attendees.push_back({a.email, a.name, a.status});
  w.rrule = rrule;
  w.etag = etag;
  w.href = href;
  w.sequence = sequence;
  w.notes = notes;
  return w;
}

// Alarms and recurrence details come back empty, so an event that went out through to_wire and
// returned is not equal to the original if it had them.
NormalizedEvent NormalizedEvent::from_wire(const core::CalendarEventWire& w) {
  NormalizedEvent e;
  e.event_id = w.event_id;
  e.account_id = w.account_id;
  e.subject = w.subject;
  e.start = w.start;
  e.end = w.end;
  e.all_day = w.all_day;
  e.organizer_email = w.organizer_email;
  e.location = w.location;
  // A text outside the known ones becomes Unknown and would go out again as "unknown", so the
  // original wording is not kept.
  e.show_as = show_as_from_text(w.show_as);
  for (const auto& a : w.attendees) e.attendees.push_back({a.email, a.name, a.status});
  e.rrule = w.rrule;
  e.etag = w.etag;
  e.href = w.href;
  e.sequence = w.sequence;
  // Notes are trimmed on the way in, and blank ones become none: " call back " is stored as "call
  // back", and a text of spaces as no notes. The merge compares descriptions trimmed to agree with
  // this.
  if (w.notes) {
    auto t = core::trim_white_space(*w.notes);
    if (!t.empty()) e.notes = std::string(t);
  }
  return e;
}

std::string_view provider_kind_text(CalendarProviderKind k) {
  switch (k) {
    case CalendarProviderKind::CalDav:
      return "caldav";
    case CalendarProviderKind::Proton:
      return "proton";
    case CalendarProviderKind::Google:
      return "google";
    case CalendarProviderKind::M365:
      return "m365";
  }
  // Reached just for a value outside the enum.
  return "caldav";
}

std::optional<CalendarProviderKind> parse_provider_kind(std::string_view s) {
  if (s == "caldav") return CalendarProviderKind::CalDav;
  if (s == "proton") return CalendarProviderKind::Proton;
  if (s == "google") return CalendarProviderKind::Google;
  if (s == "m365") return CalendarProviderKind::M365;
  // An unrecognised text gives none, not a default provider, so the caller has to decide what to
  // do with it.
  return std::nullopt;
}

}  // namespace orlin::calendar
