#include "store/wal.h"

#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <string>
#include <thread>

#include "store/mail_test_support.h"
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

// A store whose checkpoints its maintenance connection took over, with one write in its log.
struct LoggedStore {
  TempDir dir;
  fs::path db = dir.file("mail.db");
  std::unique_ptr<SqliteMailStore> store = open_store(db);
  std::optional<WalMaintenance> maintenance =
      store ? store->take_over_wal_checkpointing() : std::nullopt;
  LoggedStore() {
    if (store) exec(store->connection(), "INSERT INTO engine_account VALUES ('a', 'a@x', NULL, 1)");
  }
};

TEST(WalCheckpoint, AReaderOnAnOlderSnapshotMakesTruncateBusy) {
  LoggedStore logged;
  ASSERT_TRUE(logged.maintenance);
  const auto& db = logged.db;
  auto& store = logged.store;
  auto& maintenance = logged.maintenance;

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
  EXPECT_EQ(query_int(store->connection(), "PRAGMA wal_autocheckpoint"),
            kWriterInlineCheckpointFrames);
}

// Bodies of random words, so that nothing a batch writes repeats what is stored.
class RandomBodies {
 public:
  std::string operator()(std::size_t bytes) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes + 17);
    while (out.size() < bytes) {
      const auto v = rng_();
      for (int i = 0; i < 16; ++i) out.push_back(kHex[(v >> (4 * i)) & 15]);
      out.push_back(' ');
    }
    return out;
  }

 private:
  std::mt19937_64 rng_{29};
};

// Batch `b` of a sync: `n` new threads of one message each; the threads of batch
// `b - 1` leave (so the file stays small however many batches are written).
StoreDelta sync_batch(int b, int n, RandomBodies& bodies, std::size_t body_bytes,
                      std::vector<std::pair<core::ThreadId, FtsDoc>>& docs) {
  StoreDelta d;
  d.account_id = "acct";
  d.mailbox = "INBOX";
  d.cursor = testing::imap_cursor("INBOX", static_cast<std::uint32_t>(b + 10));
  docs.clear();
  for (int m = 0; m < n; ++m) {
    const std::string thread = "t" + std::to_string(b) + "-" + std::to_string(m);
    d.threads.push_back(testing::BatchThread(thread).at(1000 + b).row());
    d.messages.push_back(
        testing::BatchMessage("m" + thread, thread).at(1000 + b).text(bodies(body_bytes)).row());
    docs.emplace_back(core::ThreadId{thread}, FtsDoc{"Subject", "short body", "ann"});
    if (b > 0) {
      const std::string gone = "t" + std::to_string(b - 1) + "-" + std::to_string(m);
      d.removed_thread_ids.push_back(core::ThreadId{gone});
      d.removed_message_ids.push_back(core::MessageId{"m" + gone});
    }
  }
  return d;
}

// A first sync writes batch after batch while the maintenance connection checkpoints and
// truncates the log beside it: no batch may fail on the store's own lock.
TEST(WalCheckpoint, BatchesWrittenBesideMaintenanceCheckpointsAllLand) {
  TempDir dir;
  auto store = open_store(dir.file("mail.db"));
  ASSERT_TRUE(store);
  auto maintenance = store->take_over_wal_checkpointing();
  ASSERT_TRUE(maintenance);

  std::atomic<bool> writing{true};
  std::atomic<int> checkpoint_failures{0};
  std::atomic<int> rounds{0};
  std::thread checkpointer([&] {
    while (writing) {
      for (auto mode : {WalCheckpointMode::Passive, WalCheckpointMode::Truncate}) {
        if (!maintenance->checkpoint(mode)) ++checkpoint_failures;
      }
      ++rounds;
    }
  });
  while (rounds == 0) std::this_thread::yield();  // the checkpoints run before the first batch

  RandomBodies bodies;
  std::vector<std::pair<core::ThreadId, FtsDoc>> docs;
  std::vector<std::string> failures;
  constexpr int kBatches = 200;
  for (int b = 0; b < kBatches; ++b) {
    auto d = sync_batch(b, 4, bodies, 512, docs);
    if (auto r = store->apply_delta(d, docs); !r) failures.push_back(r.error().display());
  }
  writing = false;
  checkpointer.join();

  EXPECT_EQ(failures, std::vector<std::string>{});
  EXPECT_EQ(checkpoint_failures, 0);
  EXPECT_EQ(query_int(store->connection(), "SELECT count(*) FROM message"), 4);
  EXPECT_EQ(query_int(store->connection(), "SELECT count(*) FROM thread"), 4);
}

// With checkpoints handed over and no maintenance pass in sight (a first sync commits far
// faster than the maintenance period), the writer's own checkpoints keep the log near
// their threshold however much is written, whether or not the folds beside the batches
// ever caught up with the writer (here they need not: the batches follow one another at
// once).
TEST(WalCheckpoint, TheWritersOwnCheckpointsBoundTheLog) {
  TempDir dir;
  auto db = dir.file("mail.db");
  auto store = open_store(db);
  ASSERT_TRUE(store);
  ASSERT_TRUE(store->take_over_wal_checkpointing());

  constexpr int kPerBatch = 4;
  constexpr std::size_t kBodyBytes = 64 * 1024;
  const auto frame_bytes =
      static_cast<std::uint64_t>(query_int(store->connection(), "PRAGMA page_size") + 24);
  // The threshold plus one batch: its bodies written and the last batch's freed (and
  // zeroed), with a generous share for indexes and the full-text rows.
  const std::uint64_t batch_frames = 2 * kPerBatch * kBodyBytes / 4096 + 256;
  const std::uint64_t bound = (kWriterInlineCheckpointFrames + batch_frames) * frame_bytes;
  const int batches = static_cast<int>(3 * bound / (kPerBatch * kBodyBytes)) + 1;

  RandomBodies bodies;
  std::vector<std::pair<core::ThreadId, FtsDoc>> docs;
  std::uint64_t largest_log = 0;
  for (int b = 0; b < batches; ++b) {
    auto d = sync_batch(b, kPerBatch, bodies, kBodyBytes, docs);
    auto r = store->apply_delta(d, docs);
    ASSERT_TRUE(r) << r.error().display();
    largest_log = std::max<std::uint64_t>(largest_log, fs::file_size(with_suffix(db, "-wal")));
  }
  EXPECT_LE(largest_log, bound) << "after " << batches << " batches of " << kPerBatch * kBodyBytes
                                << " bytes of bodies";
}

// The folds beside the batches copy what they wrote into the database without the writer
// checkpointing: with the writer's own checkpoints off and a reader open (so that closing
// the store folds nothing), only the folds can have put the batches in the database file.
TEST(WalCheckpoint, BatchesAreFoldedIntoTheDatabaseBesideTheWriter) {
  TempDir dir;
  auto db = dir.file("mail.db");
  auto store = open_store(db);
  ASSERT_TRUE(store);
  ASSERT_TRUE(store->take_over_wal_checkpointing());
  exec(store->connection(), "PRAGMA wal_autocheckpoint = 0");
  Connection reader = testing::raw_open(db, nullptr);
  const auto before = fs::file_size(db);

  constexpr int kPerBatch = 4;
  constexpr std::size_t kBodyBytes = 64 * 1024;
  RandomBodies bodies;
  std::vector<std::pair<core::ThreadId, FtsDoc>> docs;
  const std::int64_t start = pages_written(store->connection());
  for (int b = 0; pages_written(store->connection()) - start < kWriterCheckpointFrames * 3 / 2;
       ++b) {
    auto d = sync_batch(b, kPerBatch, bodies, kBodyBytes, docs);
    auto r = store->apply_delta(d, docs);
    ASSERT_TRUE(r) << r.error().display();
  }
  store.reset();  // waits for the fold in progress

  // The live batch's bodies at least (each batch removes the one before it).
  EXPECT_GE(fs::file_size(db), before + kPerBatch * kBodyBytes);
  EXPECT_EQ(query_int(reader, "SELECT count(*) FROM message"), kPerBatch);
}

// A fold starts once a fold's worth of pages was written since the last one (or since the
// start), never below it; finishing folds what is left.
TEST(LogFolder, FoldsOnceAFoldsWorthOfPagesWasWritten) {
  TempDir dir;
  auto db = dir.file("mail.db");
  auto store = open_store(db);
  ASSERT_TRUE(store);
  auto wal = store->wal_maintenance();
  ASSERT_TRUE(wal);
  Connection writer = testing::raw_open(db, nullptr);
  exec(writer, "PRAGMA wal_autocheckpoint = 0; CREATE TABLE t(x BLOB);");
  Connection reader = testing::raw_open(db, nullptr);  // closing the others folds nothing
  LogFolder folder(*wal, 64, pages_written(writer));
  auto write_pages = [&](int pages) {
    exec(writer, "INSERT INTO t VALUES (zeroblob(" + std::to_string(pages * 4096) + "))");
  };

  const auto start = fs::file_size(db);
  write_pages(16);
  folder.after_commit(writer);
  folder.wait();
  EXPECT_EQ(fs::file_size(db), start) << "a fold began below its threshold";

  write_pages(80);
  folder.after_commit(writer);
  folder.wait();
  const auto folded = fs::file_size(db);
  EXPECT_GE(folded, start + 80 * 4096) << "no fold after a fold's worth of pages";

  write_pages(16);
  folder.after_commit(writer);
  folder.wait();
  EXPECT_EQ(fs::file_size(db), folded) << "the count did not start again at the last fold";

  folder.finish(pages_written(writer));  // what is left below the threshold
  EXPECT_GE(fs::file_size(db), folded + 16 * 4096);
}

// While an import runs, the maintenance never truncates the log: a truncation would stop the
// import's next batch (under the store lock) until the whole log was copied and synced.
TEST(WalCheckpoint, TruncationWaitsUntilNoImportHoldsItBack) {
  LoggedStore logged;
  ASSERT_TRUE(logged.maintenance);
  auto& wal = logged.maintenance;
  const auto log = with_suffix(logged.db, "-wal");
  ASSERT_GT(fs::file_size(log), 0u);
  {
    WalMaintenance::TruncationHold hold(*wal);
    auto during = wal->checkpoint(WalCheckpointMode::Truncate);
    ASSERT_TRUE(during) << during.error().display();
    EXPECT_EQ(during->mode, WalCheckpointMode::Passive);
    EXPECT_GT(fs::file_size(log), 0u);
  }
  auto after = wal->checkpoint(WalCheckpointMode::Truncate);
  ASSERT_TRUE(after) << after.error().display();
  EXPECT_EQ(after->mode, WalCheckpointMode::Truncate);
  EXPECT_EQ(after->wal_bytes, std::optional<std::uint64_t>(0));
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
