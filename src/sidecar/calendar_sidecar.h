#pragma once
// The calendar sidecar of a standalone Gmail or Microsoft 365 account: each cycle reads the
// account's primary provider calendar (Google Calendar "primary", or the user's own Graph
// calendar view) for the window from 30 days back to 90 days ahead, writes the events under
// the account's provider-managed calendar account (kept read-only, see sidecar_sync.h),
// deletes what the provider reports removed, and keeps the provider's cursor so that most
// reads ask only for changes. Without the calendar scope in the account's grant nothing is
// read and the capability is "not_connected".
//
// The cursor row (capability "calendar") is `{"full_ms":<ms>,"t":"<provider cursor>"}`:
// `full_ms` is when the whole window was last read. A cursor whose full read is 24 hours
// old or more, a missing or unreadable one, and one the provider says has expired all lead
// to a read of the whole window. Only a complete read of the whole window sweeps the rows
// it no longer listed; changes read from a cursor arrive as updates and removals.
//
// The store is taken for the account row, the cursor read and the whole store step, never
// across a network exchange or a token request; a failed cycle leaves the cursor as it was
// and keeps what it wrote before failing.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "calendar/google_calendar.h"
#include "calendar/graph_calendar.h"
#include "core/runtime.h"
#include "sidecar/sidecar_sync.h"
#include "writer/store_writer.h"

namespace orlin::sidecar {

inline constexpr std::string_view kCalendarCapability = "calendar";
inline constexpr std::string_view kGoogleCalendarScope = calendar::kGoogleCalendarScope;
inline constexpr std::string_view kMicrosoftCalendarScope = "Calendars.Read";
// A cursor whose last full read is this old is not used.
inline constexpr std::chrono::milliseconds kFullReadEvery = std::chrono::hours(24);

struct CalendarCursor {
  std::string t;             // Google sync token or Graph delta link
  std::int64_t full_ms = 0;  // start of the last cycle that read the whole window
  bool operator==(const CalendarCursor&) const = default;
};

// An object with "t" a string and "full_ms" an integer that fits 64 signed bits; other
// members are ignored. Anything else is none.
std::optional<CalendarCursor> parse_calendar_cursor(std::string_view text);
// `{"full_ms":<n>,"t":"<t>"}`, compact.
std::string encode_calendar_cursor(const CalendarCursor& cursor);

// The cursor to read with and the full-read time to keep when the read is incremental.
struct CursorChoice {
  std::optional<std::string> cursor;
  std::int64_t previous_full_ms = 0;
  bool operator==(const CursorChoice&) const = default;
};
CursorChoice choose_calendar_cursor(const std::optional<std::string>& stored,
                                    std::int64_t cycle_start_ms);

// `fetch_window` with the cursor, and once more without it when the provider says the
// cursor expired (also when none was given).
template <class Source>
boost::asio::awaitable<calendar::CalResult<calendar::GraphCalendarOutcome>> sync_calendar(
    const Source& source, calendar::TimeWindow window, std::optional<std::string> cursor) {
  auto first = co_await source.fetch_window(window, std::move(cursor));
  if (!first && first.error().kind == calendar::CalError::Kind::SyncCursorExpired) {
    co_return co_await source.fetch_window(std::move(window), std::nullopt);
  }
  co_return first;
}

// The store step of one read, under the store lock the caller holds. `cycle_start_ms` is
// the sweep's cut-off and the new full-read time of a full read; rows are stamped
// `written_ms` (raised to the cut-off). A removal of an event that is not stored is no
// error. Events live under `calendar_id` (the mail account's calendar), the cursor under
// the mail account's `account_id`.
Result<void, CycleError> store_calendar_read(store::MailStore& store, const std::string& account_id,
                                             const std::string& calendar_id,
                                             const calendar::GraphCalendarOutcome& read,
                                             std::int64_t cycle_start_ms,
                                             std::int64_t previous_full_ms,
                                             std::int64_t written_ms);

boost::asio::awaitable<CycleOutcome> calendar_cycle_notify(const SidecarAccess& access,
                                                           const writer::StoreWriter& writer,
                                                           calendar::TimeWindow window,
                                                           const EmitEvent& emit,
                                                           core::Clock& clock);

// Runs until aborted.
boost::asio::awaitable<void> run_calendar_sidecar(SidecarAccess access, writer::StoreWriter writer,
                                                  EmitEvent emit, core::Clock& clock);

}  // namespace orlin::sidecar
