/*
 * Opens real database files in temporary directories and checks what the store leaves on disk, in
 * its tables and in its returned errors. The reopening tests first build a file in an inner scope,
 * so that its connections close before the file is copied, damaged, relabelled or opened again.
 * Pauses between attempts go to a recorder, which keeps the retry test fast and lets it act
 * between two attempts. The last suite calls the quarantine step directly with a fixed time and
 * process id, so the resulting file names are predictable.
 */
#include "store/sqlite_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <string>
#include <vector>

#include "store/encryption.h"
#include "store/schema.h"
#include "store/test_support.h"

namespace orlin::store {
namespace {

using testing::exec;
using testing::query_int;
using testing::query_text;
using testing::TempDir;

// Sorted because directory iteration has no defined order; two listings can then be compared as a
// before and after picture of the directory.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// Records the pauses between attempts instead of sleeping.
struct PauseRecorder {
  std::vector<std::int64_t> pauses;
  std::function<void()> on_pause;
  // The sleeper is static state shared by all opens and captures this object's address, so only
  // one recorder should be alive at a time and it must outlive the opens it observes.
  PauseRecorder() {
    SqliteMailStore::set_sleeper_for_testing([this](std::chrono::milliseconds d) {
      pauses.push_back(d.count());
      // Runs inside the pause, after one attempt has failed and before the next starts, so a test
      // can change conditions between the two.
      if (on_pause) on_pause();
    });
  }
  // Drops the hook before the object it points to goes away; a later open would otherwise call
  // through a dangling pointer.
  ~PauseRecorder() { SqliteMailStore::set_sleeper_for_testing({}); }
};

TEST(OpenStore, AMissingFileIsCreatedOwnerOnlyAtVersion13) {
  TempDir dir;
  auto key = testing::test_key();
  auto db = dir.file("mail.db");
  auto store = SqliteMailStore::open_with_key(db, &key);
  ASSERT_TRUE(store) << store.error().display();
  EXPECT_EQ(query_int((*store)->connection(), "SELECT version FROM schema_meta"), 13);
  EXPECT_EQ(query_text((*store)->connection(), "PRAGMA journal_mode"), "wal");
  EXPECT_EQ(query_int((*store)->connection(), "PRAGMA foreign_keys"), 1);
  EXPECT_EQ(query_int((*store)->connection(), "PRAGMA secure_delete"), 1);
  EXPECT_EQ(query_int((*store)->connection(), "PRAGMA synchronous"), 1);
  // The limit is in bytes: 64 * 1024 * 1024 = 67108864.
  EXPECT_EQ(query_int((*store)->connection(), "PRAGMA journal_size_limit"), 67108864);
  // Creating a missing file is an ordinary open, so there is no recovery to report.
  EXPECT_FALSE((*store)->take_recovery());
  EXPECT_TRUE((*store)->has_wal_maintenance());
  EXPECT_EQ(*classify_db_file(db), DbFileKind::Encrypted);
  // Checked while the store is still open, because SQLite removes the log and shared-memory files
  // when the last connection closes cleanly.
  for (auto name : {"mail.db", "mail.db-wal", "mail.db-shm"}) {
    EXPECT_EQ(testing::file_mode(dir.file(name)), 0600u) << name;
  }
}

TEST(OpenStore, LooseModesAreTightened) {
  TempDir dir;
  auto db = dir.file("mail.db");
  {
    auto s = SqliteMailStore::open_with_key(db, nullptr);
    ASSERT_TRUE(s);
  }
  ::chmod(db.c_str(), 0644);
  // The clean close above left no log, so an empty one is put there by hand. It holds no frames,
  // so only its mode matters to the open.
  testing::write_file(dir.file("mail.db-wal"), "");
  ::chmod(dir.file("mail.db-wal").c_str(), 0664);
  auto store = SqliteMailStore::open_with_key(db, nullptr);
  ASSERT_TRUE(store) << store.error().display();
  EXPECT_EQ(testing::file_mode(db), 0600u);
  EXPECT_EQ(testing::file_mode(dir.file("mail.db-wal")), 0600u);
}

TEST(OpenStore, KeyProblemsAreNeverRetriedNorQuarantined) {
  TempDir dir;
  auto key = testing::test_key('a');
  auto wrong = testing::test_key('b');
  auto db = dir.file("mail.db");
  {
    auto s = SqliteMailStore::open_with_key(db, &key);
    ASSERT_TRUE(s);
  }
  // Taken once the store has closed, so the listing holds no companions; a quarantined file or a
  // leftover from either failed open would show up as a difference.
  const auto before = names_in(dir.path());
  PauseRecorder pauses;

  auto rejected = SqliteMailStore::open_with_key(db, &wrong);
  ASSERT_FALSE(rejected);
  EXPECT_EQ(rejected.error(), StoreError::key_unavailable(KeyClass::Rejected));
  auto missing = SqliteMailStore::open_with_key(db, nullptr);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), StoreError::key_unavailable(KeyClass::Missing));
  // One recorder spans both failed opens, so an empty list shows that neither of them reached a
  // second attempt.
  EXPECT_TRUE(pauses.pauses.empty());
  EXPECT_EQ(names_in(dir.path()), before);
}

TEST(OpenStore, ANewerSchemaIsRefusedWithItsBytesUnchanged) {
  TempDir dir;
  auto key = testing::test_key();
  auto db = dir.file("mail.db");
  {
    auto s = SqliteMailStore::open_with_key(db, &key);
    ASSERT_TRUE(s);
    // One above the supported version 13, the smallest value that counts as newer.
    exec((*s)->connection(), "UPDATE schema_meta SET version = 14");
  }
  // Read after the close, which folds the log into the main file, so the bytes already include
  // version 14.
  const std::string bytes = testing::read_file(db);
  auto r = SqliteMailStore::open_with_key(db, &key);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), StoreError::schema_too_new(14, 13));
  EXPECT_EQ(testing::read_file(db), bytes);
}

TEST(OpenStore, ALockHeldElsewhereIsRetriedTwiceThenReported) {
  TempDir dir;
  auto db = dir.file("mail.db");
  {
    Connection c = testing::raw_open(db, nullptr);
    exec(c, "CREATE TABLE x(a)");
  }
  Connection holder = testing::raw_open(db, nullptr);
  // The transaction is left open on purpose: the lock stays held through every attempt until the
  // second half of the test commits it.
  exec(holder, "BEGIN EXCLUSIVE; INSERT INTO x VALUES (1);");
  {
    PauseRecorder pauses;
    auto r = SqliteMailStore::open_with_key(db, nullptr);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, StoreError::Kind::Unavailable);
    EXPECT_EQ(r.error().unavailable_class, "busy");
    // Three attempts have two gaps: 50 ms before the second and 100 ms before the third. No pause
    // follows the last failure.
    EXPECT_EQ(pauses.pauses, (std::vector<std::int64_t>{50, 100}));
  }
  {
    PauseRecorder pauses;
    // The lock is released during the first pause, so the second attempt succeeds and the 100 ms
    // pause is never reached.
    pauses.on_pause = [&] { exec(holder, "COMMIT;"); };
    auto r = SqliteMailStore::open_with_key(db, nullptr);
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(pauses.pauses, (std::vector<std::int64_t>{50}));
  }
}

TEST(OpenStore, StaleCountsAreRepairedOnce) {
  TempDir dir;
  auto db = dir.file("mail.db");
  {
    auto s = SqliteMailStore::open_with_key(db, nullptr);
    ASSERT_TRUE(s);
    testing::seed_v13_rows((*s)->connection());
    // Plants a count that matches no rows and resets user_version to 0, the marker that makes the
    // next open rebuild membership and counts.
    exec((*s)->connection(),
         "INSERT INTO thread_counts VALUES ('acct', 'inbox', 40, 40); PRAGMA user_version = 0;");
  }
  {
    auto s = SqliteMailStore::open_with_key(db, nullptr);
    ASSERT_TRUE(s);
    auto& c = (*s)->connection();
    EXPECT_EQ(query_int(c, "PRAGMA user_version"), 1);
    EXPECT_EQ(query_text(c, "SELECT folder || ':' || thread_id FROM thread_label"),
              "inbox:imap-t1");
    EXPECT_EQ(query_text(c, "SELECT total || '/' || unread FROM thread_counts"), "1/1");
    // Wrong on purpose, with user_version left at 1. If the next open still reads 7, the rebuild
    // did not run a second time.
    exec(c, "UPDATE thread_counts SET total = 7");
  }
  auto s = SqliteMailStore::open_with_key(db, nullptr);
  ASSERT_TRUE(s);
  EXPECT_EQ(query_int((*s)->connection(), "SELECT total FROM thread_counts"), 7);
}

TEST(OpenStore, APlaintextStoreWithAKeyIsEncryptedAndItsSiblingsSwept) {
  TempDir dir;
  auto key = testing::test_key();
  auto db = dir.file("mail.db");
  {
    auto s = SqliteMailStore::open_with_key(db, nullptr);
    ASSERT_TRUE(s);
    testing::seed_v13_rows((*s)->connection());
  }
  // Copied after the store has closed, so the main file alone holds the seeded rows. The copy's
  // name extends the database's own name, which makes it a sibling for the sweep.
  fs::copy_file(db, dir.file("mail.db.old"));
  {
    // Without a key nothing is swept: the plaintext copy stays plaintext.
    auto s = SqliteMailStore::open_with_key(db, nullptr);
    ASSERT_TRUE(s);
    EXPECT_EQ(*classify_db_file(dir.file("mail.db.old")), DbFileKind::Plaintext);
  }
  auto s = SqliteMailStore::open_with_key(db, &key);
  ASSERT_TRUE(s) << s.error().display();
  EXPECT_EQ(*classify_db_file(db), DbFileKind::Encrypted);
  EXPECT_EQ(*classify_db_file(dir.file("mail.db.old")), DbFileKind::Encrypted);
  // Shows that the rows survived the encryption in place, not just that the file changed its form.
  EXPECT_EQ(
      query_text((*s)->connection(), "SELECT email FROM engine_account WHERE account_id = 'acct'"),
      "me@example.org");
}

// Overwrites bytes in the last pages of the file: with encryption every page carries a
// MAC, so the damage shows as corruption when those pages are read.
void damage_tail(const fs::path& db, std::size_t pages) {
  // Offsets count back from the end in 4096-byte pages. For a 40960-byte file, i = 1 writes at
  // 36964 and i = 2 at 32868, each 100 bytes into its page. The file must hold at least `pages`
  // pages, or the unsigned subtraction wraps.
  const auto size = fs::file_size(db);
  std::fstream f(db, std::ios::in | std::ios::out | std::ios::binary);
  for (std::size_t i = 1; i <= pages; ++i) {
    f.seekp(static_cast<std::streamoff>(size - i * 4096 + 100));
    f.write("garbage!", 8);
  }
}

TEST(OpenStore, ACorruptFileIsQuarantinedAndItsEssentialsSalvaged) {
  TempDir dir;
  auto key = testing::test_key();
  auto db = dir.file("mail.db");
  {
    auto s = SqliteMailStore::open_with_key(db, &key);
    ASSERT_TRUE(s);
    auto& c = (*s)->connection();
    testing::seed_v13_rows(c);
    // Bulk that lands in the pages at the end of the file.
    exec(c,
         "CREATE TABLE bulk(x); WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n "
         "WHERE i < 64) "
         "INSERT INTO bulk SELECT randomblob(3000) FROM n;");
  }
  // A remaining log could supply intact copies of the pages about to be damaged and hide the
  // corruption.
  ASSERT_FALSE(fs::exists(dir.file("mail.db-wal")));
  // The 64 rows of 3000 random bytes fill dozens of pages, so four damaged ones at the end leave
  // the seeded tables readable for the salvage.
  damage_tail(db, 4);
  // The host holds the file open, so its log and shared-memory files exist throughout.
  Connection host = testing::raw_open(db, &key);
  ASSERT_TRUE(fs::exists(dir.file("mail.db-wal")));

  auto s = SqliteMailStore::open_with_key(db, &key);
  ASSERT_TRUE(s) << s.error().display();
  auto recovery = (*s)->take_recovery();
  ASSERT_TRUE(recovery);
  EXPECT_FALSE((*s)->take_recovery());
  const fs::path quarantined = recovery->quarantined_to;
  EXPECT_EQ(quarantined.parent_path(), dir.path());
  // Only the prefix is compared, since the time and process id in the rest of the name differ from
  // run to run.
  EXPECT_EQ(quarantined.filename().string().rfind("mail.db.corrupt-", 0), 0u);
  EXPECT_EQ(recovery->reason.rfind("corrupt persisted state: ", 0), 0u) << recovery->reason;
  EXPECT_TRUE(fs::exists(quarantined));
  EXPECT_TRUE(fs::exists(with_suffix(quarantined, "-wal")));

  auto& c = (*s)->connection();
  EXPECT_EQ(query_int(c, "SELECT version FROM schema_meta"), 13);
  EXPECT_EQ(
      testing::query_column(
          c,
          "SELECT account_id || '|' || email || '|' || ifnull(display_name, '-') || '|' || "
          "created_at_ms FROM engine_account ORDER BY account_id"),
      (std::vector<std::string>{"acct|me@example.org|Me|1000", "acct2|other@example.org|-|1001"}));
  // The fourth field, rules_scope_granted, comes back as 0 while the other settings keep their
  // seeded values.
  EXPECT_EQ(
      query_text(c,
                 "SELECT signature_html || '|' || autonomy_level || '|' || auto_archive || '|' || "
                 "rules_scope_granted || '|' || updated_at FROM account_settings"),
      "<p>sig</p>|suggest|1|0|2024-05-01T09:30:00+00:00");
  EXPECT_EQ(query_text(c,
                       "SELECT provider || '|' || write_enabled || '|' || config_json || '|' || "
                       "created_at_ms FROM calendar_accounts"),
            "caldav|0|{\"url\":\"https://dav.example.org/\"}|1500");
  // The filing state and the retained blob reference must both survive, as draft-2 shows: its
  // filing failed, and blob-2 is still recorded for it.
  EXPECT_EQ(testing::query_column(
                c,
                "SELECT draft_id || '|' || filing_state || '|' || ifnull(retained_blob_ref, '-') "
                "FROM send_submission ORDER BY draft_id"),
            (std::vector<std::string>{"draft-1|unfiled|-", "draft-2|filing_failed|blob-2"}));
  EXPECT_EQ(query_text(c, "SELECT copy_json FROM engine_send_copy"), "{\"subject\":\"saved\"}");
  EXPECT_EQ(query_text(c, "SELECT source_draft_id || '|' || finished FROM engine_resend_job"),
            "draft-2|0");
  EXPECT_EQ(query_int(c, "SELECT count(*) FROM thread"), 0);  // mail comes back from the server
  EXPECT_EQ(testing::file_mode(db), 0600u);
}

}  // namespace
}  // namespace orlin::store

namespace orlin::store {
namespace {

TEST(QuarantineDatabase, TakesTheNextFreeNameAndUndoesEverythingOnAClash) {
  const auto corrupt = StoreError::corrupt("database disk image is malformed");
  {
    SCOPED_TRACE("first name taken");
    TempDir dir;
    for (auto name : {"mail.db", "mail.db-wal", "mail.db-shm"})
      testing::write_file(dir.file(name), name);
    // Only the "-wal" form of the first name is taken. The whole name is skipped all the same, so
    // that the database and its companions keep one common stem.
    testing::write_file(dir.file("mail.db.corrupt-1700-42-wal"), "someone else's");
    auto target = quarantine_database(dir.file("mail.db"), corrupt, 1700, 42);
    ASSERT_TRUE(target);
    EXPECT_EQ(*target, dir.file("mail.db.corrupt-1700-42-1"));
    EXPECT_EQ(
        names_in(dir.path()),
        (std::vector<std::string>{"mail.db.corrupt-1700-42-1", "mail.db.corrupt-1700-42-1-shm",
                                  "mail.db.corrupt-1700-42-1-wal", "mail.db.corrupt-1700-42-wal"}));
    // Each file was written with its own name as content, so this proves the original log was
    // moved and not confused with the one already there.
    EXPECT_EQ(testing::read_file(dir.file("mail.db.corrupt-1700-42-1-wal")), "mail.db-wal");
  }
  {
    SCOPED_TRACE("no free name among 32: nothing moves");
    TempDir dir;
    for (auto name : {"mail.db", "mail.db-wal", "mail.db-shm"})
      testing::write_file(dir.file(name), name);
    // Blocks the plain name with a directory and "-1" to "-31" with a lone "-shm" file each, 1 +
    // 31 = 32 candidates, so any kind of entry on any of the three names counts as taken.
    fs::create_directory(dir.file("mail.db.corrupt-1800-42"));
    for (int i = 1; i <= 31; ++i) {
      testing::write_file(dir.file("mail.db.corrupt-1800-42-" + std::to_string(i) + "-shm"), "x");
    }
    const auto before = names_in(dir.path());
    auto none = quarantine_database(dir.file("mail.db"), corrupt, 1800, 42);
    ASSERT_FALSE(none);
    // The caller gets back the corruption error it passed in, not a separate one about the failed
    // move.
    EXPECT_EQ(none.error(), corrupt);
    EXPECT_EQ(names_in(dir.path()), before);
    EXPECT_EQ(testing::read_file(dir.file("mail.db")), "mail.db");
  }
  {
    SCOPED_TRACE("nothing to move");
    TempDir dir;
    auto gone = quarantine_database(dir.file("mail.db"), corrupt, 1, 1);
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error(), corrupt);
  }
}

}  // namespace
}  // namespace orlin::store
