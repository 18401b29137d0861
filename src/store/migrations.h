#pragma once
// The upgrade of a file written by an older engine (schema versions 2 to 12) to version
// 13: one step per version, each in its own transaction ending with the version write, so
// a file is never more than one step away from a consistent state. A failing step rolls
// back completely (Schema with SQLite's text) and the next open resumes from the last
// committed version. The last step rebuilds folder membership, counts and every
// full-text row, and purges duplicate Gmail sibling copies.

#include <cstdint>

#include "core/result.h"
#include "store/db.h"
#include "store/store.h"

namespace orlin::store {

struct BackfillStats {
  std::uint64_t threads_rebuilt = 0;
  std::uint64_t memberships_written = 0;
  std::uint64_t duplicates_removed = 0;
  std::uint64_t threads_reindexed = 0;
  std::uint64_t unreadable_json = 0;  // rows left unchanged because their JSON is unreadable
  bool operator==(const BackfillStats&) const = default;
};

Result<void, StoreError> migrate_v2_to_v3(Connection& conn);
Result<void, StoreError> migrate_v3_to_v4(Connection& conn);
Result<void, StoreError> migrate_v4_to_v5(Connection& conn);
Result<void, StoreError> migrate_v5_to_v6(Connection& conn);
Result<void, StoreError> migrate_v6_to_v7(Connection& conn);
Result<void, StoreError> migrate_v7_to_v8(Connection& conn);
Result<void, StoreError> migrate_v8_to_v9(Connection& conn);
Result<void, StoreError> migrate_v9_to_v10(Connection& conn);
Result<void, StoreError> migrate_v10_to_v11(Connection& conn);
Result<void, StoreError> migrate_v11_to_v12(Connection& conn);
Result<void, StoreError> migrate_v12_to_v13(Connection& conn);

// Runs the steps from `from_version` up to 13 in ascending order; stops at the first
// failing step.
Result<void, StoreError> run_migrations(Connection& conn, std::int64_t from_version);

// Rewrites `thread_label` from every thread's labels (and may correct a Gmail thread's
// primary folder). Runs inside the caller's transaction.
Result<void, StoreError> rebuild_membership_tx(Connection& conn, BackfillStats& stats);
// The data rebuild of the version 13 step, inside its transaction.
Result<BackfillStats, StoreError> backfill_v13_tx(Connection& conn);

}  // namespace orlin::store
