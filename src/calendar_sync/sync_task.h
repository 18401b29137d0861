#pragma once
// The sync task of one host calendar account: a pass at once, then every 300 s after a
// success, or after a backoff of 1 s doubling up to 300 s after failures, reporting each
// pass to the host as `calendar_sync_status` events ("syncing", then "ok" or "error" and
// "backoff"). The shell holds one task per account id and replaces or cancels it when the
// host upserts or removes the account; nothing of the loop state outlives its task.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "calendar_sync/sync_pass.h"
#include "core/runtime.h"
#include "writer/sink.h"

namespace orlin::calendar_sync {

// "auth", "network", "parse", "not_found", "write_not_allowed", "unsupported", "conflict",
// "cursor_expired", "other".
std::string_view error_class(CalError::Kind kind);

// base × 2^min(failures-1, 32), capped by a non-zero maximum, at least 1 ms.
std::chrono::nanoseconds backoff_delay(std::chrono::nanoseconds base, std::chrono::nanoseconds max,
                                       std::uint32_t failures);

void emit_status(const writer::EventSink& sink, const std::string& account_id,
                 core::CalendarSyncState state, std::optional<std::int64_t> last_ok_ms,
                 std::optional<std::string> error_class, std::optional<std::int64_t> next_retry_ms);

// What a task needs besides its account.
struct SyncTaskContext {
  LockingCalPersist store;
  writer::EventSink sink;
  core::Clock* clock = &core::real_clock();
  // A fresh transport per pass; compiled-in trust in the daemon.
  std::function<calendar::CalDavHttpPtr()> make_transport;
};

// The loop; ends only when its task is cancelled.
boost::asio::awaitable<void> run_sync_loop(store::CalendarAccountRecord record,
                                           std::shared_ptr<const SessionCalendarCreds> creds,
                                           SyncTaskContext ctx);

// The shell's task handles, by calendar account id.
class CalendarSyncTasks {
 public:
  CalendarSyncTasks() = default;
  CalendarSyncTasks(const CalendarSyncTasks&) = delete;
  CalendarSyncTasks& operator=(const CalendarSyncTasks&) = delete;
  ~CalendarSyncTasks();

  // Cancels the account's running task, if any, and starts a new one.
  void spawn(const boost::asio::any_io_executor& ex, store::CalendarAccountRecord record,
             core::CalendarCredential credential, SyncTaskContext ctx);
  // Cancels the account's task; false when there was none.
  bool stop(const std::string& account_id);
  bool running(const std::string& account_id) const { return tasks_.contains(account_id); }

 private:
  std::map<std::string, core::JoinHandle<void>> tasks_;
};

// The configuration of an `upsert_calendar_account`: the command's text unless it is blank
// or "{}", else the stored account's (or "{}" for a new one).
boost::asio::awaitable<Result<std::string, std::string>> resolve_calendar_config(
    const LockingCalPersist& store, std::string account_id, std::string config_json);

}  // namespace orlin::calendar_sync
