#pragma once
// Host edits of a CalDAV calendar account: checking a create, update or delete against the
// stored account and event before anything is sent (`calendar_write_prepare`,
// `calendar_delete_prepare`), and carrying a checked change out on the server and then in
// the store (`commit_calendar_write`, `commit_calendar_delete`).
//
// Preparation runs inside one store job (the caller holds the store lock) and never talks
// to a server; every check refuses rather than guesses, and a refusal changes nothing.
// It catches every failure itself, so calendar code can never leave the store's lock
// unusable. The commit runs on the account's serial write lane, outside the lock, and
// takes the lock only for its one local step.
//
// Also the host event's conversion into a stored row (`wire_to_row`) and the CalDAV
// settings of an account (`caldav_config_from_account`).

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <string>

#include "calendar/caldav_source.h"
#include "calendar/transport.h"
#include "calendar_sync/records.h"
#include "core/protocol/calendar.h"
#include "core/result.h"
#include "store/calendar_store.h"
#include "store/store.h"

namespace orlin::calendar_sync {

// A checked create or update, carried from the engine to the shell.
struct PreparedCalendarWrite {
  std::string provider;  // as stored
  calendar::CalDavConfig caldav;
  core::CalendarEventWire event;  // account id set; an update completed from the stored row
  bool write_enabled = false;
  bool intent_present = false;
  bool is_update = false;
};

// A checked delete, carried from the engine to the shell.
struct PreparedCalendarDelete {
  std::string provider;
  calendar::CalDavConfig caldav;
  std::string event_id;
  std::string href;                 // the stored href; never guessed
  std::optional<std::string> etag;  // the command's, else the stored one
  bool write_enabled = false;
  bool intent_present = false;
};

inline constexpr std::string_view kAcceptedButNotSaved =
    "the calendar server accepted the change, but saving it locally failed: ";
inline constexpr std::string_view kDeletedButNotRemoved =
    "the calendar server deleted the event, but removing it locally failed: ";

// The settings a write uses. The calendar URL loses its fragment: flags such as
// "orlin-full" belong to this daemon, and no fragment is ever part of a request target
// (RFC 9110 §7.1), so object names are joined onto the collection itself.
Result<calendar::CalDavConfig, std::string> caldav_config_from_account(
    const store::CalendarAccountRecord& record, const core::CalendarCredential& credential);

// The stored row of a host event, with an empty recurrence and `updated_at_ms` = now.
Result<store::CalendarEventRecord, std::string> wire_to_row(const core::CalendarEventWire& event,
                                                            std::int64_t now_ms);

// `credential` is the one the engine holds for the account, if any. Call with the store
// lock held.
Result<PreparedCalendarWrite, std::string> calendar_write_prepare(
    store::MailStore& store, const std::optional<core::CalendarCredential>& credential,
    const std::string& account_id, core::CalendarEventWire event, bool intent_present,
    bool is_update);
Result<PreparedCalendarDelete, std::string> calendar_delete_prepare(
    store::MailStore& store, const std::optional<core::CalendarCredential>& credential,
    const std::string& account_id, const std::string& event_id,
    const std::optional<std::string>& etag, bool intent_present);

// Writes the event on the server with its entity-tag preconditions, then stores the
// written event (an update keeps the stored recurrence details; notes are kept in the
// stored overrides). The written event, or the text to answer: the server's error as is,
// or `kAcceptedButNotSaved` + why when only the local step failed.
boost::asio::awaitable<Result<core::CalendarEventWire, std::string>> commit_calendar_write(
    PreparedCalendarWrite prepared, calendar::CalDavHttpPtr http, LockingCalPersist store);

// Deletes the stored href on the server with the chosen tag, then the local row (a row
// already gone counts as removed). Errors as for the write, with `kDeletedButNotRemoved`.
boost::asio::awaitable<Result<void, std::string>> commit_calendar_delete(
    PreparedCalendarDelete prepared, calendar::CalDavHttpPtr http, LockingCalPersist store);

}  // namespace orlin::calendar_sync
