/*
 * Checks the parts an account's runtime is built from, with no event loop: how mailbox names
 * become folder roles, how cursors are keyed, what a new runtime holds and how it resumes. The
 * free functions are tested first with tables of cases, and the later resume tests use cursor_key
 * to look up what resume_from stored. Runtimes come from make_runtime, which gives each its own
 * fake provider, so no test sees another's state.
 */
#include "account/account_runtime.h"

#include <gtest/gtest.h>

#include "testing/fake_mail_provider.h"

namespace orlin::account {
namespace {

using Kind = core::FolderRole::Kind;

// The whole name must match, with nothing trimmed or split: one space before inbox, or a parent
// folder before Sent Mail, already makes a custom role.
TEST(WellKnownRole, NamesAndTheirRoles) {
  struct Case {
    std::string_view name;
    // A bare Kind converts to a role, so rows for well-known names give just the kind, while
    // custom rows carry the text to be kept.
    core::FolderRole role;
  };
  const Case kCases[] = {
      {"INBOX", Kind::Inbox},
      {"inbox", Kind::Inbox},
      {"Sent", Kind::Sent},
      {"Sent Items", Kind::Sent},
      {"SENT MAIL", Kind::Sent},
      {"Drafts", Kind::Drafts},
      {"Spam", Kind::Spam},
      {"junk", Kind::Spam},
      {"Junk Email", Kind::Spam},
      {"Trash", Kind::Trash},
      {"Deleted Items", Kind::Trash},
      {"ARCHIVE", Kind::Archive},
      // Near misses keep their name exactly as given.
      {"Junk E-mail", core::FolderRole::custom("Junk E-mail")},
      {"Archive/Sent Mail", core::FolderRole::custom("Archive/Sent Mail")},
      {"", core::FolderRole::custom("")},
      {" inbox", core::FolderRole::custom(" inbox")},
      {"inbox ", core::FolderRole::custom("inbox ")},
      {"All Mail", core::FolderRole::custom("All Mail")},
      // Only ASCII letters fold: a Unicode capital does not make a well-known name.
      {"\xC4\xB0NBOX", core::FolderRole::custom("\xC4\xB0NBOX")},
  };
  for (const Case& c : kCases) {
    // The rows share one expectation, so the trace is what tells which name failed.
    SCOPED_TRACE(std::string(c.name));
    EXPECT_EQ(well_known_role(c.name), c.role);
  }
}

TEST(CursorKey, AccountUnitSeparatorMailbox) {
  EXPECT_EQ(cursor_key("a", "INBOX"), std::string("a\x1fINBOX"));
  // One byte for the account, one for the separator and five for INBOX.
  EXPECT_EQ(cursor_key("a", "INBOX").size(), 7u);
  EXPECT_EQ(cursor_key("", ""), std::string("\x1f"));
  // Different splits of the same characters give different keys.
  EXPECT_NE(cursor_key("ab", "c"), cursor_key("a", "bc"));
}

TEST(CursorMailbox, EachBackend) {
  struct Case {
    std::string name;
    core::SyncCursor cursor;
    std::string mailbox;
  };
  // A cursor that names no mailbox counts as INBOX: Graph without a folder, and Gmail, whose
  // cursor here holds a history id alone.
  const Case kCases[] = {
      {"imap", core::sync_cursor::Imap{.mailbox = "Archive/2024", .uid_validity = 7}, "Archive/2024"},
      {"graph with folder", core::sync_cursor::Graph{.delta_link = "d", .folder = "SentItems"},
       "SentItems"},
      {"graph without folder", core::sync_cursor::Graph{.delta_link = "d"}, "INBOX"},
      {"gmail", core::sync_cursor::Gmail{.history_id = 9}, "INBOX"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(cursor_mailbox(c.cursor), c.mailbox);
  }
}

TEST(DefaultScopeRoles, MapsEveryNameUnchanged) {
  // Four names go in but INBOX is there twice, so the map has three entries.
  auto roles = default_scope_roles({"INBOX", "Sent", "Projects", "INBOX"});
  ASSERT_EQ(roles.size(), 3u);
  EXPECT_EQ(roles.at("INBOX"), core::FolderRole(Kind::Inbox));
  EXPECT_EQ(roles.at("Sent"), core::FolderRole(Kind::Sent));
  EXPECT_EQ(roles.at("Projects"), core::FolderRole::custom("Projects"));
}

// Returns null after a failed creation, since an ASSERT cannot be used in a function that returns
// a value. Callers therefore check the pointer with ASSERT_NE before using it.
std::unique_ptr<AccountRuntime> make_runtime(std::string account_id = "acct-1") {
  auto provider = std::make_shared<testing::FakeMailProvider>(core::AccountId{account_id});
  core::AccountSummary summary;
  summary.account_id = core::AccountId{account_id};
  summary.email = "me@example.org";
  auto rt = AccountRuntime::create(provider, summary);
  EXPECT_TRUE(rt.has_value());
  return rt ? std::move(*rt) : nullptr;
}

TEST(AccountRuntime, StartsWithTheInitialRecord) {
  auto rt = make_runtime();
  ASSERT_NE(rt, nullptr);
  EXPECT_EQ(rt->account_id(), "acct-1");
  EXPECT_EQ(rt->scope_mailboxes, (std::vector<std::string>{"INBOX", "Sent"}));
  std::map<std::string, core::FolderRole> roles{{"INBOX", Kind::Inbox}, {"Sent", Kind::Sent}};
  EXPECT_EQ(rt->scope_roles, roles);
  EXPECT_FALSE(rt->cursor_template.has_value());
  EXPECT_FALSE(rt->store.has_value());
  EXPECT_TRUE(rt->resumed_mailboxes.empty());
  EXPECT_TRUE(rt->backfill_queue.empty());
  EXPECT_EQ(rt->threads.known_count(), 0u);
  EXPECT_EQ(rt->rediscovery_interval, std::chrono::seconds(600));
  EXPECT_EQ(rt->sync_window, 200u);
  EXPECT_FALSE(rt->last_discovery.has_value());
  EXPECT_FALSE(rt->tree_failure_logged.has_value());
  EXPECT_EQ(rt->auth_failures, 0u);
  EXPECT_EQ(rt->refresh_unreachable_cycles, 0u);
  EXPECT_FALSE(rt->discovered || rt->attach_meta_scan_done || rt->rediscovery_requested ||
               rt->auth_required_reported || rt->ids_migrated || rt->placeholder_start);
  ASSERT_NE(rt->opqueue, nullptr);
  ASSERT_NE(rt->urgent_queue, nullptr);
  EXPECT_EQ(rt->urgent_queue->size(), 0u);
}

TEST(AccountRuntime, EveryRuntimeHasItsOwnQueues) {
  auto a = make_runtime("a");
  auto b = make_runtime("b");
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_NE(a->opqueue, b->opqueue);
  EXPECT_NE(a->urgent_queue, b->urgent_queue);
  // Different pointers alone would not show separate contents, so a push into one queue is checked
  // against the other.
  a->urgent_queue->push(UrgentFetch{7, core::ThreadId{"t"}});
  EXPECT_EQ(b->urgent_queue->size(), 0u);
}

TEST(AccountRuntime, ResumeFromSeedsCursorTemplateAndResumedSet) {
  auto rt = make_runtime("a");
  ASSERT_NE(rt, nullptr);
  const core::SyncCursor first = core::sync_cursor::Imap{.mailbox = "INBOX", .uid_validity = 1};
  const core::SyncCursor second = core::sync_cursor::Imap{.mailbox = "INBOX", .uid_validity = 2};
  const core::SyncCursor sent = core::sync_cursor::Imap{.mailbox = "Sent", .uid_validity = 3};
  // first and second share the key of INBOX, so the later one replaces the earlier. Being resumed
  // last, second is also the template, and three calls leave two names in the resumed set.
  rt->resume_from(first);
  rt->resume_from(sent);
  rt->resume_from(second);

  ASSERT_NE(rt->cursors.get(cursor_key("a", "INBOX")), nullptr);
  EXPECT_EQ(*rt->cursors.get(cursor_key("a", "INBOX")), second);
  ASSERT_NE(rt->cursors.get(cursor_key("a", "Sent")), nullptr);
  EXPECT_EQ(*rt->cursors.get(cursor_key("a", "Sent")), sent);
  EXPECT_EQ(rt->cursor_template, std::optional<core::SyncCursor>(second));
  EXPECT_EQ(rt->resumed_mailboxes, (std::set<std::string>{"INBOX", "Sent"}));
}

TEST(AccountRuntime, ResumeFromAGmailCursorKeysItUnderInbox) {
  auto rt = make_runtime("g");
  ASSERT_NE(rt, nullptr);
  rt->resume_from(core::sync_cursor::Gmail{.history_id = 42});
  EXPECT_NE(rt->cursors.get(cursor_key("g", "INBOX")), nullptr);
  EXPECT_EQ(rt->resumed_mailboxes, (std::set<std::string>{"INBOX"}));
}

TEST(UrgentQueue, FirstInFirstOut) {
  UrgentQueue q;
  EXPECT_FALSE(q.pop().has_value());
  q.push({1, core::ThreadId{"t1"}});
  q.push({2, core::ThreadId{"t2"}});
  q.push({3, core::ThreadId{"t3"}});
  EXPECT_EQ(q.pop(), (UrgentFetch{1, core::ThreadId{"t1"}}));
  // pop has taken request 1, so take_all hands over 2 and 3 in order and leaves the queue empty.
  auto rest = q.take_all();
  ASSERT_EQ(rest.size(), 2u);
  EXPECT_EQ(rest[0].request_id, 2u);
  EXPECT_EQ(rest[1].request_id, 3u);
  EXPECT_EQ(q.size(), 0u);
}

}  // namespace
}  // namespace orlin::account
