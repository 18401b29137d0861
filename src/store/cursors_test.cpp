/*
 * Checks the functions over the cursor table against a SQLite database: mailbox cursors, the
 * resync sets stored in the same table under prefixed keys, and provider cursors. The first test
 * settles which keys count as internal; mailbox listing and the last sync time must then skip such
 * rows, while the resync functions read theirs. Direct SQL sets times and stored forms. Steps
 * build on rows left by earlier ones, so their order matters.
 */
#include "store/cursors.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "store/mail_test_support.h"

namespace orlin::store {
namespace {

using testing::exec;
using testing::MailDb;
using testing::query_int;
using testing::query_text;

TEST(CursorKeys, InternalKeysAreKeptApartFromMailboxes) {
  struct Case {
    const char* key;
    bool internal;
  };
  // Some keys count only when equal, so one extra letter in "__graph_ids_migratedX" makes it an
  // ordinary mailbox name. Others count by a prefix that includes the slash, so
  // "__d011_resync_seen" alone is not internal.
  for (const auto& c : std::vector<Case>{
           {"__heal_empty_imap_cursor_v1", true},
           {"__graph_ids_migrated", true},
           {"__graph_ids_migratedX", false},
           {"__d011_resync_seen/", true},
           {"__d011_resync_seen/INBOX", true},
           {"__d011_resync_seen", false},
           {"__imap_index/INBOX/0", true},
           {"__imap_index", false},
           {"INBOX", false},
           {"", false},
       }) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(is_internal_cursor_key(c.key), c.internal);
  }
}

// GoogleTest builds a new fixture for each test, so each gets its own MailDb. The resync test
// depends on this where it queries the whole table without a WHERE.
class Cursors : public ::testing::Test {
 protected:
  Connection& conn() { return db_.conn(); }
  MailDb db_;
};

TEST_F(Cursors, MailboxCursorsRoundTripAndInternalRowsStayHidden) {
  const core::SyncCursor graph = core::sync_cursor::Graph{"https://delta", std::nullopt, true};
  ASSERT_TRUE(persist_cursor_on(conn(), "acct", "Sent", testing::imap_cursor("Sent")));
  ASSERT_TRUE(persist_cursor_on(conn(), "acct", "Archive", graph));
  ASSERT_TRUE(persist_cursor_on(conn(), "other", "INBOX", testing::gmail_cursor()));
  for (const char* key : {"__heal_empty_imap_cursor_v1", "__imap_index/Sent/0",
                          "__d011_resync_seen/Sent", "__graph_ids_migratedX"}) {
    ASSERT_TRUE(upsert_cursor_row(conn(), "acct", key, "{}"));
  }
  auto loaded = load_cursor_on(conn(), "acct", "Archive");
  ASSERT_TRUE(loaded && *loaded);
  EXPECT_EQ(**loaded, graph);
  EXPECT_EQ(*load_cursor_on(conn(), "acct", "missing"), std::nullopt);
  auto mailboxes = list_cursor_mailboxes_on(conn(), "acct");
  ASSERT_TRUE(mailboxes);
  // The order is by byte value: "A" is 0x41, "S" is 0x53, "_" is 0x5F. The other account's INBOX
  // must not appear.
  EXPECT_EQ(*mailboxes, (std::vector<std::string>{"Archive", "Sent", "__graph_ids_migratedX"}));

  // The time of the last mail sync ignores newer internal rows.
  exec(conn(), "UPDATE engine_sync_cursor SET updated_at_ms = 10 WHERE account_id = 'acct'");
  exec(conn(), "UPDATE engine_sync_cursor SET updated_at_ms = 20 WHERE mailbox = 'Sent'");
  // In LIKE a bare underscore matches any one character, so without the escapes the pattern would
  // also hit "Sent" and "Archive" and set them to 99.
  exec(conn(),
       "UPDATE engine_sync_cursor SET updated_at_ms = 99 WHERE mailbox LIKE '\\_\\_%' "
       "ESCAPE '\\' AND mailbox != '__graph_ids_migratedX'");
  EXPECT_EQ(*last_mail_sync_at_ms_on(conn(), "acct"), 20);
  exec(conn(),
       "DELETE FROM engine_sync_cursor WHERE account_id = 'acct' AND mailbox IN ('Sent', "
       "'Archive', '__graph_ids_migratedX')");
  // Only internal rows remain for the account, so the answer is no time at all, not 99.
  EXPECT_EQ(*last_mail_sync_at_ms_on(conn(), "acct"), std::nullopt);

  // Loading by exact key does not hide internal rows: "{}" is found but is no cursor, which must
  // give an error rather than an absent value.
  auto resync = load_cursor_on(conn(), "acct", "__d011_resync_seen/Sent");
  ASSERT_FALSE(resync);
  EXPECT_EQ(resync.error().text.rfind("cursor_json: ", 0), 0u);
}

TEST_F(Cursors, ResyncSetsAreArmedExtendedLoadedAndCleared) {
  auto unarmed = resync_seen_extend_on(conn(), "acct", "INBOX", {"x"});
  ASSERT_FALSE(unarmed);
  EXPECT_EQ(unarmed.error().display(), "not found: no resync reconcile armed for acct/INBOX");
  // The refused call must not leave a row behind.
  EXPECT_EQ(query_int(conn(), "SELECT count(*) FROM engine_sync_cursor"), 0);

  ASSERT_TRUE(resync_seen_arm_on(conn(), "acct", "INBOX"));
  EXPECT_EQ(query_text(conn(), "SELECT cursor_json FROM engine_sync_cursor"),
            R"({"resync_seen":[]})");
  ASSERT_TRUE(resync_seen_extend_on(conn(), "acct", "INBOX", {"m"}));
  // {m} joined with {z, a, m} must load as a, m, z: sorted, with the repeated "m" kept once.
  ASSERT_TRUE(resync_seen_extend_on(conn(), "acct", "INBOX", {"z", "a", "m"}));
  ASSERT_TRUE(resync_seen_arm_on(conn(), "acct", "Sent"));
  ASSERT_TRUE(resync_seen_arm_on(conn(), "acct", ""));
  ASSERT_TRUE(persist_cursor_on(conn(), "acct", "INBOX", testing::imap_cursor("INBOX")));
  // Rows beside the sets, whose text is no set: keys that share all but the prefix's last
  // byte, or that sort just past it, and another account's set.
  exec(conn(),
       R"(INSERT INTO engine_sync_cursor VALUES ('acct', '__d011_resync_seen', 'x', 0),
          ('acct', '__d011_resync_seen0', 'x', 0), ('acct', '__d011_resync_seen.', 'x', 0),
          ('acct', '__imap_index/INBOX', 'x', 0),
          ('acct2', '__d011_resync_seen/INBOX', '{"resync_seen":["b"]}', 0))");
  // The bytes ".", "/" and "0" are 0x2E, 0x2F and 0x30, so the planted keys lie directly on both
  // sides of the prefix range. Reading one would fail the load, as "x" is no set.
  auto sets = resync_seen_load_on(conn(), "acct");
  ASSERT_TRUE(sets);
  using Sets = std::vector<std::pair<std::string, std::vector<std::string>>>;
  EXPECT_EQ(*sets, (Sets{{"", {}}, {"INBOX", {"a", "m", "z"}}, {"Sent", {}}}));

  // Arming again empties the set; clearing removes it, also twice.
  ASSERT_TRUE(resync_seen_arm_on(conn(), "acct", "INBOX"));
  ASSERT_TRUE(resync_seen_clear_on(conn(), "acct", "Sent"));
  ASSERT_TRUE(resync_seen_clear_on(conn(), "acct", "Sent"));
  EXPECT_EQ(*resync_seen_load_on(conn(), "acct"), (Sets{{"", {}}, {"INBOX", {}}}));

  // Stored forms: the one-element array is read too; a set without its member is corrupt.
  exec(
      conn(),
      R"(UPDATE engine_sync_cursor SET cursor_json = '[["q"]]' WHERE mailbox = '__d011_resync_seen/INBOX')");
  // The outer array stands for the object and its one element for the "resync_seen" list, which
  // gives {q}.
  EXPECT_EQ(*resync_seen_load_on(conn(), "acct"), (Sets{{"", {}}, {"INBOX", {"q"}}}));
  exec(
      conn(),
      R"(UPDATE engine_sync_cursor SET cursor_json = '{"other":1}' WHERE mailbox = '__d011_resync_seen/INBOX')");
  const std::string corrupt =
      "__d011_resync_seen/INBOX: unparseable re-seen set: missing field `resync_seen`";
  auto load = resync_seen_load_on(conn(), "acct");
  ASSERT_FALSE(load);
  EXPECT_EQ(load.error().text, corrupt);
  // Extending has to read the stored set to add to it, so it must report the same error as
  // loading.
  auto extend = resync_seen_extend_on(conn(), "acct", "INBOX", {"x"});
  ASSERT_FALSE(extend);
  EXPECT_EQ(extend.error().text, corrupt);
}

TEST_F(Cursors, ProviderCursors) {
  EXPECT_EQ(*get_provider_cursor_on(conn(), "acct", "calendar"), std::nullopt);
  ASSERT_TRUE(set_provider_cursor_on(conn(), "acct", "calendar", "token-1"));
  ASSERT_TRUE(set_provider_cursor_on(conn(), "acct", "calendar", "token-2"));
  EXPECT_EQ(*get_provider_cursor_on(conn(), "acct", "calendar"), "token-2");
  EXPECT_EQ(*get_provider_cursor_on(conn(), "acct", "contacts"), std::nullopt);
  // Unlike "calendar", the name "mail" is refused, with an error of kind Sqlite.
  auto bad = set_provider_cursor_on(conn(), "acct", "mail", "x");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, StoreError::Kind::Sqlite);
  ASSERT_TRUE(clear_provider_cursor_on(conn(), "acct", "calendar"));
  ASSERT_TRUE(clear_provider_cursor_on(conn(), "acct", "calendar"));
  EXPECT_EQ(*get_provider_cursor_on(conn(), "acct", "calendar"), std::nullopt);
}

}  // namespace
}  // namespace orlin::store
