/*
 * Checks which cursors the heal drops, which it keeps and what it leaves behind, against a real
 * database. The fixture writes cursors and index shards through the store's own functions and
 * threads through plain SQL, runs the heal and compares the remaining rows of the cursor table.
 * The marker row decides how the steps interact: once an account has one, a further heal ignores
 * it, so a test that heals the same account twice on purpose must clear the table in between.
 */
#include "store/imap_heal.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "store/accounts.h"
#include "store/cursors.h"
#include "store/imap_index.h"
#include "store/mail_test_support.h"

namespace orlin::store {
namespace {

using core::FolderRole;
using K = core::FolderRole::Kind;
using testing::exec;
using testing::MailDb;
using testing::query_column;
using testing::query_text;

using Healed = std::vector<std::pair<std::string, std::string>>;

// Lists are compared in order, so this also fixes the order of discovery. For "INBOX" the built-in
// Inbox comes first, then custom "inbox" from the tree's role, then custom "INBOX" from the name
// as spelled; the repeated Inbox from tree and alias is dropped. "Junk" has an alias but no folder
// in the tree, so it yields none.
TEST(HealRoles, NamesFindRolesOnlyThroughTheInboxOrTheTree) {
  const std::vector<std::pair<std::string, FolderRole>> tree = {
      {"INBOX", K::Inbox}, {"Sent Items", K::Sent}, {"Projects", FolderRole::custom("proj")}};
  struct Case {
    std::vector<std::string> names;
    std::optional<std::vector<FolderRole>> roles;
  };
  for (const auto& c : std::vector<Case>{
           {{"INBOX"},
            std::vector<FolderRole>{K::Inbox, FolderRole::custom("inbox"),
                                    FolderRole::custom("INBOX")}},
           {{"sent items"},
            std::vector<FolderRole>{K::Sent, FolderRole::custom("sent"),
                                    FolderRole::custom("sent items")}},
           {{"projects"},
            std::vector<FolderRole>{FolderRole::custom("proj"), FolderRole::custom("projects")}},
           {{"Archive-2019"}, std::nullopt},
           {{"Junk"}, std::nullopt},
       }) {
    SCOPED_TRACE(c.names[0]);
    EXPECT_EQ(empty_imap_heal_roles(c.names, tree), c.roles);
  }
}

class Heal : public ::testing::Test {
 protected:
  // ASSERT_TRUE returns from this helper alone, so a failure is recorded but the calling test goes
  // on.
  void cursor(const std::string& account, const std::string& key, const core::SyncCursor& c) {
    ASSERT_TRUE(persist_cursor_on(conn(), account, key, c));
  }
  // Without a backfill value the cursor stands for a finished sync, which is the kind the heal
  // looks at.
  core::SyncCursor imap(std::string mailbox, std::uint32_t uid_next,
                        std::optional<std::uint32_t> backfill = std::nullopt) {
    return core::sync_cursor::Imap{std::move(mailbox), 1, uid_next, std::nullopt, backfill};
  }
  // Uses EXPECT because a fatal assertion cannot return from a function with a result. On an error
  // it reports the failure and gives an empty list.
  Healed heal() {
    auto r = heal_empty_imap_cursors_on(conn());
    EXPECT_TRUE(r) << (r ? "" : r.error().display());
    return r ? *r : Healed{};
  }
  void thread(const std::string& account, const char* labels, const char* primary) {
    // Static, so thread ids stay unique over all calls and tests in the process, even after a test
    // has deleted its threads.
    static int n = 0;
    exec(conn(), "INSERT INTO thread VALUES ('t" + std::to_string(++n) + "', '" + account +
                     "', NULL, NULL, '[]', 1, 0, 0, '" + labels + "', '" + primary +
                     "', 1, 'normal')");
  }
  Connection& conn() { return db_.conn(); }
  MailDb db_;
};

TEST_F(Heal, EmptyFinishedImapCursorsAreDroppedOncePerAccount) {
  // acct: INBOX looks synced past mail that is not stored; its threads are elsewhere.
  cursor("acct", "INBOX", imap("INBOX", 5));
  // This cursor and the next two must survive for different reasons: a uid_next of 1 says that no
  // mail ever arrived, a backfill is still under way, and the last is not an IMAP cursor.
  cursor("acct", "Fresh", imap("Fresh", 1));
  cursor("acct", "Backfill", imap("Backfill", 9, 3));
  cursor("acct", "Labels", testing::gmail_cursor());
  // The account does hold mail, only not in the inbox. INBOX must still be healed, since its role
  // is known and mail elsewhere does not count for it.
  thread("acct", R"(["archive"])", "archive");
  // Shards for INBOX and for INBOX/Sub, whose keys begin alike. Dropping the first must leave the
  // second.
  ASSERT_TRUE(imap_index_apply_on(conn(), "acct", "INBOX", 1,
                                  {{7, {core::json::Value(std::uint64_t{1})}}}, {}));
  ASSERT_TRUE(imap_index_apply_on(conn(), "acct", "INBOX/Sub", 1,
                                  {{7, {core::json::Value(std::uint64_t{1})}}}, {}));
  // acct2 has only a cursor row, and its inbox holds mail through a message label.
  cursor("acct2", "INBOX", imap("INBOX", 5));
  // The thread is in the archive and has no labels, so only the message's own "inbox" label can
  // keep the cursor.
  exec(
      conn(),
      R"(INSERT INTO thread VALUES ('x', 'acct2', NULL, NULL, '[]', 1, 0, 0, '[]', 'archive', 1, 'normal');
INSERT INTO message(message_id, thread_id, account_id, from_json, to_json, cc_json, bcc_json, date_ms, inline_attach_json, attach_json, labels_json, is_read, is_starred, importance)
  VALUES ('m', 'x', 'acct2', '"a@x"', '[]', '[]', '[]', 1, '[]', '[]', '["inbox"]', 1, 0, 'normal');)");
  // acct3 is registered and has nothing.
  exec(conn(), "INSERT INTO engine_account VALUES ('acct3', 'c@x', NULL, 1)");

  EXPECT_EQ(heal(), (Healed{{"acct", "INBOX"}}));
  // Every account now has a marker, including acct3, which had no cursor. Of acct's shards only
  // the one of INBOX/Sub remains.
  EXPECT_EQ(query_column(conn(),
                         "SELECT account_id || ' ' || mailbox FROM engine_sync_cursor "
                         "ORDER BY 1"),
            (std::vector<std::string>{
                "acct Backfill", "acct Fresh", "acct Labels", "acct __heal_empty_imap_cursor_v1",
                "acct __imap_index/INBOX/Sub/0", "acct2 INBOX", "acct2 __heal_empty_imap_cursor_v1",
                "acct3 __heal_empty_imap_cursor_v1"}));
  EXPECT_EQ(query_text(conn(),
                       "SELECT cursor_json FROM engine_sync_cursor WHERE account_id = "
                       "'acct' AND mailbox = '__heal_empty_imap_cursor_v1'"),
            R"({"healed":["INBOX"]})");
  // A second run changes nothing.
  const std::string after = testing::mail_snapshot(conn());
  // The markers make the run skip all three accounts, and the snapshot shows that not even a
  // timestamp is rewritten.
  EXPECT_EQ(heal(), Healed{});
  EXPECT_EQ(testing::mail_snapshot(conn()), after);
}

// Archive-2019 has no row in account_folder and is not the inbox, so it has no known roles and the
// whole account is searched for mail.
TEST_F(Heal, MailboxesOutsideTheTreeCountAnyMailOfTheAccount) {
  struct Case {
    const char* name;
    const char* labels;
    const char* primary;
    bool healed;
  };
  for (const auto& c : std::vector<Case>{
           {"no mail at all", nullptr, nullptr, true},
           {"mail anywhere", R"(["sent"])", "sent", false},
       }) {
    SCOPED_TRACE(c.name);
    // Clears the marker of the previous case along with its cursor. Otherwise the heal would skip
    // the account and the second case would pass without testing anything.
    exec(conn(), "DELETE FROM engine_sync_cursor; DELETE FROM thread;");
    cursor("acct", "Archive-2019", imap("Archive-2019", 3));
    if (c.labels) thread("acct", c.labels, c.primary);
    const Healed want = c.healed ? Healed{{"acct", "Archive-2019"}} : Healed{};
    EXPECT_EQ(heal(), want);
  }
}

TEST_F(Heal, RolesComeFromTheTreeAndTheCursorsOwnMailbox) {
  // The row key and the cursor's mailbox differ: both names' shards go.
  exec(conn(), "INSERT INTO account_folder VALUES ('acct', 'Work', NULL, 'proj', 'Work', 1, 0)");
  // "work-key" is in no tree. The role is found only through the cursor's own mailbox, "Work",
  // which the folder row maps to the custom key "proj".
  cursor("acct", "work-key", imap("Work", 4));
  ASSERT_TRUE(imap_index_apply_on(conn(), "acct", "work-key", 1,
                                  {{1, {core::json::Value(std::uint64_t{1})}}}, {}));
  ASSERT_TRUE(imap_index_apply_on(conn(), "acct", "Work", 1,
                                  {{1, {core::json::Value(std::uint64_t{1})}}}, {}));
  // Mail under another custom folder does not keep the cursor: the mailbox was found in the tree,
  // so only its own roles are searched.
  thread("acct", R"([{"custom":"other"}])", "other");
  EXPECT_EQ(heal(), (Healed{{"acct", "work-key"}}));
  // Only the marker is left, so the shards under "work-key" and those under "Work" have both been
  // deleted.
  EXPECT_EQ(query_column(conn(), "SELECT mailbox FROM engine_sync_cursor ORDER BY 1"),
            std::vector<std::string>{"__heal_empty_imap_cursor_v1"});

  // With a thread under the tree's custom key the cursor stays.
  exec(conn(), "DELETE FROM engine_sync_cursor");
  cursor("acct", "work-key", imap("Work", 4));
  // The primary folder is still "other", so the match has to come from the custom label.
  thread("acct", R"([{"custom":"proj"}])", "other");
  EXPECT_EQ(heal(), Healed{});
}

// An account this build registers after the start-up heal has run gets no cursor an older
// build wrote: its emptied Trash (a cursor past mail the store rightly no longer holds) is
// kept at the next start-up. An account the store knew before, or one with cursors left
// from an older build, is still healed then; registering it again changes nothing.
TEST_F(Heal, AnAccountRegisteredByThisBuildIsNotHealedLater) {
  const auto account = [](std::string id) { return AccountRecord{id, id + "@x", std::nullopt, 1}; };
  // No account row and no cursor exist yet, so registering writes the marker that later protects
  // the Trash cursor.
  ASSERT_TRUE(upsert_account_on(conn(), account("fresh")));
  cursor("fresh", "Trash", imap("Trash", 9));
  // The order matters here: the cursor is stored before the account is registered, so registering
  // finds it and writes no marker.
  cursor("leftover", "Trash", imap("Trash", 9));
  ASSERT_TRUE(upsert_account_on(conn(), account("leftover")));
  ASSERT_TRUE(upsert_account_on(conn(), account("fresh")));
  EXPECT_EQ(heal(), (Healed{{"leftover", "Trash"}}));
  EXPECT_EQ(query_column(conn(),
                         "SELECT account_id || ' ' || mailbox FROM engine_sync_cursor WHERE "
                         "account_id IN ('fresh', 'leftover') ORDER BY 1"),
            (std::vector<std::string>{"fresh Trash", "fresh __heal_empty_imap_cursor_v1",
                                      "leftover __heal_empty_imap_cursor_v1"}));
}

// The marker is inserted after the cursor has been deleted, so a failure at that point shows
// whether the deletion is undone as well.
TEST_F(Heal, AFailedRunLeavesNoMarker) {
  cursor("acct", "INBOX", imap("INBOX", 5));
  // Created after the cursor was stored, because it aborts every insert into this table from then
  // on.
  exec(conn(),
       "CREATE TEMP TRIGGER inject BEFORE INSERT ON engine_sync_cursor BEGIN SELECT "
       "RAISE(ABORT, 'injected'); END");
  auto r = heal_empty_imap_cursors_on(conn());
  ASSERT_FALSE(r);
  // The cursor is back and there is no marker, so the next run will treat the account as not yet
  // healed.
  EXPECT_EQ(query_column(conn(), "SELECT mailbox FROM engine_sync_cursor"),
            std::vector<std::string>{"INBOX"});
}

}  // namespace
}  // namespace orlin::store
