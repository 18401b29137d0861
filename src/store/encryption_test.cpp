/*
 * Runs keyed opening, the check helper and the in-place encryption against real database files in
 * temporary directories. The migration tests build a plaintext store with awkward contents, take a
 * snapshot of it, run prepare_keyed_path and compare a second snapshot read through the key.
 * Crashes are played out in a forked child that exits inside the step hook, after which the parent
 * runs the recovery on the files left behind. The last test covers files that must be left alone,
 * rejected or cleaned up.
 */
#include "store/encryption.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "store/schema.h"
#include "store/test_support.h"

namespace orlin::store {
namespace {

using testing::exec;
using testing::query_int;
using testing::query_text;
using testing::TempDir;

// A plaintext store with the full schema, a thread with its full-text row, an odd table
// name and user_version 2.
void write_plaintext_store(const fs::path& path) {
  Connection c = testing::raw_open(path, nullptr);
  ASSERT_TRUE(init_fresh(c));
  ASSERT_TRUE(c.exec(kSendCopyDdl));
  testing::seed_v13_rows(c);
  // The table name is we"ird, with a quote inside, so counting its rows works only if the
  // identifier is quoted properly.
  exec(c, "CREATE TABLE \"we\"\"ird\"(x); INSERT INTO \"we\"\"ird\" VALUES (1), (2);");
  exec(c,
       "INSERT INTO thread_search(rowid, subject, body, participants) SELECT rowid, subject, "
       "'figures attached', 'Ann ann@example.org' FROM thread WHERE thread_id = 'imap-t1';");
  // A gap in the thread rowids: a copy that renumbered rows would point the full-text row
  // of "late" at nothing.
  exec(c, R"sql(
INSERT INTO thread VALUES ('gap', 'acct', NULL, NULL, '[]', 0, 0, 0, '[]', 'inbox', 1, 'normal');
INSERT INTO thread VALUES ('late', 'acct', 'Later', NULL, '[]', 0, 0, 0, '[]', 'inbox', 2, 'normal');
DELETE FROM thread WHERE thread_id = 'gap';
INSERT INTO thread_search(rowid, subject, body, participants) SELECT rowid, subject, 'afterwards', '' FROM thread WHERE thread_id = 'late';
)sql");
  // A new database has user_version 0, so a nonzero value is needed to notice a copy that lost it.
  exec(c, "PRAGMA user_version = 2;");
}

// Everything a later check needs to see that nothing was lost.
struct Snapshot {
  // Holds table names as well as row counts, so a missing table shows up too.
  TableCounts counts;
  std::int64_t user_version = 0;
  std::string fts_hit;  // the thread the full-text row of "figures" points at
  bool operator==(const Snapshot&) const = default;
};

// Reads either form of the store: a null key opens it as plaintext, otherwise the connection is
// keyed. Failed reads are not reported separately, so call it only on a database that should open.
Snapshot snapshot(const fs::path& path, const StoreKey* key) {
  Connection c = testing::raw_open(path, key);
  Snapshot s;
  s.counts = *table_counts(c);
  s.user_version = *user_version(c);
  // The join goes through rowid, the only link between a full-text row and its thread. If a copy
  // renumbered thread rows, "late" would move into the gap and drop out of this text or match
  // another row. The inner ORDER BY keeps the joined text stable.
  s.fts_hit = query_text(c,
                         "SELECT group_concat(thread_id, ',') FROM (SELECT t.thread_id FROM "
                         "thread_search s JOIN thread t ON t.rowid = s.rowid WHERE "
                         "thread_search MATCH 'figures OR afterwards' ORDER BY t.thread_id)");
  return s;
}

TEST(KeyConnection, AWrongKeyIsRejectedAtTheCheckQuery) {
  TempDir dir;
  auto key = testing::test_key('a');
  auto wrong = testing::test_key('b');
  {
    Connection c = testing::raw_open(dir.file("db"), &key);
    // Creating a table writes pages to disk; without a write there would be no encrypted content
    // for the wrong key to fail on.
    exec(c, "CREATE TABLE t(x)");
  }

  auto conn = Connection::open(dir.file("db").native(), kStoreOpenFlags);
  ASSERT_TRUE(conn);
  // The key statement itself is accepted; only the first read shows the mismatch.
  SecretString stmt(83);
  stmt.append("PRAGMA key = \"");
  stmt.append(wrong.raw_key_literal().view());
  stmt.append("\";");
  // 14 bytes of opening text, 67 of key literal and 2 of closing text, the same 83 that
  // key_connection reserves.
  EXPECT_EQ(stmt.size(), 83u);
  EXPECT_TRUE(conn->exec_secret(stmt));
  // Starts over on a fresh connection, since the first one has already been given a key.
  auto conn2 = Connection::open(dir.file("db").native(), kStoreOpenFlags);
  auto r = key_connection(*conn2, wrong);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), StoreError::key_unavailable(KeyClass::Rejected));
}

TEST(OpenReadonlyKeyed, KeysOnlyEncryptedFiles) {
  TempDir dir;
  auto key = testing::test_key();
  {
    Connection c = testing::raw_open(dir.file("plain.db"), nullptr);
    exec(c, "CREATE TABLE t(x); INSERT INTO t VALUES (1);");
  }
  {
    Connection c = testing::raw_open(dir.file("enc.db"), &key);
    exec(c, "CREATE TABLE t(x); INSERT INTO t VALUES (2);");
  }

  // A key is passed although the file is plaintext; the open succeeds because the key is used only
  // for encrypted files.
  auto plain = open_readonly_keyed(dir.file("plain.db"), &key);
  ASSERT_TRUE(plain) << plain.error().display();
  EXPECT_EQ(query_int(*plain, "SELECT x FROM t"), 1);

  auto enc = open_readonly_keyed(dir.file("enc.db"), &key);
  ASSERT_TRUE(enc) << enc.error().display();
  EXPECT_EQ(query_int(*enc, "SELECT x FROM t"), 2);

  auto missing = open_readonly_keyed(dir.file("enc.db"), nullptr);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), StoreError::key_unavailable(KeyClass::Missing));

  // A read-only open does not create the file, so an absent path ends in an Open error, not in an
  // empty database.
  auto absent = open_readonly_keyed(dir.file("nothing.db"), &key);
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error().kind, StoreError::Kind::Open);
}

TEST(CheckOk, PassesOnlyOnASingleOkRow) {
  auto c = Connection::open(":memory:", kStoreOpenFlags);
  ASSERT_TRUE(c);
  // Any statement will do, because check_ok looks only at the rows, so constant SELECTs can stand
  // for check results that are hard to provoke.
  EXPECT_TRUE(check_ok(*c, "SELECT 'ok'"));
  auto two = check_ok(*c, "SELECT 'row 1 missing' UNION ALL SELECT 'row 2 missing'");
  ASSERT_FALSE(two);
  EXPECT_EQ(two.error(), "row 1 missing; row 2 missing");
  // No rows is a failure too, with nothing to join and therefore an empty text.
  auto none = check_ok(*c, "SELECT 1 WHERE 0");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "");
  // Fails while being prepared, so the text is SQLite's own message and not joined rows.
  auto bad = check_ok(*c, "SELEC 1");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "near \"SELEC\": syntax error");
}

TEST(EncryptInPlace, AFullStoreMovesWholeAndVerified) {
  TempDir dir;
  auto key = testing::test_key();
  auto db = dir.file("mail.db");
  write_plaintext_store(db);
  const Snapshot before = snapshot(db, nullptr);
  // Guards the baseline: if the full-text rows were missing from the source, equal snapshots
  // before and after would prove nothing about them.
  ASSERT_EQ(before.fts_hit, "imap-t1,late");

  auto counts = prepare_keyed_path(db, key);
  ASSERT_TRUE(counts) << counts.error().display();
  ASSERT_TRUE(counts->has_value());
  EXPECT_EQ(**counts, before.counts);
  // The full-text table itself is virtual and not counted; its shadow tables are.
  bool has_fts = false, has_shadow = false, has_weird = false;
  for (const auto& [name, n] : **counts) {
    has_fts |= name == "thread_search";
    has_shadow |= name == "thread_search_docsize";
    // Compares against the unescaped name, since table_counts returns names as stored, and expects
    // the two rows inserted by write_plaintext_store.
    if (name == "we\"ird") has_weird = n == 2;
  }
  EXPECT_FALSE(has_fts);
  EXPECT_TRUE(has_shadow);
  EXPECT_TRUE(has_weird);

  EXPECT_EQ(*classify_db_file(db), DbFileKind::Encrypted);
  // The live file is the former staging file, so its mode comes from the private creation in
  // export_to and not from the plaintext file it replaced.
  EXPECT_EQ(testing::file_mode(db), 0600u);
  EXPECT_EQ(snapshot(db, &key), before);  // user_version 2 and the rowid link survive
  // Checks both migration siblings and SQLite's own companions, as any of these could still hold
  // plaintext pages.
  for (auto leftover : {".encmig-new", ".encmig-plain", "-wal", "-journal"}) {
    EXPECT_FALSE(fs::exists(with_suffix(db, leftover))) << leftover;
  }
  // A second call finds nothing to do.
  auto again = prepare_keyed_path(db, key);
  ASSERT_TRUE(again);
  // The empty optional tells "already encrypted" apart from "encrypted just now".
  EXPECT_FALSE(again->has_value());
}

TEST(EncryptInPlace, ACrashAtEveryStepIsFinishedOrRolledBackByTheNextRun) {
  auto key = testing::test_key();
  // The first three stops leave the plaintext at the live path, so the next run discards the
  // staging copy and encrypts again. At "rename-into-place" the live path is absent and the
  // plaintext is moved back first. At "shred-plain" the live file is already encrypted and only
  // the leftover has to go.
  for (std::string_view stop_at :
       {"verified", "shred-companions", "rename-to-plain", "rename-into-place", "shred-plain"}) {
    SCOPED_TRACE(stop_at);
    TempDir dir;
    auto db = dir.file("mail.db");
    write_plaintext_store(db);
    const Snapshot before = snapshot(db, nullptr);

    // The hook is set after the fork, so it exists only in the child's memory and cannot stop the
    // parent's recovery run.
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      set_migration_step_hook_for_testing([&](std::string_view step) {
        // _exit skips destructors and exit handlers, so connections are not closed and nothing is
        // tidied up, as in a killed process. Data already written stays visible to the parent, so
        // this does not imitate a power loss.
        if (step == stop_at) ::_exit(42);
      });
      (void)prepare_keyed_path(db, key);
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    // The child exits with 0 when the migration runs to its end, so a misspelt or removed step
    // name fails here instead of passing without a crash.
    ASSERT_EQ(WEXITSTATUS(status), 42) << "the child never reached the step";

    auto r = prepare_keyed_path(db, key);
    // Only success is checked, not the returned counts, because a run that merely finishes the
    // swap returns none.
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(*classify_db_file(db), DbFileKind::Encrypted);
    EXPECT_EQ(snapshot(db, &key), before);
    EXPECT_FALSE(fs::exists(with_suffix(db, ".encmig-plain")));
    EXPECT_FALSE(fs::exists(with_suffix(db, ".encmig-new")));
  }
}

TEST(PrepareKeyedPath, LeftoversAndForeignFiles) {
  auto key = testing::test_key();
  {
    SCOPED_TRACE("an empty file is left alone");
    TempDir dir;
    testing::write_file(dir.file("mail.db"), "");
    auto r = prepare_keyed_path(dir.file("mail.db"), key);
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->has_value());
    // The kind must still be Empty: preparing the path must not write a database into it.
    EXPECT_EQ(*classify_db_file(dir.file("mail.db")), DbFileKind::Empty);
  }
  {
    SCOPED_TRACE("random bytes are neither kind");
    TempDir dir;
    // 5000 bytes is one 4096-byte page, the SQLCipher 4 default, plus 904 left over, so the file
    // cannot be whole encrypted pages.
    testing::write_file(dir.file("mail.db"), testing::random_bytes(5000));
    auto r = prepare_keyed_path(dir.file("mail.db"), key);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(),
              StoreError::corrupt("file is neither a SQLite database nor whole SQLCipher pages"));
  }
  {
    SCOPED_TRACE("a staging copy without a swap is removed first");
    TempDir dir;
    testing::write_file(dir.file("mail.db.encmig-new"), "half");
    testing::write_file(dir.file("mail.db.encmig-new-journal"), "half");
    ASSERT_TRUE(prepare_keyed_path(dir.file("mail.db"), key));
    // The directory ends up empty, which shows that the staging journal was removed as well and
    // that no database was created at the absent path.
    EXPECT_TRUE(fs::is_empty(dir.path()));
  }
  {
    SCOPED_TRACE("a plaintext leftover beside a plaintext live file is not guessed at");
    TempDir dir;
    write_plaintext_store(dir.file("mail.db"));
    // A complete second store is used, so the refusal cannot be put down to a damaged leftover.
    write_plaintext_store(dir.file("mail.db.encmig-plain"));
    auto r = prepare_keyed_path(dir.file("mail.db"), key);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), StoreError::open("unfinished encryption migration: " +
                                          dir.file("mail.db.encmig-plain").string() +
                                          " exists beside a Plaintext live file; both left "
                                          "untouched"));
    // Called directly, the encryption skips recovery, so its own guard has to stop it; the
    // different message shows which check answered.
    auto direct = encrypt_plaintext_in_place(dir.file("mail.db"), key);
    ASSERT_FALSE(direct);
    EXPECT_EQ(direct.error(), StoreError::open(dir.file("mail.db.encmig-plain").string() +
                                               " exists; refusing to migrate over an "
                                               "unfinished swap"));
  }
}

}  // namespace
}  // namespace orlin::store
