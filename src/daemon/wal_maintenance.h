#pragma once
// Checkpoint maintenance: one long-lived task that folds the write-ahead log back into the
// database on the engine's schedule instead of SQLite's, so that a long reader (the host
// application) cannot make the log grow without bound unnoticed.
//
// At start the task asks the store to hand checkpointing over to its maintenance
// connection (the main connection's automatic checkpoints are then off). It checkpoints
// PASSIVE at once and then 30 s after the end of every pass; a pass whose log is larger
// than 64 MiB is followed at once by one TRUNCATE checkpoint. A TRUNCATE blocked by a
// reader's snapshot is reported once per episode, and its end once; a failed checkpoint is
// reported once and the schedule goes on; a store without a log ends the task after one
// line. Reports are single lines on standard error.
//
// With the maintenance connection, checkpoints take only that connection's own lock, never
// the store mutex, so account runtimes and the engine keep writing meanwhile. Without it,
// each pass is an ordinary store job. At most one pass runs at a time. The task is started
// by the serve loop after the start-up jobs and aborted at shutdown; a checkpoint already
// running on the blocking pool then finishes there.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/runtime.h"
#include "store/store.h"
#include "store/wal.h"
#include "writer/store_writer.h"

namespace orlin::daemon::wal_maintenance {

inline constexpr auto kPassInterval = std::chrono::seconds{30};
// A passive pass that leaves a larger log is followed by a truncating one.
inline constexpr std::uint64_t kTruncateAboveBytes = 67'108'864;

// One checkpoint on the store's maintenance connection; runs on a blocking-pool thread.
using MaintenanceCheckpoint =
    std::function<store::StoreResult<store::WalCheckpointReport>(store::WalCheckpointMode)>;

// Where the checkpoints run: the maintenance connection, or the shared store as store jobs.
using CheckpointSource = std::variant<MaintenanceCheckpoint, writer::StoreWriter>;

// The maintenance connection's handle as a checkpoint source.
MaintenanceCheckpoint from_maintenance_connection(store::WalMaintenance wal);

// Remembers whether a busy truncating checkpoint has been reported, so that one episode
// gives one busy line and one line of recovery.
class WalCheckpointLog {
 public:
  // The line to report for this checkpoint (after the component prefix), if any. Only
  // truncating checkpoints count: a passive one never waits for readers.
  std::optional<std::string> observe(const store::WalCheckpointReport& report);
  bool busy_reported() const { return busy_reported_; }

 private:
  bool busy_reported_ = false;
};

// Decimal digits, or "none".
std::string format_wal_bytes(std::optional<std::uint64_t> bytes);

// "Passive" / "Truncate".
std::string_view mode_name(store::WalCheckpointMode mode);

// The outcome of one pass: the report; Stop (the store has no log; the task ends); Failed
// (any other error, already reported).
struct Stop {
  bool operator==(const Stop&) const = default;
};
struct Failed {
  bool operator==(const Failed&) const = default;
};
using PassOutcome = std::variant<store::WalCheckpointReport, Stop, Failed>;

// One checkpoint in `mode` on `source`, reported through `log` and standard error. An
// abnormal end of a maintenance-connection checkpoint counts as a failed pass; with the
// shared store it is the store writer's unrecoverable failure.
boost::asio::awaitable<PassOutcome> checkpoint(CheckpointSource source, core::BlockingPool pool,
                                               WalCheckpointLog& log,
                                               store::WalCheckpointMode mode);

// The schedule on a chosen source; returns only after a Stop. `clock` must outlive it.
boost::asio::awaitable<void> run_on(CheckpointSource source, core::BlockingPool pool,
                                    core::Clock& clock);

// The maintenance task: takes checkpointing over from the main connection (one store job),
// falls back to the shared store when the store has no maintenance connection, then runs
// the schedule. `clock` must outlive it.
boost::asio::awaitable<void> run(writer::StoreWriter writer, core::Clock& clock);

}  // namespace orlin::daemon::wal_maintenance
