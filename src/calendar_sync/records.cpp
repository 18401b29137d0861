/*
 * Turns normalized events into store rows and writes a pass in a fixed order: the account row, one
 * row per event, then a sweep of the rows the pass did not refresh. Writes and sweep are tied
 * together by updated_at_ms, which must not lie below the cutoff for a row to survive. When the
 * pass began from a stored account row, each step first compares that row again in the same store
 * call. sweep_suppressed judges separately whether the read was complete enough for a missing
 * event to count as gone; store_pass just obeys skip_sweep.
 */
#include "calendar_sync/records.h"

#include <cstdio>

#include "calendar/ics_feed.h"
#include "calendar/ics_parse.h"
#include "calendar/multistatus.h"
#include "calendar_sync/config.h"
#include "core/json_write.h"
#include "core/text.h"
#include "store/sqlite_store.h"

namespace orlin::calendar_sync {

namespace json = core::json;

CalError store_err(const store::StoreError& e) {
  return CalError::other("calendar store: " + e.display());
}

std::optional<store::CalendarEventRecord> normalized_to_record(const NormalizedEvent& ev,
                                                               std::int64_t now) {
  // Both times are parsed before anything is built, so an unusable event gives none and no partial
  // row. `now` has no part in that decision, which lets sweep_suppressed call this with 0 as a
  // mere test.
  const auto start = calendar::ProtonIcsSource::parse_ms(ev.start);
  if (!start) return std::nullopt;
  const auto end = calendar::ProtonIcsSource::parse_ms(ev.end);
  if (!end) return std::nullopt;

  std::string exdates;
  {
    // The writer lives in a block of its own, so it is gone before the finished string is moved
    // into the row. Without exdates the text is an empty array, not an empty string.
    json::Writer w(exdates);
    w.begin_array();
    for (const auto& d : ev.recurrence.exdates) w.value(d);
    w.end_array();
  }
  std::string overrides;
  {
    json::Writer w(overrides);
    // Keys are written in sorted order. "overrides" and "unsupported" are always present; the
    // others appear only when the event has them.
    w.begin_object();
    if (!ev.alarms.empty()) {
      w.key("alarms").begin_array();
      // Already JSON text, so it goes in raw; as a value it would be quoted into a string. The
      // same holds for the overrides below.
      for (const auto& a : ev.alarms) w.raw(calendar::alarm_to_json(a));
      w.end_array();
    }
    if (ev.notes) w.field("notes", *ev.notes);
    w.key("overrides").begin_array();
    for (const auto& o : ev.recurrence.overrides) w.raw(calendar::recurrence_override_to_json(o));
    w.end_array();
    // A period's end is kept beside the instants, under a key of its own: every entry of
    // "rdates" stays an instant, as readers of that list expect.
    if (!ev.recurrence.rdate_ends.empty()) {
      w.key("rdate_ends").begin_object();
      for (const auto& [from, until] : ev.recurrence.rdate_ends) w.field(from, until);
      w.end_object();
    }
    if (!ev.recurrence.rdates.empty()) {
      w.key("rdates").begin_array();
      for (const auto& d : ev.recurrence.rdates) w.value(d);
      w.end_array();
    }
    w.field("unsupported", ev.recurrence.unsupported);
    w.end_object();
  }
  std::string attendees;
  {
    json::Writer w(attendees);
    w.begin_array();
    for (const auto& a : ev.attendees) {
      w.begin_object();
      w.field("email", a.email);
      // A missing name or status is written as null, so each attendee has the same three keys.
      w.field_or_null("name", a.name);
      w.field_or_null("status", a.status);
      w.end_object();
    }
    w.end_array();
  }

  store::CalendarEventRecord row;
  row.event_id = ev.event_id;
  row.account_id = ev.account_id;
  row.subject = ev.subject;
  row.start_ms = *start;
  row.end_ms = *end;
  row.all_day = ev.all_day;
  row.organizer_email = ev.organizer_email;
  row.location = ev.location;
  row.show_as = std::string(calendar::show_as_text(ev.show_as));
  row.attendees_json = std::move(attendees);
  row.rrule = ev.rrule;
  row.etag = ev.etag;
  row.href = ev.href;
  row.sequence = ev.sequence;
  row.updated_at_ms = now;
  row.recurrence.tzid = ev.recurrence.tzid;
  row.recurrence.vtimezone = ev.recurrence.vtimezone;
  row.recurrence.start_local = ev.recurrence.start_local;
  row.recurrence.exdates_json = std::move(exdates);
  row.recurrence.overrides_json = std::move(overrides);
  return row;
}

void log_unstorable(std::string_view account_id, const NormalizedEvent& event) {
  std::string line = "orlin-mail-engined: calendar " + std::string(account_id) +
                     ": skipped event " + event.event_id + " (start/end is not an RFC 3339 time)\n";
  // The line goes out in a single call, newline included, so output from other threads does not
  // land in the middle of it.
  std::fwrite(line.data(), 1, line.size(), stderr);
}

// Counts tags without parsing the XML, so it also works on a body that was cut off: one ending
// after `<D:response><D:href>` gives 1, a complete response element gives 0.
std::int64_t response_tag_balance(std::string_view body) {
  const std::string lower = core::ascii_lower(body);
  std::int64_t balance = 0;
  std::size_t pos = 0;
  while ((pos = lower.find('<', pos)) != std::string::npos) {
    ++pos;
    // XML declarations, comments and CDATA openings are not elements; the scan resumes right
    // behind the '<'.
    if (pos < lower.size() && (lower[pos] == '?' || lower[pos] == '!')) continue;
    bool closing = false;
    if (pos < lower.size() && lower[pos] == '/') {
      closing = true;
      ++pos;
    }
    const std::size_t name_start = pos;
    while (pos < lower.size()) {
      const char c = lower[pos];
      const bool name_char =
          (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == ':' || c == '_';
      if (!name_char) break;
      ++pos;
    }
    std::string_view name(lower.data() + name_start, pos - name_start);
    // Drops the namespace prefix: "d:response" becomes "response".
    if (const auto colon = name.rfind(':'); colon != std::string_view::npos) {
      name.remove_prefix(colon + 1);
    }
    // The whole name is compared, so "responsedescription" does not count.
    if (name == "response") balance += closing ? -1 : 1;
  }
  return balance;
}

namespace {

bool ics_complete(std::string_view text, const std::optional<std::string>& href,
                  const std::optional<std::string>& etag) {
  auto parsed = calendar::parse_ics_document(text, "", href, etag);
  // Skipped parts count as incomplete even though parsing succeeded: an event left out here would
  // look deleted to the sweep.
  return parsed && parsed->skipped.empty();
}

bool answer_complete(const ObservedResponse& answer) {
  if (answer.status < 200 || answer.status > 299) return false;
  // Runs on the raw text of each 2xx body before its kind is known. Calendar text without such
  // tags simply gives 0.
  if (response_tag_balance(answer.body) != 0) return false;
  const std::string lower = core::ascii_lower(answer.body);
  // Tested before the plain calendar form, because a multistatus body can carry BEGIN:VCALENDAR
  // inside its XML. One incomplete object makes the whole answer incomplete.
  if (lower.find("multistatus") != std::string::npos) {
    auto objects = calendar::parse_multistatus(answer.body);
    if (!objects) return false;
    for (const auto& o : *objects) {
      std::optional<std::string> href;
      href = o.href;
      if (!ics_complete(o.calendar_data, href, o.etag)) return false;
    }
    return true;
  }
  if (answer.body.find("BEGIN:VCALENDAR") != std::string::npos ||
      answer.body.find("BEGIN:VEVENT") != std::string::npos) {
    return ics_complete(answer.body, std::nullopt, std::nullopt);
  }
  return true;
}

constexpr std::string_view kChangedUnderPass =
    " was removed or changed while it synced; the pass stored nothing more";

// Recognizes the error by its text, so the prefix and suffix must stay in step with what
// changed_under_pass builds.
bool is_changed_under_pass(const CalError& e) {
  return e.kind == CalError::Kind::Other && e.detail.starts_with("calendar store: account ") &&
         e.detail.ends_with(kChangedUnderPass);
}

// created_at_ms is not compared, so a row that differs only there still counts as the same.
bool same_details(const store::CalendarAccountRecord& a, const store::CalendarAccountRecord& b) {
  return a.account_id == b.account_id && a.provider == b.provider &&
         a.write_enabled == b.write_enabled && a.config_json == b.config_json &&
         a.email == b.email && a.display_name == b.display_name;
}

// Why the pass must stop writing, or none while the stored row is `expected`.
std::optional<CalError> changed_under_pass(store::MailStore& s,
                                           const store::CalendarAccountRecord& expected) {
  // A row that cannot be read also stops the pass, but as an ordinary store error that does not
  // mark the step superseded. The check protects a write only if both run in the same persist
  // call, under one hold of the lock.
  auto row = s.get_calendar_account(expected.account_id);
  if (!row) return store_err(row.error());
  if (!*row || !same_details(**row, expected)) {
    return CalError::other("calendar store: account " + expected.account_id +
                           std::string(kChangedUnderPass));
  }
  return std::nullopt;
}

}  // namespace

bool sweep_suppressed(std::string_view account_id, const std::vector<NormalizedEvent>& events,
                      const std::vector<ObservedResponse>& answers) {
  // Without an observed answer nothing shows that the read was complete.
  if (answers.empty()) return true;
  for (const auto& ev : events) {
    if (ev.account_id != account_id) return true;
  }
  for (const auto& ev : events) {
    // store_pass skips an event it cannot convert, so an older row of that event would not be
    // refreshed and the sweep would take it for deleted.
    if (!normalized_to_record(ev, 0)) return true;
  }
  for (const auto& answer : answers) {
    if (!answer_complete(answer)) return true;
  }
  return false;
}

boost::asio::awaitable<CalResult<std::uint64_t>> apply_upserts(
    const store::CalendarAccountRecord& record,
    const std::optional<store::CalendarAccountRecord>& started_from,
    const std::vector<NormalizedEvent>& events, const LockingCalPersist& persist,
    std::int64_t cutoff_ms, bool skip_sweep) {
  auto step = co_await store_pass(record, started_from, events, persist, cutoff_ms, skip_sweep);
  co_return std::move(step.events_written);
}

boost::asio::awaitable<StoreStep> store_pass(
    const store::CalendarAccountRecord& record,
    const std::optional<store::CalendarAccountRecord>& started_from,
    const std::vector<NormalizedEvent>& events, const LockingCalPersist& persist,
    std::int64_t cutoff_ms, bool skip_sweep) {
  StoreStep step;
  const auto failed = [&step](CalError e) -> StoreStep {
    // Must be read before the error is moved away on the next line. account_written keeps its
    // value, so a later failure still reports that the account row was stored.
    step.superseded = is_changed_under_pass(e);
    step.events_written = fail(std::move(e));
    return std::move(step);
  };
  {
    auto wrote =
        co_await persist.call([record, started_from](store::MailStore& s) -> CalResult<void> {
          // The row is compared with the one the pass started from. After this write the stored
          // row is `record`, so the later steps compare with that instead. Without `started_from`
          // no step checks anything.
          if (started_from) {
            if (auto changed = changed_under_pass(s, *started_from))
              return fail(std::move(*changed));
          }
          auto r = s.upsert_calendar_account(record);
          if (!r) return fail(store_err(r.error()));
          return {};
        });
    // The outer result fails when the lock is poisoned or the call threw, the inner one when the
    // store or the check refused.
    if (!wrote) co_return failed(std::move(wrote).error());
    if (!*wrote) co_return failed(std::move(*wrote).error());
    step.account_written = true;
  }

  std::uint64_t count = 0;
  for (const auto& ev : events) {
    auto row = normalized_to_record(ev, now_ms());
    if (!row) {
      log_unstorable(record.account_id, ev);
      continue;
    }
    // Guards against a clock that stepped back: with a cutoff of 1000 and a current time of 990,
    // the row gets 1000 and so is not older than the cutoff when the sweep runs.
    if (row->updated_at_ms < cutoff_ms) row->updated_at_ms = cutoff_ms;
    // Each event is a store call of its own, so a failure midway leaves the earlier rows in place,
    // and the step reports the error instead of a partial count.
    auto wrote =
        co_await persist.call([record, row = std::move(*row), guard = started_from.has_value()](
                                  store::MailStore& s) -> CalResult<void> {
          if (guard) {
            if (auto changed = changed_under_pass(s, record)) return fail(std::move(*changed));
          }
          auto r = s.upsert_calendar_event(row);
          if (!r) return fail(store_err(r.error()));
          return {};
        });
    if (!wrote) co_return failed(std::move(wrote).error());
    if (!*wrote) co_return failed(std::move(*wrote).error());
    ++count;
  }
  // Leaving out the sweep is still a success; rows the read did not deliver just stay.
  if (skip_sweep) {
    step.events_written = count;
    co_return step;
  }

  auto swept = co_await persist.call([record, cutoff_ms, guard = started_from.has_value()](
                                         store::MailStore& s) -> CalResult<void> {
    if (guard) {
      if (auto changed = changed_under_pass(s, record)) return fail(std::move(*changed));
    }
    // Sweeping is reached through the SQLite store type, so another kind of store fails the step
    // here, after its rows were written.
    auto* sweeper = dynamic_cast<store::SqliteMailStore*>(&s);
    if (!sweeper) return fail(CalError::other("calendar store: this store cannot sweep events"));
    auto r = sweeper->sweep_calendar_events_before(record.account_id, cutoff_ms);
    if (!r) return fail(store_err(r.error()));
    return {};
  });
  if (!swept) co_return failed(std::move(swept).error());
  if (!*swept) co_return failed(std::move(*swept).error());
  // Set only once the sweep has succeeded: a failed sweep fails the step even though the event
  // rows are stored.
  step.events_written = count;
  co_return step;
}

}  // namespace orlin::calendar_sync
