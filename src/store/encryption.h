#pragma once
// Keyed connections and the encryption of a plaintext database in place.
//
// Every database the engine opens with the store key (the mail database, backups,
// staging copies, sealed containers, the offline queue) is a SQLCipher 4 file under the
// default parameters, keyed with the raw 32 bytes (no passphrase derivation).
//
// `prepare_keyed_path` runs before every keyed open of a path: it first finishes or rolls
// back an encryption that a crash interrupted, then turns a plaintext SQLite file into an
// encrypted one. The plaintext file is not touched until a verified encrypted copy exists;
// the swap renames with directory syncs in between, so a crash at any point leaves a state
// the next call recognises:
//
//   P                the live database
//   P.encmig-new     the encrypted copy being built and verified
//   P.encmig-plain   the plaintext database while the swap is under way
//
// Every file-system failure is reported as Unavailable "cantopen" (`io_open_err`).
// Runs on the caller's thread; the file-creation mask is 077 while the copy is written.

#include <cstdint>
#include <filesystem>
#include <functional>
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

// Keys a freshly opened connection and proves the key fits: PRAGMA key with the raw-key
// literal, PRAGMA temp_store = MEMORY, then a read of sqlite_master. A key that does not
// open the file shows only at that read (SQLITE_NOTADB or SQLITE_CORRUPT) and gives
// KeyUnavailable Rejected. A failed call leaves the connection unusable; drop it.
Result<void, StoreError> key_connection(Connection& conn, const StoreKey& key);

// Opens an existing database read-only: keyed when it is encrypted (KeyUnavailable
// Missing without a key), unkeyed otherwise. Sets nothing else on the connection.
Result<Connection, StoreError> open_readonly_keyed(const fs::path& path, const StoreKey* key);

// One entry per table with a root page (virtual tables excluded), ordered by name.
using TableCounts = std::vector<std::pair<std::string, std::int64_t>>;
struct SchemaEntry {
  std::string type;
  std::string name;
  std::optional<std::string> sql;
  bool operator==(const SchemaEntry&) const = default;
};

SqlResult<TableCounts> table_counts(Connection& conn);
SqlResult<std::vector<SchemaEntry>> schema_fingerprint(Connection& conn);
SqlResult<std::int64_t> user_version(Connection& conn);

// Runs a check statement ("PRAGMA quick_check", "PRAGMA integrity_check"); passes only
// on exactly one row "ok". Otherwise the failure text: every row joined with "; ", or the
// error text when the statement fails.
Result<void, std::string> check_ok(Connection& conn, std::string_view check_sql);

// Encrypts the plaintext database at `path` in place and returns the source's table
// counts, verified equal in the encrypted copy.
Result<TableCounts, StoreError> encrypt_plaintext_in_place(const fs::path& path,
                                                           const StoreKey& key);

// Finishes or rolls back an interrupted encryption of `path`; removes a leftover staging
// copy when no swap was under way.
Result<void, StoreError> recover_interrupted_migration(const fs::path& path, const StoreKey& key);

// Recovery, then encryption of a plaintext file. Returns the copied table counts when it
// encrypted something.
Result<std::optional<TableCounts>, StoreError> prepare_keyed_path(const fs::path& path,
                                                                  const StoreKey& key);

// Test seam: called with the name of each durable step of the swap just before it runs
// ("shred-companions", "rename-to-plain", "rename-into-place", "shred-plain"), and after
// the verified copy is synced ("verified"). A test stops the process there to see what a
// crash leaves behind. Null (the default) does nothing.
using MigrationStepHook = std::function<void(std::string_view step)>;
void set_migration_step_hook_for_testing(MigrationStepHook hook);

}  // namespace orlin::store
