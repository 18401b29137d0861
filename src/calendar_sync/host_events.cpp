#include "calendar_sync/host_events.h"

#include <algorithm>

#include "calendar/expand.h"
#include "core/json.h"
#include "core/text.h"

namespace orlin::calendar_sync {

namespace json = core::json;

std::optional<std::int64_t> parse_rfc3339_ms(std::string_view text) {
  auto ms = calendar::parse_ms(text);
  if (!ms) return std::nullopt;
  return *ms;
}

std::string ms_to_rfc3339(std::int64_t ms) {
  auto text = calendar::ms_to_rfc3339(ms);
  return text ? *text : std::string();
}

namespace {

std::optional<std::string> stored_notes(std::string_view overrides_json) {
  auto value = json::parse(overrides_json);
  if (!value) return std::nullopt;
  const auto* obj = value->as_object();
  if (!obj) return std::nullopt;
  for (const auto& m : *obj) {
    if (m.key != "notes") continue;
    const auto* s = m.value.as_string();
    if (!s) return std::nullopt;
    const auto trimmed = core::trim_white_space(*s);
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
  }
  return std::nullopt;
}

}  // namespace

Result<core::CalendarEventWire, std::string> cal_row_to_wire(
    const store::CalendarEventRecord& row) {
  std::vector<core::CalendarAttendeeWire> attendees;
  auto parsed = json::parse(row.attendees_json);
  if (!parsed) {
    return fail("calendar event " + row.event_id +
                ": stored attendees are unreadable (fail-closed): " + parsed.error().text());
  }
  auto read = core::read_calendar_attendees(*parsed);
  if (!read) {
    return fail("calendar event " + row.event_id +
                ": stored attendees are unreadable (fail-closed): " + read.error().text());
  }
  core::CalendarEventWire w;
  w.event_id = row.event_id;
  // A mail account's calendar is known to the host by the mail account's id.
  w.account_id = store::host_calendar_id(row.account_id);
  w.subject = row.subject.value_or("");
  w.start = ms_to_rfc3339(row.start_ms);
  w.end = ms_to_rfc3339(row.end_ms);
  w.all_day = row.all_day;
  w.organizer_email = row.organizer_email;
  w.location = row.location;
  w.show_as = row.show_as;
  w.attendees = std::move(*read);
  w.rrule = row.rrule;
  w.etag = row.etag;
  w.href = row.href;
  w.sequence = row.sequence;
  w.recurrence_unsupported = calendar::rrule_is_unsupported(
      row.rrule ? std::optional<std::string_view>(*row.rrule) : std::nullopt);
  w.notes = stored_notes(row.recurrence.overrides_json);
  return w;
}

Result<std::vector<core::CalendarEventWire>, std::string> expand_calendar_rows(
    const std::vector<store::CalendarEventRecord>& rows, std::optional<std::int64_t> since_ms,
    std::optional<std::int64_t> until_ms, std::uint32_t limit) {
  std::vector<core::CalendarEventWire> out;
  for (const auto& row : rows) {
    auto base = TRY(cal_row_to_wire(row));
    calendar::StoredEvent stored;
    stored.event_id = row.event_id;
    if (row.subject) stored.subject = *row.subject;
    stored.start_ms = row.start_ms;
    stored.end_ms = row.end_ms;
    stored.all_day = row.all_day;
    if (row.rrule) stored.rrule = *row.rrule;
    if (row.recurrence.tzid) stored.tzid = *row.recurrence.tzid;
    if (row.recurrence.vtimezone) stored.vtimezone = *row.recurrence.vtimezone;
    if (row.recurrence.start_local) stored.start_local = *row.recurrence.start_local;
    stored.exdates_json = row.recurrence.exdates_json;
    stored.overrides_json = row.recurrence.overrides_json;
    auto occurrences = calendar::expand_stored(stored, since_ms, until_ms, kOccurrenceCap);
    if (!occurrences) return fail("calendar event " + row.event_id + ": " + occurrences.error());
    for (auto& o : *occurrences) {
      core::CalendarEventWire w = base;
      w.event_id = std::move(o.event_id);
      w.start = ms_to_rfc3339(o.start_ms);
      w.end = ms_to_rfc3339(o.end_ms);
      w.all_day = o.all_day;
      if (o.subject) w.subject = std::move(*o.subject);
      w.recurrence_unsupported = o.recurrence_unsupported;
      w.recurrence_truncated = o.recurrence_truncated;
      w.series_id = o.series_id;
      if (o.series_id && !o.recurrence_unsupported) w.rrule.reset();
      out.push_back(std::move(w));
    }
  }
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
    if (a.start != b.start) return a.start < b.start;
    return a.event_id < b.event_id;
  });
  if (out.size() > limit) out.resize(limit);
  return out;
}

namespace {
json::Value sorted_object(json::Value::Object obj) {
  std::sort(obj.begin(), obj.end(),
            [](const json::Member& a, const json::Member& b) { return a.key < b.key; });
  return json::Value(std::move(obj));
}
}  // namespace

Result<void, std::string> overlay_notes(store::CalendarRecurrence& recurrence,
                                        const std::string& notes) {
  json::Value value{json::Value::Array{}};
  if (!core::trim_white_space(recurrence.overrides_json).empty()) {
    auto parsed = json::parse(recurrence.overrides_json);
    if (!parsed)
      return fail("stored recurrence overrides are unreadable: " + parsed.error().text());
    value = std::move(*parsed);
  }
  json::Value::Object obj;
  if (auto* o = std::get_if<json::Value::Object>(&value.v)) {
    obj = std::move(*o);
    std::erase_if(obj, [](const json::Member& m) { return m.key == "notes"; });
    obj.push_back(json::Member{"notes", json::Value(notes)});
  } else if (auto* a = std::get_if<json::Value::Array>(&value.v)) {
    obj.push_back(json::Member{"notes", json::Value(notes)});
    obj.push_back(json::Member{"overrides", json::Value(std::move(*a))});
    obj.push_back(json::Member{"unsupported", json::Value(false)});
  } else {
    return fail(std::string("stored recurrence overrides are neither a list nor an object"));
  }
  recurrence.overrides_json = json::to_text(sorted_object(std::move(obj)));
  return {};
}

}  // namespace orlin::calendar_sync
