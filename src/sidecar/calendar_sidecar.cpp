/*
 * Keeps an account's calendar in the local store in step with its Google or Microsoft calendar.
 * The endless loop runs one cycle at a time and turns its outcome into events, a log line and the
 * wait before the next one. A cycle checks the granted scope, picks a cursor, reads from the
 * provider and hands the result to the store step, which writes events, removals and lastly the
 * new cursor. The cursor pairs the provider's token with the time of the last full read, so that a
 * full read comes due again at intervals. The cycle's start time links the steps: it decides
 * whether a full read is due, stamps that read and is the cut-off for sweeping old rows.
 */
#include "sidecar/calendar_sidecar.h"

#include <limits>

#include "calendar_sync/config.h"
#include "calendar_sync/records.h"
#include "core/contacts.h"
#include "core/json.h"
#include "core/log.h"
#include "store/sqlite_store.h"

namespace orlin::sidecar {

namespace asio = boost::asio;
using calendar::CalError;
using calendar::GraphCalendarOutcome;
using core::CalendarSyncState;
using core::CapabilityState;
using core::ProviderCapability;

namespace {

// Whole milliseconds; a fraction is cut off toward zero.
std::int64_t ms_since_epoch(core::Clock::WallTime t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

// Each provider other than Google gets the Microsoft scope.
std::string_view wanted_scope(core::OAuthProvider provider) {
  return provider == core::OAuthProvider::Google ? kGoogleCalendarScope : kMicrosoftCalendarScope;
}

// Compares before adding, because signed overflow is undefined. With a five below the maximum and
// b = 10, a is greater than max - 10, so the maximum is returned.
std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
  if (b > 0 && a > std::numeric_limits<std::int64_t>::max() - b) {
    return std::numeric_limits<std::int64_t>::max();
  }
  if (b < 0 && a < std::numeric_limits<std::int64_t>::min() - b) {
    return std::numeric_limits<std::int64_t>::min();
  }
  return a + b;
}

std::int64_t saturating_sub(std::int64_t a, std::int64_t b) {
  // The minimum has no positive counterpart, so -b would overflow. For a >= 0 the true difference
  // lies above the range and is capped; for a negative a it fits, as -1 minus the minimum is
  // exactly the maximum.
  if (b == std::numeric_limits<std::int64_t>::min()) {
    return a >= 0 ? std::numeric_limits<std::int64_t>::max() : a - b;
  }
  return saturating_add(a, -b);
}

std::int64_t millis(core::Clock::Duration d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

// Lets both providers share one path although their source types differ. The source is taken by
// value so that it lives in this coroutine's frame while the sync uses it across suspensions. A
// source that could not be built returns its error without any sync.
template <class Source>
asio::awaitable<calendar::CalResult<GraphCalendarOutcome>> read_with(
    calendar::CalResult<Source> source, calendar::TimeWindow window,
    std::optional<std::string> cursor) {
  if (!source) co_return fail(std::move(source).error());
  co_return co_await sync_calendar(*source, std::move(window), std::move(cursor));
}

}  // namespace

// Answers none for text that is not a JSON object with a string "t" and an integer "full_ms"; the
// caller then goes on without a cursor instead of failing. Unknown keys are ignored.
std::optional<CalendarCursor> parse_calendar_cursor(std::string_view text) {
  auto value = core::json::parse(text);
  if (!value) return std::nullopt;
  const auto* object = value->as_object();
  if (!object) return std::nullopt;
  const core::json::Value* t = nullptr;
  const core::json::Value* full = nullptr;
  for (const auto& m : *object) {
    if (m.key == "t") t = &m.value;
    if (m.key == "full_ms") full = &m.value;
  }
  if (!t || !full || !t->as_string()) return std::nullopt;
  CalendarCursor out;
  out.t = *t->as_string();
  if (const auto* u = std::get_if<std::uint64_t>(&full->v)) {
    // An unsigned value above the signed maximum is rejected, since the cast below would turn it
    // into a negative time.
    if (*u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return std::nullopt;
    }
    out.full_ms = static_cast<std::int64_t>(*u);
  } else if (const auto* i = std::get_if<std::int64_t>(&full->v)) {
    out.full_ms = *i;
  } else {
    // A number that is held as neither integer type, or a value of another kind, makes the whole
    // cursor unusable.
    return std::nullopt;
  }
  return out;
}

// Writes the two keys that parse_calendar_cursor requires, so the names must change in both places
// together.
std::string encode_calendar_cursor(const CalendarCursor& cursor) {
  return core::json::to_text(core::json::Value(core::json::Value::Object{
      {"full_ms", core::json::Value(cursor.full_ms)}, {"t", core::json::Value(cursor.t)}}));
}

// Drops the token when there is no stored cursor, when it cannot be parsed, or when the last full
// read is too long ago. In the last case the old full-read time is still passed on.
CursorChoice choose_calendar_cursor(const std::optional<std::string>& stored,
                                    std::int64_t cycle_start_ms) {
  if (!stored) return {};
  auto parsed = parse_calendar_cursor(*stored);
  if (!parsed) return {};
  // The difference saturates because the stored time may be any integer: with the smallest
  // possible value it becomes the maximum and simply makes a full read due.
  if (saturating_sub(cycle_start_ms, parsed->full_ms) >= kFullReadEvery.count()) {
    return {std::nullopt, parsed->full_ms};
  }
  return {std::move(parsed->t), parsed->full_ms};
}

// The cursor is written last. Any store error returns before that, so this function leaves the old
// cursor in place and the next cycle can ask for the same changes again.
Result<void, CycleError> store_calendar_read(store::MailStore& store, const std::string& account_id,
                                             const std::string& calendar_id,
                                             const GraphCalendarOutcome& read,
                                             std::int64_t cycle_start_ms,
                                             std::int64_t previous_full_ms,
                                             std::int64_t written_ms) {
  bool every_event_stored = true;
  for (const auto& event : read.events) {
    auto row = calendar_sync::normalized_to_record(event, written_ms);
    // One event that cannot be converted does not stop the others, but it rules out the sweep
    // below, which could otherwise delete that event's older row.
    if (!row) {
      every_event_stored = false;
      continue;
    }
    // With a start of 1000 and a write time of 900 the row is stored as 1000 and so is not older
    // than the cut-off.
    if (row->updated_at_ms < cycle_start_ms) row->updated_at_ms = cycle_start_ms;
    if (auto w = store.upsert_calendar_event(*row); !w) return fail(CycleError::store(w.error()));
  }
  for (const auto& id : read.removed_ids) {
    auto d = store.delete_calendar_event(calendar_id, id);
    // A removal of an event that was never stored (a meeting cancelled before this account
    // saw it, which Graph reports even in full reads) leaves the store as the provider
    // wants it: failing here would stall the calendar on every cycle.
    if (!d && d.error().kind != store::StoreError::Kind::NotFound) {
      return fail(CycleError::store(d.error()));
    }
  }
  // Rows that this cycle did not touch may be deleted only if the read covered the full window and
  // each event was delivered and stored. In an incremental read a missing event just means that it
  // did not change.
  if (read.full_window && read.skipped == 0 && every_event_stored) {
    auto* sweeper = dynamic_cast<store::SqliteMailStore*>(&store);
    // The sweep is reached through the SQLite store; with another store type it is left out and
    // the function still succeeds.
    if (sweeper) {
      auto swept = sweeper->sweep_calendar_events_before(calendar_id, cycle_start_ms);
      if (!swept) return fail(CycleError::store(swept.error()));
    }
  }
  const std::string capability(kCalendarCapability);
  // A full read stamps the cursor with this cycle's start, while an incremental one carries the
  // earlier time forward: after a full read at 1000, an incremental read at 1500 stores its new
  // token with 1000. Stamping 1500 would keep postponing the next full read. Without a new token
  // the cursor is cleared, so the next cycle starts without one.
  auto cursor =
      read.next_token
          ? store.set_provider_cursor(
                account_id, capability,
                encode_calendar_cursor(
                    {*read.next_token, read.full_window ? cycle_start_ms : previous_full_ms}))
          : store.clear_provider_cursor(account_id, capability);
  if (!cursor) return fail(CycleError::store(cursor.error()));
  return {};
}

// Announces only that syncing has begun; the caller reports how it ended from the returned
// outcome. The reference parameters must stay alive until the coroutine finishes.
asio::awaitable<CycleOutcome> calendar_cycle_notify(const SidecarAccess& access,
                                                    const writer::StoreWriter& writer,
                                                    calendar::TimeWindow window,
                                                    const EmitEvent& emit, core::Clock& clock) {
  auto granted = co_await access.scopes->granted();
  if (!granted) co_return CycleError::scopes(std::move(granted.error()));
  // Checked before the first event, so an account without the scope is never shown as syncing.
  if (!core::oauth_scope_granted(*granted, wanted_scope(access.provider))) {
    co_return cycle_outcome::ScopeNotGranted{};
  }
  emit_capability(emit, access.account_id, ProviderCapability::Calendar, CapabilityState::Syncing,
                  std::nullopt, std::nullopt);
  emit_calendar_badge(emit, access.account_id, CalendarSyncState::Syncing, std::nullopt,
                      std::nullopt, std::nullopt);
  if (auto ensured = co_await ensure_calendar_account(access, writer, clock); !ensured) {
    co_return std::move(ensured.error());
  }
  // Taken before the read, so that rows written by this cycle are never older than the cut-off.
  const std::int64_t start_ms = ms_since_epoch(clock.wall_now());

  // Checked again before the write, because the store may have become poisoned while the network
  // read was suspended.
  if (writer.shared_store()->poisoned()) co_return CycleError::poisoned();
  // The account id is copied into the closure, so it does not depend on the caller's objects while
  // the writer runs it.
  auto stored = co_await writer.with_store([id = access.account_id](store::MailStore& s) {
    return s.get_provider_cursor(id, std::string(kCalendarCapability));
  });
  if (!stored) co_return CycleError::store(stored.error());
  CursorChoice choice = choose_calendar_cursor(*stored, start_ms);

  auto token = co_await access.tokens->current_access_token();
  if (!token) co_return CycleError::token(token.error());
  std::string authorization = "Bearer " + *token;
  calendar::CalDavHttpPtr http = access.net->calendar_http();
  // The reader tags the events with the calendar's own id, never the mail account's.
  const std::string calendar_id = store::provider_calendar_id(access.account_id);

  calendar::CalResult<GraphCalendarOutcome> read;
  if (access.provider == core::OAuthProvider::M365) {
    read = co_await read_with(calendar::GraphCalendarSource::remote(calendar_id, std::nullopt,
                                                                    std::move(authorization), http),
                              std::move(window), std::move(choice.cursor));
  } else {
    read = co_await read_with(calendar::GoogleCalendarSource::remote(
                                  calendar_id, "primary", std::move(authorization), http),
                              std::move(window), std::move(choice.cursor));
  }
  // Returns before anything is written, so stored events and cursor stay as they were.
  if (!read) co_return CycleError::from_cal(read.error());
  // Rows carry the time they were written, never below the cycle's start (the sweep's
  // cut-off), so a clock that moved back cannot make this read sweep its own rows.
  const std::int64_t written_ms = ms_since_epoch(clock.wall_now());

  if (writer.shared_store()->poisoned()) co_return CycleError::poisoned();
  // The read result is moved into the closure and must not be used after this point.
  auto wrote = co_await writer.with_store(
      [id = access.account_id, calendar_id, r = std::move(*read), start_ms, written_ms,
       previous = choice.previous_full_ms](store::MailStore& s) {
        return store_calendar_read(s, id, calendar_id, r, start_ms, previous, written_ms);
      });
  if (!wrote) co_return std::move(wrote.error());
  co_return cycle_outcome::Synced{};
}

// Has no exit of its own, so it runs until it is cancelled or an exception leaves it. Account
// access, writer and callback are held by value for that long; the clock is only referenced and
// must outlive the task.
asio::awaitable<void> run_calendar_sidecar(SidecarAccess access, writer::StoreWriter writer,
                                           EmitEvent emit, core::Clock& clock) {
  // Counts failures in a row and feeds the backoff; a success sets it to zero.
  std::uint32_t failures = 0;
  // Kept through later failures so that error events can still name the last success; empty until
  // the first one.
  std::optional<std::int64_t> last_ok_ms;
  for (;;) {
    // Computed anew in each round, so the window moves along with the clock.
    const auto window = calendar_sync::span_window_at(ms_since_epoch(clock.wall_now()), 30, 90);
    CycleOutcome outcome = co_await calendar_cycle_notify(access, writer, window, emit, clock);
    if (std::holds_alternative<cycle_outcome::Synced>(outcome)) {
      failures = 0;
      last_ok_ms = ms_since_epoch(clock.wall_now());
      emit_capability(emit, access.account_id, ProviderCapability::Calendar, CapabilityState::Ok,
                      last_ok_ms, std::nullopt);
      emit_calendar_badge(emit, access.account_id, CalendarSyncState::Ok, last_ok_ms, std::nullopt,
                          saturating_add(*last_ok_ms, millis(access.timing.interval)));
      co_await idle(clock, access, emit, access.timing.interval, ProviderCapability::Calendar,
                    CapabilityState::Ok, last_ok_ms, std::nullopt);
      continue;
    }
    // A missing scope is not a failure: the count stays as it is, no badge is sent, and the next
    // heartbeat checks again, which picks up a scope granted in the meantime.
    if (std::holds_alternative<cycle_outcome::ScopeNotGranted>(outcome)) {
      emit_capability(emit, access.account_id, ProviderCapability::Calendar,
                      CapabilityState::NotConnected, std::nullopt, std::nullopt);
      co_await clock.sleep_for(access.timing.heartbeat);
      continue;
    }
    const CycleError& error = std::get<CycleError>(outcome);
    // Stops at the maximum, since wrapping to zero would make a long series of failures look like
    // a fresh start to the backoff.
    if (failures < std::numeric_limits<std::uint32_t>::max()) ++failures;
    // Done before the wait, so the next cycle does not start with the token that this error
    // rejected.
    if (error.invalidate_token) co_await access.tokens->invalidate_access_token();
    emit_capability(emit, access.account_id, ProviderCapability::Calendar, CapabilityState::Error,
                    last_ok_ms, error.error_class);
    // Computed once, so the badge's next attempt, the log line and the actual wait agree.
    const auto delay = backoff(access.timing, failures);
    emit_calendar_badge(emit, access.account_id, CalendarSyncState::Backoff, last_ok_ms,
                        error.error_class,
                        saturating_add(ms_since_epoch(clock.wall_now()), millis(delay)));
    log_line(LogComponent::Engined, "calendar sync error for " + access.account_id + " (" +
                                        error.error_class + "): " + error.message +
                                        "; retrying in " + std::to_string(millis(delay)) + "ms");
    // The error class is read through a reference into outcome, which lives until this round ends
    // and so through the whole wait.
    co_await idle(clock, access, emit, delay, ProviderCapability::Calendar, CapabilityState::Error,
                  last_ok_ms, error.error_class);
  }
}

}  // namespace orlin::sidecar
