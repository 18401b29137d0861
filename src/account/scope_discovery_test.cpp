// Folder discovery against the scripted provider and a real encrypted store: which
// mailboxes a cycle syncs and in which order, the roles, the stored tree, and the failures
// that count towards a stuck folder set.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "account/sync_test_support.h"
#include "store/test_support.h"
#include "testing/captured_log.h"

namespace orlin::account::sync_testing {
namespace {

using K = core::ProviderError::Kind;
using orlin::testing::FakeError;
using R = core::FolderRole;

// The one string serves as both key and display name, so a case names a folder once and the
// expected mailbox lists can repeat the same text.
core::SyncScope scope(std::string key, R role, bool selectable = true) {
  core::SyncScope s;
  s.scope_key = key;
  s.display_name = key;
  s.role = std::move(role);
  s.selectable = selectable;
  return s;
}

// Runs one discovery to its end and returns the error it hands to the caller. An empty result does
// not prove that the folder tree was read: the tree failures tested below return empty as well,
// and show up in the log, the streak and the discovered flag instead.
std::optional<core::ProviderError> discover(SyncHarness& h) {
  return h.run(h.rt->discover_scopes(h.events->sink, kAccount));
}

TEST(ScopeDiscovery, TheMailboxListKeepsTheProvidersOrderWithTheInboxFirst) {
  struct Case {
    std::string name;
    std::vector<core::SyncScope> scopes;
    std::vector<std::string> mailboxes;
  };
  // In the first case the second Archive is dropped and INBOX moves to the front, while Archive
  // and Sent keep their order. In the second case "Inbox" and "INBOX" both stay, because repeats
  // are matched with their case; the first of them moves and the other keeps its place at the end.
  const std::vector<Case> cases = {
      {"repeats dropped, inbox first",
       {scope("Archive", R::Kind::Archive), scope("INBOX", R::Kind::Inbox),
        scope("Archive", R::Kind::Archive), scope("Sent", R::Kind::Sent)},
       {"INBOX", "Archive", "Sent"}},
      {"only the first inbox in any case moves",
       {scope("Sent", R::Kind::Sent), scope("Inbox", R::Kind::Inbox),
        scope("INBOX", R::custom("INBOX"))},
       {"Inbox", "Sent", "INBOX"}},
      {"containers are neither synced nor given a role",
       {scope("[Gmail]", R::custom("[Gmail]"), false), scope("INBOX", R::Kind::Inbox)},
       {"INBOX"}},
      {"an empty list keeps the previous set", {}, {"INBOX", "Sent"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh harness for each case matters to the last one: its expected INBOX and Sent are not
    // scripted here, so they are the set the harness starts with.
    SyncHarness h;
    h.fake->answer("list_sync_scopes", c.scopes);
    h.fake->answer("list_folder_tree", c.scopes);
    EXPECT_FALSE(discover(h));
    EXPECT_EQ(h.rt->scope_mailboxes, c.mailboxes);
    EXPECT_FALSE(h.rt->scope_roles.contains("[Gmail]"));
  }
}

TEST(ScopeDiscovery, AGoodDiscoveryStoresTheTreeAndIsNotDueAgainForTenMinutes) {
  SyncHarness h;
  orlin::testing::CapturedLog log;
  const std::vector<core::SyncScope> scopes{scope("INBOX", R::Kind::Inbox),
                                            scope("Work", R::custom("Work"))};
  h.fake->answer("list_sync_scopes", scopes);
  h.fake->answer("list_folder_tree", scopes);
  // Set beforehand so that the check below sees discovery clear it.
  h.rt->rediscovery_requested = true;
  EXPECT_FALSE(discover(h));
  EXPECT_TRUE(h.rt->discovered);
  EXPECT_FALSE(h.rt->rediscovery_requested);
  EXPECT_EQ(h.rt->last_discovery, h.clock.now());
  EXPECT_EQ(h.rt->scope_roles.at("Work"), R::custom("Work"));
  // The inbox is recorded under its key and also as lower-case "inbox", while Work appears under
  // its key alone.
  EXPECT_EQ(h.rt->seen_labels, (std::set<std::string>{"INBOX", "Work", "inbox"}));
  // INBOX is the one system folder, and Work, which has a custom role, is the one label.
  EXPECT_EQ(log.get(), std::vector<std::string>{
                           "orlin-mail-engined: acct: folder tree: 1 system, 1 labels"});
  auto conn = h.raw();
  EXPECT_EQ(store::testing::query_int(conn, "SELECT COUNT(*) FROM account_folder"), 2);

  // The cycle runs discovery again only once it is due.
  h.fake->answer("sync", batch_of(imap_cursor("INBOX", 2), {}));
  h.fake->answer("sync", batch_of(imap_cursor("Work", 2), {}));
  ASSERT_TRUE(h.run(h.rt->sync_cycle(h.events->sink)));
  EXPECT_EQ(h.fake->calls("list_sync_scopes"), 1u);
  // 599 seconds is one short of the ten minutes, so the listing count stays at 1. The next second
  // lands exactly on 600, which already counts as due.
  h.clock.advance(std::chrono::seconds(599));
  ASSERT_TRUE(h.run(h.rt->sync_cycle(h.events->sink)));
  EXPECT_EQ(h.fake->calls("list_sync_scopes"), 1u);
  h.clock.advance(std::chrono::seconds(1));
  h.fake->answer("list_sync_scopes", scopes);
  h.fake->answer("list_folder_tree", scopes);
  ASSERT_TRUE(h.run(h.rt->sync_cycle(h.events->sink)));
  EXPECT_EQ(h.fake->calls("list_sync_scopes"), 2u);
}

// The steps share one harness on purpose: the streak and the last logged class carry over from
// each step to the next, so their order matters.
TEST(ScopeDiscovery, TreeFailuresAreLoggedOncePerClassAndOnlyRealFailuresCount) {
  SyncHarness h;
  orlin::testing::CapturedLog log;
  const std::vector<core::SyncScope> scopes{scope("INBOX", R::Kind::Inbox)};
  struct Step {
    std::optional<FakeError> tree_error;  // none: an empty tree
    bool logged;
    std::uint32_t streak;
  };
  // The second network failure raises the streak from 1 to 2 but repeats the class, so it logs
  // nothing. The empty tree and the credential error each bring a new class and log a line, yet
  // leave the streak at 2.
  const std::vector<Step> steps = {
      {FakeError{K::Network, "down"}, true, 1},
      {FakeError{K::Network, "still down"}, false, 2},
      {std::nullopt, true, 2},               // empty tree: a new class, not counted
      {FakeError{K::Auth, "expired"}, true, 2},  // credentials: not counted
  };
  for (std::size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE(i);
    // The listing succeeds in each step, so the mailbox set is still filled from it even though
    // the tree read fails and discovered stays false.
    h.fake->answer("list_sync_scopes", scopes);
    if (steps[i].tree_error) {
      h.fake->answer_error("list_folder_tree", *steps[i].tree_error);
    } else {
      h.fake->answer("list_folder_tree", std::vector<core::SyncScope>{});
    }
    EXPECT_FALSE(discover(h));
    EXPECT_FALSE(h.rt->discovered);
    EXPECT_EQ(h.rt->scope_mailboxes, std::vector<std::string>{"INBOX"});
    // Taking the lines empties the log, so a step counts its own lines; otherwise the second step
    // would find the line of the first.
    auto lines = log.take();
    std::size_t tree_lines = 0;
    for (const auto& l : lines) tree_lines += l.find("folder tree read failed") != std::string::npos;
    EXPECT_EQ(tree_lines, steps[i].logged ? 1u : 0u);
    const auto* streak = h.rt->folder_discovery.streak(kAccount);
    ASSERT_NE(streak, nullptr);
    EXPECT_EQ(streak->failures, steps[i].streak);
  }
  // The fallback folder set is stored once, since nothing was stored before.
  auto conn = h.raw();
  EXPECT_EQ(store::testing::query_int(conn, "SELECT COUNT(*) FROM account_folder"), 1);
  // A good read clears the streak and the logged class.
  h.fake->answer("list_sync_scopes", scopes);
  // The same scopes now answer both calls, which makes this the first complete discovery of the
  // test.
  h.fake->answer("list_folder_tree", scopes);
  EXPECT_FALSE(discover(h));
  EXPECT_EQ(h.rt->folder_discovery.streak(kAccount), nullptr);
  EXPECT_FALSE(h.rt->tree_failure_logged);
}

// Unlike a credential failure of the tree read, which is logged and swallowed, one from the
// listing comes back as the returned error, with no log line and no streak.
TEST(ScopeDiscovery, ACredentialFailureOfTheListingIsHandedToTheCycle) {
  SyncHarness h;
  orlin::testing::CapturedLog log;
  h.fake->answer_error("list_sync_scopes", FakeError{K::Auth, "expired"});
  auto pending = discover(h);
  ASSERT_TRUE(pending);
  EXPECT_EQ(pending->kind(), K::Auth);
  EXPECT_TRUE(log.get().empty());
  EXPECT_EQ(h.rt->folder_discovery.streak(kAccount), nullptr);
}

}  // namespace
}  // namespace orlin::account::sync_testing
