#pragma once
// The offline operation queue: the one durable record of the message-level mail tasks
// (read state, star, labels, archive, move) and of the draft clean-ups after a confirmed
// resend, for every account of the daemon. A task is written here before it reaches the
// server, so it survives a restart or a lost network, is retried with backoff, and reaches
// the server in the order the host asked for it, per message. A later change of the same
// kind to the same message replaces an earlier one that has not reached the server yet
// (coalescing), so the server sees only the last wish.
//
// Rows live in the queue database (store/opqueue_store.h); this layer adds what is queued
// under which keys, coalescing, the failure classes and retry delays, and the grouping of
// live rows into per-message chains for replay. The same table holds the send-later and
// snooze schedule (send_later.h, snooze.h), whose statements run under this queue's lock.
//
// Locking: one mutex guards the queue database. Every operation holds it for its own
// statements only and runs them synchronously on the calling thread; it is never held
// across a server call (callers claim a row, talk to the server, then record the outcome).
// An exception escaping a holder poisons the mutex: every later operation stops with
// "opqueue mutex poisoned" on the runtime's panic path.
//
// Times are wall-clock milliseconds since the Unix epoch from the queue's clock (0 before
// the epoch); tests give a manual clock, which must outlive the queue.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/provider/error.h"
#include "core/provider/task.h"
#include "core/runtime.h"
#include "store/opqueue_store.h"
#include "store/store.h"

namespace orlin::account {

inline constexpr std::string_view kOpQueuePoisoned = "opqueue mutex poisoned";
// Target key prefix of a resend clean-up: each clean-up is a chain of its own.
inline constexpr std::string_view kResendCleanupPrefix = "resend-cleanup:";
// Marks a send whose outcome is not certain; such a send is never retried automatically.
inline constexpr std::string_view kSendUncertainTag = "[send-uncertain]";

// Wall-clock milliseconds since the Unix epoch; 0 when the clock is before the epoch.
std::int64_t wall_ms(const core::Clock& clock);

// Under which keys a task is queued: its chain (the message) and, for the kinds that may
// replace each other, the coalesce key.
struct QueueMeta {
  std::string target_key;
  std::optional<std::string> coalesce_key;
  bool operator==(const QueueMeta&) const = default;
};

// The keys of the six message-level kinds; none for every other kind (not queueable).
std::optional<QueueMeta> queue_meta(const core::MailTask& task);
bool is_queueable(const core::MailTask& task);

enum class FailureClass { Retry, Failed, Dead };

// How a failure of a queued operation ends, by the error's case (and, for Auth and Remote,
// its text).
FailureClass classify_failure(const core::ProviderError& error);

// The wait before a failed operation that has been claimed `attempts` times runs again:
// 1 s doubling per attempt after the first, at most 300 s.
std::int64_t retry_delay_ms(std::uint32_t attempts);

namespace enqueue_outcome {
struct Inserted {
  std::int64_t op_id = 0;
  bool operator==(const Inserted&) const = default;
};
struct Coalesced {
  std::int64_t op_id = 0;  // the existing row whose task was replaced
  bool operator==(const Coalesced&) const = default;
};
struct NotQueueable {
  bool operator==(const NotQueueable&) const = default;
};
}  // namespace enqueue_outcome
using EnqueueOutcome = std::variant<enqueue_outcome::Inserted, enqueue_outcome::Coalesced,
                                    enqueue_outcome::NotQueueable>;

class OfflineOpQueue {
 public:
  using Row = store::OpQueueRow;
  using Chain = std::vector<Row>;

  // The queue over an opened queue database. `clock` gives the wall clock of due times and
  // row bookkeeping; it must outlive the queue.
  explicit OfflineOpQueue(store::OpQueueStore store, core::Clock& clock = core::real_clock());
  OfflineOpQueue(const OfflineOpQueue&) = delete;
  OfflineOpQueue& operator=(const OfflineOpQueue&) = delete;

  // The queue file at `path` (store::OpQueueStore::open: the process key when installed).
  static store::StoreResult<std::shared_ptr<OfflineOpQueue>> open(
      const std::filesystem::path& path, core::Clock& clock = core::real_clock());
  // A queue over a fresh in-memory database with the same table and limits.
  static store::StoreResult<std::shared_ptr<OfflineOpQueue>> open_in_memory(
      core::Clock& clock = core::real_clock());

  // Exclusive access to the queue database until the guard goes; for the scheduler's own
  // statements. Never keep it across a suspension point.
  class Locked {
   public:
    store::OpQueueStore& store() { return queue_->store_; }
    store::OpQueueStore* operator->() { return &queue_->store_; }
    ~Locked();
    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;

   private:
    friend class OfflineOpQueue;
    explicit Locked(OfflineOpQueue& queue);
    OfflineOpQueue* queue_;
    std::unique_lock<std::mutex> lock_;
    int uncaught_;
  };
  Locked lock();

  std::int64_t now_ms() const { return wall_ms(*clock_); }

  // ---- account-wide ----
  store::StoreResult<std::size_t> purge_account(const std::string& account_id);
  // Conflict "rekey_account needs two distinct non-empty account ids" for equal or empty ids.
  store::StoreResult<std::size_t> rekey_account(const std::string& from_account_id,
                                                const std::string& to_account_id);

  // ---- inserting ----
  // Queues a message-level task: refuses a snooze move whose wake time does not parse
  // (Serde "snooze refused: ..."), coalesces into the newest live row of the same kind
  // queued after the message's last archive or move, or inserts a pending row (due now)
  // and arms or clears the message's snooze in the same transaction.
  store::StoreResult<EnqueueOutcome> enqueue(const std::string& account_id,
                                             const core::MailTask& task);
  // Queues the discard of a replaced draft, unless one of the same draft is already live.
  store::StoreResult<void> enqueue_resend_cleanup(const std::string& account_id,
                                                  const std::string& draft_id);

  // The stored task of a row; Serde with the reader's text when it cannot be decoded.
  static store::StoreResult<core::MailTask> task_of(const Row& row);

  // ---- recording an execution ----
  store::StoreResult<void> claim_inflight(std::int64_t op_id);
  store::StoreResult<void> mark_remote_acked(std::int64_t op_id);
  store::StoreResult<void> mark_done(std::int64_t op_id);
  // Back to pending after the backoff of its attempts, unless remote-acked; NotFound
  // "op <id>" when the row is gone.
  store::StoreResult<void> mark_retry(std::int64_t op_id, const std::string& error);
  store::StoreResult<void> mark_failed(std::int64_t op_id, const std::string& error);
  store::StoreResult<void> mark_dead(std::int64_t op_id, const std::string& error);
  // Classifies the failure (a Network error carrying the uncertain-send mark fails every
  // task but a read-state or star change) and records it.
  store::StoreResult<FailureClass> apply_failure_for(std::int64_t op_id,
                                                     const core::MailTask& task,
                                                     const core::ProviderError& error);
  store::StoreResult<FailureClass> apply_class(std::int64_t op_id, FailureClass cls,
                                               const core::ProviderError& error);

  // ---- reading ----
  // In-flight rows, and pending rows due now.
  store::StoreResult<std::vector<Row>> list_replayable(const std::string& account_id);
  // Every live (pending or in-flight) row.
  store::StoreResult<std::vector<Row>> list_for_reconnect(const std::string& account_id);
  // Failed and dead rows.
  store::StoreResult<std::vector<Row>> list_surfaced(const std::string& account_id);
  // Deletes the row whatever its status; no row is no error.
  store::StoreResult<void> dismiss(std::int64_t op_id);
  store::StoreResult<std::optional<Row>> get(std::int64_t op_id);
  // The live rows grouped by target key, chains in the order of their oldest row. Unless
  // `replay_all`, only chains whose oldest row may run now: a later operation of a message
  // never overtakes an earlier one that waits for its backoff.
  store::StoreResult<std::vector<Chain>> replay_groups(const std::string& account_id,
                                                       bool replay_all);
  // Live rows of the account with the same target key and a smaller id.
  store::StoreResult<std::vector<Row>> live_predecessors(const std::string& account_id,
                                                         const std::string& target_key,
                                                         std::int64_t op_id);
  // Whether the row exists and is pending or in flight.
  store::StoreResult<bool> is_live(std::int64_t op_id);

 private:
  std::mutex mutex_;
  bool poisoned_ = false;  // guarded by mutex_
  store::OpQueueStore store_;
  core::Clock* clock_;
};

using OfflineOpQueuePtr = std::shared_ptr<OfflineOpQueue>;

}  // namespace orlin::account
