/*
 * Stores queued mail operations as rows of one SQLite table and moves them between statuses with
 * UPDATE statements, most of which carry their guard in the WHERE clause. Opening settles the key
 * and file permissions first, then configures the connection and ends in `from_conn`, which
 * creates the table. Both public inserts share one path that cleans up, checks the cap and then
 * adds the row, while whole-row reads share one column list and `row_from`. Methods that run
 * several statements leave atomicity to the caller's `in_transaction`, except `rekey_account` and
 * `send_later_step`, which begin their own. Those two must therefore not be called inside another
 * transaction, as SQLite refuses a nested BEGIN.
 */
#include "store/opqueue_store.h"

#include <fmt/format.h>

#include <cerrno>
#include <string>

#include "store/accounts.h"
#include "store/encryption.h"
#include "store/opqueue_payload.h"
#include "store/sql_helpers.h"
#include "store/sweep.h"

namespace orlin::store {

namespace {

// AUTOINCREMENT keeps the id of a deleted row from being handed out again, so an id a caller still
// holds cannot hit a newer row, and ascending id is insertion order. IF NOT EXISTS leaves an
// existing table as it is: a column added here would not reach files that already have the table.
constexpr std::string_view kQueueDdl = R"sql(
CREATE TABLE IF NOT EXISTS offline_op_queue(
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  account_id TEXT NOT NULL,
  task_json TEXT NOT NULL,
  target_key TEXT NOT NULL,
  coalesce_key TEXT,
  status TEXT NOT NULL,
  remote_acked INTEGER NOT NULL DEFAULT 0,
  attempts INTEGER NOT NULL DEFAULT 0,
  next_attempt_ms INTEGER NOT NULL DEFAULT 0,
  last_error TEXT,
  created_at_ms INTEGER NOT NULL,
  updated_at_ms INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_offline_op_queue_account_status ON offline_op_queue(account_id, status, id);
CREATE INDEX IF NOT EXISTS idx_offline_op_queue_target ON offline_op_queue(account_id, target_key, id);
CREATE INDEX IF NOT EXISTS idx_offline_op_queue_coalesce ON offline_op_queue(account_id, coalesce_key, id);
)sql";

// `row_from` reads these columns by position, so their order and its indexes must change together.
// The trailing space lets callers append a WHERE clause directly.
constexpr std::string_view kColumns =
    "SELECT id, account_id, task_json, target_key, coalesce_key, status, remote_acked, attempts, "
    "next_attempt_ms, last_error, created_at_ms, updated_at_ms FROM offline_op_queue ";

// A file SQLite calls damaged or not a database is Corrupt, so the daemon can tell it from a
// failure that says nothing about the file (those stay Open).
StoreError open_err(const SqliteError& e) {
  if (e.primary() == SQLITE_CORRUPT || e.primary() == SQLITE_NOTADB) {
    return StoreError::corrupt(e.message);
  }
  return StoreError::open(e.message);
}

// Creating the table failed. A lock held elsewhere, an I/O error, a full disk, no memory
// or no write access says nothing about the file: Open, so the file and its pending operations are left
// alone. Anything else means the file cannot hold the queue: Schema.
StoreError ddl_err(const SqliteError& e) {
  // Damage that only shows up while the table is created takes the default branch and becomes
  // Schema, not the Corrupt that `open_err` gives.
  switch (e.primary()) {
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
    case SQLITE_IOERR:
    case SQLITE_FULL:
    case SQLITE_CANTOPEN:
    case SQLITE_NOMEM:
    case SQLITE_READONLY:
      return StoreError::open(e.message);
    default:
      return StoreError::schema(e.message);
  }
}

// Without a key the file must not be encrypted; every other kind is opened as it is.
StoreResult<void> check_unkeyed(const fs::path& path) {
  // Classifying the file before SQLite opens it lets a missing key be reported as such instead of
  // surfacing later as an unreadable database.
  auto kind = classify_db_file(path);
  if (!kind) return fail(io_open_err(kind.error()));
  if (*kind == DbFileKind::Encrypted) return fail(StoreError::key_unavailable(KeyClass::Missing));
  return {};
}

// The file exists owner-only afterwards, whether this call created it or not.
StoreResult<void> create_or_tighten(const fs::path& path) {
  // Creating first and treating "already exists" as the ordinary second case leaves no gap between
  // an existence check and the creation.
  auto created = create_new_private(path);
  if (created) return {};
  if (created.error() != std::errc::file_exists) {
    return fail(StoreError::open(created.error().message()));
  }
  return tighten_queue_file(path);
}

// The connection at `path`: read-write, create, URI names, no SQLite mutex (0x8046).
StoreResult<Connection> open_keyed_conn(const fs::path& path) {
  auto conn = Connection::open(path.native(), kStoreOpenFlags);
  if (!conn) return fail(open_err(conn.error()));
  return std::move(*conn);
}

}  // namespace

StoreResult<void> tighten_queue_file(const fs::path& path) { return tighten_db_file(path); }

StoreResult<void> tighten_queue_sidecars(const fs::path& path) { return tighten_sidecars(path); }

fs::path opqueue_path_for(const fs::path& db_path) {
  return parent_dir(db_path) / std::string(kOpQueueFileName);
}

StoreResult<OpQueueRow> row_from(const Statement& st) {
  OpQueueRow row;
  // The status is read first because it decides whether the payload version matters. Rows in other
  // statuses, such as scheduled or dead, are returned without that check.
  row.status = TRY(sq(st.get_text(5)));
  if (row.status == op_status::kPending || row.status == op_status::kInFlight) {
    auto task = TRY(sq(st.get_text(2)));
    if (auto message = check_task_version(task)) {
      return fail(StoreError::sqlite("Conversion error from type Text at index: 2, " + *message));
    }
  }
  row.id = TRY(sq(st.get_int64(0)));
  row.account_id = TRY(sq(st.get_text(1)));
  row.task_json = TRY(sq(st.get_text(2)));
  row.target_key = TRY(sq(st.get_text(3)));
  row.coalesce_key = TRY(sq(st.get_opt_text(4)));
  row.remote_acked = TRY(sq(st.get_int64(6))) != 0;
  // The cast keeps the low 32 bits: a stored 4294967299 (2^32 + 3) reads as 3.
  row.attempts = static_cast<std::uint32_t>(TRY(sq(st.get_int64(7))));
  row.next_attempt_ms = TRY(sq(st.get_int64(8)));
  row.last_error = TRY(sq(st.get_opt_text(9)));
  row.created_at_ms = TRY(sq(st.get_int64(10)));
  row.updated_at_ms = TRY(sq(st.get_int64(11)));
  return row;
}

// ---- opening ----

StoreResult<OpQueueStore> OpQueueStore::open(const fs::path& path) {
  return open_with_key(path, process_key());
}

StoreResult<OpQueueStore> OpQueueStore::open_with_key(const fs::path& path, const StoreKey* key) {
  if (key) {
    // Must precede `create_or_tighten`, so that recovery of an interrupted encryption sees the
    // path as the last run left it and not a freshly made empty file.
    TRY(prepare_keyed_path(path, *key));
  } else {
    TRY(check_unkeyed(path));
  }
  // The file has to exist with its final mode before SQLite opens it, since the open flags would
  // let SQLite create it under the ordinary umask. The sidecars handled next are those left by an
  // earlier run.
  TRY(create_or_tighten(path));
  TRY(tighten_queue_sidecars(path));

  // The lambda bounds the life of the umask and, on an error, of the connection: both are gone
  // before the code below it runs.
  auto store = [&]() -> StoreResult<OpQueueStore> {
    // Companions SQLite creates from here on (the log, the shared-memory index) start
    // owner-only too.
    ScopedUmask mask(077);
    auto conn = TRY(open_keyed_conn(path));
    if (key) TRY(key_connection(conn, *key));
    if (auto r = conn.busy_timeout(5000); !r) return fail(open_err(r.error()));
    // WAL mode is remembered in the file, but `synchronous` and `secure_delete` belong to the
    // connection and must be set on each open. `secure_delete` overwrites removed content, so
    // payloads of deleted rows do not linger in free pages.
    for (std::string_view pragma : {"PRAGMA journal_mode = WAL", "PRAGMA synchronous = NORMAL",
                                    "PRAGMA secure_delete = ON"}) {
      if (auto r = conn.exec(pragma); !r) return fail(open_err(r.error()));
    }
    // Repeated because opening the connection and entering WAL mode can create companions that
    // were not there during the first pass.
    TRY(tighten_queue_file(path));
    TRY(tighten_queue_sidecars(path));
    return from_conn(std::move(conn));
  }();
  // A failed open returns before the sweep, so plaintext siblings are removed only once the keyed
  // store has opened and has its table.
  if (!store) return store;

  // The sweep's outcome is only logged; it cannot turn a successful open into a failure.
  if (key) log_sweep(sweep_plaintext_siblings(path, *key));
  return store;
}

StoreResult<OpQueueStore> OpQueueStore::open_in_memory() {
  auto conn = Connection::open(":memory:", kStoreOpenFlags);
  if (!conn) return fail(open_err(conn.error()));
  return from_conn(std::move(*conn));
}

StoreResult<OpQueueStore> OpQueueStore::from_conn(Connection conn) {
  if (auto r = conn.exec(kQueueDdl); !r) return fail(ddl_err(r.error()));
  return OpQueueStore(std::move(conn));
}

// ---- counts ----

StoreResult<std::size_t> OpQueueStore::live_count(const std::string& account_id) {
  auto st = TRY(prepare_bound(
      conn_, "SELECT COUNT(*) FROM offline_op_queue WHERE account_id = ?1 AND status IN (?2, ?3)",
      account_id, op_status::kPending, op_status::kInFlight));
  // COUNT(*) without GROUP BY yields one row even when nothing matches, so only an error matters
  // here and not whether a row came back.
  TRY(sq(st.step()));
  return static_cast<std::size_t>(TRY(sq(st.get_int64(0))));
}

StoreResult<std::size_t> OpQueueStore::held_count(const std::string& account_id) {
  auto st = TRY(prepare_bound(conn_,
                              "SELECT COUNT(*) FROM offline_op_queue WHERE account_id = ?1 AND "
                              "status IN (?2, ?3, ?4, ?5, ?6)",
                              account_id, op_status::kPending, op_status::kInFlight,
                              op_status::kScheduled, op_status::kSendClaimed,
                              op_status::kAwaitingConfirm));
  TRY(sq(st.step()));
  return static_cast<std::size_t>(TRY(sq(st.get_int64(0))));
}

// ---- inserts ----

StoreResult<std::int64_t> OpQueueStore::insert(const NewOp& op, std::string_view status,
                                               std::int64_t due_ms, bool count_held) {
  // Versioning comes before the deletions, so a payload that cannot be versioned fails with the
  // table unchanged.
  const std::string task = TRY(version_task(op.task_json));
  // Covers every account: these are rows whose final delete in `mark_done` did not go through.
  TRY(execute(conn_, "DELETE FROM offline_op_queue WHERE status = ?1", op_status::kDone));
  // The subquery lists surfaced rows newest first and skips the retained ones; LIMIT -1 means no
  // limit and is there because SQLite accepts OFFSET only after LIMIT. Failed and dead rows share
  // the allowance: with 40 failed and 30 dead, the 6 oldest of the 70 go.
  TRY(execute(conn_,
              "DELETE FROM offline_op_queue WHERE id IN ( SELECT id FROM offline_op_queue WHERE "
              "account_id = ?1 AND status IN (?2, ?3) ORDER BY id DESC LIMIT -1 OFFSET ?4 )",
              op.account_id, op_status::kFailed, op_status::kDead,
              static_cast<std::int64_t>(retain_surfaced_)));
  std::size_t count = 0;
  // With 500 live and 12 scheduled rows, the held count is 512 and a new schedule is refused,
  // while the live count is 500 and a pending insert still passes.
  if (count_held) {
    count = TRY(held_count(op.account_id));
  } else {
    count = TRY(live_count(op.account_id));
  }
  // The count excludes the row about to be added, so 511 passes and fills the queue, and 512 is
  // refused.
  if (count >= cap_) {
    std::string text =
        fmt::format("offline op queue at cap ({}) for account {}", cap_, op.account_id);
    if (count_held) text += " \u2014 the schedule was not stored";
    return fail(StoreError::sqlite(std::move(text)));
  }
  const std::int64_t t = now();
  // ?7 is bound once and used twice, so a new row starts with equal creation and update times.
  auto st = TRY(prepare_bound(
      conn_,
      "INSERT INTO offline_op_queue(account_id, task_json, target_key, coalesce_key, status, "
      "remote_acked, attempts, next_attempt_ms, last_error, created_at_ms, updated_at_ms) "
      "VALUES (?1, ?2, ?3, ?4, ?5, 0, 0, ?6, NULL, ?7, ?7) RETURNING id",
      op.account_id, task, op.target_key, op.coalesce_key, status, due_ms, t));
  // SQLite completes the insert during the first step and then hands out the RETURNING row, so one
  // step is enough.
  if (!TRY(sq(st.step()))) return fail(StoreError::sqlite("insert returned no id"));
  return TRY(sq(st.get_int64(0)));
}

StoreResult<std::int64_t> OpQueueStore::insert_pending(const NewOp& op) {
  // A due time of 0 makes the row replayable at once, since `list_replayable` takes pending rows
  // due at or before now.
  return insert(op, op_status::kPending, 0, /*count_held=*/false);
}

StoreResult<std::int64_t> OpQueueStore::insert_scheduled(const NewOp& op, std::int64_t due_ms) {
  // The due time shares the `next_attempt_ms` column with retries. `list_replayable` skips
  // scheduled rows even when that time has passed; the row has to become pending first, as
  // `promote_to_pending` does.
  return insert(op, op_status::kScheduled, due_ms, /*count_held=*/true);
}

// ---- changes of one row ----

StoreResult<void> OpQueueStore::replace_task(std::int64_t id, const std::string& task_json) {
  const std::string task = TRY(version_task(task_json));
  // The attempt count, target key and coalesce key stay as they were, so a replaced op keeps the
  // attempts already spent.
  auto n =
      TRY(execute(conn_,
                  "UPDATE offline_op_queue SET task_json = ?2, status = ?3, last_error = NULL, "
                  "next_attempt_ms = 0, updated_at_ms = ?4 WHERE id = ?1 AND status IN (?3, "
                  "?5) AND remote_acked = 0",
                  id, task, op_status::kPending, now(), op_status::kInFlight));
  if (n == 0) return fail(StoreError::not_found(fmt::format("op {} not replaceable", id)));
  return {};
}

StoreResult<void> OpQueueStore::claim_inflight(std::int64_t id) {
  // An in-flight row may be claimed again, which matters because `list_replayable` returns such
  // rows too, and each claim adds one attempt. A claim that matches no row still returns success,
  // so the result does not tell the caller whether the row was taken.
  TRY(execute(conn_,
              "UPDATE offline_op_queue SET status = ?2, attempts = attempts + 1, updated_at_ms = "
              "?3 WHERE id = ?1 AND status IN (?4, ?2) AND remote_acked = 0",
              id, op_status::kInFlight, now(), op_status::kPending));
  return {};
}

StoreResult<void> OpQueueStore::mark_remote_acked(std::int64_t id) {
  // The status is left alone. From here on the updates guarded by `remote_acked = 0` pass the row
  // by, while `mark_failed`, `mark_dead`, `mark_done` and `dismiss` still act on it.
  TRY(execute(conn_,
              "UPDATE offline_op_queue SET remote_acked = 1, updated_at_ms = ?2 WHERE id = ?1", id,
              now()));
  return {};
}

StoreResult<void> OpQueueStore::mark_retry(std::int64_t id, std::int64_t next_attempt_ms,
                                           const std::string& error) {
  // Only the acknowledgement is guarded, so the row returns to pending from whatever status it
  // had. Attempts are not touched, as `claim_inflight` has counted this one, and an acknowledged
  // row is passed over without an error.
  TRY(execute(conn_,
              "UPDATE offline_op_queue SET status = ?2, next_attempt_ms = ?3, last_error = ?4, "
              "updated_at_ms = ?5 WHERE id = ?1 AND remote_acked = 0",
              id, op_status::kPending, next_attempt_ms, error, now()));
  return {};
}

StoreResult<void> OpQueueStore::mark_failed(std::int64_t id, const std::string& error) {
  // Has no guard, so it applies to acknowledged rows too. The row stops counting against the cap
  // and from the next insert falls under the surfaced-row limit.
  TRY(execute(conn_,
              "UPDATE offline_op_queue SET status = ?2, last_error = ?3, updated_at_ms = ?4 WHERE "
              "id = ?1",
              id, op_status::kFailed, error, now()));
  return {};
}

StoreResult<void> OpQueueStore::mark_dead(std::int64_t id, const std::string& error) {
  // Pruning and `list_surfaced` treat dead and failed rows alike; only the stored status tells
  // them apart.
  TRY(execute(conn_,
              "UPDATE offline_op_queue SET status = ?2, last_error = ?3, updated_at_ms = ?4 WHERE "
              "id = ?1",
              id, op_status::kDead, error, now()));
  return {};
}

StoreResult<void> OpQueueStore::mark_done(std::int64_t id) {
  // The update already takes the row out of the live and held sets, so a failure of the delete
  // below cannot cause the op to be replayed.
  TRY(execute(conn_,
              "UPDATE offline_op_queue SET status = ?2, remote_acked = 1, updated_at_ms = ?3 "
              "WHERE id = ?1",
              id, op_status::kDone, now()));
  TRY(execute(conn_, "DELETE FROM offline_op_queue WHERE id = ?1", id));
  return {};
}

StoreResult<bool> OpQueueStore::promote_to_pending(std::int64_t id, const std::string& task_json) {
  const std::string task = TRY(version_task(task_json));
  // The row keeps its id and therefore its place in replay order: scheduled as id 5 and promoted
  // after id 9 was queued, it is listed before 9. A row already in `send_claimed` does not match
  // and gives false.
  auto n = TRY(execute(conn_,
                       "UPDATE offline_op_queue SET task_json = ?2, status = ?3, next_attempt_ms = "
                       "0, last_error = NULL, updated_at_ms = ?4 WHERE id = ?1 AND status = ?5 AND "
                       "remote_acked = 0",
                       id, task, op_status::kPending, now(), op_status::kScheduled));
  return n == 1;
}

StoreResult<bool> OpQueueStore::claim_scheduled(std::int64_t id) {
  // Test and change are one statement, so of two attempts to claim the same row only the first
  // gets true. Unlike `claim_inflight`, this does not count an attempt.
  auto n = TRY(execute(conn_,
                       "UPDATE offline_op_queue SET status = ?2, updated_at_ms = ?3 WHERE id = ?1 "
                       "AND status = ?4 AND remote_acked = 0",
                       id, op_status::kSendClaimed, now(), op_status::kScheduled));
  return n == 1;
}

StoreResult<bool> OpQueueStore::release_send_claim(std::int64_t id, const std::string& error) {
  // The due time is kept, so a row whose time has passed is overdue again as soon as it is
  // released.
  auto n = TRY(execute(conn_,
                       "UPDATE offline_op_queue SET status = ?2, last_error = ?3, updated_at_ms = "
                       "?4 WHERE id = ?1 AND status = ?5 AND remote_acked = 0",
                       id, op_status::kScheduled, error, now(), op_status::kSendClaimed));
  return n == 1;
}

StoreResult<bool> OpQueueStore::park_awaiting_confirm(std::int64_t id, const std::string& reason) {
  // The reason is stored in `last_error`. Neither `claim_scheduled` nor `promote_to_pending`
  // matches a parked row, so the schedule cannot pick it up again through them.
  auto n = TRY(execute(conn_,
                       "UPDATE offline_op_queue SET status = ?2, last_error = ?3, updated_at_ms = "
                       "?4 WHERE id = ?1 AND status IN (?5, ?6) AND remote_acked = 0",
                       id, op_status::kAwaitingConfirm, reason, now(), op_status::kScheduled,
                       op_status::kSendClaimed));
  return n == 1;
}

// ---- removals and re-keying ----

StoreResult<std::size_t> OpQueueStore::delete_scheduled_coalesce(const std::string& account_id,
                                                                 const std::string& coalesce_key) {
  // A `send_claimed` row is not matched, so a send already taken by `claim_scheduled` is not
  // removed under its holder. Live rows with the same key stay as well.
  auto n =
      TRY(execute(conn_,
                  "DELETE FROM offline_op_queue WHERE account_id = ?1 AND coalesce_key = ?2 "
                  "AND status IN (?3, ?4)",
                  account_id, coalesce_key, op_status::kScheduled, op_status::kAwaitingConfirm));
  return static_cast<std::size_t>(n);
}

StoreResult<void> OpQueueStore::dismiss(std::int64_t id) {
  TRY(execute(conn_, "DELETE FROM offline_op_queue WHERE id = ?1", id));
  return {};
}

StoreResult<std::size_t> OpQueueStore::purge_account(const std::string& account_id) {
  auto n = TRY(execute(conn_, "DELETE FROM offline_op_queue WHERE account_id = ?1", account_id));
  return static_cast<std::size_t>(n);
}

StoreResult<std::size_t> OpQueueStore::rekey_account(
    const std::string& from_account_id, const std::string& to_account_id,
    const std::map<std::string, std::string>& renamed) {
  if (from_account_id.empty() || to_account_id.empty() || from_account_id == to_account_id) {
    return fail(StoreError::conflict("rekey_account needs two distinct non-empty account ids"));
  }
  return in_transaction([&](OpQueueStore& s) -> StoreResult<std::size_t> {
    // Renaming must come before the move, because `rename_ids` finds its rows by the old account
    // id. Run afterwards it would find none, and selecting by the new id would also rewrite rows
    // the target already had.
    if (!renamed.empty()) TRY(s.rename_ids(from_account_id, renamed));
    // The cap is not checked here: moving 300 live rows to an account with 300 leaves 600, and its
    // inserts are refused until the count drops below 512.
    auto n = TRY(execute(s.conn_,
                         "UPDATE offline_op_queue SET account_id = ?2, updated_at_ms = ?3 WHERE "
                         "account_id = ?1",
                         from_account_id, to_account_id, s.now()));
    return static_cast<std::size_t>(n);
  });
}

StoreResult<void> OpQueueStore::rename_ids(const std::string& account_id,
                                           const std::map<std::string, std::string>& renamed) {
  struct Rewritten {
    std::int64_t id;
    std::string task_json;
    std::string target_key;
    std::optional<std::string> coalesce_key;
  };
  // Changes are collected first and written after the inner block has closed the SELECT, since
  // updating a table while a query is still walking it can make rows show up twice or be missed.
  std::vector<Rewritten> changed;
  {
    auto st = TRY(prepare_bound(conn_,
                                "SELECT id, task_json, target_key, coalesce_key FROM "
                                "offline_op_queue WHERE account_id = ?1",
                                account_id));
    while (TRY(sq(st.step()))) {
      const auto task = TRY(sq(st.get_text(1)));
      const auto target = TRY(sq(st.get_text(2)));
      const auto coalesce = TRY(sq(st.get_opt_text(3)));
      // Columns are read directly and not through `row_from`, so a pending row with an unknown
      // payload version does not stop the rename. The stored text already carries its version
      // member, so it is not versioned again.
      Rewritten row{TRY(sq(st.get_int64(0))), rewrite_renamed_ids(task, renamed),
                    rewrite_renamed_ids(target, renamed),
                    coalesce ? std::optional(rewrite_renamed_ids(*coalesce, renamed))
                             : std::nullopt};
      // Only rows the renaming altered are written back.
      if (row.task_json != task || row.target_key != target || row.coalesce_key != coalesce) {
        changed.push_back(std::move(row));
      }
    }
  }
  // An error partway leaves earlier rows rewritten; the transaction opened by `rekey_account` is
  // what undoes them.
  for (const auto& row : changed) {
    TRY(execute(conn_,
                "UPDATE offline_op_queue SET task_json = ?2, target_key = ?3, coalesce_key = ?4 "
                "WHERE id = ?1",
                row.id, row.task_json, row.target_key, row.coalesce_key));
  }
  return {};
}

// ---- reads ----

StoreResult<std::vector<OpQueueRow>> OpQueueStore::read_rows(Statement st) {
  // The first row that fails to convert drops everything gathered so far. One pending row with an
  // unknown version thus blocks `list_live` for its account, but not `list_surfaced`.
  std::vector<OpQueueRow> rows;
  while (TRY(sq(st.step()))) rows.push_back(TRY(row_from(st)));
  return rows;
}

StoreResult<std::optional<OpQueueRow>> OpQueueStore::get(std::int64_t id) {
  auto st = TRY(prepare_bound(conn_, std::string(kColumns) + "WHERE id = ?1", id));
  // An absent id is a success with an empty optional; errors are kept for failed reads.
  if (!TRY(sq(st.step()))) return std::optional<OpQueueRow>{};
  return std::optional<OpQueueRow>(TRY(row_from(st)));
}

StoreResult<std::vector<OpQueueRow>> OpQueueStore::list_replayable(const std::string& account_id,
                                                                   std::int64_t now_ms) {
  // With `now_ms` at 1000, a pending row due at 1000 is returned and one due at 1001 is not.
  // Acknowledged rows are not filtered out, so callers need to look at `remote_acked`:
  // `claim_inflight` would leave such a row unchanged without saying so.
  return read_rows(TRY(prepare_bound(
      conn_,
      std::string(kColumns) + "WHERE account_id = ?1 AND (status = ?2 OR (status = ?3 "
                              "AND next_attempt_ms <= ?4)) ORDER BY id ASC",
      account_id, op_status::kInFlight, op_status::kPending, now_ms)));
}

StoreResult<std::vector<OpQueueRow>> OpQueueStore::list_for_reconnect(
    const std::string& account_id) {
  // Ignores due times, so a pending row still waiting out its retry delay is included.
  return list_live(account_id);
}

StoreResult<std::vector<OpQueueRow>> OpQueueStore::list_live(const std::string& account_id) {
  return read_rows(TRY(prepare_bound(
      conn_, std::string(kColumns) + "WHERE account_id = ?1 AND status IN (?2, ?3) ORDER BY id ASC",
      account_id, op_status::kPending, op_status::kInFlight)));
}

StoreResult<std::vector<OpQueueRow>> OpQueueStore::list_surfaced(const std::string& account_id) {
  // Can return more than the retained number, as pruning happens during inserts and not when a row
  // is marked failed or dead.
  return read_rows(TRY(prepare_bound(
      conn_, std::string(kColumns) + "WHERE account_id = ?1 AND status IN (?2, ?3) ORDER BY id ASC",
      account_id, op_status::kFailed, op_status::kDead)));
}

StoreResult<std::vector<OpQueueRow>> OpQueueStore::list_by_status(const std::string& account_id,
                                                                  std::string_view status) {
  // The status is compared as exact text, so an unknown one gives an empty list and not an error.
  return read_rows(TRY(prepare_bound(
      conn_, std::string(kColumns) + "WHERE account_id = ?1 AND status = ?2 ORDER BY id ASC",
      account_id, status)));
}

std::string send_later_coalesce_key(std::string_view draft_id) {
  return "send_later:" + std::string(draft_id);
}

StoreResult<std::int64_t> send_later_step(OpQueueStore& store, const std::string& account_id,
                                          const std::string& draft_id,
                                          const std::string& envelope_json, std::int64_t due_ms) {
  const std::string key = send_later_coalesce_key(draft_id);
  return store.in_transaction([&](OpQueueStore& s) -> StoreResult<std::int64_t> {
    // Deleting first frees the draft's own slot: at 512 held rows, removing its earlier one leaves
    // 511 and the insert passes. If the insert is refused anyway, the rollback brings the deleted
    // row back.
    TRY(s.delete_scheduled_coalesce(account_id, key));
    return s.insert_scheduled(NewOp{account_id, envelope_json, draft_id, key}, due_ms);
  });
}

}  // namespace orlin::store
