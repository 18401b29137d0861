/*
 * Runs write-ahead-log checkpoints and decides when they happen. A checkpoint through the shared
 * handle takes its mutex, may be downgraded from Truncate to Passive, runs under a temporary busy
 * timeout if it truncates, and ends by measuring the log file. The folder watches the writer's
 * page count after commits and starts a passive checkpoint on its own thread once enough pages
 * have been written. Its counters belong to the calling thread; only `running_` is shared with the
 * folding thread.
 */
#include "store/wal.h"

#include <sys/stat.h>

#include <cerrno>
#include <exception>
#include <system_error>

#include "store/files.h"

namespace orlin::store {

namespace {

constexpr int kRestBusyMs = 5000;
constexpr int kTruncateBusyMs = 250;

}  // namespace

Result<WalCheckpointReport, StoreError> read_wal_checkpoint_on(Connection& conn,
                                                               WalCheckpointMode mode) {
  WalCheckpointReport report;
  report.mode = mode;
  {
    auto st = conn.prepare(mode == WalCheckpointMode::Passive ? "PRAGMA wal_checkpoint(PASSIVE)"
                                                              : "PRAGMA wal_checkpoint(TRUNCATE)");
    if (!st) return fail(store_error_from(st.error()));
    auto row = st->step();
    if (!row) return fail(store_error_from(row.error()));
    if (!*row) return fail(store_error_from(wrapper_error(std::string(kNoRowsText))));
    // Each read runs only if the one before it succeeded, otherwise the earlier error is passed
    // along, so checking `done` covers all three.
    auto busy = st->get_int64(0);
    auto log = busy ? st->get_int64(1) : busy;
    auto done = log ? st->get_int64(2) : log;
    if (!done) return fail(store_error_from(done.error()));
    report.busy = *busy != 0;
    report.log_frames = *log;
    report.checkpointed_frames = *done;
  }
  auto name = conn.filename();
  // Without a file name, or with one that `lossy_text` would change, the log's path cannot be
  // relied on, so `wal_bytes` stays unset, which is different from 0.
  if (!name || lossy_text(*name) != *name) return report;
  const std::string wal = *name + "-wal";
  struct stat st {};
  if (::stat(wal.c_str(), &st) == 0) {
    report.wal_bytes = static_cast<std::uint64_t>(st.st_size);
  } else if (errno == ENOENT) {
    report.wal_bytes = 0;
  } else {
    return fail(StoreError::sqlite("reading WAL size of " + wal + ": " +
                                   std::error_code(errno, std::generic_category()).message()));
  }
  return report;
}

Result<WalCheckpointReport, StoreError> checkpoint_wal_on(Connection& conn,
                                                          WalCheckpointMode mode) {
  // A passive checkpoint never waits on the busy handler, so the timeout needs no change.
  if (mode == WalCheckpointMode::Passive) return read_wal_checkpoint_on(conn, mode);
  if (auto r = conn.busy_timeout(kTruncateBusyMs); !r) return fail(store_error_from(r.error()));
  // Restores the resting timeout however this scope is left; the explicit restore below
  // reports its failure, this one only makes sure.
  struct Restore {
    Connection& c;
    ~Restore() { (void)c.busy_timeout(kRestBusyMs); }
  } restore{conn};
  auto result = read_wal_checkpoint_on(conn, mode);
  auto back = conn.busy_timeout(kRestBusyMs);
  if (back) return result;
  // Even a successful checkpoint is returned as an error here, because the caller must learn that
  // the resting timeout was not put back.
  if (result) {
    return fail(StoreError::sqlite("busy_timeout restore failed after WAL checkpoint: " +
                                   back.error().message));
  }
  return fail(StoreError::sqlite("WAL checkpoint failed (" + result.error().display() +
                                 "); busy_timeout restore also failed: " + back.error().message));
}

WalMaintenance::WalMaintenance(Connection conn) : state_(std::make_shared<State>()) {
  state_->conn = std::move(conn);
}

WalMaintenance::PoisonOnUnwind::PoisonOnUnwind(State& s)
    : state_(s), uncaught_(std::uncaught_exceptions()) {}

WalMaintenance::PoisonOnUnwind::~PoisonOnUnwind() {
  // Comparing with the count at construction tells a new exception from one already in flight: 0
  // to 1 poisons, 1 to 1 does not. A checkpoint that returns an error does not poison.
  if (std::uncaught_exceptions() > uncaught_) state_.poisoned = true;
}

Result<WalCheckpointReport, StoreError> WalMaintenance::checkpoint(WalCheckpointMode mode) {
  std::lock_guard lock(state_->mutex);
  if (state_->poisoned) return fail(StoreError::sqlite("wal maintenance connection lock poisoned"));
  // Declared after the lock, so it is destroyed first and writes `poisoned` while the mutex is
  // still held.
  PoisonOnUnwind guard(*state_);
  if (mode == WalCheckpointMode::Truncate && state_->truncation_holds.load() > 0) {
    mode = WalCheckpointMode::Passive;
  }
  return checkpoint_wal_on(state_->conn, mode);
}

std::int64_t pages_written(Connection& conn) {
  int current = 0;
  int highest = 0;
  (void)sqlite3_db_status(conn.raw(), SQLITE_DBSTATUS_CACHE_WRITE, &current, &highest, 0);
  return current;
}

// Keeps a share of the state, so the counter that `holds_` refers to outlives the handle it came
// from. Holds are counted, so truncation resumes only when the last one ends.
WalMaintenance::TruncationHold::TruncationHold(const WalMaintenance& wal)
    : state_(wal.state_), holds_(wal.state_->truncation_holds) {
  ++holds_;
}

WalMaintenance::TruncationHold::~TruncationHold() { --holds_; }

LogFolder::LogFolder(WalMaintenance wal, std::int64_t every_pages, std::int64_t written_now)
    : wal_(std::move(wal)),
      every_(every_pages),
      written_at_fold_(written_now) {}

LogFolder::~LogFolder() { wait(); }

void LogFolder::after_commit(Connection& writer) {
  const std::int64_t written = pages_written(writer);
  // A count that went back (the statistic was reset) starts the measure again.
  if (written < written_at_fold_) written_at_fold_ = written;
  // With `every_` 64 and the last fold at 100, a count of 116 returns here, while 196 starts a
  // fold and becomes the new mark. While a fold runs the mark stays put, so those pages count
  // towards the next.
  if (written - written_at_fold_ < every_ || running_.load()) return;
  written_at_fold_ = written;
  if (thread_.joinable()) thread_.join();  // ended: `running_` is clear
  // Set before the thread starts, so that the thread's own clearing cannot be overwritten.
  running_.store(true);
  // The folder outlives the thread: its destructor joins it.
  thread_ = std::jthread([this] {
    (void)wal_.checkpoint(WalCheckpointMode::Passive);
    running_.store(false);
  });
}

void LogFolder::wait() {
  if (thread_.joinable()) thread_.join();
}

void LogFolder::finish(std::int64_t written_now) {
  wait();
  // An equal count means nothing was written since the last fold was started. Any difference
  // folds, however far below `every_`.
  if (written_now == written_at_fold_) return;
  written_at_fold_ = written_now;
  (void)wal_.checkpoint(WalCheckpointMode::Passive);
}

}  // namespace orlin::store
