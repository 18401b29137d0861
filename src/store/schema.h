#pragma once
// The database format (schema version 13) and how a file reaches it.
//
// The schema version is the single row of `schema_meta`; `PRAGMA user_version` is a
// separate data-repair marker (0: membership and counts not rebuilt yet, 1: rebuilt and
// the recency repair pending — fresh files start here, 2: both done).
//
// `apply_schema` runs once per open on the keyed, configured main connection, before
// anything else reads or writes the file:
//   fresh file (no version row)  → created at 13
//   13                           → integrity check, missing tables and indexes added
//   2..12                        → integrity check, verified private backup beside the
//                                  file, migration steps up to 13
//   above 13                     → SchemaTooNew; nothing is written
//   below 2                      → Schema (a foreign layout); nothing is written
//
// The pre-migration backup is N.pre-v13-<ms>[-i] beside the database (N its file name):
// a compacted copy made with VACUUM INTO, encrypted under the same key when the store is,
// owner-only, checked before any step runs. Only the newest backup is kept.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"
#include "store/db.h"
#include "store/files.h"
#include "store/store.h"
#include "store/store_key.h"

namespace orlin::store {

inline constexpr std::int64_t kSchemaVersion = 13;
inline constexpr std::int64_t kOldestMigratableVersion = 2;

// Sections of the schema text, in creation order. The migration steps run some of them
// on their own; `schema_ddl()` is all of them after "PRAGMA foreign_keys = ON;".
namespace ddl {
extern const std::string_view kCore;             // schema_meta .. thread_counts
extern const std::string_view kThreadSearch;     // the full-text table
extern const std::string_view kAccounts;         // engine_account .. account_folder
extern const std::string_view kAccountSettings;  // account_settings
extern const std::string_view kEmbeddingsAndCalendar;
extern const std::string_view kCalendarEventsV5;   // calendar_events as version 5 made it
extern const std::string_view kAddressBook;        // contact, contact_email and indexes
extern const std::string_view kSendIdentity;       // send_submission and its indexes
extern const std::string_view kProviderCursor;     // provider_sync_cursor
extern const std::string_view kLocalRules;         // local_rule, local_rule_run
extern const std::string_view kMembership;         // thread_label, account_folder_meta
extern const std::string_view kThreadCountsPlain;  // the plain CREATE of thread_counts
}  // namespace ddl

// Every table and index of version 13, each IF NOT EXISTS. The full-text statement begins
// with "CREATE VIRTUAL TABLE IF NOT EXISTS thread_search" and ends at the first ");".
const std::string& schema_ddl();
// engine_send_copy, engine_resend_job and engine_resend_active_source.
extern const std::string_view kSendCopyDdl;
inline constexpr std::string_view kVersionWriteSql =
    "INSERT OR REPLACE INTO schema_meta(id, version) VALUES (1, ?1)";

// Writes the version row (a step of a migration or of the creation of a fresh file).
SqlResult<void> write_schema_version(Connection& conn, std::int64_t version);

// Creates version 13 in an empty or unversioned file; user_version becomes 1.
Result<void, StoreError> init_fresh(Connection& conn);
// integrity_check, or quick_check above 10000 pages; the first line that is not "ok"
// gives Corrupt "integrity check failed: <line>".
Result<void, StoreError> check_integrity(Connection& conn);

Result<void, StoreError> apply_schema(Connection& conn, const fs::path& db_path,
                                      const StoreKey* key);

// Every failure is Unavailable with class "backup". `now_ms` and `pid` name the files;
// the overload without them reads the clock and the process id.
Result<void, StoreError> backup_before_migration(Connection& conn, const fs::path& db_path,
                                                 std::int64_t stored_version, const StoreKey* key);
Result<void, StoreError> backup_before_migration(Connection& conn, const fs::path& db_path,
                                                 std::int64_t stored_version, const StoreKey* key,
                                                 std::int64_t now_ms, long pid);

// VACUUM INTO the staged copy under the 077 mask, then checks it: owner-only, ciphertext
// when a key is given, opens (with the key), passes quick_check, shows `expected_version`.
Result<void, std::string> vacuum_into_private(Connection& conn, const fs::path& copy,
                                              std::int64_t expected_version, const StoreKey* key);

}  // namespace orlin::store
