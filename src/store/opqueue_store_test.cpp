/*
 * Exercises the offline operation queue against real SQLite databases: opening and encryption,
 * caps and pruning on insert, status changes, payload version checks and transactions. The tests
 * act through OpQueueStore and then check the result through its own reads or through plain SQL on
 * the connection it lends out, which also lets them force rows into states that would be hard to
 * reach otherwise. Stores live in memory unless file modes, keys or a second connection matter.
 * Ordinary rows go from pending through a claim to removal, failed or dead; schedule rows go
 * through scheduled, send_claimed and awaiting_confirm, or are promoted to pending.
 */
#include "store/opqueue_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <functional>
#include <map>
#include <string>
#include <thread>

#include "store/files.h"
#include "store/test_support.h"

namespace orlin::store {
namespace {

using testing::TempDir;

// Has no "v" member, and its keys are not in sorted order. The store adds version 1 and sorts the
// keys on insert, so the stored text reads {"message_id":"m1","op":"archive","v":1}.
constexpr const char* kArchive = R"({"op":"archive","message_id":"m1"})";

// With the defaults, the operations of one account are identical. Inserts do not merge rows by
// target or by coalesce key, so a test can fill the queue by repeating the same call.
NewOp op_for(std::string account, std::string target = "m1",
             std::optional<std::string> coalesce = std::nullopt) {
  return NewOp{std::move(account), kArchive, std::move(target), std::move(coalesce)};
}

// Gives each test its own empty database. The message operand of EXPECT_TRUE is evaluated only
// when the check fails, so error() is not asked of a good result.
OpQueueStore memory_store() {
  auto s = OpQueueStore::open_in_memory();
  EXPECT_TRUE(s) << s.error().display();
  return std::move(*s);
}

// Unwraps an id and records a test failure if there is none. The -1 lets the test run on; it
// matches no row, so later checks on that id fail too instead of hitting a real row.
std::int64_t must(StoreResult<std::int64_t> r) {
  EXPECT_TRUE(r) << r.error().display();
  return r ? *r : -1;
}

// Keeps the order of the list, so comparing with an expected vector checks the order as well as
// the members. A failed read gives an empty vector but is recorded as a failure first, so it
// cannot pass for an empty list.
std::vector<std::int64_t> ids(const StoreResult<std::vector<OpQueueRow>>& rows) {
  EXPECT_TRUE(rows) << rows.error().display();
  std::vector<std::int64_t> out;
  if (rows) {
    for (const auto& r : *rows) out.push_back(r.id);
  }
  return out;
}

// Reads the column with plain SQL, so it works for rows that the store's own reads refuse. An id
// without a row gives the text "<no row>", which the tests compare against to prove a deletion.
std::string status_of(OpQueueStore& q, std::int64_t id) {
  return testing::query_text(
      q.connection_for_testing(),
      "SELECT status FROM offline_op_queue WHERE id = " + std::to_string(id));
}

// The assignment is pasted into the SQL as it stands, so text values need their own quotes and one
// call may set several columns. It skips the store's guards, and updated_at_ms stays as it was.
void set_column(OpQueueStore& q, std::int64_t id, const std::string& assignment) {
  testing::exec(q.connection_for_testing(),
                "UPDATE offline_op_queue SET " + assignment + " WHERE id = " + std::to_string(id));
}

// A row written with plain SQL, bypassing the inserts' clean-up.
std::int64_t raw_insert(OpQueueStore& q, const std::string& account, const std::string& status) {
  // Skips the cap and the pruning too, so a test can build up more rows than insert_pending would
  // leave. Both times are 0, so rows made here differ in age only by their id.
  testing::exec(q.connection_for_testing(),
                "INSERT INTO offline_op_queue(account_id, task_json, target_key, status, "
                "created_at_ms, updated_at_ms) VALUES ('" +
                    account + "', '{\"v\":1}', 't', '" + status + "', 0, 0)");
  // Ids grow with each insert, so the largest one belongs to the row just written.
  return testing::query_int(q.connection_for_testing(), "SELECT MAX(id) FROM offline_op_queue");
}

// The default condition "1" is true for each row, so a call without one counts the whole table
// across accounts and statuses.
std::int64_t count_rows(OpQueueStore& q, const std::string& where = "1") {
  return testing::query_int(q.connection_for_testing(),
                            "SELECT COUNT(*) FROM offline_op_queue WHERE " + where);
}

TEST(OpQueuePathTest, QueueLivesBesideTheDatabase) {
  EXPECT_EQ(opqueue_path_for("/data/mail/orlin.sqlite"),
            fs::path("/data/mail/orlin-mail-opqueue.sqlite"));
  // A bare file name has no directory part, and the result then starts with "./". Paths compare by
  // their text, so the same name without the "./" would not be equal.
  EXPECT_EQ(opqueue_path_for("orlin.sqlite"), fs::path("./orlin-mail-opqueue.sqlite"));
}

// ---- opening ----

TEST(OpQueueOpenTest, NewFileAndCompanionsAreOwnerOnly) {
  TempDir dir;
  const auto path = dir.file("q.sqlite");
  auto q = OpQueueStore::open_with_key(path, nullptr);
  ASSERT_TRUE(q) << q.error().display();
  EXPECT_EQ(q->cap(), 512u);
  EXPECT_EQ(q->retain_surfaced(), 64u);
  // SQLite creates the -wal and -shm files when the database is used in WAL mode and removes them
  // when the last connection closes. The write and the store still being open make sure that both
  // exist for the mode checks.
  must(q->insert_pending(op_for("a")));
  EXPECT_EQ(testing::file_mode(path), 0600u);
  EXPECT_EQ(testing::file_mode(with_suffix(path, "-wal")), 0600u);
  EXPECT_EQ(testing::file_mode(with_suffix(path, "-shm")), 0600u);
  EXPECT_EQ(testing::query_text(q->connection_for_testing(), "PRAGMA journal_mode"), "wal");
  // With secure_delete on, SQLite overwrites deleted content with zeros, so the text of finished
  // operations does not linger in free pages.
  EXPECT_EQ(testing::query_int(q->connection_for_testing(), "PRAGMA secure_delete"), 1);
}

TEST(OpQueueOpenTest, ReopenKeepsRowsAndTightensAnExistingFile) {
  TempDir dir;
  const auto path = dir.file("q.sqlite");
  std::int64_t id = 0;
  {
    // The block closes the first store before the mode is changed, so the second open starts from
    // a file at rest and has to find the row on disk.
    auto q = OpQueueStore::open_with_key(path, nullptr);
    ASSERT_TRUE(q) << q.error().display();
    id = must(q->insert_pending(op_for("a")));
  }
  // Loosens the file to group and world readable; the next open has to bring it back to 0600
  // although it did not create the file.
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  auto q = OpQueueStore::open_with_key(path, nullptr);
  ASSERT_TRUE(q) << q.error().display();
  EXPECT_EQ(testing::file_mode(path), 0600u);
  auto row = q->get(id);
  ASSERT_TRUE(row && *row) << (row ? "no row" : row.error().display());
  // The text differs from kArchive: the keys are sorted and the version is added at insert time,
  // and a reopen leaves that form alone.
  EXPECT_EQ((*row)->task_json, R"({"message_id":"m1","op":"archive","v":1})");
  EXPECT_EQ(count_rows(*q), 1);
}

// Runs each pairing of file state and key in its own directory, so no case sees another's file.
// The first two keep apart a key that is absent (Missing) and a key that does not fit (Rejected),
// since both leave the file unreadable but call for different answers.
TEST(OpQueueOpenTest, KeyHandling) {
  const StoreKey key = testing::test_key('a');
  const StoreKey other = testing::test_key('b');

  {
    SCOPED_TRACE("an encrypted file without a key");
    TempDir dir;
    const auto path = dir.file("q.sqlite");
    // The store is a temporary that ends with this statement, so the encrypted file is closed
    // before it is opened again without a key.
    ASSERT_TRUE(OpQueueStore::open_with_key(path, &key));
    auto q = OpQueueStore::open_with_key(path, nullptr);
    ASSERT_FALSE(q);
    EXPECT_EQ(q.error(), StoreError::key_unavailable(KeyClass::Missing));
  }
  {
    SCOPED_TRACE("a wrong key");
    TempDir dir;
    const auto path = dir.file("q.sqlite");
    ASSERT_TRUE(OpQueueStore::open_with_key(path, &key));
    auto q = OpQueueStore::open_with_key(path, &other);
    ASSERT_FALSE(q);
    EXPECT_EQ(q.error(), StoreError::key_unavailable(KeyClass::Rejected));
  }
  {
    SCOPED_TRACE("an empty file opens unencrypted");
    TempDir dir;
    const auto path = dir.file("q.sqlite");
    testing::write_file(path, "");
    auto q = OpQueueStore::open_with_key(path, nullptr);
    ASSERT_TRUE(q) << q.error().display();
    // The file has no header to classify while it is empty; the insert comes first so that the
    // check below sees a written database.
    must(q->insert_pending(op_for("a")));
    EXPECT_EQ(classify_db_file(path).value(), DbFileKind::Plaintext);
  }
  {
    SCOPED_TRACE("a plaintext file is encrypted in place with its rows");
    TempDir dir;
    const auto path = dir.file("q.sqlite");
    std::int64_t id = 0;
    {
      auto plain = OpQueueStore::open_with_key(path, nullptr);
      ASSERT_TRUE(plain) << plain.error().display();
      id = must(plain->insert_pending(op_for("a")));
    }
    // Opening with a key converts the existing plaintext file. The row must keep its id, because
    // the lookup below uses the id handed out before the conversion.
    auto q = OpQueueStore::open_with_key(path, &key);
    ASSERT_TRUE(q) << q.error().display();
    EXPECT_EQ(classify_db_file(path).value(), DbFileKind::Encrypted);
    auto row = q->get(id);
    ASSERT_TRUE(row && *row);
    EXPECT_EQ((*row)->account_id, "a");
  }
  {
    SCOPED_TRACE("an unrecognised file is refused unchanged");
    TempDir dir;
    const auto path = dir.file("q.sqlite");
    testing::write_file(path, "not a database");
    auto q = OpQueueStore::open_with_key(path, &key);
    ASSERT_FALSE(q);
    EXPECT_EQ(q.error().kind, StoreError::Kind::Corrupt);
    // The refusal must leave the bytes as they were, even with a key at hand: treating unknown
    // content as empty or as plaintext would destroy it.
    EXPECT_EQ(testing::read_file(path), "not a database");
  }
}

TEST(OpQueueOpenTest, InMemoryStoresShareNothing) {
  auto a = memory_store();
  auto b = memory_store();
  must(a.insert_pending(op_for("acct")));
  EXPECT_EQ(ids(a.list_live("acct")).size(), 1u);
  EXPECT_TRUE(ids(b.list_live("acct")).empty());
  EXPECT_EQ(b.cap(), 512u);
}

// The daemon moves a queue file aside only when the file itself is unusable (Corrupt or
// Schema); a failure that says nothing about the file must not look like one, or pending
// operations would be set aside with it.
TEST(OpQueueOpenTest, FailuresSayWhetherTheFileItselfIsUnusable) {
  TempDir dir;
  {
    const auto path = dir.file("readonly.sqlite");
    testing::write_file(path, "");
    // Setting up the queue writes to the database, so a read-only connection to an empty file
    // fails there. The error is of kind Open, which says nothing against the file.
    auto conn = Connection::open(path.native(), kReadOnlyOpenFlags);
    ASSERT_TRUE(conn);
    auto q = OpQueueStore::from_conn(std::move(*conn));
    ASSERT_FALSE(q);
    EXPECT_EQ(q.error(), StoreError::open("attempt to write a readonly database"));
  }
  {
    const auto path = dir.file("busy.sqlite");
    auto other = testing::raw_open(path, nullptr);
    // The table is committed before the exclusive transaction begins, so the file is a valid WAL
    // database whose write lock is held elsewhere. The queue's setup then meets a busy database,
    // not a damaged one.
    testing::exec(other, "PRAGMA journal_mode = WAL; CREATE TABLE t(x); BEGIN EXCLUSIVE; "
                         "INSERT INTO t VALUES (1)");
    auto conn = Connection::open(path.native(), kStoreOpenFlags);
    ASSERT_TRUE(conn);
    // Without a wait the locked database is reported at once; with a timeout the test would stall
    // for that long before failing the same way.
    ASSERT_TRUE(conn->busy_timeout(0));
    auto q = OpQueueStore::from_conn(std::move(*conn));
    ASSERT_FALSE(q);
    EXPECT_EQ(q.error().kind, StoreError::Kind::Open) << q.error().debug();
    testing::exec(other, "ROLLBACK");
  }
  {
    // A table of that name the queue cannot index.
    const auto path = dir.file("foreign.sqlite");
    {
      auto raw = testing::raw_open(path, nullptr);
      testing::exec(raw, "CREATE TABLE offline_op_queue(x)");
    }
    auto q = OpQueueStore::open_with_key(path, nullptr);
    ASSERT_FALSE(q);
    EXPECT_EQ(q.error(), StoreError::schema("no such column: account_id"));
  }
  {
    const auto path = dir.file("garbage.sqlite");
    // A plaintext header over garbage: SQLite itself says the file is not a database.
    testing::write_file(path, std::string("SQLite format 3", 16) + std::string(4080, 'x'));
    auto q = OpQueueStore::open_with_key(path, nullptr);
    ASSERT_FALSE(q);
    EXPECT_EQ(q.error().kind, StoreError::Kind::Corrupt) << q.error().debug();
  }
}

// ---- inserts: cap, prune, clean-up ----

TEST(OpQueueInsertTest, LiveCapPerAccount) {
  auto q = memory_store();
  // Stops one short of the cap of 512, so each insert in the next loop takes the last place and
  // mark_failed frees it again. If failed rows counted, the second of those inserts would already
  // be refused.
  for (int i = 0; i < 511; ++i) must(q.insert_pending(op_for("a", "m" + std::to_string(i))));
  // Surfaced rows never count towards the cap.
  for (int i = 0; i < 5; ++i) {
    auto id = must(q.insert_pending(op_for("a")));
    ASSERT_TRUE(q.mark_failed(id, "boom"));
  }
  auto last = q.insert_pending(op_for("a"));
  ASSERT_TRUE(last) << last.error().display();
  EXPECT_EQ(q.live_count("a").value(), 512u);

  auto refused = q.insert_pending(op_for("a"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), StoreError::sqlite("offline op queue at cap (512) for account a"));
  // No schedule rows exist here, but the 512 live rows count towards the limit for schedules as
  // well. The message adds that the schedule was not stored.
  auto scheduled = q.insert_scheduled(op_for("a"), 10);
  ASSERT_FALSE(scheduled);
  EXPECT_EQ(scheduled.error(),
            StoreError::sqlite("offline op queue at cap (512) for account a \u2014 the schedule "
                               "was not stored"));
  // The cap is kept per account, so a full account does not stop another one from queueing.
  EXPECT_TRUE(q.insert_pending(op_for("b")));
  EXPECT_EQ(q.live_count("a").value(), 512u);
}

TEST(OpQueueInsertTest, HeldCapCountsScheduleRows) {
  auto q = memory_store();
  for (int i = 0; i < 500; ++i) must(q.insert_scheduled(op_for("a"), 100));
  for (int i = 0; i < 12; ++i) must(q.insert_pending(op_for("a")));
  // 500 scheduled and 12 pending rows make 512 held rows, of which 12 are live. A further schedule
  // is measured against the 512 and refused; a pending insert is measured against the 12 and
  // accepted, which takes the held rows to 513.
  EXPECT_EQ(q.held_count("a").value(), 512u);
  EXPECT_EQ(q.live_count("a").value(), 12u);
  EXPECT_FALSE(q.insert_scheduled(op_for("a"), 100));
  // Pending inserts count only live rows.
  EXPECT_TRUE(q.insert_pending(op_for("a")));
}

TEST(OpQueueInsertTest, PrunesSurfacedRowsOfTheInsertingAccountOnly) {
  auto q = memory_store();
  std::vector<std::int64_t> surfaced;
  // Alternates failed and dead, since both count as surfaced and share one allowance. Plain SQL is
  // needed to reach 70, because each regular insert would prune on the way.
  for (int i = 0; i < 70; ++i) surfaced.push_back(raw_insert(q, "a", i % 2 ? "dead" : "failed"));
  for (int i = 0; i < 3; ++i) raw_insert(q, "b", "failed");
  must(q.insert_pending(op_for("a")));
  // The allowance is 64, so of the 70 rows the six oldest go. The expected ids are in ascending
  // order, the order in which list_surfaced returns them.
  const std::vector<std::int64_t> newest(surfaced.end() - 64, surfaced.end());
  EXPECT_EQ(ids(q.list_surfaced("a")), newest);
  EXPECT_EQ(ids(q.list_surfaced("b")).size(), 3u);
}

TEST(OpQueueInsertTest, DoneRowLeftBehindIsRemovedByAnyInsert) {
  auto q = memory_store();
  auto id = must(q.insert_pending(op_for("a")));
  set_column(q, id, "status = 'done'");  // as if mark_done's delete had failed
  // The insert is for account b while the leftover belongs to a: removing done rows is not limited
  // to the inserting account, unlike the pruning of surfaced rows.
  must(q.insert_pending(op_for("b")));
  EXPECT_EQ(status_of(q, id), "<no row>");
}

TEST(OpQueueInsertTest, UnsupportedPayloadWritesNothing) {
  auto q = memory_store();
  auto done = must(q.insert_pending(op_for("a")));
  set_column(q, done, "status = 'done'");
  // The payload's version is checked before any clean-up, and the done row is the witness: an
  // insert that got as far as cleaning up would have removed it.
  auto r = q.insert_pending(NewOp{"a", R"({"op":"archive","v":2})", "m1", std::nullopt});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), StoreError::serde("unsupported offline op payload version 2; row retained"));
  EXPECT_EQ(status_of(q, done), "done");  // nothing deleted either
  EXPECT_EQ(count_rows(q), 1);
}

// ---- state machine ----

TEST(OpQueueTransitionTest, ReplayOrderAndDueTimes) {
  auto q = memory_store();
  auto a = must(q.insert_pending(op_for("acct")));
  auto b = must(q.insert_pending(op_for("acct")));
  auto c = must(q.insert_pending(op_for("acct")));
  auto other = must(q.insert_pending(op_for("other")));
  ASSERT_TRUE(q.claim_inflight(a));
  // Gives the claimed row a due time far ahead. It is still listed at time 1000, so a claimed row
  // is replayable whatever its due time, as after a stop in the middle of an attempt.
  set_column(q, a, "next_attempt_ms = 5000");
  ASSERT_TRUE(q.mark_retry(b, 1000, "later"));
  ASSERT_TRUE(q.mark_retry(c, 1001, "later"));
  // The due time is inclusive: b, due at 1000, is listed at 1000, while c, due at 1001, has to
  // wait for one more millisecond. Order follows the id, not the due time.
  EXPECT_EQ(ids(q.list_replayable("acct", 1000)), (std::vector<std::int64_t>{a, b}));
  EXPECT_EQ(ids(q.list_replayable("acct", 1001)), (std::vector<std::int64_t>{a, b, c}));
  // On reconnect the due times are ignored, so c is listed without waiting.
  EXPECT_EQ(ids(q.list_for_reconnect("acct")), (std::vector<std::int64_t>{a, b, c}));
  EXPECT_EQ(ids(q.list_live("other")), std::vector<std::int64_t>{other});

  // A replaced task keeps its row and so its place in the order.
  ASSERT_TRUE(q.replace_task(a, R"({"op":"archive","message_id":"m9"})"));
  auto row = q.get(a).value();
  ASSERT_TRUE(row);
  EXPECT_EQ(row->status, "pending");
  EXPECT_EQ(row->next_attempt_ms, 0);
  EXPECT_EQ(row->last_error, std::nullopt);
  // Replacing the task clears the due time and the error but keeps the count of attempts, here the
  // one from the claim above.
  EXPECT_EQ(row->attempts, 1u);
  EXPECT_EQ(ids(q.list_replayable("acct", 1000)).front(), a);
}

// Shows which calls look at a row's state first. Once the remote side has acknowledged an
// operation, claim and retry leave the row alone yet report success, so a caller cannot tell from
// the result that nothing changed; replace_task reports not_found instead.
TEST(OpQueueTransitionTest, GuardsOfSingleRowChanges) {
  auto q = memory_store();
  auto acked = must(q.insert_pending(op_for("a")));
  ASSERT_TRUE(q.mark_remote_acked(acked));

  ASSERT_TRUE(q.claim_inflight(acked));  // no error, no change
  EXPECT_EQ(q.get(acked).value()->attempts, 0u);
  EXPECT_EQ(status_of(q, acked), "pending");
  ASSERT_TRUE(q.mark_retry(acked, 77, "x"));
  EXPECT_EQ(q.get(acked).value()->next_attempt_ms, 0);
  auto replaced = q.replace_task(acked, kArchive);
  ASSERT_FALSE(replaced);
  EXPECT_EQ(replaced.error(),
            StoreError::not_found("op " + std::to_string(acked) + " not replaceable"));
  ASSERT_TRUE(q.mark_failed(acked, "boom"));  // unguarded
  EXPECT_EQ(status_of(q, acked), "failed");

  auto failed = must(q.insert_pending(op_for("a")));
  ASSERT_TRUE(q.mark_failed(failed, "boom"));
  EXPECT_FALSE(q.replace_task(failed, kArchive));
  ASSERT_TRUE(q.mark_retry(failed, 5, "again"));  // a failed row comes back
  auto row = q.get(failed).value();
  EXPECT_EQ(row->status, "pending");
  EXPECT_EQ(row->last_error, "again");

  // A row that is already claimed can be claimed again, and each claim counts as an attempt. This
  // differs from claim_scheduled, which lets one claimant through.
  ASSERT_TRUE(q.claim_inflight(failed));
  ASSERT_TRUE(q.claim_inflight(failed));
  EXPECT_EQ(q.get(failed).value()->attempts, 2u);
  ASSERT_TRUE(q.mark_done(failed));
  EXPECT_EQ(status_of(q, failed), "<no row>");

  EXPECT_TRUE(q.dismiss(987654));  // nothing there: no error
  // mark_dead moves a row that has already failed and replaces its error text.
  ASSERT_TRUE(q.mark_dead(acked, "target gone"));
  EXPECT_EQ(q.get(acked).value()->last_error, "target gone");
  ASSERT_TRUE(q.dismiss(acked));
  EXPECT_EQ(q.get(acked).value(), std::nullopt);
}

TEST(OpQueueTransitionTest, EveryChangeStampsItsTimeAndARefusedGuardNone) {
  auto q = memory_store();
  std::int64_t now = 100;
  // The clock reads the local variable through a reference, so the test moves time by changing
  // now, and no check depends on real time.
  q.set_clock_for_testing([&now] { return now; });
  const auto stamp = [&q](std::int64_t id, const char* column) {
    return testing::query_int(q.connection_for_testing(),
                              std::string("SELECT ") + column +
                                  " FROM offline_op_queue WHERE id = " + std::to_string(id));
  };
  const auto op = must(q.insert_pending(op_for("a")));
  const auto sched = must(q.insert_scheduled(op_for("a", "d1", "send_later:d1"), 5000));
  const auto wake = must(q.insert_scheduled(op_for("a", "m1", "resurface:m1"), 5000));
  EXPECT_EQ(stamp(op, "created_at_ms"), 100);
  EXPECT_EQ(stamp(op, "updated_at_ms"), 100);

  using Step = std::function<bool(OpQueueStore&)>;
  // Turns a result into "no error", which is not the same as "something changed". The two refused
  // cases on an acknowledged row therefore pass this step, and the time stamp shows that the row
  // was left alone.
  const auto ok = [](auto r) { return bool(r); };
  struct Case {
    const char* name;
    std::int64_t id;
    Step step;
    bool stamps;  // false: the guard refuses and the row keeps its time
  };
  // The order matters, since the cases act on the same three rows in turn. The first four steps
  // stamp 101 to 104; "claim when acked" runs at 105 and must leave 104. The rekey returns 3
  // because all three rows are moved, and the later cases still find them by id.
  const Case kCases[] = {
      {"claim", op, [&](OpQueueStore& s) { return ok(s.claim_inflight(op)); }, true},
      {"retry", op, [&](OpQueueStore& s) { return ok(s.mark_retry(op, 7, "x")); }, true},
      {"replace", op, [&](OpQueueStore& s) { return ok(s.replace_task(op, kArchive)); }, true},
      {"ack", op, [&](OpQueueStore& s) { return ok(s.mark_remote_acked(op)); }, true},
      {"claim when acked", op, [&](OpQueueStore& s) { return ok(s.claim_inflight(op)); }, false},
      {"retry when acked", op, [&](OpQueueStore& s) { return ok(s.mark_retry(op, 7, "x")); },
       false},
      {"fail", op, [&](OpQueueStore& s) { return ok(s.mark_failed(op, "x")); }, true},
      {"dead", op, [&](OpQueueStore& s) { return ok(s.mark_dead(op, "x")); }, true},
      {"rekey", op, [&](OpQueueStore& s) { return s.rekey_account("a", "b").value() == 3; }, true},
      {"claim schedule", sched, [&](OpQueueStore& s) { return s.claim_scheduled(sched).value(); },
       true},
      {"promote a claimed row", sched,
       [&](OpQueueStore& s) { return !s.promote_to_pending(sched, kArchive).value(); }, false},
      {"release claim", sched,
       [&](OpQueueStore& s) { return s.release_send_claim(sched, "x").value(); }, true},
      {"park", sched, [&](OpQueueStore& s) { return s.park_awaiting_confirm(sched, "x").value(); },
       true},
      {"release a parked row", sched,
       [&](OpQueueStore& s) { return !s.release_send_claim(sched, "x").value(); }, false},
      {"promote", wake,
       [&](OpQueueStore& s) { return s.promote_to_pending(wake, kArchive).value(); }, true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const auto before = stamp(c.id, "updated_at_ms");
    // Moves time on before each step, so a row that was stamped is sure to differ from its earlier
    // time and the two outcomes cannot be confused.
    ++now;
    ASSERT_TRUE(c.step(q));
    EXPECT_EQ(stamp(c.id, "updated_at_ms"), c.stamps ? now : before);
    EXPECT_EQ(stamp(c.id, "created_at_ms"), 100);
  }
}

// Follows a send through claim, release, second claim and parking, then a wake row through
// promotion. These calls return whether the row changed, so a false is a refusal and not an error.
TEST(OpQueueTransitionTest, ScheduleTransitions) {
  auto q = memory_store();
  auto s = must(q.insert_scheduled(op_for("a", "d1", "send_later:d1"), 5000));
  auto row = q.get(s).value();
  EXPECT_EQ(row->status, "scheduled");
  EXPECT_EQ(row->next_attempt_ms, 5000);

  EXPECT_TRUE(q.claim_scheduled(s).value());
  EXPECT_FALSE(q.claim_scheduled(s).value());  // a second claimant gets nothing
  // A claimed row may be in the middle of being sent; turning it into a pending operation as well
  // could run it twice.
  EXPECT_FALSE(q.promote_to_pending(s, kArchive).value());
  // Releasing puts the row back to scheduled with the reason kept, so it can be claimed anew. The
  // repeat two lines below finds no claim left to release.
  EXPECT_TRUE(q.release_send_claim(s, "offline").value());
  EXPECT_EQ(q.get(s).value()->last_error, "offline");
  EXPECT_FALSE(q.release_send_claim(s, "again").value());
  EXPECT_TRUE(q.claim_scheduled(s).value());
  EXPECT_TRUE(q.park_awaiting_confirm(s, "outcome unknown").value());
  EXPECT_FALSE(q.park_awaiting_confirm(s, "twice").value());
  // A parked row cannot be claimed, so a send whose outcome is unknown is not repeated by the
  // scheduler. The refused second parking has also left the first error text in place.
  EXPECT_FALSE(q.claim_scheduled(s).value());
  EXPECT_EQ(q.get(s).value()->last_error, "outcome unknown");

  auto r = must(q.insert_scheduled(op_for("a", "m2", "resurface:m2"), 9000));
  EXPECT_TRUE(q.promote_to_pending(r, R"({"op":"move","message_id":"m2","to":"inbox"})").value());
  row = q.get(r).value();
  EXPECT_EQ(row->status, "pending");
  // Promotion clears the wake time of 9000, so the operation is due at once, and the new task text
  // is normalised as on an insert.
  EXPECT_EQ(row->next_attempt_ms, 0);
  EXPECT_EQ(row->task_json, R"({"message_id":"m2","op":"move","to":"inbox","v":1})");

  // An acknowledged schedule row keeps its status but is closed to claiming, parking and
  // promotion.
  auto acked = must(q.insert_scheduled(op_for("a"), 1));
  ASSERT_TRUE(q.mark_remote_acked(acked));
  EXPECT_FALSE(q.claim_scheduled(acked).value());
  EXPECT_FALSE(q.park_awaiting_confirm(acked, "x").value());
  EXPECT_FALSE(q.promote_to_pending(acked, kArchive).value());
}

TEST(OpQueueTransitionTest, ClaimOfOneScheduleRowIsExclusiveAcrossConnections) {
  TempDir dir;
  const auto path = dir.file("q.sqlite");
  // Both stores are open before the insert, so each has its own connection to the file. The claim
  // made through the second must be visible to the first, which means the decision rests on the
  // row in the database and not on anything a store remembers.
  auto first = OpQueueStore::open_with_key(path, nullptr);
  auto second = OpQueueStore::open_with_key(path, nullptr);
  ASSERT_TRUE(first && second);
  auto id = must(first->insert_scheduled(op_for("a", "d1", "send_later:d1"), 1));
  EXPECT_TRUE(second->claim_scheduled(id).value());
  EXPECT_FALSE(first->claim_scheduled(id).value());
  EXPECT_EQ(first->list_by_status("a", "send_claimed").value().size(), 1u);
}

// Three rows of account a share one coalesce key, one in each schedule status, to show that
// removal by key looks at the status too. Later counts build on what is left: one claimed row for
// a and one scheduled row for b.
TEST(OpQueueTransitionTest, RemovalsAndRekey) {
  auto q = memory_store();
  auto s1 = must(q.insert_scheduled(op_for("a", "d1", "send_later:d1"), 1));
  auto s2 = must(q.insert_scheduled(op_for("a", "d1", "send_later:d1"), 2));
  ASSERT_TRUE(q.claim_scheduled(s2).value());
  ASSERT_TRUE(q.park_awaiting_confirm(s2, "unknown").value());
  auto claimed = must(q.insert_scheduled(op_for("a", "d1", "send_later:d1"), 3));
  ASSERT_TRUE(q.claim_scheduled(claimed).value());
  auto other = must(q.insert_scheduled(op_for("b", "d1", "send_later:d1"), 4));
  // Scheduled and awaiting_confirm rows go; a claimed send and other accounts stay.
  EXPECT_EQ(q.delete_scheduled_coalesce("a", "send_later:d1").value(), 2u);
  EXPECT_EQ(status_of(q, s1), "<no row>");
  EXPECT_EQ(status_of(q, claimed), "send_claimed");
  EXPECT_EQ(status_of(q, other), "scheduled");

  for (const auto& [from, to] :
       std::vector<std::pair<std::string, std::string>>{{"a", "a"}, {"", "b"}, {"a", ""}}) {
    // Equal ids or an empty one on either side are refused before any row is touched, as the count
    // after the loop confirms.
    auto r = q.rekey_account(from, to);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(),
              StoreError::conflict("rekey_account needs two distinct non-empty account ids"));
  }
  EXPECT_EQ(count_rows(q, "account_id = 'a'"), 1);
  // The claimed row moves to the new account as well, so rekeying does not depend on the status.
  // After b is purged it is the one row left in the table.
  EXPECT_EQ(q.rekey_account("a", "c").value(), 1u);
  EXPECT_EQ(count_rows(q, "account_id = 'c'"), 1);
  EXPECT_EQ(q.purge_account("b").value(), 1u);
  EXPECT_EQ(count_rows(q), 1);
}

// Identifiers the main store re-derived for the target follow the moved rows: inside the
// task, the target and the coalesce key; other accounts' rows and unrelated texts stay.
TEST(OpQueueTransitionTest, RekeyRenamesDerivedIdentifiersOfTheMovedRows) {
  auto q = memory_store();
  // Already in stored form, with sorted keys and version 1, so the row of account b can later be
  // compared with this same text. The note holds "Old1x", which merely begins with a renamed
  // identifier and must not be changed.
  const std::string task =
      R"({"message_id":"imap/Old1","note":"Old1x","op":"archive","thread_id":"imap/OldT","v":1})";
  auto moved = must(q.insert_pending(NewOp{"a", task, "imap/Old1", std::nullopt}));
  auto scheduled =
      must(q.insert_scheduled(op_for("a", "imap/Old1~sib-00ff", "send_later:imap/Old1~sib-00ff"), 5));
  auto other = must(q.insert_pending(NewOp{"b", task, "imap/Old1", std::nullopt}));
  // The names are given without the "imap/" prefix, yet they have to be found behind it and in
  // front of a suffix: "imap/Old1~sib-00ff" becomes "imap/New1~sib-00ff", also inside the coalesce
  // key.
  const std::map<std::string, std::string> renamed{{"Old1", "New1"}, {"OldT", "NewT"}};

  EXPECT_EQ(q.rekey_account("a", "c", renamed).value(), 2u);
  auto row = q.get(moved).value();
  ASSERT_TRUE(row);
  EXPECT_EQ(row->account_id, "c");
  EXPECT_EQ(row->task_json,
            R"({"message_id":"imap/New1","note":"Old1x","op":"archive","thread_id":"imap/NewT","v":1})");
  EXPECT_EQ(row->target_key, "imap/New1");
  row = q.get(scheduled).value();
  ASSERT_TRUE(row);
  EXPECT_EQ(row->target_key, "imap/New1~sib-00ff");
  EXPECT_EQ(row->coalesce_key, "send_later:imap/New1~sib-00ff");
  EXPECT_EQ(status_of(q, scheduled), "scheduled");
  row = q.get(other).value();
  ASSERT_TRUE(row);
  EXPECT_EQ(row->task_json, task);
  EXPECT_EQ(row->target_key, "imap/Old1");
}

// ---- payload versions on read ----

TEST(OpQueueVersionTest, UnsupportedPendingRowBlocksReadsButStays) {
  auto q = memory_store();
  auto good = must(q.insert_pending(op_for("a")));
  auto bad = must(q.insert_pending(op_for("a")));
  // Written past the store, because an insert would refuse version 3. It stands for a row stored
  // by a program that knows a later payload format.
  set_column(q, bad, R"(task_json = '{"op":"archive","v":3}')");
  const StoreError want = StoreError::sqlite(
      "Conversion error from type Text at index: 2, unsupported offline op payload version 3; "
      "row retained");

  // One unsupported row fails the whole list instead of being left out, so a replay cannot pass
  // over it and run later operations out of order.
  for (const auto& r : {q.list_replayable("a", 0), q.list_live("a"), q.list_for_reconnect("a")}) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), want);
  }
  EXPECT_EQ(q.get(bad).error(), want);
  EXPECT_TRUE(q.get(good));
  EXPECT_TRUE(q.list_live("b"));  // other accounts read on

  // Scheduled rows are not checked; operations by id still act on the bad row.
  set_column(q, good, R"(status = 'scheduled', task_json = '{"v":9}')");
  EXPECT_TRUE(q.list_by_status("a", "scheduled"));
  ASSERT_TRUE(q.mark_failed(bad, "unsupported"));
  auto surfaced = q.list_surfaced("a");
  ASSERT_TRUE(surfaced) << surfaced.error().display();
  // Surfaced rows are handed out with their text unchecked, so the operation can still be shown
  // and dismissed although its version is unknown.
  EXPECT_EQ(surfaced->at(0).task_json, R"({"op":"archive","v":3})");
  ASSERT_TRUE(q.dismiss(bad));
  // With the bad row gone the list reads again. The other row's version 9 does no harm, since it
  // is now scheduled and not live.
  EXPECT_TRUE(q.list_live("a"));
}

// ---- transactions ----

TEST(OpQueueTransactionTest, RefusedEnqueueRollsBackItsCleanUp) {
  auto q = memory_store();
  // Plain SQL gives the account 70 surfaced and 512 pending rows at once. The insert for b that
  // follows prunes only b's rows, so all 70 are still there when the refused insert runs.
  for (int i = 0; i < 70; ++i) raw_insert(q, "a", "failed");
  for (int i = 0; i < 512; ++i) raw_insert(q, "a", "pending");
  auto done = must(q.insert_pending(op_for("b")));
  set_column(q, done, "status = 'done'");

  // The insert first removes done rows and prunes, then meets the cap. The error makes the
  // transaction roll back, which restores the done row and the six pruned rows.
  auto r = q.in_transaction([](OpQueueStore& s) { return s.insert_pending(op_for("a")); });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), StoreError::sqlite("offline op queue at cap (512) for account a"));
  EXPECT_EQ(status_of(q, done), "done");
  EXPECT_EQ(ids(q.list_surfaced("a")).size(), 70u);

  // Without the transaction the refusal leaves the clean-up in place.
  EXPECT_FALSE(q.insert_pending(op_for("a")));
  EXPECT_EQ(status_of(q, done), "<no row>");
  EXPECT_EQ(ids(q.list_surfaced("a")).size(), 64u);
}

TEST(OpQueueTransactionTest, EnqueueWithResurfaceIsAllOrNothing) {
  auto q = memory_store();
  auto wake = must(q.insert_scheduled(op_for("a", "m1", "resurface:m1"), 100));

  // A snooze move arms a new wake row; its failure takes the queued op with it.
  auto failed = q.in_transaction([](OpQueueStore& s) -> StoreResult<std::int64_t> {
    // TRY leaves the lambda with the error of the first failing step, and in_transaction rolls
    // back on an error result. Calling the steps without TRY would drop the error and commit half
    // of the work.
    auto id = TRY(s.insert_pending(op_for("a")));
    TRY(s.delete_scheduled_coalesce("a", "resurface:m1"));
    // The array is valid JSON but not an object, so this last step fails after a row was added and
    // the old wake row deleted; both must be undone.
    TRY(s.insert_scheduled(NewOp{"a", "[\"not an object\"]", "m1", "resurface:m1"}, 200));
    return id;
  });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), StoreError::serde("offline op task must be a JSON object"));
  EXPECT_EQ(count_rows(q), 1);
  EXPECT_EQ(status_of(q, wake), "scheduled");

  auto ok = q.in_transaction([](OpQueueStore& s) -> StoreResult<std::int64_t> {
    auto id = TRY(s.insert_pending(op_for("a")));
    TRY(s.delete_scheduled_coalesce("a", "resurface:m1"));
    TRY(s.insert_scheduled(op_for("a", "m1", "resurface:m1"), 200));
    return id;
  });
  ASSERT_TRUE(ok) << ok.error().display();
  EXPECT_EQ(status_of(q, wake), "<no row>");
  EXPECT_EQ(count_rows(q, "status = 'scheduled' AND next_attempt_ms = 200"), 1);
  EXPECT_EQ(ids(q.list_live("a")), std::vector<std::int64_t>{*ok});
}

TEST(OpQueueTransactionTest, SendLaterStepReplacesTheDraftsScheduleAtomically) {
  constexpr const char* kEnvelope = R"({"schedule":"send_later","not_before_ms":1})";
  auto q = memory_store();
  auto first = must(send_later_step(q, "a", "d1", kEnvelope, 100));
  // Another draft's row and another account's row of the same draft stay.
  auto other_draft = must(send_later_step(q, "a", "d2", kEnvelope, 100));
  auto other_account = must(send_later_step(q, "b", "d1", kEnvelope, 100));
  // A row awaiting confirmation counts as an earlier schedule of the draft, so the next step
  // replaces it just as it would a scheduled one.
  set_column(q, first, "status = 'awaiting_confirm'");

  auto second = must(send_later_step(q, "a", "d1", kEnvelope, 300));
  EXPECT_EQ(status_of(q, first), "<no row>");
  auto row = q.get(second);
  ASSERT_TRUE(row && *row);
  EXPECT_EQ((*row)->status, "scheduled");
  EXPECT_EQ((*row)->target_key, "d1");
  EXPECT_EQ((*row)->coalesce_key, std::optional<std::string>("send_later:d1"));
  EXPECT_EQ((*row)->next_attempt_ms, 300);
  EXPECT_EQ(status_of(q, other_draft), "scheduled");
  EXPECT_EQ(status_of(q, other_account), "scheduled");

  // A claimed send is not a schedule to replace: it stays beside the new row.
  ASSERT_TRUE(q.claim_scheduled(second));
  auto third = must(send_later_step(q, "a", "d1", kEnvelope, 400));
  EXPECT_EQ(status_of(q, second), "send_claimed");
  EXPECT_EQ(status_of(q, third), "scheduled");

  // A refused insert keeps the earlier schedule: nothing is lost by a failed reschedule.
  auto refused = send_later_step(q, "a", "d1", "[1]", 500);
  ASSERT_FALSE(refused);
  EXPECT_EQ(status_of(q, third), "scheduled");
}

TEST(OpQueueTransactionTest, BeginFailsWhileAnotherConnectionWrites) {
  TempDir dir;
  const auto path = dir.file("q.sqlite");
  auto q = OpQueueStore::open_with_key(path, nullptr);
  ASSERT_TRUE(q);
  auto other = testing::raw_open(path, nullptr);
  // Holds the write lock from a second connection. The transaction must ask for that lock when it
  // begins: a deferred begin would succeed here, and the function would run before its first write
  // failed.
  testing::exec(other, "PRAGMA busy_timeout = 0; BEGIN IMMEDIATE");
  ASSERT_TRUE(q->connection_for_testing().busy_timeout(0));
  bool ran = false;
  auto r = q->in_transaction([&](OpQueueStore&) -> StoreResult<int> {
    ran = true;
    return 1;
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, StoreError::Kind::Sqlite);
  EXPECT_FALSE(ran);
  testing::exec(other, "ROLLBACK");
}

// Four workers of 25 rounds each add 100 schedule rows and 100 pending rows, well below the cap of
// 512. Between a worker's two calls others may run, so the row it claims need not be the one it
// added.
TEST(SharedOpQueueTest, ConcurrentEnqueuesAndClaimsNeverInterleave) {
  SharedOpQueue queue(memory_store());
  std::atomic<int> claimed{0};
  std::vector<std::thread> workers;
  for (int w = 0; w < 4; ++w) {
    workers.emplace_back([&, w] {
      for (int i = 0; i < 25; ++i) {
        // Enqueue with a schedule row, then claim the oldest scheduled row if still free.
        auto id = queue.with([&](OpQueueStore& s) {
          return s.in_transaction([&](OpQueueStore& t) -> StoreResult<std::int64_t> {
            TRY(t.insert_scheduled(op_for("a", "d" + std::to_string(w * 100 + i)), 1));
            return t.insert_pending(op_for("a"));
          });
        });
        ASSERT_TRUE(id) << id.error().display();
        queue.with([&](OpQueueStore& s) {
          auto rows = s.list_by_status("a", "scheduled");
          // Each worker commits its own schedule row before it claims one, so there are at least
          // as many rows as claims begun and the list cannot be empty. Listing and claiming share
          // one turn on the queue, so the front row cannot be taken in between.
          ASSERT_TRUE(rows && !rows->empty());
          if (s.claim_scheduled(rows->front().id).value()) ++claimed;
        });
      }
    });
  }
  for (auto& t : workers) t.join();
  EXPECT_EQ(claimed.load(), 100);  // every claim found a free row: no double claims
  queue.with([](OpQueueStore& s) {
    EXPECT_EQ(s.live_count("a").value(), 100u);
    EXPECT_EQ(s.list_by_status("a", "send_claimed").value().size(), 100u);
  });
}

}  // namespace
}  // namespace orlin::store
