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
// gigabyte is written twice and makes every later truncation long. Every
// `kWriterCheckpointFrames` pages the store's batches write, a `LogFolder` folds them on a
// thread of its own through the maintenance connection, beside the writer's next batch.
// The main connection keeps a passive checkpoint of its own after a commit that leaves more
// than `kWriterInlineCheckpointFrames` frames in the log (it never waits for anyone): that
// bounds the log, and what the folds copied before it is not copied again. The log is
// written again from its start once folded. The maintenance connection still truncates
// the file when the store is idle.
//
// A connection's busy timeout is 5 s at rest and 250 ms only during a Truncate
// checkpoint, which therefore waits at most about 250 ms for a reader before it reports
// itself busy. A busy checkpoint is a report, not an error.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

#include "core/result.h"
#include "store/db.h"
#include "store/store.h"

namespace orlin::store {

// 32 MiB of 4 KiB pages. A fold writes each page the log holds once, however many of the
// batches since the last fold rewrote it, and a sync's batches rewrite the same index leaves,
// interior pages and count rows again and again: the longer the span between folds, the
// fewer of those copies reach the database file. The log stays tens of MiB.
inline constexpr int kWriterCheckpointFrames = 8192;
// The writer's own checkpoint, after a commit that leaves this many frames in the log: the
// folds beside its batches copy most of the log, but a fold that began while the writer
// wrote cannot start the log over.
inline constexpr int kWriterInlineCheckpointFrames = 2 * kWriterCheckpointFrames;

// Pages `conn` has written to the log since it was opened (SQLite's count of pages written
// from its cache).
std::int64_t pages_written(Connection& conn);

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
  // "wal maintenance connection lock poisoned". While a `TruncationHold` on the handle lives,
  // a Truncate runs as a Passive checkpoint (and reports that mode).
  Result<WalCheckpointReport, StoreError> checkpoint(WalCheckpointMode mode);

  // Taken by an import for its whole run: truncating stops every writer until the whole log
  // is copied and synced, a second or more beside an import, and the writer that waited
  // (the import's next batch) held the store lock throughout. The import's own folds keep
  // the log bounded meanwhile, and the first truncation after it cuts the file back.
  class TruncationHold {
   public:
    explicit TruncationHold(const WalMaintenance& wal);
    ~TruncationHold();
    TruncationHold(const TruncationHold&) = delete;
    TruncationHold& operator=(const TruncationHold&) = delete;

   private:
    std::shared_ptr<void> state_;
    std::atomic<int>& holds_;
  };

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
    std::atomic<int> truncation_holds{0};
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

// Folds the log into the database on a thread of its own, through the maintenance
// connection, once the writer has written `every_pages` pages since the last fold: a
// passive checkpoint copies them while the writer goes on with its next transaction, where
// the writer's own checkpoint held that transaction up (copying the pages, then syncing the
// log and the database). A fold copies only what was committed when it began, and the log
// starts over from its beginning only after a checkpoint that left nothing behind, so the
// writer's own checkpoint stays the bound of the log; it then has only what came since the
// last fold left to copy. One fold runs at a time: a commit that finds one still running
// leaves its pages to the next. A failed or busy fold leaves them to the next one too; what
// was committed is durable either way.
class LogFolder {
 public:
  // `written_now`: the writer's `pages_written` when the folding starts.
  LogFolder(WalMaintenance wal, std::int64_t every_pages, std::int64_t written_now);
  ~LogFolder();  // waits for a fold in progress
  LogFolder(const LogFolder&) = delete;
  LogFolder& operator=(const LogFolder&) = delete;

  // On the writer's thread, after a commit on `writer` that left no transaction open.
  void after_commit(Connection& writer);
  // Waits for the fold in progress, if any.
  void wait();
  // Waits for the fold in progress, then folds on this thread whatever the writer wrote since
  // the last fold began: the log is folded whole when it returns (unless a reader's snapshot
  // holds some of it back). `written_now` is the writer's `pages_written`, read by the
  // caller; the fold itself needs nothing of the writer, so the caller need not hold the
  // writer's lock meanwhile.
  void finish(std::int64_t written_now);

 private:
  WalMaintenance wal_;
  std::int64_t every_;
  std::int64_t written_at_fold_;  // the writer's count at the last fold
  std::atomic<bool> running_{false};  // set while `thread_` folds
  std::jthread thread_;
};

}  // namespace orlin::store
