#pragma once
// `SqliteMailStore`: the store over one SQLCipher database file, and how it is opened.
//
// Opening turns a path into a ready store: the file exists owner-only, is encrypted when a
// key is given (a plaintext file is encrypted in place first), runs in WAL mode with the
// store's connection settings, carries schema version 13, has consistent folder
// membership and counts, and has a second connection for checkpoints. Transient failures
// (a lock held by another process, a full disk, an I/O error) are retried twice, after
// 50 ms and 100 ms. A database SQLite reports as corrupt is moved aside as
// <name>.corrupt-<ms>-<pid>[-n] with its companions, a fresh one is created, and what
// could still be read from the damaged file is copied into it: accounts, settings,
// calendar accounts, and the send journal with its saved copies and resend jobs (without
// those a send whose outcome was uncertain could be repeated). A missing or rejected key
// and a schema the engine cannot use are never retried and never quarantine anything.
//
// The main connection is opened without SQLite's mutex: one thread at a time uses a store
// (the store writer's lock). Only the `WalMaintenance` handle may be used elsewhere.
//
// The mail-data operations of the store contract (threads, messages, folders, cursors,
// accounts, settings, local rules) and the side records (calendar, contacts, send journal,
// evidence) join this class together with the code that reads and writes those rows; the
// class then derives from `MailStore`. Until then it offers the operations of the contract
// that the foundation owns, with the contract's signatures.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "core/result.h"
#include "store/db.h"
#include "store/files.h"
#include "store/store.h"
#include "store/store_key.h"
#include "store/wal.h"

namespace orlin::store {

struct SalvagedSettings {
  std::string account_id;
  std::optional<std::string> signature_html;
  std::optional<std::string> autonomy_level;
  std::int64_t auto_archive = 0;
  std::string ooo_json;
  std::optional<std::string> updated_at;
  bool operator==(const SalvagedSettings&) const = default;
};

struct SalvagedSubmission {
  std::string draft_id;
  std::string account_id;
  std::string message_id_header;
  std::int64_t submitted_at_ms = 0;
  std::string filing_state;
  std::optional<std::string> sent_append_ref;
  std::optional<std::string> retained_blob_ref;
  bool operator==(const SalvagedSubmission&) const = default;
};

struct SalvagedSendCopy {
  std::string account_id;
  std::string draft_id;
  std::string copy_json;
  bool operator==(const SalvagedSendCopy&) const = default;
};

struct SalvagedResendJob {
  std::string draft_id;
  std::string account_id;
  std::string source_draft_id;
  std::string job_json;
  std::int64_t finished = 0;
  bool operator==(const SalvagedResendJob&) const = default;
};

// What could be read from a database that failed to open. Calendar accounts come back
// with writing disabled and settings without the rules-scope grant: both need a fresh
// consent after a recovery.
struct Salvage {
  std::vector<AccountRecord> accounts;
  std::vector<SalvagedSettings> settings;
  std::vector<CalendarAccountRecord> calendar_accounts;
  std::vector<SalvagedSubmission> submissions;
  std::vector<SalvagedSendCopy> send_copies;
  std::vector<SalvagedResendJob> resend_jobs;
  bool operator==(const Salvage&) const = default;
};

// Moves a damaged database aside in its own directory as
// <name>.corrupt-<now_ms>-<pid>, or with "-1" ... "-31" appended when that name (or it
// with "-wal" or "-shm") is taken, and its "-wal" and "-shm" companions with it. When the
// file is gone, no name is free, or a rename fails or would overwrite, every rename done
// so far is undone and `corrupt` is returned.
Result<fs::path, StoreError> quarantine_database(const fs::path& path, const StoreError& corrupt,
                                                 std::int64_t now_ms, long pid);

class SqliteMailStore final {
 public:
  // One failed attempt: its error and whatever could be read from the file.
  struct AttemptFailure {
    StoreError error;
    Salvage salvage;
  };

  // Retries, quarantine and completion (the maintenance connection, the sibling sweep).
  static StoreResult<std::unique_ptr<SqliteMailStore>> open_with_key(const fs::path& path,
                                                                     const StoreKey* key);
  // One attempt.
  static Result<std::unique_ptr<SqliteMailStore>, AttemptFailure> try_open(const fs::path& path,
                                                                           const StoreKey* key);
  // Never fails: a statement that cannot be prepared gives an empty list, a row that
  // cannot be read is skipped, a failing step ends that list.
  static Salvage salvage(Connection& conn);

  ~SqliteMailStore();
  SqliteMailStore(const SqliteMailStore&) = delete;
  SqliteMailStore& operator=(const SqliteMailStore&) = delete;

  // Rebuilds membership and counts once (while user_version is 0 or less).
  StoreResult<void> repair_counts_if_stale();

  // ---- operations of the store contract owned by the foundation ----
  StoreResult<WalCheckpointReport> checkpoint_wal(WalCheckpointMode mode);
  std::optional<WalMaintenance> take_over_wal_checkpointing();
  std::vector<std::string> drain_contacts_changed();
  // One write transaction on schema_meta that leaves it unchanged.
  StoreResult<void> probe_write();

  // The recovery report of this open, handed out once.
  std::optional<MailStoreRecovery> take_recovery();
  void mark_contacts_dirty(std::string account_id);

  // The main connection, for the store's own modules.
  Connection& connection() { return conn_; }
  bool has_wal_maintenance() const { return wal_.has_value(); }

  // Test seam for the pauses between attempts (blocking sleeps by default).
  using Sleeper = std::function<void(std::chrono::milliseconds)>;
  static void set_sleeper_for_testing(Sleeper sleeper);

 private:
  explicit SqliteMailStore(Connection conn) : conn_(std::move(conn)) {}

  std::optional<MailStoreRecovery> recovery_;
  Connection conn_;
  std::unordered_set<std::string> contacts_changed_;
  std::optional<WalMaintenance> wal_;
};

}  // namespace orlin::store
