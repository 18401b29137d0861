#include "calendar_sync/calendar_write.h"

#include <algorithm>
#include <exception>

#include "calendar/tz.h"
#include "calendar/writer.h"
#include "calendar_sync/config.h"
#include "calendar_sync/host_events.h"
#include "core/json.h"
#include "core/json_write.h"
#include "core/text.h"

namespace orlin::calendar_sync {

namespace json = core::json;

namespace {

bool has_visible_char(std::string_view s) { return !core::trim_white_space(s).empty(); }

// The local start of a stored series whose start is now `start_ms`, in the form a pass
// reads from the server's copy after the move: a date for an all-day series, the time in
// the series' zone for a zoned one (the server's copy keeps its TZID), else the UTC time
// (a moved start is written in UTC). None when the stored zone cannot place the instant.
std::optional<std::string> moved_start_local(const store::CalendarRecurrence& r,
                                             std::int64_t start_ms, bool all_day) {
  const auto utc = std::chrono::floor<std::chrono::seconds>(std::chrono::milliseconds{start_ms});
  const auto at = calendar::UtcTime{utc};
  if (all_day) return date::format("%Y%m%d", std::chrono::floor<date::days>(at));
  const auto tzid = r.tzid ? core::trim_white_space(*r.tzid) : std::string_view{};
  if (tzid.empty() || calendar::is_utc_alias(tzid)) return date::format("%Y%m%dT%H%M%S", at);
  if (!r.vtimezone) return std::nullopt;
  auto table = calendar::TzTable::from_vtimezone_ics(*r.vtimezone);
  if (!table) return std::nullopt;
  auto local = table->to_local(tzid, at);
  if (!local) return std::nullopt;
  return date::format("%Y%m%dT%H%M%S", *local);
}

// The account checks that writes and deletes share, in their order: the row, the
// read-only providers, the write gate. The stored account, or the refusal. `event_id`,
// for an update or a delete, is the stored event the change is about.
Result<store::CalendarAccountRecord, std::string> writable_account(
    store::MailStore& store, const std::string& account_id, bool intent_present,
    const std::string* event_id = nullptr) {
  // The host's own account of that id; else the calendar of its mail account of that id,
  // which is read-only and refused below. An event that only the mail account's calendar
  // holds is that calendar's, whichever of the two the id names first.
  std::optional<store::CalendarAccountRecord> found;
  for (const auto& id : store::stored_calendar_ids(account_id)) {
    auto row = store.get_calendar_account(id);
    if (!row) return fail(row.error().display());
    if (!*row) continue;
    if (found) {
      // The first account lacks the event: it is this one's when this one holds it.
      auto held = store.get_calendar_event(id, *event_id);
      if (held && *held) found = std::move(*row);
      break;
    }
    found = std::move(*row);
    if (!event_id) break;
    // A failed read is reported by the event read of the preparation.
    auto held = store.get_calendar_event(id, *event_id);
    if (!held || *held) break;
  }
  if (!found) return fail("unknown calendar account " + account_id);
  store::CalendarAccountRecord account = std::move(*found);
  if (core::equals_ascii_ci(account.provider, "proton")) {
    return fail(std::string("proton calendar is read-only (no CalendarWriter)"));
  }
  if (core::equals_ascii_ci(account.provider, "google") ||
      core::equals_ascii_ci(account.provider, "m365")) {
    return fail(account.provider +
                " calendar is read-only (the calendar permission Orlin holds is read-only)");
  }
  if (auto gate = calendar::assert_write_allowed(account.write_enabled, intent_present, account_id);
      !gate) {
    return fail(gate.error().text());
  }
  return account;
}

Result<PreparedCalendarWrite, std::string> write_prepare(
    store::MailStore& store, const std::optional<core::CalendarCredential>& credential,
    const std::string& account_id, core::CalendarEventWire event, bool intent_present,
    bool is_update) {
  auto account =
      writable_account(store, account_id, intent_present, is_update ? &event.event_id : nullptr);
  if (!account) return fail(std::move(account).error());
  if (!credential) {
    return fail("calendar write: no in-band credential for account " + account_id +
                " (fail-closed); re-upsert with credential");
  }
  auto caldav = caldav_config_from_account(*account, *credential);
  if (!caldav) return fail(std::move(caldav).error());
  event.account_id = account_id;
  if (is_update) {
    auto stored = store.get_calendar_event(account_id, event.event_id);
    if (!stored) {
      return fail("calendar update: reading event " + event.event_id + ": " +
                  stored.error().display());
    }
    if (!*stored) {
      return fail("calendar update: event " + event.event_id +
                  " is not in local calendar account " + account_id + " (fail-closed)");
    }
    const auto& row = **stored;
    if (!event.href) event.href = row.href;
    if (!event.etag) event.etag = row.etag;
    // Leaving the rule or the notes out never removes a stored one.
    if (!event.rrule) event.rrule = row.rrule;
    if (!event.notes) event.notes = stored_notes(row.recurrence.overrides_json);
    event.sequence = std::max(event.sequence, row.sequence);
  }
  if (auto row = wire_to_row(event, 0); !row) return fail(std::move(row).error());
  return PreparedCalendarWrite{account->provider, std::move(*caldav), std::move(event),
                               account->write_enabled, intent_present, is_update};
}

Result<PreparedCalendarDelete, std::string> delete_prepare(
    store::MailStore& store, const std::optional<core::CalendarCredential>& credential,
    const std::string& account_id, const std::string& event_id,
    const std::optional<std::string>& etag, bool intent_present) {
  auto account = writable_account(store, account_id, intent_present, &event_id);
  if (!account) return fail(std::move(account).error());
  if (!credential) {
    return fail("calendar delete: no in-band credential for account " + account_id +
                " (fail-closed); re-upsert with credential");
  }
  auto caldav = caldav_config_from_account(*account, *credential);
  if (!caldav) return fail(std::move(caldav).error());
  auto stored = store.get_calendar_event(account_id, event_id);
  if (!stored) {
    return fail("calendar delete: reading event " + event_id + ": " + stored.error().display());
  }
  if (!*stored) {
    return fail("calendar delete: event " + event_id + " is not in local calendar account " +
                account_id + " (fail-closed)");
  }
  if (!(*stored)->href) {
    return fail("calendar delete: event " + event_id +
                " has no server href recorded (fail-closed; the resource name is never guessed)");
  }
  return PreparedCalendarDelete{account->provider,
                                std::move(*caldav),
                                event_id,
                                *(*stored)->href,
                                etag ? etag : (*stored)->etag,
                                account->write_enabled,
                                intent_present};
}

// Runs a preparation inside the caller's store job. Nothing in it is meant to throw, but
// an exception escaping into the store's lock would make the store unusable for every
// later job, so any that does becomes a refusal here.
template <class F>
auto guarded(std::string_view what, F f) -> decltype(f()) {
  try {
    return f();
  } catch (const std::exception& e) {
    return fail(std::string(what) + e.what());
  } catch (...) {
    return fail(std::string(what) + "unexpected failure");
  }
}

}  // namespace

Result<calendar::CalDavConfig, std::string> caldav_config_from_account(
    const store::CalendarAccountRecord& record, const core::CalendarCredential& credential) {
  auto config = CalendarAccountConfig::parse(record.config_json);
  if (!config) return fail(config.error().text());
  const std::string configured = config->calendar_url.value_or("");
  const auto url = core::trim_white_space(configured);
  if (url.empty()) {
    return fail("calendar write: account " + record.account_id +
                " config_json missing calendar_url (fail-closed)");
  }
  std::string collection = split_calendar_link(url).url;
  if (const auto hash = collection.find('#'); hash != std::string::npos) collection.resize(hash);

  std::string username;
  if (has_visible_char(credential.username)) {
    username = credential.username;
  } else if (record.email) {
    username = *record.email;
  }
  if (!has_visible_char(username)) {
    return fail("calendar write: account " + record.account_id +
                " missing CalDAV username (fail-closed)");
  }
  if (credential.password.empty()) {
    return fail("calendar write: account " + record.account_id +
                " missing CalDAV password (fail-closed)");
  }
  return calendar::CalDavConfig{record.account_id, std::move(collection), std::move(username),
                                credential.password.expose()};
}

Result<store::CalendarEventRecord, std::string> wire_to_row(const core::CalendarEventWire& event,
                                                            std::int64_t now_ms) {
  const auto start = parse_rfc3339_ms(event.start);
  if (!start) {
    return fail("calendar event " + event.event_id + ": start " + json::quote_debug(event.start) +
                " is not an RFC 3339 date-time (fail-closed)");
  }
  const auto end = parse_rfc3339_ms(event.end);
  if (!end) {
    return fail("calendar event " + event.event_id + ": end " + json::quote_debug(event.end) +
                " is not an RFC 3339 date-time (fail-closed)");
  }
  if (*end < *start) {
    return fail("calendar event " + event.event_id + ": end is before start (fail-closed)");
  }
  std::string attendees;
  {
    json::Writer w(attendees);
    w.begin_array();
    for (const auto& a : event.attendees) core::write_json(w, a);
    w.end_array();
  }
  store::CalendarEventRecord row;
  row.event_id = event.event_id;
  row.account_id = event.account_id;
  row.subject = event.subject;
  row.start_ms = *start;
  row.end_ms = *end;
  row.all_day = event.all_day;
  row.organizer_email = event.organizer_email;
  row.location = event.location;
  row.show_as = event.show_as;
  row.attendees_json = std::move(attendees);
  row.rrule = event.rrule;
  row.etag = event.etag;
  row.href = event.href;
  row.sequence = event.sequence;
  row.updated_at_ms = now_ms;
  return row;
}

Result<PreparedCalendarWrite, std::string> calendar_write_prepare(
    store::MailStore& store, const std::optional<core::CalendarCredential>& credential,
    const std::string& account_id, core::CalendarEventWire event, bool intent_present,
    bool is_update) {
  return guarded("calendar write: ", [&] {
    return write_prepare(store, credential, account_id, std::move(event), intent_present,
                         is_update);
  });
}

Result<PreparedCalendarDelete, std::string> calendar_delete_prepare(
    store::MailStore& store, const std::optional<core::CalendarCredential>& credential,
    const std::string& account_id, const std::string& event_id,
    const std::optional<std::string>& etag, bool intent_present) {
  return guarded("calendar delete: ", [&] {
    return delete_prepare(store, credential, account_id, event_id, etag, intent_present);
  });
}

boost::asio::awaitable<Result<core::CalendarEventWire, std::string>> commit_calendar_write(
    PreparedCalendarWrite prepared, calendar::CalDavHttpPtr http, LockingCalPersist store) {
  const std::string account_id = prepared.caldav.account_id;
  if (auto gate = calendar::assert_write_allowed_with_provider(
          prepared.write_enabled, prepared.intent_present, account_id, prepared.provider);
      !gate) {
    co_return fail(gate.error().text());
  }
  calendar::CalDavWriter writer(prepared.caldav, prepared.provider, prepared.write_enabled,
                                std::move(http));
  auto event = calendar::NormalizedEvent::from_wire(prepared.event);
  auto written = prepared.is_update ? co_await writer.update_event(std::move(event))
                                    : co_await writer.create_event(std::move(event));
  if (!written) co_return fail(written.error().text());
  core::CalendarEventWire wire = written->to_wire();
  wire.account_id = account_id;

  auto built = wire_to_row(wire, now_ms());
  if (!built) co_return fail(std::string(kAcceptedButNotSaved) + built.error());
  std::optional<std::string> notes;
  if (wire.notes && has_visible_char(*wire.notes)) {
    notes = std::string(core::trim_white_space(*wire.notes));
  }
  auto saved = co_await store.call([row = std::move(*built), notes,
                                    is_update = prepared.is_update](
                                       store::MailStore& s) mutable -> Result<void, std::string> {
    if (is_update && row.recurrence.is_empty()) {
      // The server kept the series details (time zone, exceptions); so does the row.
      auto stored = s.get_calendar_event(row.account_id, row.event_id);
      if (!stored) return fail(stored.error().display());
      if (*stored) {
        row.recurrence = (*stored)->recurrence;
        // Instances repeat the local start: once the series moved, the stored one would keep
        // them at the old time until the next pass reads the server's copy.
        if (row.recurrence.start_local && row.start_ms != (*stored)->start_ms) {
          row.recurrence.start_local = moved_start_local(row.recurrence, row.start_ms, row.all_day);
        }
      }
    }
    if (notes) {
      if (auto overlaid = overlay_notes(row.recurrence, *notes); !overlaid) {
        return fail(std::move(overlaid).error());
      }
    }
    if (auto up = s.upsert_calendar_event(row); !up) return fail(up.error().display());
    return {};
  });
  if (!saved) co_return fail(std::string(kAcceptedButNotSaved) + saved.error().text());
  if (!*saved) co_return fail(std::string(kAcceptedButNotSaved) + saved->error());
  co_return wire;
}

boost::asio::awaitable<Result<void, std::string>> commit_calendar_delete(
    PreparedCalendarDelete prepared, calendar::CalDavHttpPtr http, LockingCalPersist store) {
  const std::string account_id = prepared.caldav.account_id;
  if (auto gate = calendar::assert_write_allowed_with_provider(
          prepared.write_enabled, prepared.intent_present, account_id, prepared.provider);
      !gate) {
    co_return fail(gate.error().text());
  }
  calendar::CalDavWriter writer(prepared.caldav, prepared.provider, prepared.write_enabled,
                                std::move(http));
  auto deleted = co_await writer.delete_event(prepared.event_id, prepared.href, prepared.etag);
  if (!deleted) co_return fail(deleted.error().text());
  auto removed = co_await store.call(
      [account_id, event_id = prepared.event_id](
          store::MailStore& s) -> Result<void, std::string> {
        auto gone = s.delete_calendar_event(account_id, event_id);
        // A pass that swept the row meanwhile removed it already.
        if (!gone && gone.error().kind != store::StoreError::Kind::NotFound) {
          return fail(gone.error().display());
        }
        return {};
      });
  if (!removed) co_return fail(std::string(kDeletedButNotRemoved) + removed.error().text());
  if (!*removed) co_return fail(std::string(kDeletedButNotRemoved) + removed->error());
  co_return Result<void, std::string>{};
}

}  // namespace orlin::calendar_sync
