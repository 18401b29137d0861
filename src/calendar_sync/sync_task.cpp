/*
 * Runs the repeating sync of a calendar account and keeps the handles of the running tasks.
 * Spawning derives the credentials, then starts a coroutine that repeats pass, status events and
 * sleep, carrying the record, the failure count and the last success time from one round to the
 * next. Those live in the coroutine frame, so a replaced task begins afresh. The loop ends by
 * itself when a pass reports that its account was superseded; otherwise aborting the handle ends
 * it. Resolving a configuration is separate and touches just the store.
 */
#include "calendar_sync/sync_task.h"

#include <cstdio>
#include <limits>

#include "core/text.h"

namespace orlin::calendar_sync {

namespace {

// Reads the injected clock, so a manual clock in tests controls the reported times.
std::int64_t wall_ms(const core::Clock& clock) {
  using namespace std::chrono;
  return duration_cast<milliseconds>(clock.wall_now().time_since_epoch()).count();
}

// An addition overflows only when both operands have the same sign, so the sign of b tells which
// limit was crossed: the maximum plus 1 stays at the maximum.
std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  if (__builtin_add_overflow(a, b, &out)) {
    return b > 0 ? std::numeric_limits<std::int64_t>::max()
                 : std::numeric_limits<std::int64_t>::min();
  }
  return out;
}

// Truncates toward zero: 1,999,999 ns becomes 1 ms.
std::int64_t to_ms(std::chrono::nanoseconds d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

}  // namespace

std::string_view error_class(CalError::Kind kind) {
  switch (kind) {
    case CalError::Kind::Auth:
      return "auth";
    case CalError::Kind::Network:
      return "network";
    case CalError::Kind::Parse:
      return "parse";
    case CalError::Kind::NotFound:
      return "not_found";
    case CalError::Kind::WriteNotAllowed:
      return "write_not_allowed";
    case CalError::Kind::ProviderUnsupported:
      return "unsupported";
    case CalError::Kind::Conflict:
      return "conflict";
    case CalError::Kind::SyncCursorExpired:
      return "cursor_expired";
    case CalError::Kind::Other:
      return "other";
  }
  // Reached when kind holds a value that is none of the enumerators. Having no default label in
  // the switch lets compilers warn when a new kind is not handled.
  return "other";
}

std::chrono::nanoseconds backoff_delay(std::chrono::nanoseconds base, std::chrono::nanoseconds max,
                                       std::uint32_t failures) {
  // Counts of 0 and 1 both give the plain base. With a base of 1 s, 3 failures give a shift of 2
  // and a delay of 4 s.
  const std::uint32_t n = failures == 0 ? 0 : failures - 1;
  // Holding the shift at 32 keeps it below the 64-bit width, past which shifting is undefined.
  const std::uint32_t k = n < 32 ? n : 32;
  // A negative base counts as zero; cast directly to unsigned it would become a huge delay.
  const auto base_ns = static_cast<std::uint64_t>(base.count() < 0 ? 0 : base.count());
  std::uint64_t delay = 0;
  // A base of 5 s times 2^32 no longer fits in 64 bits, so the product is pinned to the maximum
  // instead of wrapping to a short delay.
  if (__builtin_mul_overflow(base_ns, std::uint64_t{1} << k, &delay)) {
    delay = std::numeric_limits<std::uint64_t>::max();
  }
  const auto max_ns = static_cast<std::uint64_t>(max.count() < 0 ? 0 : max.count());
  // A zero or negative maximum means no cap.
  if (max_ns != 0 && delay > max_ns) delay = max_ns;
  constexpr std::uint64_t kMinNs = 1'000'000;
  // The floor comes after the cap and so wins over a smaller maximum. It also keeps a zero base
  // from producing a retry without a pause.
  if (delay < kMinNs) delay = kMinNs;
  // Durations are signed: a delay beyond them waits as long as one can.
  if (delay > std::uint64_t(std::numeric_limits<std::int64_t>::max())) {
    return std::chrono::nanoseconds::max();
  }
  return std::chrono::nanoseconds(static_cast<std::int64_t>(delay));
}

void emit_status(const writer::EventSink& sink, const std::string& account_id,
                 core::CalendarSyncState state, std::optional<std::int64_t> last_ok_ms,
                 std::optional<std::string> error_class,
                 std::optional<std::int64_t> next_retry_ms) {
  sink.emit(core::engine_event::CalendarSyncStatus{account_id, state, last_ok_ms,
                                                   std::move(error_class), next_retry_ms});
}

// Takes its arguments by value, so the coroutine frame owns them for as long as the loop runs.
// Each round emits Syncing, awaits one pass, then emits either Ok, or Error followed by Backoff,
// and sleeps.
boost::asio::awaitable<void> run_sync_loop(store::CalendarAccountRecord record,
                                           std::shared_ptr<const SessionCalendarCreds> creds,
                                           SyncTaskContext ctx) {
  using core::CalendarSyncState;
  const CalendarRuntime runtime(ctx.store);
  std::uint32_t failures = 0;
  std::optional<std::int64_t> last_ok_ms;
  // A copy, because record is overwritten after each pass.
  const std::string id = record.account_id;
  for (;;) {
    emit_status(ctx.sink, id, CalendarSyncState::Syncing, last_ok_ms, std::nullopt, std::nullopt);
    auto report =
        co_await runtime.run_pass(record, *creds, ctx.make_transport(), default_sync_window());
    // The next pass starts from the row as this one left it (a rewritten URL), whether or
    // not it succeeded: its guard compares against the stored row.
    record = std::move(report.record);
    if (report.superseded) {
      // The host removed or saved the account while it synced: the command that did it
      // stops or replaces this task, and nothing is reported for the account it read.
      co_return;
    }
    // Refers into report, which lives until the end of this round; moving the record out of it
    // above leaves this member alone.
    const auto& outcome = report.events_stored;
    if (outcome) {
      failures = 0;
      last_ok_ms = wall_ms(*ctx.clock);
      const auto wait =
          std::chrono::duration_cast<std::chrono::nanoseconds>(std::max<std::chrono::nanoseconds>(
              CalendarRuntime::kPassInterval, std::chrono::milliseconds(1)));
      // The next run is computed from the success time already read, so the two values in the
      // event differ by exactly the interval.
      emit_status(ctx.sink, id, CalendarSyncState::Ok, last_ok_ms, std::nullopt,
                  saturating_add(*last_ok_ms, to_ms(wait)));
      // The sleep starts after the pass has ended, so passes of one task don't overlap and a slow
      // pass pushes the next one back.
      co_await ctx.clock->sleep_for(wait);
      continue;
    }
    // Stops at the maximum; wrapping to 0 would drop the backoff to its base again.
    if (failures < std::numeric_limits<std::uint32_t>::max()) ++failures;
    const std::string cls(error_class(outcome.error().kind));
    // Error states what failed and carries no retry time; the Backoff event below repeats the
    // class and adds the time.
    emit_status(ctx.sink, id, CalendarSyncState::Error, last_ok_ms, cls, std::nullopt);
    const auto delay =
        backoff_delay(CalendarRuntime::kBackoffBase, CalendarRuntime::kBackoffMax, failures);
    emit_status(ctx.sink, id, CalendarSyncState::Backoff, last_ok_ms, cls,
                saturating_add(wall_ms(*ctx.clock), to_ms(delay)));
    const std::string line = "orlin-mail-engined: calendar sync error for " + id + " (" + cls +
                             "): " + outcome.error().text() + "; retrying in " +
                             std::to_string(to_ms(delay)) + "ms\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    co_await ctx.clock->sleep_for(delay);
  }
}

CalendarSyncTasks::~CalendarSyncTasks() {
  for (auto& [id, task] : tasks_) task.abort();
}

void CalendarSyncTasks::spawn(const boost::asio::any_io_executor& ex,
                              store::CalendarAccountRecord record,
                              core::CalendarCredential credential, SyncTaskContext ctx) {
  // The old entry has to go first: emplace leaves an existing key untouched, and the new handle
  // would not be kept.
  stop(record.account_id);
  auto creds = std::make_shared<const SessionCalendarCreds>(
      SessionCalendarCreds::for_account(record, std::move(credential)));
  // Copied beforehand because the emplace call below moves record into the loop.
  const std::string id = record.account_id;
  tasks_.emplace(
      id, core::spawn(ex, run_sync_loop(std::move(record), std::move(creds), std::move(ctx))));
}

// Erasing the entry makes running() false at once.
bool CalendarSyncTasks::stop(const std::string& account_id) {
  auto it = tasks_.find(account_id);
  if (it == tasks_.end()) return false;
  it->second.abort();
  tasks_.erase(it);
  return true;
}

// Trimming serves the comparison alone; text that counts as a configuration is returned exactly as
// sent, spaces included. The store is held by reference and must outlive the coroutine, while both
// strings are owned by its frame.
boost::asio::awaitable<Result<std::string, std::string>> resolve_calendar_config(
    const LockingCalPersist& store, std::string account_id, std::string config_json) {
  const auto trimmed = core::trim_white_space(config_json);
  if (!trimmed.empty() && trimmed != "{}") co_return config_json;
  auto stored = co_await store.call(
      [id = std::move(account_id)](store::MailStore& s) { return s.get_calendar_account(id); });
  // The result has three layers: the call into the store, the lookup inside it, and the row that
  // may be absent. A poisoned store is reported by its bare marker text, without the formatting
  // other errors get.
  if (!stored)
    co_return fail(stored.error().detail == kCalendarStorePoisoned
                       ? std::string(kCalendarStorePoisoned)
                       : stored.error().text());
  if (!*stored) co_return fail("upsert_calendar_account: " + stored->error().display());
  if (!**stored) co_return std::string("{}");
  co_return (**stored)->config_json;
}

}  // namespace orlin::calendar_sync
