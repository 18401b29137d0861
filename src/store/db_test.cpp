/*
 * Exercises the SQLite wrapper on in-memory databases, and on a file where the journal mode
 * matters. It checks how result codes become store errors, how typed reads refuse values, and what
 * the transaction helpers leave behind. The transaction tests judge by the state afterwards:
 * whether a transaction is still open, how many rows remain and which error came back.
 */
#include "store/db.h"

#include <gtest/gtest.h>

#include <vector>

#include "store/test_support.h"

namespace orlin::store {
namespace {

TEST(StoreErrorConversions, ByPrimaryResultCode) {
  struct Case {
    int code;
    StoreError general;
    StoreError while_opening;
  };
  // Primary and extended codes are mixed on purpose: SQLITE_IOERR_SHORT_READ is 522, and 522 &
  // 0xFF is 10, SQLITE_IOERR, so it must land on "ioerr".
  const std::vector<Case> cases = {
      {SQLITE_CORRUPT, StoreError::corrupt("m"), StoreError::corrupt("m")},
      {SQLITE_NOTADB, StoreError::corrupt("m"), StoreError::corrupt("m")},
      {SQLITE_BUSY, StoreError::sqlite("m"), StoreError::unavailable("busy", "m")},
      {SQLITE_LOCKED, StoreError::sqlite("m"), StoreError::unavailable("busy", "m")},
      {SQLITE_IOERR_SHORT_READ, StoreError::sqlite("m"), StoreError::unavailable("ioerr", "m")},
      {SQLITE_FULL, StoreError::sqlite("m"), StoreError::unavailable("full", "m")},
      {SQLITE_CANTOPEN, StoreError::sqlite("m"), StoreError::unavailable("cantopen", "m")},
      {SQLITE_CONSTRAINT_UNIQUE, StoreError::sqlite("m"), StoreError::open("m")},
      {0, StoreError::sqlite("m"), StoreError::open("m")},  // not a SQLite failure
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    SqliteError e{c.code, "m"};
    EXPECT_EQ(store_error_from(e), c.general);
    EXPECT_EQ(open_error_from_sqlite(e), c.while_opening);
  }
}

TEST(WriteTransaction, InsideAnOpenTransactionTheBodyJoinsIt) {
  auto conn = Connection::open(":memory:", kStoreOpenFlags);
  ASSERT_TRUE(conn);
  ASSERT_TRUE(conn->exec("CREATE TABLE t (x INTEGER)"));
  const auto map = [](const SqliteError& e) { return store_error_from(e); };
  auto insert = [&](int x) -> Result<void, StoreError> {
    if (auto r = conn->exec("INSERT INTO t VALUES (" + std::to_string(x) + ")"); !r) {
      return fail(store_error_from(r.error()));
    }
    return {};
  };
  auto rows = [&] { return *conn->query_int64("SELECT COUNT(*) FROM t"); };

  // Its writes are the caller's to commit or take back.
  ASSERT_TRUE(conn->exec("BEGIN IMMEDIATE"));
  // SQLite refuses a BEGIN inside a transaction, so success here already shows that the helper
  // issued none.
  ASSERT_TRUE(in_write_transaction(*conn, map, [&] { return insert(1); }));
  EXPECT_TRUE(conn->in_transaction());
  // Would fail if the helper had committed, as ROLLBACK needs an open transaction.
  ASSERT_TRUE(conn->exec("ROLLBACK"));
  EXPECT_EQ(rows(), 0);

  // A failed body ends the caller's transaction with all of its writes.
  ASSERT_TRUE(conn->exec("BEGIN IMMEDIATE"));
  // Written by the caller before the helper runs; its loss below shows that the whole transaction
  // goes, not just the body's own row 3.
  ASSERT_TRUE(insert(2));
  auto failed = in_write_transaction(*conn, map, [&]() -> Result<void, StoreError> {
    TRY(insert(3));
    return fail(StoreError::sqlite("refused"));
  });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), StoreError::sqlite("refused"));
  EXPECT_FALSE(conn->in_transaction());
  EXPECT_EQ(rows(), 0);

  // Outside one it commits on its own.
  ASSERT_TRUE(in_write_transaction(*conn, map, [&] { return insert(4); }));
  EXPECT_FALSE(conn->in_transaction());
  EXPECT_EQ(rows(), 1);
}

TEST(Statement, TypedReadsRefuseTheWrongTypeAndNull) {
  auto conn = Connection::open(":memory:", kStoreOpenFlags);
  ASSERT_TRUE(conn);
  // One row covers the three cases: text in column 0, NULL in column 1, an integer in column 2.
  auto st = conn->prepare("SELECT 'text', NULL, 7");
  ASSERT_TRUE(st);
  ASSERT_TRUE(*st->step());
  auto as_int = st->get_int64(0);
  ASSERT_FALSE(as_int);
  // The refusal is the wrapper's own, with code 0, so the conversions fall through to their
  // general kinds, Sqlite and Open.
  EXPECT_FALSE(as_int.error().is_sqlite_failure());
  EXPECT_EQ(store_error_from(as_int.error()).kind, StoreError::Kind::Sqlite);
  EXPECT_EQ(open_error_from_sqlite(as_int.error()).kind, StoreError::Kind::Open);
  EXPECT_FALSE(st->get_text(1));
  EXPECT_EQ(*st->get_opt_text(1), std::nullopt);
  EXPECT_EQ(*st->get_int64(2), 7);
}

TEST(Connection, AStatementErrorCarriesSqlitesCodeAndText) {
  auto conn = Connection::open(":memory:", kStoreOpenFlags);
  ASSERT_TRUE(conn);
  ASSERT_TRUE(conn->exec("CREATE TABLE t(a INTEGER PRIMARY KEY)"));
  ASSERT_TRUE(conn->exec("INSERT INTO t VALUES (1)"));
  auto r = conn->exec("INSERT INTO t VALUES (1)");
  ASSERT_FALSE(r);
  // The stored code is extended; comparing its low byte leaves open which constraint subtype
  // SQLite reports.
  EXPECT_EQ(r.error().primary(), SQLITE_CONSTRAINT);
  EXPECT_EQ(r.error().message, "UNIQUE constraint failed: t.a");
}

TEST(Transactions, AFailingBodyRollsBackAndKeepsItsError) {
  auto conn = Connection::open(":memory:", kStoreOpenFlags);
  ASSERT_TRUE(conn);
  ASSERT_TRUE(conn->exec("CREATE TABLE t(a)"));
  auto map = [](const SqliteError& e) { return store_error_from(e); };
  auto r = in_write_transaction(*conn, map, [&]() -> Result<void, StoreError> {
    if (auto w = conn->exec("INSERT INTO t VALUES (1)"); !w) return fail(map(w.error()));
    // The insert has succeeded by now, so the zero count below comes from the rollback.
    return fail(StoreError::conflict("stop"));
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), StoreError::conflict("stop"));
  EXPECT_FALSE(conn->in_transaction());
  EXPECT_EQ(testing::query_int(*conn, "SELECT count(*) FROM t"), 0);
}

}  // namespace
}  // namespace orlin::store

namespace orlin::store {
namespace {

TEST(Transactions, ADurableTransactionSyncsFullyAndRestoresNormal) {
  // A file is needed, since an in-memory database cannot use WAL. Declared before the connection,
  // dir is destroyed after it.
  testing::TempDir dir;
  Connection c = testing::raw_open(dir.file("journal.db"), nullptr);
  testing::exec(c, "PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL; CREATE TABLE j(d);");
  auto map = [](const SqliteError& e) { return store_error_from(e); };
  // Starts at a value that is no synchronous level, so the check for 2 would fail if the body
  // never ran.
  std::int64_t inside = -1;
  auto ok = in_durable_transaction(c, map, [&]() -> Result<void, StoreError> {
    // SQLite refuses to change this setting within a transaction, so the helper has to raise it
    // before BEGIN and lower it after the transaction has ended.
    inside = testing::query_int(c, "PRAGMA synchronous");
    if (auto w = c.exec("INSERT INTO j VALUES ('draft-1')"); !w) return fail(map(w.error()));
    return {};
  });
  ASSERT_TRUE(ok);
  EXPECT_EQ(inside, 2);                                       // FULL
  EXPECT_EQ(testing::query_int(c, "PRAGMA synchronous"), 1);  // NORMAL again
  // The body fails without writing, so this run covers the restore after a rollback, and the one
  // row counted at the end is "draft-1".
  auto failed = in_durable_transaction(
      c, map, [&]() -> Result<void, StoreError> { return fail(StoreError::conflict("no")); });
  ASSERT_FALSE(failed);
  EXPECT_EQ(testing::query_int(c, "PRAGMA synchronous"), 1);
  EXPECT_EQ(testing::query_int(c, "SELECT count(*) FROM j"), 1);
}

}  // namespace
}  // namespace orlin::store
