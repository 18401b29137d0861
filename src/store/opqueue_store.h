#pragma once
// The offline operation queue's own database: one SQLite file beside the main database,
// encrypted with the process store key when one is installed, holding the single table
// `offline_op_queue`. It keeps the mail tasks still to be carried out on the server (and
// those that failed and are shown to the user), and the rows of the send-later and snooze
// schedule.
//
// Row statuses: "pending" and "in_flight" are live; those two plus "scheduled",
// "send_claimed" and "awaiting_confirm" are held; "failed" and "dead" are surfaced; "done"
// is set just before a row is deleted. An op that the server has applied
// (`remote_acked`) is never claimed, retried, replaced or promoted again.
//
// Limits, fixed when the store is built: an insert is refused once the account has 512
// live rows (pending inserts) or 512 held rows (scheduled inserts), and every insert keeps
// only the newest 64 surfaced rows of its account.
//
// The file has no schema version: the table and its indexes are created IF NOT EXISTS on
// every open. Payloads carry their own format version (opqueue_payload.h); a pending or
// in-flight row whose version this engine does not know makes every read that meets it
// fail, and stays in the table untouched.
//
// Ownership and threads: an `OpQueueStore` owns its one connection (opened without
// SQLite's mutex) and is used by one thread at a time; its owner serialises all use with a
// mutex. Single statements are atomic; multi-step changes go through `in_transaction`
// ("BEGIN IMMEDIATE", so a step never has to upgrade a read lock). Another connection
// holding the file's lock makes a statement wait up to 5 s before it fails.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.h"
#include "store/db.h"
#include "store/files.h"
#include "store/store.h"
#include "store/store_key.h"

namespace orlin::store {

// The queue file beside the main database, and its name.
inline constexpr std::string_view kOpQueueFileName = "orlin-mail-opqueue.sqlite";
// The directory of `db_path` ("." when it has none) joined with the queue file name.
fs::path opqueue_path_for(const fs::path& db_path);

namespace op_status {
inline constexpr std::string_view kPending = "pending";
inline constexpr std::string_view kInFlight = "in_flight";
inline constexpr std::string_view kFailed = "failed";
inline constexpr std::string_view kDead = "dead";
inline constexpr std::string_view kScheduled = "scheduled";
inline constexpr std::string_view kSendClaimed = "send_claimed";
inline constexpr std::string_view kAwaitingConfirm = "awaiting_confirm";
inline constexpr std::string_view kDone = "done";
}  // namespace op_status

// An op to insert. `task_json` is the payload without its version member.
struct NewOp {
  std::string account_id;
  std::string task_json;
  std::string target_key;
  std::optional<std::string> coalesce_key;
  bool operator==(const NewOp&) const = default;
};

// One row as read back.
struct OpQueueRow {
  std::int64_t id = 0;
  std::string account_id;
  std::string task_json;  // as stored, with its "v" member
  std::string target_key;
  std::optional<std::string> coalesce_key;
  std::string status;
  bool remote_acked = false;
  std::uint32_t attempts = 0;  // the stored count modulo 2^32
  std::int64_t next_attempt_ms = 0;
  std::optional<std::string> last_error;
  std::int64_t created_at_ms = 0;
  std::int64_t updated_at_ms = 0;
  bool operator==(const OpQueueRow&) const = default;
};

// Mode 0600 on the queue file when its permission bits are anything else; Open with the
// I/O error's text when its metadata cannot be read or its mode set.
StoreResult<void> tighten_queue_file(const fs::path& path);
// `tighten_queue_file` on path + "-wal" and path + "-shm" when they exist.
StoreResult<void> tighten_queue_sidecars(const fs::path& path);

// Maps one result row of the twelve columns in table order. A pending or in-flight row
// whose payload version is not supported fails as a conversion error of column 2:
// Sqlite "Conversion error from type Text at index: 2, <message>".
StoreResult<OpQueueRow> row_from(const Statement& st);

class OpQueueStore {
 public:
  static constexpr std::size_t kCap = 512;
  static constexpr std::size_t kRetainSurfaced = 64;

  // `open_with_key` with the installed process key, or without a key when none is.
  static StoreResult<OpQueueStore> open(const fs::path& path);
  // Creates the file when it is missing. With a key, an interrupted encryption of the file
  // is finished or rolled back and a plaintext file is encrypted in place first; without
  // one, an encrypted file gives KeyUnavailable key-missing. The file and its companions
  // end owner-only. A wrong key gives KeyUnavailable key-rejected; other failures Open (or
  // Schema when the table cannot be created). A failed open holds no connection.
  static StoreResult<OpQueueStore> open_with_key(const fs::path& path, const StoreKey* key);
  // An unkeyed in-memory database with the same table and limits; its rows go with it.
  static StoreResult<OpQueueStore> open_in_memory();
  // Creates the table and indexes on an opened connection (Schema on failure).
  static StoreResult<OpQueueStore> from_conn(Connection conn);

  OpQueueStore(OpQueueStore&&) noexcept = default;
  OpQueueStore& operator=(OpQueueStore&&) noexcept = default;
  OpQueueStore(const OpQueueStore&) = delete;
  OpQueueStore& operator=(const OpQueueStore&) = delete;

  std::size_t cap() const { return cap_; }
  std::size_t retain_surfaced() const { return retain_surfaced_; }

  // ---- counts ----
  StoreResult<std::size_t> live_count(const std::string& account_id);
  StoreResult<std::size_t> held_count(const std::string& account_id);

  // ---- inserts ----
  // Versions the payload, deletes every done row, prunes the account's surfaced rows to
  // the newest 64, refuses at the cap (Sqlite "offline op queue at cap (512) for account
  // <id>"), then inserts a pending row. Returns the new op id. Atomic only inside
  // `in_transaction`: a refusal does not by itself undo the deletions.
  StoreResult<std::int64_t> insert_pending(const NewOp& op);
  // The same for a schedule row due at `due_ms`, counting held rows against the cap; the
  // refusal text ends with " — the schedule was not stored".
  StoreResult<std::int64_t> insert_scheduled(const NewOp& op, std::int64_t due_ms);

  // ---- changes of one row (guarded ones change nothing when the guard is false) ----
  // Pending or in-flight, not acked: new payload, back to pending, error cleared, due now.
  // NotFound "op <id> not replaceable" when no row qualifies.
  StoreResult<void> replace_task(std::int64_t id, const std::string& task_json);
  StoreResult<void> claim_inflight(std::int64_t id);
  StoreResult<void> mark_remote_acked(std::int64_t id);
  StoreResult<void> mark_retry(std::int64_t id, std::int64_t next_attempt_ms,
                               const std::string& error);
  StoreResult<void> mark_failed(std::int64_t id, const std::string& error);
  StoreResult<void> mark_dead(std::int64_t id, const std::string& error);
  // Sets done, then deletes; when the delete fails the row stays done until the next insert.
  StoreResult<void> mark_done(std::int64_t id);
  // The four schedule transitions report whether the row changed.
  StoreResult<bool> promote_to_pending(std::int64_t id, const std::string& task_json);
  StoreResult<bool> claim_scheduled(std::int64_t id);
  StoreResult<bool> release_send_claim(std::int64_t id, const std::string& error);
  StoreResult<bool> park_awaiting_confirm(std::int64_t id, const std::string& reason);

  // ---- removals and re-keying ----
  // The account's scheduled and awaiting_confirm rows with that coalesce key.
  StoreResult<std::size_t> delete_scheduled_coalesce(const std::string& account_id,
                                                     const std::string& coalesce_key);
  // Deletes the row whatever its status or account; no error when there is none.
  StoreResult<void> dismiss(std::int64_t id);
  StoreResult<std::size_t> purge_account(const std::string& account_id);
  // Conflict "rekey_account needs two distinct non-empty account ids" for an empty id or
  // equal ids; otherwise the number of rows moved. `renamed` (identifiers the main store
  // re-derived for the target, rewrite_renamed_ids in store/accounts.h) is applied to the
  // moved rows' tasks, targets and coalesce keys in the same transaction, so queued
  // changes, scheduled sends and snoozes name the messages the target account stores.
  StoreResult<std::size_t> rekey_account(const std::string& from_account_id,
                                         const std::string& to_account_id,
                                         const std::map<std::string, std::string>& renamed = {});

  // ---- reads (whole rows, ascending id; all rows or an error) ----
  StoreResult<std::optional<OpQueueRow>> get(std::int64_t id);
  // In-flight rows whatever their due time, and pending rows due at or before `now_ms`.
  StoreResult<std::vector<OpQueueRow>> list_replayable(const std::string& account_id,
                                                       std::int64_t now_ms);
  // Pending and in-flight rows (replay after a reconnect).
  StoreResult<std::vector<OpQueueRow>> list_for_reconnect(const std::string& account_id);
  // Pending and in-flight rows (coalescing on enqueue).
  StoreResult<std::vector<OpQueueRow>> list_live(const std::string& account_id);
  StoreResult<std::vector<OpQueueRow>> list_surfaced(const std::string& account_id);
  StoreResult<std::vector<OpQueueRow>> list_by_status(const std::string& account_id,
                                                      std::string_view status);

  // Runs `step(*this)` between "BEGIN IMMEDIATE" and "COMMIT". A failing step is rolled
  // back and its error returned; a failing COMMIT is rolled back and returned as Sqlite
  // with the commit error's text.
  template <class F>
  auto in_transaction(F&& step) -> decltype(step(*this)) {
    if (auto b = conn_.exec("BEGIN IMMEDIATE"); !b) return fail(store_error_from(b.error()));
    auto r = step(*this);
    if (!r) {
      (void)conn_.exec("ROLLBACK");
      return r;
    }
    if (auto c = conn_.exec("COMMIT"); !c) {
      (void)conn_.exec("ROLLBACK");
      return fail(StoreError::sqlite(c.error().message));
    }
    return r;
  }

  // The wall clock in Unix milliseconds, for the row times; tests replace it.
  using Clock = std::function<std::int64_t()>;
  void set_clock_for_testing(Clock clock) { clock_ = std::move(clock); }

  Connection& connection_for_testing() { return conn_; }

 private:
  explicit OpQueueStore(Connection conn) : conn_(std::move(conn)) {}

  StoreResult<std::int64_t> insert(const NewOp& op, std::string_view status, std::int64_t due_ms,
                                   bool count_held);
  StoreResult<std::vector<OpQueueRow>> read_rows(Statement st);
  StoreResult<void> rename_ids(const std::string& account_id,
                               const std::map<std::string, std::string>& renamed);
  std::int64_t now() const { return clock_ ? clock_() : now_unix_ms(); }

  std::size_t cap_ = kCap;
  std::size_t retain_surfaced_ = kRetainSurfaced;
  Connection conn_;
  Clock clock_;
};

// The coalesce key of a draft's send-later row: "send_later:" + the draft id.
std::string send_later_coalesce_key(std::string_view draft_id);

// The send-later step, in one transaction: the draft's earlier scheduled or
// awaiting-confirm row is deleted and a schedule row (target key the draft id, coalesce
// key `send_later_coalesce_key`) due at `due_ms` is inserted, so rescheduling never leaves
// two rows nor none. Returns the new op id; any failure leaves the queue as it was.
StoreResult<std::int64_t> send_later_step(OpQueueStore& store, const std::string& account_id,
                                          const std::string& draft_id,
                                          const std::string& envelope_json, std::int64_t due_ms);

// The queue as the task executor and the send scheduler share it: one store behind one
// mutex. Every use goes through `with`, which holds the mutex for the whole call, so a
// multi-step change (an `in_transaction` step, or a read followed by a guarded change)
// never interleaves with another thread's. Never hold it across a suspension point.
class SharedOpQueue {
 public:
  explicit SharedOpQueue(OpQueueStore store) : store_(std::move(store)) {}
  SharedOpQueue(const SharedOpQueue&) = delete;
  SharedOpQueue& operator=(const SharedOpQueue&) = delete;

  template <class F>
  auto with(F&& f) -> decltype(f(std::declval<OpQueueStore&>())) {
    std::lock_guard<std::mutex> lock(mutex_);
    return f(store_);
  }

 private:
  std::mutex mutex_;
  OpQueueStore store_;
};

}  // namespace orlin::store
