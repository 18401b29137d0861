/*
 * Tests the store through its public class on encrypted temporary files, looking at effects that
 * outlast a single call. One test follows the contacts-changed set through writes and drains, one
 * counts log syncs while an intent is recorded, and one ends a child process abruptly and reopens
 * its file.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include "store/sqlite_store.h"
#include "store/sync_counting_vfs.h"
#include "store/test_support.h"

namespace orlin::store {
namespace {

// Returns null after recording a test failure, so callers must assert on the pointer before using
// it.
std::unique_ptr<SqliteMailStore> open_store(const fs::path& path, const StoreKey& key) {
  auto s = SqliteMailStore::open_with_key(path, &key);
  EXPECT_TRUE(s) << (s ? "" : s.error().display());
  return s ? std::move(*s) : nullptr;
}

// Positional initialisation: the values must stay in the field order of the record. The account
// "acct" is the one the restart test lists by.
SendSubmissionRecord intent(std::string draft) {
  return SendSubmissionRecord{std::move(draft),     "acct",       "<x@example.org>", now_unix_ms(),
                              FilingState::Unfiled, std::nullopt, std::nullopt};
}

TEST(SideStoreTest, ContactChangesAreAnnouncedOnceAfterCommit) {
  testing::TempDir dir;
  const auto key = testing::test_key();
  auto store = open_store(dir.file("mail.sqlite"), key);
  ASSERT_TRUE(store);
  core::Contact c;
  c.contact_id = "u1";
  c.account_id = core::AccountId{"acct"};
  c.emails = {"ann@example.org"};
  c.updated_at_ms = 5;
  ASSERT_TRUE(store->upsert_contact(c));
  ASSERT_TRUE(store->upsert_contact(c));  // unchanged the second time
  EXPECT_EQ(store->drain_contacts_changed(), std::vector<std::string>{"acct"});

  // The set was drained just above, so a mark from this unchanged write would show up in the next
  // drain.
  ASSERT_TRUE(store->upsert_contact(c));
  c.emails = {"  "};
  EXPECT_FALSE(store->upsert_contact(c));  // refused: nothing to announce
  EXPECT_FALSE(store->delete_contact("other", "u1").value());
  EXPECT_TRUE(store->drain_contacts_changed().empty());

  EXPECT_TRUE(store->delete_contact("acct", "u1").value());
  EXPECT_EQ(store->drain_contacts_changed(), std::vector<std::string>{"acct"});
  EXPECT_TRUE(store->drain_contacts_changed().empty());
}

TEST(SideStoreTest, IntentIsSyncedBeforeTheSendMayStart) {
  // Declared before the store, so it is destroyed after it.
  testing::SyncCountingVfs vfs;
  testing::TempDir dir;
  const auto key = testing::test_key();
  auto store = open_store(dir.file("mail.sqlite"), key);
  ASSERT_TRUE(store);
  // Drops the syncs made while opening, so that the count covers the intent alone.
  vfs.reset();
  auto r = store->record_send_intent(intent("d1"));
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_TRUE(r->is_fresh());
  EXPECT_GE(vfs.wal_syncs(), 1);
  // 1 is NORMAL, under which SQLite in WAL mode does not sync at every commit. The sync counted
  // above therefore has to be asked for, and the connection must be back at NORMAL afterwards.
  EXPECT_EQ(testing::query_int(store->connection(), "PRAGMA synchronous"), 1);
}

// A process that dies right after its intent was recorded (no clean close, no
// checkpoint) leaves a journal that refuses the same draft after the restart.
TEST(SideStoreDeathTest, IntentSurvivesAnAbruptExit) {
  testing::TempDir dir;
  const auto path = dir.file("mail.sqlite");
  const auto key = testing::test_key();
  // The temporary store is closed again at once, so the file exists and the parent holds no
  // connection when the child starts.
  ASSERT_TRUE(open_store(path, key));
  // Exit code 3 separates a failed open or write in the child from the expected 0.
  EXPECT_EXIT(
      {
        auto s = SqliteMailStore::open_with_key(path, &key);
        if (!s || !(*s)->record_send_intent(intent("d1"))) _exit(3);
        _exit(0);
      },
      ::testing::ExitedWithCode(0), "");
  auto store = open_store(path, key);
  ASSERT_TRUE(store);
  auto again = store->record_send_intent(intent("d1"));
  ASSERT_TRUE(again) << again.error().display();
  ASSERT_FALSE(again->is_fresh());
  EXPECT_EQ(again->existing->draft_id, "d1");
  auto work = store->list_submissions_needing_work("acct");
  ASSERT_TRUE(work);
  EXPECT_EQ(work->size(), 1u);
}

}  // namespace
}  // namespace orlin::store
