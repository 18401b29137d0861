#include "store/counts.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "store/mail_test_support.h"

namespace orlin::store {
namespace {

using core::FolderRole;
using K = core::FolderRole::Kind;
using testing::exec;
using testing::MailDb;
using testing::query_text;

TEST(FolderKeyRoles, KeysMapBackToRoles) {
  struct Case {
    const char* key;
    FolderRole role;
  };
  for (const auto& c : std::vector<Case>{{"inbox", K::Inbox},
                                         {"sent", K::Sent},
                                         {"drafts", K::Drafts},
                                         {"spam", K::Spam},
                                         {"trash", K::Trash},
                                         {"archive", K::Archive},
                                         {"all", K::All},
                                         {"Inbox", FolderRole::custom("Inbox")},
                                         {"", FolderRole::custom("")}}) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(role_from_folder_key(c.key), c.role);
    EXPECT_EQ(folder_role_key(c.role), c.key);
  }
}

class Counts : public ::testing::Test {
 protected:
  // One thread with provider counts and some stored messages of which `unread` are unread.
  void thread(std::int64_t count, std::int64_t unread_count, int stored, int stored_unread) {
    exec(conn(),
         "DELETE FROM message; DELETE FROM thread_label; DELETE FROM thread; DELETE FROM "
         "thread_counts;");
    exec(conn(), "INSERT INTO thread VALUES ('t', 'acct', NULL, NULL, '[]', " +
                     std::to_string(count) + ", " + std::to_string(unread_count) +
                     ", 0, '[\"inbox\"]', 'inbox', 1, 'normal');"
                     "INSERT INTO thread_label VALUES ('acct', 'inbox', 't', 1);"
                     "INSERT INTO thread_counts VALUES ('acct', 'inbox', 1, " +
                     std::to_string(unread_count > 0 ? 1 : 0) + ");");
    for (int i = 0; i < stored; ++i) {
      exec(conn(),
           "INSERT INTO message(message_id, thread_id, account_id, from_json, to_json, cc_json, "
           "bcc_json, date_ms, inline_attach_json, attach_json, labels_json, is_read, "
           "is_starred, importance) VALUES ('m" +
               std::to_string(i) +
               "', 't', 'acct', '\"a@x\"', '[]', '[]', '[]', 1, '[]', '[]', "
               "'[]', " +
               (i < stored_unread ? "0" : "1") + ", 0, 'normal')");
    }
  }
  Connection& conn() { return db_.conn(); }
  MailDb db_;
};

TEST_F(Counts, ThreadCountsFollowTheStoredMessages) {
  struct Case {
    const char* name;
    std::int64_t count, unread;
    int stored, stored_unread;
    KeepHigherUnread keep;
    std::optional<CountHint> hint;
    std::string result;  // message_count/unread_count inbox-total/inbox-unread
  };
  const std::vector<Case> cases = {
      {"some messages not stored", 10, 4, 3, 1, KeepHigherUnread::No, {}, "10/4 1/1"},
      {"all stored", 10, 4, 10, 2, KeepHigherUnread::No, {}, "10/2 1/1"},
      {"all stored, keep the higher", 10, 4, 10, 2, KeepHigherUnread::Yes, {}, "10/4 1/1"},
      {"all stored and read", 2, 1, 2, 0, KeepHigherUnread::No, {}, "2/0 1/0"},
      {"more stored than counted", 1, 0, 3, 1, KeepHigherUnread::No, {}, "3/1 1/1"},
      {"hint raises both", 2, 0, 1, 0, KeepHigherUnread::No, CountHint{5, 3}, "5/3 1/1"},
      {"no stored message", 7, 3, 0, 0, KeepHigherUnread::No, CountHint{9, 9}, "7/3 1/1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    thread(c.count, c.unread, c.stored, c.stored_unread);
    ASSERT_TRUE(reconcile_thread_counts_tx(conn(), "t", c.keep, c.hint));
    EXPECT_EQ(query_text(conn(),
                         "SELECT (SELECT message_count || '/' || unread_count FROM "
                         "thread) || ' ' || (SELECT total || '/' || unread FROM "
                         "thread_counts)"),
              c.result);
  }
}

TEST_F(Counts, MembershipSyncAndSubtraction) {
  exec(conn(), R"sql(
INSERT INTO thread VALUES ('gml/t', 'acct', NULL, NULL, '[]', 1, 1, 0, '["inbox",{"custom":"Work"},"trash"]', 'inbox', 5, 'normal');
INSERT INTO thread VALUES ('bad', 'acct', NULL, NULL, '[]', 1, 1, 0, 'nope', 'inbox', 5, 'normal');
)sql");
  auto facet = sync_membership_tx(conn(), "gml/t");
  ASSERT_TRUE(facet && *facet);
  EXPECT_EQ(**facet, (CountFacet{"acct", {"trash"}, true}));
  EXPECT_EQ(query_text(conn(),
                       "SELECT group_concat(folder || '@' || last_message_at_ms) FROM "
                       "thread_label"),
            "trash@5");
  auto none = sync_membership_tx(conn(), "missing");
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, std::nullopt);
  auto bad = sync_membership_tx(conn(), "bad");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, StoreError::Kind::Corrupt);
  EXPECT_EQ(bad.error().text.rfind("thread bad: unparseable labels_json: ", 0), 0u);

  exec(conn(), "INSERT INTO thread_counts VALUES ('acct', 'trash', 2, 1), ('acct', 'inbox', 4, 0)");
  ASSERT_TRUE(subtract_count_facet(conn(), CountFacet{"acct", {"inbox", "trash"}, true}));
  EXPECT_EQ(testing::counts_of(conn(), "acct"), "inbox:3/0 trash:1/0");
}

}  // namespace
}  // namespace orlin::store
