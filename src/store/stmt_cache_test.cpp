#include "store/stmt_cache.h"

#include <gtest/gtest.h>

#include "store/test_support.h"

namespace orlin::store {
namespace {

TEST(StatementCache, OneStatementPerTextResetAfterUseAndFinalizedWithItsConnection) {
  testing::TempDir dir;
  Connection conn = testing::raw_open(dir.file("c.db"), nullptr);
  testing::exec(conn, "CREATE TABLE t(x INTEGER); INSERT INTO t VALUES (1), (2);");
  sqlite3_stmt* first = nullptr;
  {
    auto st = cached_statement(conn, "SELECT x FROM t ORDER BY x");
    ASSERT_TRUE(st);
    first = (*st)->raw();
    ASSERT_TRUE(*(*st)->step());
    EXPECT_EQ((*st)->column_int64(0), 1);
  }
  {
    // Borrowed again: the same statement, back at its first row.
    EXPECT_FALSE(sqlite3_stmt_busy(first));
    auto again = cached_statement(conn, "SELECT x FROM t ORDER BY x");
    ASSERT_TRUE(again);
    EXPECT_EQ((*again)->raw(), first);
    ASSERT_TRUE(*(*again)->step());
    EXPECT_EQ((*again)->column_int64(0), 1);
    auto other = cached_statement(conn, "SELECT count(*) FROM t");
    ASSERT_TRUE(other);
    EXPECT_NE((*other)->raw(), first);
    auto bad = cached_statement(conn, "SELECT nope FROM t");
    ASSERT_FALSE(bad);
    EXPECT_NE(bad.error().message.find("no such column"), std::string::npos);
  }
  // Closing with statements still cached completes (the leak checker would report them).
  conn.close();
  EXPECT_FALSE(conn);
}

}  // namespace
}  // namespace orlin::store
