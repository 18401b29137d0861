/*
 * Checks, on real SQLite files in temporary directories, how version 13 is created, which stored
 * versions are accepted, how damage is reported and how the private pre-migration copy is made.
 * Most tests open a raw connection, shape the file with plain SQL, call one schema function and
 * read the outcome back through SQL, file bytes or the directory listing. Files with another
 * version or with damage are built by hand, since a fresh file is created only at 13. Order counts
 * inside a test: later steps often reuse the file, rows or names left by earlier ones.
 */
#include "store/schema.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "store/encryption.h"
#include "store/test_support.h"

namespace orlin::store {
namespace {

using testing::exec;
using testing::query_int;
using testing::query_text;
using testing::TempDir;

// Compared for exact equality with the names read from the file, so it must stay sorted and a new
// table has to be added here too. It includes tables that no statement of the schema names
// directly: SQLite makes sqlite_sequence for AUTOINCREMENT keys, and FTS5 makes the thread_search_
// tables for its own storage.
const std::vector<std::string> kAllTables = {"account_folder",
                                             "account_folder_meta",
                                             "account_settings",
                                             "calendar_accounts",
                                             "calendar_events",
                                             "contact",
                                             "contact_email",
                                             "engine_account",
                                             "engine_resend_job",
                                             "engine_send_copy",
                                             "engine_sync_cursor",
                                             "folder",
                                             "local_rule",
                                             "local_rule_run",
                                             "message",
                                             "message_embedding",
                                             "provider_sync_cursor",
                                             "schema_meta",
                                             "send_submission",
                                             "sqlite_sequence",
                                             "thread",
                                             "thread_counts",
                                             "thread_label",
                                             "thread_reference",
                                             "thread_search",
                                             "thread_search_config",
                                             "thread_search_data",
                                             "thread_search_docsize",
                                             "thread_search_idx"};

// Uses EXPECT because gtest's ASSERT macros return without a value and so do not compile in a
// function that returns a Connection. A failed apply is therefore recorded, and the caller still
// goes on with the connection it gets.
Connection fresh(const fs::path& path) {
  Connection c = testing::raw_open(path, nullptr);
  auto r = apply_schema(c, path, nullptr);
  EXPECT_TRUE(r) << r.error().display();
  return c;
}

TEST(Schema, AFreshFileGetsEveryTableAndBothMarkers) {
  TempDir dir;
  Connection c = fresh(dir.file("mail.db"));
  EXPECT_EQ(testing::table_names(c), kAllTables);
  EXPECT_EQ(query_text(c, "SELECT id || ',' || version FROM schema_meta"), "1,13");
  EXPECT_EQ(query_int(c, "PRAGMA user_version"), 1);
  EXPECT_EQ(testing::query_column(c, "SELECT name FROM pragma_table_info('message')"),
            (std::vector<std::string>{"message_id",
                                      "thread_id",
                                      "account_id",
                                      "subject",
                                      "from_json",
                                      "to_json",
                                      "cc_json",
                                      "bcc_json",
                                      "reply_to_json",
                                      "date_ms",
                                      "body_html",
                                      "body_text",
                                      "inline_attach_json",
                                      "attach_json",
                                      "in_reply_to",
                                      "message_id_header",
                                      "list_unsubscribe",
                                      "labels_json",
                                      "is_read",
                                      "is_starred",
                                      "importance",
                                      "list_unsubscribe_post",
                                      "authentication_results",
                                      "list_id",
                                      "body_rev"}));
  EXPECT_EQ(testing::query_column(c, "SELECT name FROM pragma_table_info('thread_search')"),
            (std::vector<std::string>{"subject", "body", "participants", "from_addr", "to_addr",
                                      "cc_addr"}));
  // Contentless with single-row deletes.
  exec(c,
       "INSERT INTO thread_search(rowid, subject) VALUES (5, 'hello'); DELETE FROM thread_search "
       "WHERE rowid = 5;");
  // FTS5 refuses DELETE on a contentless table unless it was created with contentless_delete=1, so
  // the statement above already depends on that option. The MATCH then shows that the deleted row
  // no longer turns up in the index.
  EXPECT_EQ(query_int(c, "SELECT count(*) FROM thread_search WHERE thread_search MATCH 'hello'"),
            0);
  // Running the batches again changes nothing.
  const std::string layout = testing::layout_description(c);
  // The version row now says 13, so this call takes the check-and-fill-in path instead of the
  // creation path; comparing the layouts shows that its IF NOT EXISTS statements add nothing to a
  // complete file.
  ASSERT_TRUE(apply_schema(c, dir.file("mail.db"), nullptr));
  EXPECT_EQ(testing::layout_description(c), layout);
}

// Holds the promise made beside schema_ddl(): code may cut the full-text statement out of the
// whole text by searching for its opening words and the next ");". A ");" placed earlier inside
// that statement would shorten the cut.
TEST(Schema, TheFullTextStatementCanBeCutOutByItsMarkers) {
  const std::string& all = schema_ddl();
  // rfind with position 0 can match only at the very start, which makes this a prefix test.
  EXPECT_EQ(all.rfind("PRAGMA foreign_keys = ON;", 0), 0u);
  auto begin = all.find("CREATE VIRTUAL TABLE IF NOT EXISTS thread_search");
  ASSERT_NE(begin, std::string::npos);
  auto end = all.find(");", begin);
  ASSERT_NE(end, std::string::npos);
  // The 2 keeps the closing ");" in the cut. The two options looked for next are part of the
  // statement, so a cut that ended before them would fail here.
  std::string stmt = all.substr(begin, end + 2 - begin);
  EXPECT_NE(stmt.find("contentless_delete=1"), std::string::npos);
  EXPECT_NE(stmt.find("tokenize='unicode61 remove_diacritics 2'"), std::string::npos);
}

TEST(Schema, CascadesAndTheOneUnfinishedResendPerSource) {
  TempDir dir;
  Connection c = fresh(dir.file("mail.db"));
  // SQLite enforces foreign keys per connection, and a connection may start with them off. Without
  // this line the deletes below could leave the child rows behind.
  exec(c, "PRAGMA foreign_keys = ON;");
  // Has to come before the inserts below, which refer to seeded rows such as thread imap-t1,
  // message m1 and calendar account cal1 while foreign keys are enforced.
  testing::seed_v13_rows(c);
  exec(c, R"sql(
INSERT INTO thread_reference VALUES ('<m1@example.org>', 'imap-t1');
INSERT INTO thread_label VALUES ('acct', 'inbox', 'imap-t1', 5000);
INSERT INTO message_embedding VALUES ('m1', 'imap-t1', 'acct', 'v1', x'00000000', 1);
INSERT INTO local_rule(account_id, name, conditions_json, actions_json) VALUES ('acct', 'r', '{}', '{}');
INSERT INTO local_rule_run VALUES (1, 'm1', '2024-01-01T00:00:00+00:00');
INSERT INTO calendar_events(event_id, account_id, start_ms, end_ms, updated_at_ms) VALUES ('e1', 'cal1', 1, 2, 3);
INSERT INTO contact(contact_id, account_id, emails_json, source, updated_at_ms) VALUES ('c1', 'acct', '[]', 'user', 1);
INSERT INTO contact_email VALUES ('acct', 'ann@example.org', 'c1', 1);
DELETE FROM thread WHERE thread_id = 'imap-t1';
DELETE FROM local_rule;
DELETE FROM calendar_accounts;
DELETE FROM contact;
)sql");
  // None of these tables is deleted from directly; their rows can go only through the parents
  // removed above. Deleting the thread, for example, has to empty message, and the embedding of m1
  // with it.
  for (auto table : {"message", "thread_reference", "thread_label", "message_embedding",
                     "local_rule_run", "calendar_events", "contact_email"}) {
    EXPECT_EQ(query_int(c, std::string("SELECT count(*) FROM ") + table), 0) << table;
  }
  // draft-3 is an unfinished job for draft-2 already.
  EXPECT_FALSE(
      c.exec("INSERT INTO engine_resend_job VALUES ('draft-4', 'acct', 'draft-2', '{}', 0)"));
  // Same source, but 1 instead of 0 in the last column: a finished job does not compete with the
  // unfinished one, so the insert passes.
  EXPECT_TRUE(
      c.exec("INSERT INTO engine_resend_job VALUES ('draft-5', 'acct', 'draft-2', '{}', 1)"));
}

TEST(ApplySchema, VersionDecisions) {
  {
    SCOPED_TRACE("a version table without its row is a fresh file");
    TempDir dir;
    Connection c = testing::raw_open(dir.file("mail.db"), nullptr);
    // Creation has to cope with a schema_meta that is already there and add only its row, because
    // what marks a file as fresh is the missing row, not the missing table.
    exec(c,
         "CREATE TABLE schema_meta(id INTEGER PRIMARY KEY CHECK (id = 1), version INTEGER NOT "
         "NULL)");
    ASSERT_TRUE(apply_schema(c, dir.file("mail.db"), nullptr));
    EXPECT_EQ(query_int(c, "SELECT version FROM schema_meta"), 13);
    EXPECT_EQ(query_int(c, "PRAGMA user_version"), 1);
    EXPECT_EQ(testing::table_names(c), kAllTables);
  }
  {
    SCOPED_TRACE("a version 13 file gets back what it lost");
    TempDir dir;
    Connection c = fresh(dir.file("mail.db"));
    exec(c,
         "DROP TABLE account_folder; DROP TABLE engine_send_copy; DROP INDEX idx_thread_unread;");
    ASSERT_TRUE(apply_schema(c, dir.file("mail.db"), nullptr));
    EXPECT_EQ(testing::table_names(c), kAllTables);
    // The list of table names says nothing about indexes, so the dropped index is looked up on its
    // own.
    EXPECT_EQ(query_int(c, "SELECT count(*) FROM sqlite_master WHERE name = 'idx_thread_unread'"),
              1);
    EXPECT_EQ(query_int(c, "SELECT version FROM schema_meta"), 13);
  }
  {
    SCOPED_TRACE("newer and foreign files are refused untouched");
    struct Case {
      std::int64_t version;
      StoreError error;
    };
    // The values sit just outside the accepted range of 2 to 13, plus a negative one. Since a row
    // exists, 1 and -3 must not be taken for a fresh file.
    const std::vector<Case> cases = {
        {14, StoreError::schema_too_new(14, 13)},
        {1, StoreError::schema("store DB schema version 1 != expected 13 (and not a migratable "
                               "v2/v3/v4/v5/v6/v7/v8/v9/v10/v11/v12) \u2014 refusing to "
                               "read/write a foreign layout")},
        {-3, StoreError::schema("store DB schema version -3 != expected 13 (and not a migratable "
                                "v2/v3/v4/v5/v6/v7/v8/v9/v10/v11/v12) \u2014 refusing to "
                                "read/write a foreign layout")},
    };
    for (const auto& k : cases) {
      SCOPED_TRACE(k.version);
      TempDir dir;
      auto db = dir.file("mail.db");
      {
        Connection c = testing::raw_open(db, nullptr);
        exec(c,
             "CREATE TABLE schema_meta(id INTEGER PRIMARY KEY, version INTEGER NOT NULL); "
             "INSERT INTO schema_meta VALUES (1, " +
                 std::to_string(k.version) + ");");
      }
      // Read only after the connection above has gone out of scope, so the bytes are those of a
      // closed file. The second connection is scoped in the same way before the comparison.
      const std::string bytes = testing::read_file(db);
      {
        Connection c = testing::raw_open(db, nullptr);
        auto r = apply_schema(c, db, nullptr);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), k.error);
      }
      EXPECT_EQ(testing::read_file(db), bytes);
      // Exactly one directory entry may remain, the database itself: a refusal leaves no backup
      // and no journal beside it.
      EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
    }
  }
}

TEST(CheckIntegrity, ReportsTheFirstProblemLineOnly) {
  TempDir dir;
  Connection c = testing::raw_open(dir.file("broken.db"), nullptr);
  // The index stores the values of a, 1 and 2. Once its definition names b, the check looks for 10
  // and 20 and finds neither.
  exec(c, "CREATE TABLE t(a, b); CREATE INDEX i ON t(a); INSERT INTO t VALUES (1, 10), (2, 20);");
  EXPECT_TRUE(check_integrity(c));
  // Point the index at the other column: every row is now missing from it.
  exec(c,
       "PRAGMA writable_schema = ON; UPDATE sqlite_master SET sql = 'CREATE INDEX i ON t(b)' "
       "WHERE name = 'i'; PRAGMA writable_schema = OFF;");
  // An open connection keeps the schema it has already parsed; reopening makes SQLite read the
  // altered index definition.
  c.close();
  c = testing::raw_open(dir.file("broken.db"), nullptr);
  // Guards the point of the test: with a single problem line, reporting only the first could not
  // be told from reporting all. The damage shows because this tiny file gets the full
  // integrity_check; quick_check does not compare index content with the table.
  ASSERT_GT(testing::query_column(c, "PRAGMA integrity_check").size(), 1u);
  auto r = check_integrity(c);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(),
            StoreError::corrupt("integrity check failed: " +
                                testing::query_column(c, "PRAGMA integrity_check").front()));
}

TEST(CheckIntegrity, LeavesTheConnectionsCacheSizeAsItFoundIt) {
  // The check runs with a small cache of its own; whatever the connection had comes back,
  // whether the check passes or fails.
  TempDir dir;
  {
    Connection c = testing::raw_open(dir.file("t.db"), nullptr);
    exec(c, "CREATE TABLE t(a, b); CREATE INDEX i ON t(a); INSERT INTO t VALUES (1, 10), (2, 20);");
  }
  // The sound round must come first, because the damage is written into the shared file and stays
  // there.
  for (const bool broken : {false, true}) {
    if (broken) {
      Connection c = testing::raw_open(dir.file("t.db"), nullptr);
      exec(c,
           "PRAGMA writable_schema = ON; UPDATE sqlite_master SET sql = 'CREATE INDEX i ON t(b)' "
           "WHERE name = 'i'; PRAGMA writable_schema = OFF;");
    }
    // Covers both meanings of cache_size: a negative value is a size in KiB, so -65536 is 64 MiB,
    // and a positive one is a number of pages. The setting belongs to the connection, hence a new
    // one for each value.
    for (const std::int64_t size : {std::int64_t{-65536}, std::int64_t{-2000}, std::int64_t{500}}) {
      SCOPED_TRACE(std::to_string(size) + (broken ? " broken" : " sound"));
      Connection c = testing::raw_open(dir.file("t.db"), nullptr);
      exec(c, "PRAGMA cache_size = " + std::to_string(size));
      EXPECT_EQ(static_cast<bool>(check_integrity(c)), !broken);
      EXPECT_EQ(query_int(c, "PRAGMA cache_size"), size);
    }
  }
}

TEST(BackupBeforeMigration, NamesModesAndPruning) {
  TempDir dir;
  auto key = testing::test_key();
  auto db = dir.file("mail.db");
  Connection c = testing::raw_open(db, &key);
  exec(c,
       "CREATE TABLE schema_meta(id INTEGER PRIMARY KEY, version INTEGER NOT NULL); "
       "INSERT INTO schema_meta VALUES (1, 9);");
  // A fixed time makes the backup names predictable and lets the second call below run into the
  // same ones.
  const std::int64_t t = 1700000000123;
  const std::string base = "mail.db.pre-v13-" + std::to_string(t);
  testing::write_file(dir.file(base), "taken");
  // With the bare name and suffixes 1 to 30 taken, the next free name is the one ending in -31.
  for (int i = 1; i <= 30; ++i)
    testing::write_file(dir.file(base + "-" + std::to_string(i)), "taken");
  // The first name carries another version number and must still be pruned; the second has no
  // number after "pre-v" and must survive.
  testing::write_file(dir.file("mail.db.pre-v9-1"), "older backup");
  testing::write_file(dir.file("mail.db.pre-vx"), "not a backup");

  // The 9 has to match the version row written above, since the copy is checked against it before
  // it counts as a backup.
  ASSERT_TRUE(backup_before_migration(c, db, 9, &key, t, 4242));
  auto backup = dir.file(base + "-31");
  ASSERT_TRUE(fs::exists(backup));
  EXPECT_EQ(testing::file_mode(backup), 0600u);
  EXPECT_EQ(*classify_db_file(backup), DbFileKind::Encrypted);
  {
    auto b = open_readonly_keyed(backup, &key);
    ASSERT_TRUE(b);
    EXPECT_EQ(query_int(*b, "SELECT version FROM schema_meta"), 9);
  }
  // Every other backup is gone, whatever version its name carries; the rest stays.
  EXPECT_FALSE(fs::exists(dir.file(base)));
  EXPECT_FALSE(fs::exists(dir.file("mail.db.pre-v9-1")));
  EXPECT_TRUE(fs::exists(dir.file("mail.db.pre-vx")));
  EXPECT_FALSE(fs::exists(dir.file(".mail.db.pre-vstage-" + std::to_string(t))));

  // Pruning removed the earlier fillers, so all 32 names, bare and 1 to 31, are written again, the
  // real backup at -31 included. No candidate is left for the same time, and the call must fail
  // instead of overwriting one.
  for (int i = 0; i <= 31; ++i) {
    testing::write_file(dir.file(i == 0 ? base : base + "-" + std::to_string(i)), "taken");
  }
  auto full = backup_before_migration(c, db, 9, &key, t, 4242);
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error(), StoreError::unavailable("backup", "no free backup file name"));
}

// Full-text rows find their thread only by rowid, and VACUUM may renumber rowids in a table
// without an INTEGER PRIMARY KEY. Here the threads get 1, 2 and 3, and deleting 'gap' leaves 1 and
// 3. If the copy closed the hole, 'c' would move to 2 while its search row stayed at 3, and the
// join would find nothing.
TEST(VacuumIntoPrivate, TheCopyKeepsThreadRowidsUnderTheirFullTextRows) {
  TempDir dir;
  auto key = testing::test_key();
  Connection c = testing::raw_open(dir.file("mail.db"), &key);
  ASSERT_TRUE(init_fresh(c));
  exec(c, R"sql(
INSERT INTO thread VALUES ('a', 'acct', 'first', NULL, '[]', 0, 0, 0, '[]', 'inbox', 1, 'normal');
INSERT INTO thread VALUES ('gap', 'acct', NULL, NULL, '[]', 0, 0, 0, '[]', 'inbox', 2, 'normal');
INSERT INTO thread VALUES ('c', 'acct', 'third', NULL, '[]', 0, 0, 0, '[]', 'inbox', 3, 'normal');
DELETE FROM thread WHERE thread_id = 'gap';
INSERT INTO thread_search(rowid, subject) SELECT rowid, subject FROM thread;
)sql");
  ASSERT_TRUE(vacuum_into_private(c, dir.file("copy.db"), 13, &key));
  auto copy = open_readonly_keyed(dir.file("copy.db"), &key);
  ASSERT_TRUE(copy);
  EXPECT_EQ(query_text(*copy,
                       "SELECT t.thread_id FROM thread_search s JOIN thread t ON t.rowid = "
                       "s.rowid WHERE thread_search MATCH 'third'"),
            "c");
  EXPECT_EQ(testing::file_mode(dir.file("copy.db")), 0600u);
}

// The source is readable and its copy opens with the key, so the version comparison is what
// refuses it. The message gives the version found in the copy first, 5, then the one the caller
// asked for, 6.
TEST(VacuumIntoPrivate, RefusesACopyThatIsNotTheExpectedVersion) {
  TempDir dir;
  auto key = testing::test_key();
  Connection c = testing::raw_open(dir.file("mail.db"), &key);
  exec(c,
       "CREATE TABLE schema_meta(id INTEGER PRIMARY KEY, version INTEGER NOT NULL); "
       "INSERT INTO schema_meta VALUES (1, 5);");
  auto r = vacuum_into_private(c, dir.file("copy.db"), 6, &key);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "backup is v5, expected the pre-migration v6");
}

}  // namespace
}  // namespace orlin::store
