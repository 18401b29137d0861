#include "store/wal.h"

#include <gtest/gtest.h>

#include "store/sqlite_store.h"
#include "store/test_support.h"

namespace orlin::store {
namespace {

using testing::exec;
using testing::query_int;
using testing::TempDir;

std::unique_ptr<SqliteMailStore> open_store(const fs::path& path) {
  auto s = SqliteMailStore::open_with_key(path, nullptr);
  EXPECT_TRUE(s) << (s ? "" : s.error().display());
  return s ? std::move(*s) : nullptr;
}

TEST(WalCheckpoint, ReportsTheLogSizeAfterwards) {
  TempDir dir;
  auto db = dir.file("mail.db");
  auto store = open_store(db);
  ASSERT_TRUE(store);
  exec(store->connection(), "INSERT INTO engine_account VALUES ('a', 'a@x', NULL, 1)");
  ASSERT_GT(fs::file_size(with_suffix(db, "-wal")), 0u);

  auto truncate = store->checkpoint_wal(WalCheckpointMode::Truncate);
  ASSERT_TRUE(truncate) << truncate.error().display();
  EXPECT_EQ(truncate->mode, WalCheckpointMode::Truncate);
  EXPECT_FALSE(truncate->busy);
  EXPECT_EQ(truncate->wal_bytes, std::optional<std::uint64_t>(0));
  EXPECT_EQ(query_int(store->connection(), "PRAGMA busy_timeout"), 5000);

  fs::remove(with_suffix(db, "-wal"));
  auto passive = read_wal_checkpoint_on(store->connection(), WalCheckpointMode::Passive);
  ASSERT_TRUE(passive);
  EXPECT_EQ(passive->wal_bytes, std::optional<std::uint64_t>(0));  // no file: 0, not none
}

TEST(WalCheckpoint, AReaderOnAnOlderSnapshotMakesTruncateBusy) {
  TempDir dir;
  auto db = dir.file("mail.db");
  auto store = open_store(db);
  ASSERT_TRUE(store);
  auto maintenance = store->take_over_wal_checkpointing();
  ASSERT_TRUE(maintenance);
  exec(store->connection(), "INSERT INTO engine_account VALUES ('a', 'a@x', NULL, 1)");

  Connection reader = testing::raw_open(db, nullptr);
  exec(reader, "BEGIN; SELECT count(*) FROM engine_account;");
  exec(store->connection(), "INSERT INTO engine_account VALUES ('b', 'b@x', NULL, 1)");

  auto busy = maintenance->checkpoint(WalCheckpointMode::Truncate);
  ASSERT_TRUE(busy) << busy.error().display();
  EXPECT_TRUE(busy->busy);
  EXPECT_GT(*busy->wal_bytes, 0u);
  maintenance->with_connection_for_testing(
      [](Connection& c) { EXPECT_EQ(query_int(c, "PRAGMA busy_timeout"), 5000); });

  exec(reader, "COMMIT;");
  auto done = maintenance->checkpoint(WalCheckpointMode::Truncate);
  ASSERT_TRUE(done);
  EXPECT_FALSE(done->busy);
  EXPECT_EQ(done->wal_bytes, std::optional<std::uint64_t>(0));
}

TEST(WalCheckpoint, TakeOverSwitchesAutomaticCheckpointsOffOnlyWithAMaintenanceConnection) {
  TempDir dir;
  auto store = open_store(dir.file("mail.db"));
  ASSERT_TRUE(store);
  ASSERT_TRUE(store->has_wal_maintenance());
  EXPECT_EQ(query_int(store->connection(), "PRAGMA wal_autocheckpoint"), 1000);
  ASSERT_TRUE(store->take_over_wal_checkpointing());
  EXPECT_EQ(query_int(store->connection(), "PRAGMA wal_autocheckpoint"), 0);
}

TEST(ProbeWrite, RewritesTheVersionRowUnchanged) {
  TempDir dir;
  auto store = open_store(dir.file("mail.db"));
  ASSERT_TRUE(store);
  ASSERT_TRUE(store->probe_write());
  EXPECT_EQ(query_int(store->connection(), "SELECT version FROM schema_meta"), 13);

  exec(store->connection(), "DELETE FROM schema_meta");
  auto r = store->probe_write();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), StoreError::sqlite("Query returned no rows"));
  EXPECT_FALSE(store->connection().in_transaction());
}

TEST(ProbeWrite, ALockHeldElsewhereFailsWithSqlitesBusyText) {
  TempDir dir;
  auto db = dir.file("mail.db");
  auto store = open_store(db);
  ASSERT_TRUE(store);
  ASSERT_TRUE(store->connection().busy_timeout(50));  // keep the wait short in the test
  Connection other = testing::raw_open(db, nullptr);
  exec(other, "BEGIN IMMEDIATE;");
  auto r = store->probe_write();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), StoreError::sqlite("database is locked"));
  EXPECT_FALSE(store->connection().in_transaction());
}

}  // namespace
}  // namespace orlin::store
