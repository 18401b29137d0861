/*
 * Stores calendar accounts and their events in SQLite and reads them back as records. Reads put a
 * fixed column list before their own WHERE or ORDER BY and hand the current row to a mapper that
 * goes by column position. Writes are single upserts or deletes, except that moving or removing a
 * whole calendar takes several statements and runs in a write transaction. The id helpers
 * translate between the host's account ids and the stored ones; the queries match stored ids
 * exactly, so translation has to happen before the call.
 */
#include "store/calendar_store.h"

#include <utility>

#include "core/text.h"
#include "store/sql_helpers.h"

namespace orlin::store {

namespace {

// The order is a contract with map_cal_event_row, which reads by index; a column inserted in the
// middle shifts the ones after it. The trailing space lets a WHERE clause follow directly.
constexpr std::string_view kEventColumns =
    "SELECT event_id, account_id, subject, start_ms, end_ms, all_day, organizer_email, location, "
    "show_as, attendees_json, rrule, etag, href, sequence, updated_at_ms, tzid, vtimezone, "
    "start_local, exdates_json, overrides_json FROM calendar_events ";

// Read by index in map_account_row, so the two must change together.
constexpr std::string_view kAccountColumns =
    "SELECT account_id, provider, write_enabled, config_json, email, display_name, created_at_ms "
    "FROM calendar_accounts ";

// Row reads report Sqlite whatever SQLite said.
template <class T>
StoreResult<T> read(SqlResult<T>&& r) {
  if (!r) return fail(StoreError::sqlite(r.error().message));
  // A result without a value has nothing to move out, so that branch must not be compiled for
  // void.
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*r);
  }
}

// TRY leaves at the first column that cannot be read, so a partly filled record is not returned.
StoreResult<CalendarAccountRecord> map_account_row(const Statement& st) {
  CalendarAccountRecord a;
  a.account_id = TRY(read(st.get_text(0)));
  a.provider = TRY(read(st.get_text(1)));
  a.write_enabled = TRY(read(st.get_int64(2))) != 0;
  a.config_json = TRY(read(st.get_text(3)));
  a.email = TRY(read(st.get_opt_text(4)));
  a.display_name = TRY(read(st.get_opt_text(5)));
  a.created_at_ms = TRY(read(st.get_int64(6)));
  return a;
}

// The conversion handed to in_write_transaction. Unlike read, it does not turn every failure into
// Sqlite.
auto map_sql() {
  return [](const SqliteError& e) { return store_error_from(e); };
}

// Absent, empty and white space alone all count as blank.
bool blank(const std::optional<std::string>& s) { return !s || core::trim_white_space(*s).empty(); }

}  // namespace

// The optional fields are tested for presence, not content: a tzid holding "" makes the recurrence
// non-empty. The lists are compared as text, so "{}" or "[ ]" counts as content too.
bool CalendarRecurrence::is_empty() const {
  const auto empty_list = [](const std::string& s) { return s.empty() || s == "[]"; };
  return !tzid && !vtimezone && !start_local && empty_list(exdates_json) &&
         empty_list(overrides_json);
}

StoreResult<CalendarEventRecord> map_cal_event_row(const Statement& st) {
  CalendarEventRecord e;
  e.event_id = TRY(read(st.get_text(0)));
  e.account_id = TRY(read(st.get_text(1)));
  e.subject = TRY(read(st.get_opt_text(2)));
  e.start_ms = TRY(read(st.get_int64(3)));
  e.end_ms = TRY(read(st.get_int64(4)));
  e.all_day = TRY(read(st.get_int64(5))) != 0;
  e.organizer_email = TRY(read(st.get_opt_text(6)));
  e.location = TRY(read(st.get_opt_text(7)));
  e.show_as = TRY(read(st.get_text(8)));
  e.attendees_json = TRY(read(st.get_text(9)));
  e.rrule = TRY(read(st.get_opt_text(10)));
  e.etag = TRY(read(st.get_opt_text(11)));
  e.href = TRY(read(st.get_opt_text(12)));
  e.sequence = TRY(read(st.get_int64(13)));
  e.updated_at_ms = TRY(read(st.get_int64(14)));
  e.recurrence.tzid = TRY(read(st.get_opt_text(15)));
  e.recurrence.vtimezone = TRY(read(st.get_opt_text(16)));
  e.recurrence.start_local = TRY(read(st.get_opt_text(17)));
  // A NULL list is read as "[]", the default of the record, so callers get JSON text either way.
  // An empty string is passed on as it is.
  e.recurrence.exdates_json = TRY(read(st.get_opt_text(18))).value_or("[]");
  e.recurrence.overrides_json = TRY(read(st.get_opt_text(19))).value_or("[]");
  return e;
}

// ---- the two id spaces ----

std::string provider_calendar_id(std::string_view mail_account_id) {
  return std::string(kProviderCalendarPrefix) + std::string(mail_account_id) +
         std::string(kProviderCalendarSuffix);
}

std::optional<std::string> provider_calendar_owner(std::string_view calendar_account_id) {
  const auto id = calendar_account_id;
  // The length test keeps prefix and suffix from sharing a colon. "sidecar:calendar" has 16
  // characters and passes both text tests, but prefix and suffix need 8 + 9 = 17, and the
  // subtraction below would wrap around. "sidecar::calendar" passes and gives an empty owner.
  if (id.size() < kProviderCalendarPrefix.size() + kProviderCalendarSuffix.size() ||
      !id.starts_with(kProviderCalendarPrefix) || !id.ends_with(kProviderCalendarSuffix)) {
    return std::nullopt;
  }
  return std::string(
      id.substr(kProviderCalendarPrefix.size(),
                id.size() - kProviderCalendarPrefix.size() - kProviderCalendarSuffix.size()));
}

// Wider than provider_calendar_owner, as the prefix alone is enough: "sidecar:x" is reserved but
// has no owner, so host_calendar_id returns it unchanged.
bool is_reserved_calendar_id(std::string_view calendar_account_id) {
  return calendar_account_id.starts_with(kProviderCalendarPrefix);
}

std::string host_calendar_id(std::string_view calendar_account_id) {
  auto owner = provider_calendar_owner(calendar_account_id);
  return owner ? std::move(*owner) : std::string(calendar_account_id);
}

std::vector<std::string> stored_calendar_ids(std::string_view host_id) {
  std::vector<std::string> ids;
  // For "a" the result is "a", then "sidecar:a:calendar". A reserved id gets only the wrapped
  // form, so passing the stored id of a mail account's calendar does not reach that calendar.
  if (!is_reserved_calendar_id(host_id)) ids.emplace_back(host_id);
  ids.push_back(provider_calendar_id(host_id));
  return ids;
}

// Finds the candidates first, then moves them one by one. The 8 in the query is the length of
// "sidecar:" and must follow kProviderCalendarPrefix; leaving out ids with that prefix keeps a
// moved calendar from being moved again.
StoreResult<std::uint64_t> separate_provider_calendars(Connection& conn) {
  // Only the calendar of a stored mail account moves, as its sidecar wrote it (a Google
  // or Microsoft 365 calendar naming itself as the calendar of that mail account): the host
  // may write the same marker into its own account's configuration, and that row (a CalDAV
  // calendar or a feed) stays the host's. CASE keeps json_extract away from text that is
  // not JSON (it would fail the query).
  auto st = TRY(read(conn.prepare(
      "SELECT account_id FROM calendar_accounts WHERE substr(account_id, 1, 8) <> 'sidecar:' "
      "AND provider IN ('google', 'm365') AND (CASE WHEN json_valid(config_json) THEN "
      "json_extract(config_json, '$.managed_by') END) = 'provider_sidecar' AND (CASE WHEN "
      "json_valid(config_json) THEN json_extract(config_json, '$.mail_account_id') END) = "
      "account_id AND account_id IN (SELECT account_id FROM engine_account)")));
  // The ids are collected before any write, so the query is not stepping through calendar_accounts
  // while its rows are added and deleted.
  std::vector<std::string> legacy;
  while (TRY(read(st.step()))) legacy.push_back(TRY(read(st.get_text(0))));
  // Returns before a write transaction is opened, which keeps the usual run with nothing to move
  // to a single read.
  if (legacy.empty()) return std::uint64_t{0};
  TRY(in_write_transaction(conn, map_sql(), [&]() -> StoreResult<void> {
    for (const auto& old_id : legacy) {
      const std::string new_id = provider_calendar_id(old_id);
      // The new account row has to exist before events can point to it, because foreign keys are
      // enforced. If a row with the new id is already there, OR IGNORE keeps it and its fields win
      // over the old ones.
      TRY(execute(conn,
                  "INSERT OR IGNORE INTO calendar_accounts(account_id, provider, write_enabled, "
                  "config_json, email, display_name, created_at_ms) SELECT ?2, provider, "
                  "write_enabled, config_json, email, display_name, created_at_ms FROM "
                  "calendar_accounts WHERE account_id = ?1",
                  old_id, new_id));
      // Events are unique by account and event id. If the new id already holds an event with the
      // same event id, OR REPLACE drops that row in favour of the moved one instead of failing the
      // transaction.
      TRY(execute(conn,
                  "UPDATE OR REPLACE calendar_events SET account_id = ?2 WHERE account_id = ?1",
                  old_id, new_id));
      // Comes last, when the events no longer refer to the old row.
      TRY(execute(conn, "DELETE FROM calendar_accounts WHERE account_id = ?1", old_id));
    }
    return {};
  }));
  return static_cast<std::uint64_t>(legacy.size());
}

// ---- accounts ----

StoreResult<void> upsert_calendar_account(Connection& conn, const CalendarAccountRecord& a) {
  // The conflict clause updates the row in place. INSERT OR REPLACE would delete the account row
  // first, while events still refer to it, and would also lose its created_at_ms.
  TRY(execute(conn,
              "INSERT INTO calendar_accounts(account_id, provider, write_enabled, config_json, "
              "email, display_name, created_at_ms) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7) "
              "ON CONFLICT(account_id) DO UPDATE SET provider = excluded.provider, write_enabled "
              "= excluded.write_enabled, config_json = excluded.config_json, email = "
              "excluded.email, display_name = excluded.display_name",
              a.account_id, a.provider, a.write_enabled, a.config_json, a.email, a.display_name,
              a.created_at_ms));
  return {};
}

// The records carry stored ids, so a mail account's calendar appears as "sidecar:a:calendar";
// host_calendar_id gives the id the host knows.
StoreResult<std::vector<CalendarAccountRecord>> list_calendar_accounts(Connection& conn) {
  auto st = TRY(prepare_bound(conn, std::string(kAccountColumns) + "ORDER BY account_id ASC"));
  std::vector<CalendarAccountRecord> out;
  while (TRY(read(st.step()))) out.push_back(TRY(map_account_row(st)));
  return out;
}

StoreResult<std::optional<CalendarAccountRecord>> get_calendar_account(
    Connection& conn, std::string_view account_id) {
  auto st = TRY(read(conn.prepare(std::string(kAccountColumns) + "WHERE account_id = ?1")));
  TRY(read(bind_all(st, account_id)));
  // A missing account is a success holding an empty optional, which callers must tell apart from a
  // failed read.
  if (!TRY(read(st.step()))) return std::optional<CalendarAccountRecord>{};
  return std::optional<CalendarAccountRecord>(TRY(map_account_row(st)));
}

StoreResult<void> remove_calendar_account(Connection& conn, std::string_view account_id) {
  return in_write_transaction(conn, map_sql(), [&]() -> StoreResult<void> {
    // Events go first because they refer to the account row. Only this exact stored id is touched:
    // removing "a" leaves "sidecar:a:calendar" and its events in place.
    TRY(execute(conn, "DELETE FROM calendar_events WHERE account_id = ?1", account_id));
    TRY(execute(conn, "DELETE FROM calendar_accounts WHERE account_id = ?1", account_id));
    return {};
  });
}

// ---- events ----

StoreResult<void> upsert_calendar_event(Connection& conn, const CalendarEventRecord& e) {
  const auto& r = e.recurrence;
  // The conflict key is the pair of account and event id, so two calendars may hold the same event
  // id. Columns, placeholders and arguments share one order, with ?16 to ?20 taken from the
  // recurrence; a new column must be added to each of them and to the update list.
  TRY(execute(conn,
              "INSERT INTO calendar_events(event_id, account_id, subject, start_ms, end_ms, "
              "all_day, organizer_email, location, show_as, attendees_json, rrule, etag, href, "
              "sequence, updated_at_ms, tzid, vtimezone, start_local, exdates_json, "
              "overrides_json) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, "
              "?14, ?15, ?16, ?17, ?18, ?19, ?20) ON CONFLICT(account_id, event_id) DO UPDATE SET "
              "subject = excluded.subject, start_ms = excluded.start_ms, end_ms = "
              "excluded.end_ms, all_day = excluded.all_day, organizer_email = "
              "excluded.organizer_email, location = excluded.location, show_as = "
              "excluded.show_as, attendees_json = excluded.attendees_json, rrule = "
              "excluded.rrule, etag = excluded.etag, href = excluded.href, sequence = "
              "excluded.sequence, updated_at_ms = excluded.updated_at_ms, tzid = excluded.tzid, "
              "vtimezone = excluded.vtimezone, start_local = excluded.start_local, exdates_json = "
              "excluded.exdates_json, overrides_json = excluded.overrides_json",
              e.event_id, e.account_id, e.subject, e.start_ms, e.end_ms, e.all_day,
              e.organizer_email, e.location, e.show_as, e.attendees_json, e.rrule, e.etag, e.href,
              e.sequence, e.updated_at_ms, r.tzid, r.vtimezone, r.start_local, r.exdates_json,
              r.overrides_json));
  return {};
}

StoreResult<std::optional<CalendarEventRecord>> get_calendar_event(Connection& conn,
                                                                   std::string_view account_id,
                                                                   std::string_view event_id) {
  auto st = TRY(
      read(conn.prepare(std::string(kEventColumns) + "WHERE account_id = ?1 AND event_id = ?2")));
  TRY(read(bind_all(st, account_id, event_id)));
  if (!TRY(read(st.step()))) return std::optional<CalendarEventRecord>{};
  return std::optional<CalendarEventRecord>(TRY(map_cal_event_row(st)));
}

StoreResult<std::vector<CalendarEventRecord>> list_calendar_events(
    Connection& conn, const std::optional<std::string>& account_id,
    std::optional<std::int64_t> since_ms, std::optional<std::int64_t> until_ms) {
  // The condition that is always true lets every filter below start with AND, whichever of them
  // are present.
  std::string sql = std::string(kEventColumns) + "WHERE 1=1";
  if (account_id) sql += " AND account_id = ?";
  // A row with RDATEs recurs without a rule: its later instances may fall in the window
  // long after its own start and end, so it is windowed as a series. Its dates are kept in
  // the overrides object (older rows hold a plain list there, which carries none); CASE
  // keeps the JSON functions away from text that is not JSON.
  const std::string rdates =
      "COALESCE(CASE WHEN json_valid(overrides_json) THEN json_array_length(overrides_json, "
      "'$.rdates') END, 0) > 0";
  // This and the next condition are opposites, so a row falls under exactly one. COALESCE in the
  // date count matters here: without it, a row with no such dates would give NULL, NOT NULL is
  // again NULL, and the plain event would vanish from a window. A rule made of spaces counts as
  // none.
  const std::string single = "(rrule IS NULL OR length(trim(rrule)) = 0) AND NOT " + rdates;
  const std::string series = "((rrule IS NOT NULL AND length(trim(rrule)) > 0) OR " + rdates + ")";
  if (since_ms && until_ms) {
    // With a window of 100 to 200, a single event from 50 to 100 is left out, one from 50 to 101
    // is kept, and one starting at 200 is left out. A series from 10 to 20 is kept, as later
    // instances may fall inside.
    sql += " AND (( " + single + " AND end_ms > ? AND start_ms < ? ) OR ( " + series +
           " AND start_ms < ? ))";
  } else if (since_ms) {
    // Without an upper bound no series can be ruled out by its start, so only single events are
    // tested.
    sql += " AND (( " + single + " AND end_ms > ? ) OR " + series + ")";
  } else if (until_ms) {
    // Single events and series share the same upper test, so no split is needed.
    sql += " AND start_ms < ?";
  }
  sql += " ORDER BY start_ms ASC";

  auto st = TRY(sq(conn.prepare(sql)));
  int index = 0;
  // The placeholders are unnumbered, so values must be bound in the order in which the text was
  // built: account, since, until.
  const auto bind = [&](const auto& v) { return sq(bind_value(st, ++index, v)); };
  if (account_id) TRY(bind(*account_id));
  if (since_ms) TRY(bind(*since_ms));
  if (until_ms) TRY(bind(*until_ms));
  // The window form has two upper bounds, one for single events and one for series, so until is
  // bound a second time. With an account that makes four values.
  if (since_ms && until_ms) TRY(bind(*until_ms));

  std::vector<CalendarEventRecord> out;
  while (TRY(read(st.step()))) out.push_back(TRY(map_cal_event_row(st)));
  return out;
}

StoreResult<void> delete_calendar_event(Connection& conn, std::string_view account_id,
                                        std::string_view event_id) {
  auto n = TRY(execute(conn, "DELETE FROM calendar_events WHERE account_id = ?1 AND event_id = ?2",
                       account_id, event_id));
  // The count of deleted rows tells whether the event existed, without a lookup beforehand.
  if (n == 0) {
    return fail(StoreError::not_found("calendar event " + std::string(account_id) + "/" +
                                      std::string(event_id)));
  }
  return {};
}

StoreResult<std::uint64_t> sweep_calendar_events_before(Connection& conn,
                                                        std::string_view account_id,
                                                        std::int64_t cutoff_ms) {
  // A blank id is more likely a caller's mistake than a real calendar, so it is refused before
  // anything is deleted.
  if (blank(std::string(account_id))) {
    return fail(StoreError::conflict(
        "sweep_calendar_events_before: account_id is required (refusing an unscoped delete)"));
  }
  // The cutoff is strict: a row refreshed exactly at cutoff_ms stays. Take a stale e2 that shares
  // a non-blank href with e1, which has a rule: e2 is kept, even if its id lacks the marker. A
  // master does not protect itself, because the inner query asks for a different event id, so a
  // stale e1 with no other recurring row on its href is deleted.
  auto n = TRY(execute(
      conn,
      "DELETE FROM calendar_events WHERE account_id = ?1 AND updated_at_ms < ?2 AND "
      "instr(event_id, ?3) = 0 AND NOT ( href IS NOT NULL AND length(trim(href)) > 0 AND EXISTS ( "
      "SELECT 1 FROM calendar_events AS master WHERE master.account_id = "
      "calendar_events.account_id AND master.href = calendar_events.href AND master.event_id <> "
      "calendar_events.event_id AND master.rrule IS NOT NULL AND length(trim(master.rrule)) > 0 "
      ") )",
      account_id, cutoff_ms, kRecurrenceIdMarker));
  return static_cast<std::uint64_t>(n);
}

}  // namespace orlin::store
