/*
 * Checks the upgrade on keyed database files in temporary directories. write_fixture builds a
 * version 2 file and walks it to a chosen version with the step functions themselves;
 * SqliteMailStore::open_with_key then has to finish the upgrade. The tests compare the resulting
 * layout, backup, rebuilt rows and log line with what is expected, and one makes a step fail on
 * purpose. LogCapture collects the log lines written while it is in scope.
 */
#include "store/migrations.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/log.h"
#include "store/encryption.h"
#include "store/schema.h"
#include "store/sqlite_store.h"
#include "store/test_support.h"

namespace orlin::store {
namespace {

using testing::exec;
using testing::query_int;
using testing::query_text;
using testing::TempDir;

using Step = Result<void, StoreError> (*)(Connection&);
// Entry i upgrades from version i + 2, so the step out of version 7 sits at index 5.
const Step kSteps[] = {migrate_v2_to_v3,   migrate_v3_to_v4,   migrate_v4_to_v5,  migrate_v5_to_v6,
                       migrate_v6_to_v7,   migrate_v7_to_v8,   migrate_v8_to_v9,  migrate_v9_to_v10,
                       migrate_v10_to_v11, migrate_v11_to_v12, migrate_v12_to_v13};

// The v2 fixture brought to `version` by the steps themselves.
void write_fixture(const fs::path& path, const StoreKey& key, std::int64_t version) {
  testing::write_v2_fixture(path, &key);
  Connection c = testing::raw_open(path, &key);
  // For version 2 the loop does not run and the file stays as first written; for 13 it runs all
  // the steps.
  for (std::int64_t v = 2; v < version; ++v) {
    auto r = kSteps[v - 2](c);
    // A fatal assertion in a helper returns from the helper only, so the calling test goes on
    // after a failure here.
    ASSERT_TRUE(r) << "step to v" << v + 1 << ": " << r.error().display();
  }
}

std::vector<fs::path> backups_in(const fs::path& dir) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().filename().string().find(".pre-v") != std::string::npos) out.push_back(e.path());
  }
  return out;
}

struct LogCapture {
  std::vector<std::string> lines;
  LogCapture() {
    set_log_sink_for_testing([this](std::string_view l) { lines.emplace_back(l); });
  }
  // The sink holds a pointer to this object, so it must be replaced before the object is gone.
  ~LogCapture() { set_log_sink_for_testing({}); }
};

TEST(Migration, EveryOlderVersionReachesTheFreshLayoutAfterAVerifiedBackup) {
  auto key = testing::test_key();
  // A newly created store sets the reference, so a table or column that the fresh schema has and
  // the steps do not add makes the comparison below fail.
  std::string fresh_layout;
  {
    TempDir dir;
    auto s = SqliteMailStore::open_with_key(dir.file("fresh.db"), &key);
    ASSERT_TRUE(s);
    fresh_layout = testing::layout_description((*s)->connection());
  }
  // Version 13 is included to show that a current file opens without a backup being made.
  for (std::int64_t version = 2; version <= 13; ++version) {
    SCOPED_TRACE("from v" + std::to_string(version));
    TempDir dir;
    auto db = dir.file("mail.db");
    write_fixture(db, key, version);
    // Created after the fixture, because walking a fixture to version 13 writes a migration line
    // of its own.
    LogCapture log;
    auto s = SqliteMailStore::open_with_key(db, &key);
    ASSERT_TRUE(s) << s.error().display();
    auto& c = (*s)->connection();
    EXPECT_EQ(query_int(c, "SELECT version FROM schema_meta"), 13);
    EXPECT_EQ(testing::layout_description(c), fresh_layout);
    EXPECT_EQ(query_text(c, "SELECT email FROM engine_account"), "me@example.org");

    auto backups = backups_in(dir.path());
    if (version == 13) {
      EXPECT_TRUE(backups.empty());
      continue;
    }
    ASSERT_EQ(backups.size(), 1u);
    // rfind with position 0 is a prefix test; the rest of the name is left open.
    EXPECT_EQ(backups[0].filename().string().rfind("mail.db.pre-v13-", 0), 0u);
    EXPECT_EQ(testing::file_mode(backups[0]), 0600u);
    EXPECT_EQ(*classify_db_file(backups[0]), DbFileKind::Encrypted);
    auto b = open_readonly_keyed(backups[0], &key);
    ASSERT_TRUE(b) << b.error().display();
    // The old version number in the copy shows that it was taken before the first step committed.
    EXPECT_EQ(query_int(*b, "SELECT version FROM schema_meta"), version);
    if (version <= 12) {
      ASSERT_EQ(std::count_if(log.lines.begin(), log.lines.end(),
                              [](const std::string& l) {
                                return l.rfind("orlin-mail-store: migrated to v13: ", 0) == 0;
                              }),
                1);
    }
  }
}

TEST(Migration, TheVersion13BackfillRebuildsMembershipCountsAndFullText) {
  TempDir dir;
  auto key = testing::test_key();
  auto db = dir.file("mail.db");
  testing::write_v2_fixture(db, &key);
  LogCapture log;
  auto s = SqliteMailStore::open_with_key(db, &key);
  ASSERT_TRUE(s) << s.error().display();
  auto& c = (*s)->connection();

  // imap-t1 is filed in both Work and inbox, so three threads give four rows.
  EXPECT_EQ(
      testing::query_column(c, "SELECT thread_id || ':' || folder FROM thread_label ORDER BY 1"),
      (std::vector<std::string>{"gml/t2:trash", "imap-t1:Work", "imap-t1:inbox",
                                "imap-t3:archive"}));
  EXPECT_EQ(query_text(c, "SELECT primary_folder FROM thread WHERE thread_id = 'gml/t2'"), "trash");
  // A thread counts once in each folder it is filed in, so the totals add up to 4 for 3 threads.
  EXPECT_EQ(testing::query_column(
                c,
                "SELECT account_id || ':' || folder || ':' || total || '/' || unread FROM "
                "thread_counts ORDER BY folder"),
            (std::vector<std::string>{"acct:Work:1/1", "acct:archive:1/0", "acct:inbox:1/1",
                                      "acct:trash:1/0"}));
  // Both healed copies are gone, the plain one stays.
  EXPECT_EQ(testing::query_column(c, "SELECT message_id FROM message WHERE thread_id = 'gml/t2'"),
            (std::vector<std::string>{"gml/m5"}));
  // Every thread's full-text row sits at its rowid, with the role columns filled.
  auto hit = [&](std::string_view match) {
    return query_text(c,
                      "SELECT t.thread_id FROM thread_search s JOIN thread t ON t.rowid = "
                      "s.rowid WHERE thread_search MATCH '" +
                          std::string(match) + "'");
  };
  EXPECT_EQ(hit("figures"), "imap-t1");
  EXPECT_EQ(hit("looks AND fine"), "imap-t1");
  EXPECT_EQ(hit("cc_addr:carol"), "imap-t1");
  EXPECT_EQ(hit("healed"), "gml/t2");
  // No rebuilt row may contain this word; "<no row>" stands for a query without a result.
  EXPECT_EQ(hit("stale"), "<no row>");
  EXPECT_EQ(hit("labels"), "imap-t3");
  // FTS5 keeps one docsize row per indexed document, so 3 rules out rows left over beside the
  // three threads.
  EXPECT_EQ(query_int(c, "SELECT count(*) FROM thread_search_docsize"), 3);

  ASSERT_FALSE(log.lines.empty());
  EXPECT_EQ(log.lines[0],
            "orlin-mail-store: migrated to v13: 3 threads / 4 memberships, 2 duplicate sibling "
            "rows removed, 3 threads re-indexed (1 rows with unreadable JSON kept as-is)");
}

TEST(Migration, AFailingStepLeavesTheLastCommittedVersion) {
  TempDir dir;
  auto key = testing::test_key();
  auto db = dir.file("mail.db");
  write_fixture(db, key, 7);
  {
    // A column spelled in capitals is not found by the exact-name test, and SQLite then
    // refuses to add the same column again.
    Connection c = testing::raw_open(db, &key);
    exec(c, "ALTER TABLE calendar_events ADD COLUMN TZID TEXT");
  }
  auto s = SqliteMailStore::open_with_key(db, &key);
  ASSERT_FALSE(s);
  // The error carries SQLite's text unchanged, passed up from the ALTER through step_frame to the
  // open call.
  EXPECT_EQ(s.error(), StoreError::schema("duplicate column name: tzid"));
  Connection c = testing::raw_open(db, &key);
  // Still 7, because the version write belongs to the transaction that was rolled back.
  EXPECT_EQ(query_int(c, "SELECT version FROM schema_meta"), 7);
  // tzid comes first in the step's column list, so the failure stops the step before vtimezone is
  // added.
  EXPECT_EQ(
      query_int(
          c, "SELECT count(*) FROM pragma_table_info('calendar_events') WHERE name = 'vtimezone'"),
      0);
  // The backup made before the steps stays in place when the upgrade fails.
  EXPECT_EQ(backups_in(dir.path()).size(), 1u);
}

}  // namespace
}  // namespace orlin::store
