/*
 * Runs the folder tree functions against a test mail database and checks the stored rows, the mail
 * labels and the log. The fixture redirects log lines into a vector, because the log tells whether
 * a replacement accepted a key change. Tests of key changes write a first tree, then store mail
 * labelled K1, then replace the tree; the mail has to be there before the second replacement for
 * anything to move.
 */
#include "store/folder_tree.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/log.h"
#include "store/delta.h"
#include "store/mail_test_support.h"

namespace orlin::store {
namespace {

using core::FolderRole;
using K = core::FolderRole::Kind;
using testing::BatchMessage;
using testing::BatchThread;
using testing::exec;
using testing::invariant_violations;
using testing::MailDb;
using testing::query_column;
using testing::query_text;

FolderRecord folder(std::string scope, FolderRole role, std::optional<std::string> parent = {}) {
  return FolderRecord{std::move(scope), std::move(parent), std::move(role), "Name", true, 0};
}

class FolderTree : public ::testing::Test {
 protected:
  void SetUp() override {
    set_log_sink_for_testing([this](std::string_view l) { log_.emplace_back(l); });
  }
  // The sink captures this fixture, so it has to be removed before the fixture and its vector are
  // destroyed.
  void TearDown() override { set_log_sink_for_testing({}); }
  void replace(const std::vector<FolderRecord>& folders) {
    auto r = replace_account_folders_on(conn(), "acct", folders);
    ASSERT_TRUE(r) << r.error().display();
  }
  std::vector<std::string> tree() {
    // Joining with NULL gives NULL in SQL, hence the COALESCE for top-level folders. Sorting is on
    // the joined text, so Work/Sub comes before Work: because '/' sorts below ':'.
    return query_column(conn(),
                        "SELECT scope_key || ':' || role || ':' || COALESCE(parent, '-') "
                        "FROM account_folder WHERE account_id = 'acct' ORDER BY 1");
  }
  // Threads and messages labelled with the custom key K1 (one also with K2).
  void store_labelled_mail() {
    StoreDelta d;
    d.account_id = "acct";
    d.mailbox = "K1";
    d.cursor = testing::imap_cursor("K1");
    const FolderRole k1 = FolderRole::custom("K1");
    d.threads = {BatchThread("a").labels({k1}).row(),
                 BatchThread("b").labels({K::Inbox, k1, FolderRole::custom("K2")}).row(),
                 BatchThread("c").labels({K::Inbox}).row()};
    d.messages = {BatchMessage("m", "a").labels({k1, K::Inbox}).row()};
    ASSERT_TRUE(apply_delta_on(conn(), d, {}, {}));
  }
  Connection& conn() { return db_.conn(); }
  MailDb db_;
  std::vector<std::string> log_;
};

TEST_F(FolderTree, ReplacingWritesTheWholeTree) {
  replace({folder("INBOX", K::Inbox), folder("Work", FolderRole::custom("Work")),
           folder("Work/Sub", FolderRole::custom("Work/Sub"), "Work")});
  EXPECT_EQ(tree(),
            (std::vector<std::string>{"INBOX:inbox:-", "Work/Sub:Work/Sub:Work", "Work:Work:-"}));
  replace({});
  EXPECT_EQ(tree(), std::vector<std::string>{});
  EXPECT_EQ(log_, std::vector<std::string>{});
  // The repeated scope key makes the second insert fail, and the first row must vanish with it.
  auto dup =
      replace_account_folders_on(conn(), "acct", {folder("A", K::Inbox), folder("A", K::Sent)});
  ASSERT_FALSE(dup);
  EXPECT_EQ(tree(), std::vector<std::string>{});
}

TEST_F(FolderTree, AChangedCustomKeyMovesTheStoredMail) {
  replace({folder("INBOX", K::Inbox), folder("scope-1", FolderRole::custom("K1"))});
  store_labelled_mail();
  EXPECT_EQ(testing::counts_of(conn(), "acct"), "K1:2/1 K2:1/0 inbox:2/0");
  // K2 already labels thread b but is no stored folder's key, so the change still counts as
  // unambiguous.
  replace({folder("INBOX", K::Inbox), folder("scope-1", FolderRole::custom("K2"))});
  EXPECT_EQ(
      query_column(conn(),
                   "SELECT thread_id || ' ' || labels_json || ' ' || "
                   "primary_folder FROM thread ORDER BY 1"),
      (std::vector<std::string>{R"(a [{"custom":"K2"}] K2)", R"(b ["inbox",{"custom":"K2"}] inbox)",
                                R"(c ["inbox"] inbox)"}));
  EXPECT_EQ(query_text(conn(), "SELECT labels_json FROM message"), R"([{"custom":"K2"},"inbox"])");
  // The first number counts threads. K1 had a and b, and K2 had b; after the move K2 has 2
  // threads, not 3, because b held both labels and keeps one K2.
  EXPECT_EQ(testing::counts_of(conn(), "acct"), "K2:2/1 inbox:2/0");
  EXPECT_EQ(invariant_violations(conn()), std::vector<std::string>{});
  EXPECT_EQ(log_, std::vector<std::string>{
                      "orlin-mail-store: acct: 1 folder key(s) changed with the tree; 2 stored "
                      "thread(s) moved to the new keys"});
}

TEST_F(FolderTree, AmbiguousKeyChangesMoveNothing) {
  const auto c = [](const char* k) { return FolderRole::custom(k); };
  struct Case {
    const char* name;
    std::vector<FolderRecord> before, after;
  };
  // Each case trips a different condition: the new role is not custom; K1 is stored twice; K2
  // appears twice in the new list; each old key is still in use after the swap; the stored key
  // inbox reads as a system role.
  const std::vector<Case> cases = {
      {"custom to system role", {folder("s", c("K1"))}, {folder("s", K::Archive)}},
      {"old key shared by two stored folders",
       {folder("s", c("K1")), folder("t", c("K1"))},
       {folder("s", c("K2")), folder("t", c("K1x"))}},
      {"new key used twice", {folder("s", c("K1"))}, {folder("s", c("K2")), folder("u", c("K2"))}},
      {"swapped keys",
       {folder("s", c("K1")), folder("t", c("K2"))},
       {folder("s", c("K2")), folder("t", c("K1"))}},
      {"system word as old key", {folder("s", c("inbox"))}, {folder("s", c("K2"))}},
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.name);
    // The cases share one database. With the tree emptied, writing the `before` list finds no
    // stored scope to compare with and so cannot move or log anything itself.
    exec(conn(),
         "DELETE FROM account_folder; DELETE FROM message; DELETE FROM thread_label; "
         "DELETE FROM thread; DELETE FROM thread_counts;");
    replace(cs.before);
    store_labelled_mail();
    const std::string labels =
        query_text(conn(), "SELECT group_concat(labels_json, ' ') FROM thread");
    replace(cs.after);
    EXPECT_EQ(query_text(conn(), "SELECT group_concat(labels_json, ' ') FROM thread"), labels);
    // An accepted key change is logged even when it moves 0 threads, so the empty log shows more
    // than the unchanged labels do.
    EXPECT_EQ(log_, std::vector<std::string>{});
  }
}

TEST_F(FolderTree, UnreadableLabelsRollTheWholeReplacementBack) {
  replace({folder("scope-1", FolderRole::custom("K1"))});
  store_labelled_mail();
  // Valid JSON (the selection finds the row) that is no list of roles.
  exec(conn(),
       R"(UPDATE message SET labels_json = '[{"custom":"K1"},"nope"]' WHERE message_id = 'm')");
  const std::string before = testing::mail_snapshot(conn());
  auto r =
      replace_account_folders_on(conn(), "acct", {folder("scope-1", FolderRole::custom("K2"))});
  // Threads are rewritten before messages are parsed, so this failure comes after threads a and b
  // were already updated; the equal snapshot shows that those updates were undone.
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, StoreError::Kind::Serde);
  EXPECT_EQ(testing::mail_snapshot(conn()), before);
  EXPECT_EQ(log_, std::vector<std::string>{});
}

TEST_F(FolderTree, SeedingWritesOnlyAFirstTree) {
  // An empty list is not recorded as a tree, so the next call can still seed the account.
  EXPECT_FALSE(*seed_account_folders_if_absent_on(conn(), "acct", {}));
  EXPECT_TRUE(*seed_account_folders_if_absent_on(conn(), "acct", {folder("INBOX", K::Inbox)}));
  EXPECT_FALSE(*seed_account_folders_if_absent_on(conn(), "acct", {folder("Sent", K::Sent)}));
  EXPECT_EQ(tree(), std::vector<std::string>{"INBOX:inbox:-"});
  // This checks for an error, whereas the calls above read a false value. The other account has no
  // tree, so the insert is tried, fails on the second A and must leave no transaction open.
  EXPECT_FALSE(seed_account_folders_if_absent_on(conn(), "other",
                                                 {folder("A", K::Inbox), folder("A", K::Sent)}));
  EXPECT_FALSE(conn().in_transaction());
}

TEST_F(FolderTree, DiscoveryOutcomes) {
  // Expected texts read: success time, system count, label count, attempt time, error class.
  auto meta = [&] {
    return query_text(conn(),
                      "SELECT COALESCE(discovered_at_ms, 'NULL') || ' ' || system_count "
                      "|| ' ' || label_count || ' ' || attempted_at_ms || ' ' || "
                      "COALESCE(last_error_class, 'NULL') FROM account_folder_meta");
  };
  using O = FolderDiscoveryOutcome;
  ASSERT_TRUE(record_folder_discovery_on(conn(), "acct", O{O::Failed{"network", 5}}));
  EXPECT_EQ(meta(), "NULL 0 0 5 network");
  ASSERT_TRUE(record_folder_discovery_on(conn(), "acct", O{O::Discovered{10, 7, 3}}));
  EXPECT_EQ(meta(), "10 7 3 10 NULL");
  // A failure after a success changes only the last two fields: 10 7 3 stays, while the attempt
  // time becomes 20 and the class auth.
  ASSERT_TRUE(record_folder_discovery_on(conn(), "acct", O{O::Failed{"auth", 20}}));
  EXPECT_EQ(meta(), "10 7 3 20 auth");
  ASSERT_TRUE(record_folder_discovery_on(conn(), "acct", O{O::Discovered{30, 8, 4}}));
  EXPECT_EQ(meta(), "30 8 4 30 NULL");
}

}  // namespace
}  // namespace orlin::store
