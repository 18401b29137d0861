#pragma once
// The calendar store: calendar accounts (`calendar_accounts`) and the events read from
// their calendars (`calendar_events`) inside the main database.
//
// A recurring event is stored once, as its master row with its rule, its source time zone
// and its exceptions; occurrence rows are never written. Expanding masters for a window
// happens when events are read for the host; the store only selects the rows that may
// have occurrences in that window. The JSON texts of attendees, excluded dates and
// overrides belong to the callers and are copied unchanged.
//
// Errors: statement failures go through the store's usual conversion, except that reading
// result rows of the lists, and anything but a missing row in the two `get` reads, is
// reported as Sqlite (never Corrupt). One bad row fails the whole list.
//
// All functions run on the caller's connection under the store lock; foreign keys are on,
// so an event of an unknown calendar account is refused.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/db.h"
#include "store/store.h"

namespace orlin::store {

// The marker in the identifier of a stored occurrence override.
inline constexpr std::string_view kRecurrenceIdMarker = "::rid::";

struct CalendarRecurrence {
  std::optional<std::string> tzid;
  std::optional<std::string> vtimezone;
  std::optional<std::string> start_local;
  std::string exdates_json = "[]";
  std::string overrides_json = "[]";

  // No time zone, no local start, and each JSON list "" or exactly "[]".
  bool is_empty() const;
  bool operator==(const CalendarRecurrence&) const = default;
};

struct CalendarEventRecord {
  std::string event_id;
  std::string account_id;
  std::optional<std::string> subject;
  std::int64_t start_ms = 0;  // start of the series for a recurring event
  std::int64_t end_ms = 0;
  bool all_day = false;
  std::optional<std::string> organizer_email;
  std::optional<std::string> location;
  std::string show_as = "unknown";
  std::string attendees_json = "[]";
  std::optional<std::string> rrule;  // blank or none: a single event
  std::optional<std::string> etag;
  std::optional<std::string> href;
  std::int64_t sequence = 0;
  std::int64_t updated_at_ms = 0;  // when the writer last refreshed the row
  CalendarRecurrence recurrence;
  bool operator==(const CalendarEventRecord&) const = default;
};

// The calendar that a connected mail account's sidecar keeps is stored under an id of its
// own, never under the mail account's id: the host names its own calendar accounts, so a
// host account and a mail account may carry the same id, and no operation on one may reach
// the other's rows. Ids beginning with this prefix belong to mail accounts' calendars; the
// host's are refused there.
inline constexpr std::string_view kProviderCalendarPrefix = "sidecar:";
inline constexpr std::string_view kProviderCalendarSuffix = ":calendar";

// "sidecar:" + mail account id + ":calendar".
std::string provider_calendar_id(std::string_view mail_account_id);
// The mail account whose calendar `calendar_account_id` is, or none for a host account.
std::optional<std::string> provider_calendar_owner(std::string_view calendar_account_id);
// True for ids the host may not give its own calendar accounts.
bool is_reserved_calendar_id(std::string_view calendar_account_id);
// The id the host knows a stored calendar account by: the mail account's id for a mail
// account's calendar, the stored id for the host's own.
std::string host_calendar_id(std::string_view calendar_account_id);
// The stored accounts that the host's `host_id` names, in lookup order: its own account
// of that id (unless the id is reserved), then the calendar of the mail account of that id.
std::vector<std::string> stored_calendar_ids(std::string_view host_id);
// Moves every calendar that an earlier build kept under its mail account's own id (its
// provider is "google" or "m365", its `config_json` has "managed_by" "provider_sidecar" and
// "mail_account_id" its own id, and a mail account of that id is stored) with its events to
// the id above, in one transaction. A host account with that configuration and another
// provider, or no such mail account, stays where it is. Idempotent; cheap when there is
// nothing to move. Returns the count.
StoreResult<std::uint64_t> separate_provider_calendars(Connection& conn);

// Reads the 20 event columns in record order from the current row.
StoreResult<CalendarEventRecord> map_cal_event_row(const Statement& st);

// Insert or update; `created_at_ms` is written only when the row is created.
StoreResult<void> upsert_calendar_account(Connection& conn, const CalendarAccountRecord& account);
// Every account, ascending by id.
StoreResult<std::vector<CalendarAccountRecord>> list_calendar_accounts(Connection& conn);
StoreResult<std::optional<CalendarAccountRecord>> get_calendar_account(Connection& conn,
                                                                       std::string_view account_id);
// The account and its events in one transaction; an unknown account is no error.
StoreResult<void> remove_calendar_account(Connection& conn, std::string_view account_id);

// Insert or replace every column (absent values clear the stored ones); last write wins.
StoreResult<void> upsert_calendar_event(Connection& conn, const CalendarEventRecord& event);
StoreResult<std::optional<CalendarEventRecord>> get_calendar_event(Connection& conn,
                                                                   std::string_view account_id,
                                                                   std::string_view event_id);
// Events that may have occurrences in [since, until), by start time (ties in any order):
// single events overlapping the window, recurring masters starting before `until` (all of
// them without an upper bound).
StoreResult<std::vector<CalendarEventRecord>> list_calendar_events(
    Connection& conn, const std::optional<std::string>& account_id,
    std::optional<std::int64_t> since_ms, std::optional<std::int64_t> until_ms);
// NotFound "calendar event <account>/<event>" when there is none.
StoreResult<void> delete_calendar_event(Connection& conn, std::string_view account_id,
                                        std::string_view event_id);
// Deletes the account's events last refreshed before `cutoff_ms` that a full read no
// longer delivered, keeping occurrence overrides (ids holding "::rid::", and rows sharing
// a resource with a recurring master). Conflict for a blank account id. Returns the count.
StoreResult<std::uint64_t> sweep_calendar_events_before(Connection& conn,
                                                        std::string_view account_id,
                                                        std::int64_t cutoff_ms);

}  // namespace orlin::store
