#pragma once
// Write-ahead-log checkpoints and the write probe.
//
// The store runs in WAL mode. A second connection, held by `WalMaintenance`, folds the log
// back into the database from the maintenance task's own thread, so checkpoints never
// need the store lock. Until the main connection hands checkpointing over
// (`take_over_wal_checkpointing`), it checkpoints automatically after its commits.
//
// Handing checkpoints over does not leave the main connection's log to grow unchecked: a
// first sync commits far faster than a 30 s maintenance period folds, and a log of a
// gigabyte is written twice and makes every later truncation long. The main connection
// keeps a passive checkpoint of its own after a commit that leaves more than
// `kWriterCheckpointFrames` frames in the log (it never waits for anyone), so the log is
// folded between the writer's own batches and, once folded, written again from its start.
// The maintenance connection still truncates the file when the store is idle.
//
// A connection's busy timeout is 5 s at rest and 250 ms only during a Truncate
// checkpoint, which therefore waits at most about 250 ms for a reader before it reports
// itself busy. A busy checkpoint is a report, not an error.

#include <memory>
#include <mutex>

#include "core/result.h"
#include "store/db.h"
#include "store/store.h"

namespace orlin::store {

// 32 MiB of 4 KiB pages. A fold writes each page the log holds once, however many of the
// batches since the last fold rewrote it, and a sync's batches rewrite the same index leaves,
// interior pages and count rows again and again: the longer the span between folds, the
// fewer of those copies reach the database file. The log stays tens of MiB.
inline constexpr int kWriterCheckpointFrames = 8192;

// Runs "PRAGMA wal_checkpoint(PASSIVE|TRUNCATE)" on `conn` and measures the "-wal" file.
// Leaves the busy timeout alone.
Result<WalCheckpointReport, StoreError> read_wal_checkpoint_on(Connection& conn,
                                                               WalCheckpointMode mode);
// Passive as above; Truncate under a 250 ms busy timeout, restored to 5 s on every way
// out.
Result<WalCheckpointReport, StoreError> checkpoint_wal_on(Connection& conn, WalCheckpointMode mode);

// A shared handle to the checkpoint connection. Copies share one connection and one
// mutex; the connection closes with the last copy. Callable from any thread.
class WalMaintenance {
 public:
  explicit WalMaintenance(Connection conn);

  // Takes the handle's mutex and checkpoints. Once a checkpoint through the handle ended
  // abnormally while holding it, this and every later call fail with
  // "wal maintenance connection lock poisoned".
  Result<WalCheckpointReport, StoreError> checkpoint(WalCheckpointMode mode);

  // Test seam: runs `f` on the connection under the handle's mutex, exactly as a
  // checkpoint would.
  template <class F>
  auto with_connection_for_testing(F&& f) {
    std::lock_guard lock(state_->mutex);
    PoisonOnUnwind guard(*state_);
    return f(state_->conn);
  }

 private:
  struct State {
    std::mutex mutex;
    Connection conn;
    bool poisoned = false;
  };
  // Marks the state poisoned when the scope is left by an exception.
  class PoisonOnUnwind {
   public:
    explicit PoisonOnUnwind(State& s);
    ~PoisonOnUnwind();

   private:
    State& state_;
    int uncaught_;
  };

  std::shared_ptr<State> state_;
};

}  // namespace orlin::store
