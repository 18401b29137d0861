/*
 * Checks the folder-key, full-text and count helpers against literal expected results. The first
 * three tests call pure functions on tables of cases and need no database. The `StoreRows` tests
 * each start from a freshly initialised database file, insert rows with plain SQL, call one store
 * function and read the outcome back with SQL. Stored rows are thus compared without going through
 * the store's own readers.
 */
#include "store/mail_rebuild.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "store/schema.h"
#include "store/test_support.h"

namespace orlin::store {
namespace {

using core::FolderRole;
using K = core::FolderRole::Kind;
using testing::exec;
using testing::query_int;
using testing::query_text;
using testing::TempDir;

// Rank decides before position: Trash comes first in the second case, yet Spam outranks it.
// Position matters only between equal ranks, so the custom folders B and A give "B", the first
// listed and not the first by name.
TEST(FolderKeys, PrimaryFolderByRank) {
  struct Case {
    std::vector<FolderRole> roles;
    std::string primary;
  };
  const std::vector<Case> cases = {
      {{K::Archive, K::Inbox}, "inbox"},
      {{K::Trash, K::Spam}, "spam"},
      {{FolderRole::custom("Work"), K::All}, "all"},
      {{FolderRole::custom("B"), FolderRole::custom("A")}, "B"},
      {{}, "inbox"},
  };
  for (const auto& c : cases) {
    // Adds the case to a failure message, since the assertions in the loop share one source line.
    SCOPED_TRACE(c.primary);
    EXPECT_EQ(primary_folder_of(c.roles), c.primary);
  }
}

// Feeds the result of `membership_folders` straight into `overlay_primary`, so the two must agree
// on what a Gmail overlay is. With Inbox, Trash and Spam a "gml/" thread ends up in "trash" alone,
// while the "imap" thread in Trash has the same single folder but no overlay.
TEST(FolderKeys, MembershipAndTheGmailOverlay) {
  struct Case {
    const char* thread;
    std::vector<FolderRole> roles;
    const char* primary;
    std::vector<std::string> folders;
    std::optional<std::string> overlay;
  };
  // Expected lists are in byte order after repeats are dropped: two Inbox roles leave one "inbox",
  // and "Work" sorts before "inbox" because capitals have lower byte values.
  const std::vector<Case> cases = {
      {"imap", {K::Sent, K::Inbox, K::Inbox}, "inbox", {"inbox", "sent"}, {}},
      {"imap", {}, "archive", {"archive"}, {}},
      {"imap", {}, "", {""}, {}},
      {"imap", {K::Trash}, "trash", {"trash"}, {}},
      {"gml/t", {K::Inbox, K::Trash, K::Spam}, "inbox", {"trash"}, "trash"},
      {"gml/t", {K::Inbox, K::Spam}, "inbox", {"spam"}, "spam"},
      {"gml/t", {K::Inbox, FolderRole::custom("Work")}, "inbox", {"Work", "inbox"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.thread) + " " + c.primary);
    auto folders = membership_folders(c.thread, c.roles, c.primary);
    EXPECT_EQ(folders, c.folders);
    EXPECT_EQ(overlay_primary(c.thread, folders), c.overlay);
  }
  // "trash" beside another folder is no overlay, even for a Gmail thread: it has to be the sole
  // entry.
  EXPECT_EQ(overlay_primary("gml/t", {"inbox", "trash"}), std::nullopt);
}

TEST(FullTextTexts, ParticipantsHtmlAndBodies) {
  EXPECT_EQ(participants_text({{"Ann", "ann@example.org"}, {std::nullopt, "bob@example.org"}}),
            "Ann ann@example.org bob@example.org");
  EXPECT_EQ(participants_text({{"", "x@example.org"}}), " x@example.org");
  EXPECT_EQ(participants_text({}), "");
  struct Case {
    const char* html;
    const char* text;
  };
  // Entities stay undecoded and a lone '>' outside a tag is kept, but an unclosed '<' drops
  // everything up to the end. The last case mixes multi-byte Unicode spaces with a plain one, and
  // the whole run becomes one space.
  for (const auto& c : std::vector<Case>{
           {"a &amp; b", "a &amp; b"},
           {"<p>one <b>two</b></p>", "one two"},
           {"x > y", "x > y"},
           {"kept <unclosed dropped", "kept"},
           {"<br><br/>", ""},
           {"a\xC2\xA0\xE3\x80\x80 b", "a b"},
       }) {
    SCOPED_TRACE(c.html);
    EXPECT_EQ(strip_html_tags(c.html), c.text);
  }
  EXPECT_EQ(normalized_body(std::string("  a\n\tb  ")), "a b");
  EXPECT_EQ(normalized_body(std::nullopt), "");
}

class StoreRows : public ::testing::Test {
 protected:
  // A failed assertion here makes GoogleTest skip the test body, so no test runs on a half-built
  // schema.
  void SetUp() override {
    conn_ = testing::raw_open(dir_.file("mail.db"), nullptr);
    ASSERT_TRUE(init_fresh(conn_));
    // SQLite leaves foreign keys unenforced by default, and the setting belongs to the connection.
    exec(conn_, "PRAGMA foreign_keys = ON;");
  }
  // Declared before `conn_`, so it is destroyed after it: the connection goes first, then the
  // directory object.
  TempDir dir_;
  Connection conn_;
};

// Inbox is in both facets, so its total nets to 0 and stays 3, while its unread count falls from 1
// to 0. Work is only in the old facet and loses 1 and 1, which leaves a 0/0 row and not a deleted
// one.
TEST_F(StoreRows, CountTransitionsNetTheirDeltasAndClampAtZero) {
  exec(conn_, "INSERT INTO thread_counts VALUES ('acct', 'inbox', 3, 1), ('acct', 'work', 1, 1);");
  CountFacet before{"acct", {"inbox", "work"}, true};
  CountFacet after{"acct", {"inbox"}, false};
  ASSERT_TRUE(apply_count_transition(conn_, before, after));
  EXPECT_EQ(query_text(conn_,
                       "SELECT group_concat(folder || ':' || total || '/' || unread, ' ') "
                       "FROM (SELECT * FROM thread_counts ORDER BY folder)"),
            "inbox:3/0 work:0/0");
  // A decrement of a missing pair creates it at zero.
  ASSERT_TRUE(apply_count_transition(conn_, CountFacet{"acct", {"gone"}, true},
                                     CountFacet{"acct", {}, true}));
  EXPECT_EQ(
      query_text(conn_, "SELECT total || '/' || unread FROM thread_counts WHERE folder = 'gone'"),
      "0/0");
}

TEST_F(StoreRows, RemovingMessagesKeepsCountsAndTheFullTextRow) {
  // The thread claims 5 messages, 2 unread, though only two are stored. This tells subtraction
  // from recounting: losing "a" must give 4/1, where a recount would give 1/1.
  exec(conn_, R"sql(
INSERT INTO thread VALUES ('t', 'acct', 'Subj', NULL, '[{"display_name":"Ann","email":"ann@example.org"}]', 5, 2, 0, '["inbox"]', 'inbox', 10, 'normal');
INSERT INTO thread_label VALUES ('acct', 'inbox', 't', 10);
INSERT INTO thread_counts VALUES ('acct', 'inbox', 1, 1);
INSERT INTO message(message_id, thread_id, account_id, subject, from_json, to_json, cc_json, bcc_json, date_ms, body_text, inline_attach_json, attach_json, labels_json, is_read, is_starred, importance)
  VALUES ('a', 't', 'acct', 'Subj', '{"email":"ann@example.org"}', '[]', '[]', '[]', 1, 'alpha words', '[]', '[]', '[]', 0, 0, 'normal'),
         ('b', 't', 'acct', 'Subj', '"bob@example.org"', '["cy@example.org"]', '[]', '[]', 2, 'beta words', '[]', '[]', '[]', 0, 0, 'normal');
)sql");
  // Another account's identifier and a repeat remove nothing more.
  ASSERT_TRUE(remove_messages_tx(conn_, "acct", {"a", "a", "missing"}));
  ASSERT_TRUE(remove_messages_tx(conn_, "other", {"b"}));
  EXPECT_EQ(query_text(conn_, "SELECT message_count || '/' || unread_count FROM thread"), "4/1");
  EXPECT_EQ(query_text(conn_, "SELECT total || '/' || unread FROM thread_counts"), "1/1");
  // The full-text row is tied to its thread by an equal rowid, so the searches below compare
  // against this value.
  auto rowid = query_int(conn_, "SELECT rowid FROM thread");
  EXPECT_EQ(query_int(conn_, "SELECT rowid FROM thread_search WHERE thread_search MATCH 'beta'"),
            rowid);
  EXPECT_EQ(
      query_int(conn_, "SELECT count(*) FROM thread_search WHERE thread_search MATCH 'alpha'"), 0);
  // The column filter proves that bob, stored as a bare JSON string, was read as the sender
  // address.
  EXPECT_EQ(
      query_int(conn_, "SELECT rowid FROM thread_search WHERE thread_search MATCH 'from_addr:bob'"),
      rowid);
  EXPECT_EQ(
      query_int(conn_, "SELECT rowid FROM thread_search WHERE thread_search MATCH 'to_addr:cy'"),
      rowid);
}

TEST_F(StoreRows, UnreadableAddressJsonNamesTheRowAndColumn) {
  exec(conn_, R"sql(
INSERT INTO thread VALUES ('t', 'acct', 'Subj', NULL, '[]', 1, 0, 0, '[]', 'inbox', 10, 'normal');
INSERT INTO message(message_id, thread_id, account_id, from_json, to_json, cc_json, bcc_json, date_ms, inline_attach_json, attach_json, labels_json, is_read, is_starred, importance)
  VALUES ('a', 't', 'acct', '{"email":"a@x"}', '{oops', '[]', '[]', 1, '[]', '[]', '[]', 1, 0, 'normal');
)sql");
  // The sender and the thread's participants parse, so the broken `to_json` is the first text that
  // can fail.
  auto r = fts_replace_at_rowid(conn_, query_int(conn_, "SELECT rowid FROM thread"), FtsDoc{});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, StoreError::Kind::Corrupt);
  // `rfind` from position 0 tests for a prefix; the parser's own detail follows it and is not
  // pinned down.
  EXPECT_EQ(r.error().text.rfind("thread t: unparseable message to_json: ", 0), 0u)
      << r.error().text;
}

}  // namespace
}  // namespace orlin::store
