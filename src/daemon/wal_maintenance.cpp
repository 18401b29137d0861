/*
 * Folds the write-ahead log back into the database in repeated passes. run chooses the source
 * once, run_on repeats the passes on it, and checkpoint turns each result into a report, Stop or
 * Failed and writes the line that belongs to it, if there is one. Below that, on_source sends the
 * work either to the blocking pool or through the store writer. One WalCheckpointLog lives in
 * run_on's frame and goes by reference into each checkpoint, which is how a busy episode is
 * remembered from one pass to the next.
 */
#include "daemon/wal_maintenance.h"

#include <exception>
#include <string>
#include <utility>

#include "core/log.h"

namespace orlin::daemon::wal_maintenance {

namespace asio = boost::asio;
using store::StoreError;
using store::StoreResult;
using store::WalCheckpointMode;
using store::WalCheckpointReport;

namespace {

void report(std::string_view text) { log_line(LogComponent::Engined, text); }

// Runs a maintenance-connection checkpoint on the pool; an exception there is a failed
// pass, not a dead task: the store itself is untouched by this connection's trouble.
asio::awaitable<StoreResult<WalCheckpointReport>> on_maintenance_connection(
    MaintenanceCheckpoint checkpoint, core::BlockingPool pool, WalCheckpointMode mode) {
  co_return co_await core::run_blocking(
      std::move(pool),
      [checkpoint = std::move(checkpoint), mode]() -> StoreResult<WalCheckpointReport> {
        try {
          return checkpoint(mode);
        } catch (const std::exception& e) {
          return fail(StoreError::sqlite(std::string("wal checkpoint thread ended abnormally: ") +
                                         e.what()));
        } catch (...) {
          return fail(
              StoreError::sqlite("wal checkpoint thread ended abnormally: unknown exception"));
        }
      });
}

asio::awaitable<StoreResult<WalCheckpointReport>> on_source(CheckpointSource source,
                                                            core::BlockingPool pool,
                                                            WalCheckpointMode mode) {
  if (auto* maintenance = std::get_if<MaintenanceCheckpoint>(&source)) {
    co_return co_await on_maintenance_connection(std::move(*maintenance), std::move(pool), mode);
  }
  // The pool is not used on this branch. source lives in this coroutine's frame, so the writer
  // stays alive until its job has answered.
  co_return co_await std::get<writer::StoreWriter>(source).with_store(
      [mode](store::MailStore& s) { return s.checkpoint_wal(mode); });
}

}  // namespace

MaintenanceCheckpoint from_maintenance_connection(store::WalMaintenance wal) {
  // std::function needs a copyable target, so WalMaintenance must stay copyable; run_on copies the
  // source anew for each checkpoint.
  return [wal = std::move(wal)](WalCheckpointMode mode) mutable { return wal.checkpoint(mode); };
}

std::string format_wal_bytes(std::optional<std::uint64_t> bytes) {
  return bytes ? std::to_string(*bytes) : std::string("none");
}

std::string_view mode_name(WalCheckpointMode mode) {
  switch (mode) {
    case WalCheckpointMode::Passive:
      return "Passive";
    case WalCheckpointMode::Truncate:
      return "Truncate";
  }
  return "Passive";
}

std::optional<std::string> WalCheckpointLog::observe(const WalCheckpointReport& r) {
  // Returning before the flag is touched keeps an episode open across passive passes: Truncate
  // busy, Passive, Truncate not busy gives the busy line, nothing, then the recovery line.
  if (r.mode != WalCheckpointMode::Truncate) return std::nullopt;
  if (r.busy) {
    if (busy_reported_) return std::nullopt;
    busy_reported_ = true;
    // The 30 s is plain text here and has to change together with kPassInterval.
    return "wal: checkpoint busy (a reader holds a snapshot) \u2014 log=" +
           std::to_string(r.log_frames) + " checkpointed=" + std::to_string(r.checkpointed_frames) +
           " wal_bytes=" + format_wal_bytes(r.wal_bytes) + "; will retry in 30 s";
  }
  if (!busy_reported_) return std::nullopt;
  busy_reported_ = false;
  return "wal: checkpoint recovered \u2014 wal_bytes=" + format_wal_bytes(r.wal_bytes);
}

asio::awaitable<PassOutcome> checkpoint(CheckpointSource source, core::BlockingPool pool,
                                        WalCheckpointLog& log, WalCheckpointMode mode) {
  auto result = co_await on_source(std::move(source), std::move(pool), mode);
  if (result) {
    if (auto line = log.observe(*result)) report(*line);
    co_return *result;
  }
  // Tested before the general failure: as Failed it would leave run_on looping and repeat its line
  // at every pass.
  if (result.error().is_wal_unsupported()) {
    report("wal: " + std::string(store::kWalUnsupportedText) + "; checkpoint maintenance stopped");
    co_return Stop{};
  }
  // The log is not consulted on a failure, so an open busy episode lasts until a truncating
  // checkpoint comes back not busy.
  report("wal: checkpoint " + std::string(mode_name(mode)) +
         " failed: " + result.error().display());
  co_return Failed{};
}

asio::awaitable<void> run_on(CheckpointSource source, core::BlockingPool pool, core::Clock& clock) {
  WalCheckpointLog log;
  for (bool first = true;; first = false) {
    // Sleeping at the top of the loop counts the interval from the end of the previous pass, its
    // truncation included.
    if (!first) co_await clock.sleep_for(kPassInterval);
    const PassOutcome passive = co_await checkpoint(source, pool, log, WalCheckpointMode::Passive);
    if (std::holds_alternative<Stop>(passive)) co_return;
    const auto* report = std::get_if<WalCheckpointReport>(&passive);
    // After a Failed pass the pointer is null, and an unknown size is an empty optional; neither
    // leads to a truncation. A log of exactly 67108864 bytes does not either, one of 67108865
    // does.
    if (report && report->wal_bytes && *report->wal_bytes > kTruncateAboveBytes) {
      const PassOutcome truncate =
          co_await checkpoint(source, pool, log, WalCheckpointMode::Truncate);
      if (std::holds_alternative<Stop>(truncate)) co_return;
    }
  }
}

asio::awaitable<void> run(writer::StoreWriter writer, core::Clock& clock) {
  auto wal = co_await writer.with_store(
      [](store::MailStore& s) { return s.take_over_wal_checkpointing(); });
  // A copy, so that writer can still supply the pool below once source holds the maintenance
  // connection instead.
  CheckpointSource source = writer;
  if (wal) {
    source = from_maintenance_connection(std::move(*wal));
  } else {
    report("wal: no maintenance connection; checkpointing under the store lock");
  }
  co_await run_on(std::move(source), writer.pool(), clock);
}

}  // namespace orlin::daemon::wal_maintenance
