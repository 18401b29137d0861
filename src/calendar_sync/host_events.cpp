#include "calendar_sync/host_events.h"

#include <algorithm>
#include <chrono>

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

namespace {

calendar::StoredEvent stored_event(const store::CalendarEventRecord& row) {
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
  return stored;
}

// One occurrence that may be answered, with where it came from: the rows' order and the
// order of a row's occurrences break the ties that start and identifier leave.
struct Candidate {
  std::string start;  // as the host gets it: the answer is ordered by this text
  calendar::ExpandedOccurrence occurrence;
  std::size_t row = 0;
  std::size_t position = 0;
};

bool answered_before(const Candidate& a, const Candidate& b) {
  if (a.start != b.start) return a.start < b.start;
  if (a.occurrence.event_id != b.occurrence.event_id) {
    return a.occurrence.event_id < b.occurrence.event_id;
  }
  if (a.row != b.row) return a.row < b.row;
  return a.position < b.position;
}

}  // namespace

Result<std::vector<core::CalendarEventWire>, std::string> expand_calendar_rows(
    const std::vector<store::CalendarEventRecord>& rows, std::optional<std::int64_t> since_ms,
    std::optional<std::int64_t> until_ms, std::uint32_t limit) {
  // Only the best `limit` occurrences are kept, the worst of them on top of a max-heap, so
  // the memory follows the limit rather than the rows times their occurrences. Every row
  // is still converted and expanded: one unreadable row fails the whole answer.
  std::vector<Candidate> best;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const auto& row = rows[i];
    TRY(cal_row_to_wire(row));
    // Once `limit` are kept, an occurrence starting in a later second than the worst of
    // them has a later start text (the texts are fixed-width) and cannot get in: the
    // expansion still walks and checks it, but need not build it.
    std::optional<std::int64_t> last_second;
    if (limit > 0 && best.size() >= limit) {
      last_second = std::chrono::floor<std::chrono::seconds>(
                        std::chrono::milliseconds{best.front().occurrence.start_ms})
                        .count();
    }
    auto occurrences = calendar::expand_stored(stored_event(row), since_ms, until_ms,
                                               kOccurrenceCap, last_second);
    if (!occurrences) return fail("calendar event " + row.event_id + ": " + occurrences.error());
    for (std::size_t j = 0; j < occurrences->size() && limit > 0; ++j) {
      auto& o = (*occurrences)[j];
      Candidate c{ms_to_rfc3339(o.start_ms), std::move(o), i, j};
      if (best.size() < limit) {
        best.push_back(std::move(c));
        std::push_heap(best.begin(), best.end(), answered_before);
      } else if (answered_before(c, best.front())) {
        std::pop_heap(best.begin(), best.end(), answered_before);
        best.back() = std::move(c);
        std::push_heap(best.begin(), best.end(), answered_before);
      }
    }
  }
  std::sort_heap(best.begin(), best.end(), answered_before);

  std::vector<core::CalendarEventWire> out;
  out.reserve(best.size());
  std::optional<std::size_t> base_row;
  core::CalendarEventWire base;
  for (auto& c : best) {
    if (base_row != c.row) {
      base = TRY(cal_row_to_wire(rows[c.row]));
      base_row = c.row;
    }
    auto& o = c.occurrence;
    core::CalendarEventWire w = base;
    w.event_id = std::move(o.event_id);
    w.start = std::move(c.start);
    w.end = ms_to_rfc3339(o.end_ms);
    w.all_day = o.all_day;
    if (o.subject) w.subject = std::move(*o.subject);
    w.recurrence_unsupported = o.recurrence_unsupported;
    w.recurrence_truncated = o.recurrence_truncated;
    w.series_id = o.series_id;
    if (o.series_id && !o.recurrence_unsupported) w.rrule.reset();
    out.push_back(std::move(w));
  }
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
