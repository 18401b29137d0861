// The sync cycle against the scripted provider and a real encrypted store: first syncs
// held back beyond the sync window and landed over later cycles, failures that end a cycle
// and failures that only count, and the reports the host gets about them.

#include "account/sync_cycle.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "account/sync_test_support.h"
#include "store/test_support.h"
#include "testing/captured_log.h"

namespace orlin::account::sync_testing {
namespace {

using K = core::ProviderError::Kind;
using orlin::testing::FakeError;
namespace ss = core::sync_state;
namespace outcome = sync_cycle_outcome;

void serve_all(ThreadServer& server, const std::vector<core::ThreadHeader>& headers) {
  for (const auto& h : headers) {
    server.serve(h.thread_id.text, {message("m-" + h.thread_id.text, h.thread_id.text)});
  }
}

// The ids announced as added, in announcement order.
std::vector<std::string> announced(const std::vector<core::EngineEvent>& events) {
  std::vector<std::string> out;
  for (const auto& d : deltas(events)) {
    for (const auto& h : d.added) out.push_back(h.thread_id.text);
  }
  return out;
}

std::vector<std::string> range_ids(const std::string& prefix, std::size_t from, std::size_t to) {
  std::vector<std::string> out;
  for (std::size_t i = from; i < to; ++i) out.push_back(tid(prefix, i));
  return out;
}

Result<SyncCycleOutcome, core::ProviderError> cycle(SyncHarness& h) {
  return h.run(h.rt->sync_cycle(h.events->sink));
}

// A cycle that must succeed.
SyncCycleOutcome good_cycle(SyncHarness& h) {
  auto r = cycle(h);
  EXPECT_TRUE(r) << (r ? "" : r.error().text());
  return r ? std::move(*r) : SyncCycleOutcome{};
}

// An account whose folders are known: only the given mailboxes, no discovery.
void known_folders(SyncHarness& h, std::vector<std::string> mailboxes) {
  h.rt->scope_mailboxes = mailboxes;
  h.rt->scope_roles = default_scope_roles(mailboxes);
  h.rt->discovered = true;
  h.rt->last_discovery = h.clock.now();
}

std::string status_text(const core::SyncState& s) {
  if (const auto* e = std::get_if<ss::Error>(&s)) return "error: " + e->message;
  if (const auto* f = std::get_if<ss::FolderError>(&s)) {
    return "folder_error(" + std::to_string(f->failed_folders) + "): " + f->message;
  }
  if (const auto* a = std::get_if<ss::AuthRequired>(&s)) return "auth_required: " + a->message;
  if (const auto* p = std::get_if<ss::Syncing>(&s)) {
    return p->progress ? "syncing " + std::to_string(*p->progress) : "syncing null";
  }
  if (std::holds_alternative<ss::Idle>(s)) return "idle";
  return "other";
}

// The problem reports of a cycle (errors, folder errors, credentials), in order.
std::vector<std::string> problems(const std::vector<core::EngineEvent>& events) {
  std::vector<std::string> out;
  for (const auto& s : statuses(events)) {
    if (std::holds_alternative<ss::Error>(s) || std::holds_alternative<ss::FolderError>(s) ||
        std::holds_alternative<ss::AuthRequired>(s)) {
      out.push_back(status_text(s));
    }
  }
  return out;
}

TEST(SyncCycle, AFirstSyncAnnouncesOneWindowAndLandsTheRestOverTheNextCycles) {
  struct Case {
    std::size_t threads;
    std::vector<std::size_t> landings;  // items landed by each later cycle
  };
  const std::vector<Case> cases = {{500, {200, 100}}, {450, {200, 50}}, {180, {}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.threads);
    SyncHarness h;
    known_folders(h, {"INBOX"});
    auto headers = inbox_headers("t", c.threads);
    serve_all(*h.server, headers);
    h.fake->answer("sync", batch_of(imap_cursor("INBOX", 1000), headers));

    auto first = good_cycle(h);
    auto events = h.take_events();
    EXPECT_EQ(first, SyncCycleOutcome(outcome::Complete{c.threads > 200, true}));
    // One delta of at most one window, in the store's order; everything stored at once.
    EXPECT_EQ(announced(events), range_ids("t", 0, std::min<std::size_t>(c.threads, 200)));
    EXPECT_EQ(h.stored_threads().size(), c.threads);
    EXPECT_EQ(h.rt->backfill_queue.size(), c.threads > 200 ? c.threads - 200 : 0);

    std::size_t landed = 200;
    const std::size_t total = c.threads > 200 ? c.threads - 200 : 0;
    for (std::size_t i = 0; i < c.landings.size(); ++i) {
      SCOPED_TRACE("landing " + std::to_string(i));
      auto r = good_cycle(h);
      events = h.take_events();
      const bool last = i + 1 == c.landings.size();
      EXPECT_EQ(r, SyncCycleOutcome(outcome::Complete{!last, true}));
      EXPECT_EQ(announced(events), range_ids("t", landed, landed + c.landings[i]));
      // A landing cycle reports the quota, lands, and syncs no mailbox.
      EXPECT_EQ(h.fake->calls("sync"), 1u);
      EXPECT_EQ(tag_of(events.front()), "mailbox_quota");
      auto st = statuses(events);
      ASSERT_GE(st.size(), 2u);
      EXPECT_EQ(status_text(st.front()), "syncing 0.000000");
      const std::size_t remaining = h.rt->backfill_queue.size();
      const float this_total = static_cast<float>(total - (landed - 200));
      EXPECT_EQ(status_text(st.back()),
                last ? "idle"
                     : status_text(ss::Syncing{static_cast<float>(c.landings[i]) / this_total}));
      landed += c.landings[i];
      EXPECT_EQ(remaining, c.threads - landed);
    }
    // Once the queue is empty the mailboxes are synced again.
    good_cycle(h);
    EXPECT_EQ(h.fake->calls("sync"), 2u);
    // Every thread was announced once and has its body.
    auto conn = h.raw();
    EXPECT_EQ(store::testing::query_int(conn, "SELECT COUNT(*) FROM message"),
              static_cast<std::int64_t>(c.threads));
  }
}

TEST(SyncCycle, ALandingThatFailsPutsItsThreadsBackAndLosesNone) {
  SyncHarness h;
  known_folders(h, {"INBOX"});
  auto headers = inbox_headers("t", 450);
  serve_all(*h.server, headers);
  h.fake->answer("sync", batch_of(imap_cursor("INBOX", 1000), headers));
  good_cycle(h);
  h.take_events();
  ASSERT_EQ(h.rt->backfill_queue.size(), 250u);

  // The store refuses to write one thread of the next portion.
  auto conn = h.raw();
  store::testing::exec(conn,
                       "CREATE TRIGGER refuse_ins BEFORE INSERT ON thread WHEN NEW.thread_id = "
                       "'t300' BEGIN SELECT RAISE(ABORT, 'disk says no'); END;"
                       "CREATE TRIGGER refuse_upd BEFORE UPDATE ON thread WHEN NEW.thread_id = "
                       "'t300' BEGIN SELECT RAISE(ABORT, 'disk says no'); END;");
  auto failed = cycle(h);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), K::Store);
  auto events = h.take_events();
  EXPECT_TRUE(announced(events).empty());
  EXPECT_EQ(problems(events), std::vector<std::string>{"error: " + failed.error().text()});
  ASSERT_EQ(h.rt->backfill_queue.size(), 250u);
  std::vector<std::string> queued;
  for (const auto& item : h.rt->backfill_queue) queued.push_back(item.header.thread_id.text);
  EXPECT_EQ(queued, range_ids("t", 200, 450));

  store::testing::exec(conn, "DROP TRIGGER refuse_ins; DROP TRIGGER refuse_upd;");
  EXPECT_EQ(good_cycle(h), SyncCycleOutcome(outcome::Complete{true, true}));
  EXPECT_EQ(good_cycle(h), SyncCycleOutcome(outcome::Complete{false, true}));
  EXPECT_EQ(announced(h.take_events()), range_ids("t", 200, 450));
}

TEST(SyncCycle, OnlyAnInboxFailureEndsTheCycle) {
  struct Case {
    std::string name;
    std::vector<std::string> mailboxes;
    std::size_t failing;  // index of the mailbox whose sync fails
    bool ends;
    std::size_t syncs;
    std::vector<std::string> reported;
  };
  const std::string down = "network error: link down";
  const std::vector<Case> cases = {
      {"INBOX ends it", {"INBOX", "Sent", "Archive"}, 0, true, 1, {"error: " + down}},
      {"Inbox in another case only counts", {"Inbox", "Sent"}, 0, false, 2,
       {"folder_error(1): Inbox: " + down}},
      {"a later mailbox only counts", {"INBOX", "Sent", "Archive"}, 1, false, 3,
       {"folder_error(1): Sent: " + down}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SyncHarness h;
    orlin::testing::CapturedLog log;
    known_folders(h, c.mailboxes);
    for (std::size_t i = 0; i < c.mailboxes.size(); ++i) {
      if (i == c.failing) {
        h.fake->answer_error("sync", FakeError{K::Network, "link down"});
      } else {
        h.fake->answer("sync", batch_of(imap_cursor(c.mailboxes[i], 5), {}));
      }
    }
    auto r = cycle(h);
    EXPECT_EQ(!r, c.ends);
    EXPECT_EQ(h.fake->calls("sync"), c.syncs);
    EXPECT_EQ(problems(h.take_events()), c.reported);
    if (c.ends) {
      EXPECT_TRUE(h.rt->folder_failures.empty());
    } else {
      EXPECT_EQ(*r, SyncCycleOutcome(outcome::Partial{1, false, false}));
      EXPECT_EQ(h.rt->folder_failures.at(c.mailboxes[c.failing]), 1u);
      auto lines = log.get();
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_EQ(lines[0], "orlin-mail-engined: folder sync failed for acct/" +
                              c.mailboxes[c.failing] + " (consecutive failures: 1): " + down +
                              "; continuing with the remaining folders");
    }
  }
}

TEST(SyncCycle, AStuckFolderIsReportedAsStuckAndTheFirstOfEqualStreaksWins) {
  SyncHarness h;
  orlin::testing::CapturedLog log;
  known_folders(h, {"INBOX", "Sent", "Archive"});
  const std::string broken = core::ProviderError::remote("Sent is broken").text();
  std::vector<std::string> reported;
  for (int round = 1; round <= 3; ++round) {
    h.fake->answer("sync", batch_of(imap_cursor("INBOX", 5), {}));
    h.fake->answer_error("sync", FakeError{K::Remote, "Sent is broken"});
    h.fake->answer_error("sync", FakeError{K::Remote, "Archive is broken"});
    auto r = good_cycle(h);
    EXPECT_EQ(r, SyncCycleOutcome(outcome::Partial{2, false, false}));
    for (auto& p : problems(h.take_events())) reported.push_back(p);
  }
  EXPECT_EQ(reported,
            (std::vector<std::string>{
                "folder_error(2): Sent: " + broken, "folder_error(2): Sent: " + broken,
                "folder_error(2): Sent: " + broken +
                    " (stuck \u2014 3 consecutive syncs failed, this folder is not self-healing)"}));
  // A discovery that drops the folder forgets its streak.
  h.rt->scope_mailboxes = {"INBOX", "Sent"};
  h.fake->answer("sync", batch_of(imap_cursor("INBOX", 5), {}));
  h.fake->answer("sync", batch_of(imap_cursor("Sent", 5), {}));
  EXPECT_EQ(good_cycle(h), SyncCycleOutcome(outcome::Complete{false, false}));
  EXPECT_TRUE(h.rt->folder_failures.empty());
}

TEST(SyncCycle, AnUnreachableSignInServerIsExplainedFromTheSecondFailure) {
  SyncHarness h;
  known_folders(h, {"INBOX", "Sent"});
  const std::string detail =
      "token refresh: could not reach the sign-in server to refresh the access token";
  const std::string text = "network error: " + detail;
  auto fail_inbox = [&] {
    h.fake->answer_error("sync", FakeError{K::Network, detail});
    EXPECT_FALSE(cycle(h));
    return problems(h.take_events());
  };
  EXPECT_EQ(fail_inbox(), std::vector<std::string>{"error: " + text});
  EXPECT_EQ(fail_inbox(),
            std::vector<std::string>{"error: Can\u2019t reach Google to refresh your sign-in "
                                     "(offline or a slow connection) \u2014 retrying "
                                     "automatically; 2 attempts so far (" + text + ")"});
  // A good cycle starts the count again.
  good_cycle(h);
  h.take_events();
  EXPECT_EQ(fail_inbox(), std::vector<std::string>{"error: " + text});
}

TEST(SyncCycle, CredentialFailuresAreReportedOncePerStreak) {
  SyncHarness h;
  orlin::testing::CapturedLog log;
  known_folders(h, {"INBOX", "Sent"});
  const std::string text = "authentication failed: token expired";
  for (int i = 0; i < 3; ++i) {
    h.fake->answer_error("sync", FakeError{K::Auth, "token expired"});
    auto r = cycle(h);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), K::Auth);
    EXPECT_EQ(problems(h.take_events()),
              i == 0 ? std::vector<std::string>{"auth_required: " + r.error().text()}
                     : std::vector<std::string>{});
  }
  EXPECT_EQ(h.rt->auth_failures, 3u);
  EXPECT_EQ(log.take().size(), 1u);
  good_cycle(h);
  EXPECT_EQ(h.rt->auth_failures, 0u);
  EXPECT_FALSE(h.rt->auth_required_reported);

  // Credentials failing only on other mailboxes end the cycle when nothing succeeded...
  known_folders(h, {"Sent", "Archive"});
  h.fake->answer_error("sync", FakeError{K::Auth, "first"});
  h.fake->answer_error("sync", FakeError{K::Auth, "second"});
  auto r = cycle(h);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().detail(), "first");
  EXPECT_EQ(problems(h.take_events()), std::vector<std::string>{"auth_required: " + r.error().text()});
  EXPECT_TRUE(h.rt->folder_failures.empty());
  // ...and only count, without a folder error, when another mailbox synced.
  h.fake->answer_error("sync", FakeError{K::Auth, "first"});
  h.fake->answer("sync", batch_of(imap_cursor("Archive", 5), {}));
  EXPECT_EQ(good_cycle(h), SyncCycleOutcome(outcome::Partial{1, false, false}));
  EXPECT_TRUE(problems(h.take_events()).empty());
  EXPECT_EQ(h.rt->auth_failures, 0u);
}

TEST(SyncCycle, FolderDiscoveryIsReportedStuckFromTheThirdFailureInARow) {
  SyncHarness h;
  orlin::testing::CapturedLog log;
  const std::string refused = core::ProviderError::remote("LIST refused").text();
  auto degraded = [&](int n) {
    return "folder_error(0): folder discovery: " + refused + " (stuck \u2014 " +
           std::to_string(n) + " consecutive discoveries failed, folder set is frozen)";
  };
  for (int round = 1; round <= 4; ++round) {
    SCOPED_TRACE(round);
    h.fake->answer_error("list_sync_scopes", FakeError{K::Remote, "LIST refused"});
    good_cycle(h);
    EXPECT_EQ(problems(h.take_events()),
              round >= 3 ? std::vector<std::string>{degraded(round)} : std::vector<std::string>{});
    // The current mailbox set is kept and synced.
    EXPECT_EQ(h.rt->scope_mailboxes, (std::vector<std::string>{"INBOX", "Sent"}));
  }
  EXPECT_EQ(log.get().front(),
            "orlin-mail-engined: folder discovery failed for acct: " + refused +
                "; keeping current mailbox set");
}

// A mailbox the server says no longer exists (renamed by another client) sends the cycle
// back to the folder list at once: the mailboxes new to it are synced in the same cycle,
// then the vanished one again, and the cycle ends whole. A second refusal of the same
// mailbox only counts as a failed folder.
TEST(SyncCycle, AMailboxThatNoLongerExistsIsFollowedByAFolderListingInTheSameCycle) {
  const auto scope = [](std::string key, core::FolderRole role) {
    core::SyncScope s;
    s.scope_key = key;
    s.display_name = key;
    s.role = std::move(role);
    s.selectable = true;
    return s;
  };
  const std::string gone = "mailbox \"Lab\" no longer exists on the server";
  for (bool twice : {false, true}) {
    SCOPED_TRACE(twice);
    SyncHarness h;
    orlin::testing::CapturedLog log;
    known_folders(h, {"INBOX", "Lab"});
    h.fake->answer("sync", batch_of(imap_cursor("INBOX", 5), {}));
    h.fake->answer_error("sync", FakeError{K::NotFound, gone});
    const std::vector<core::SyncScope> listed = {
        scope("INBOX", core::FolderRole::Kind::Inbox),
        scope("Bench", core::FolderRole::custom("Bench")),
        scope("Lab", core::FolderRole::custom("Lab"))};
    h.fake->answer("list_sync_scopes", listed);
    h.fake->answer("list_folder_tree", std::vector<core::SyncScope>(listed.begin(), listed.end() - 1));
    h.fake->answer("sync", batch_of(imap_cursor("Bench", 3), {header("b", {core::FolderRole::custom("Bench")})}));
    if (twice) {
      h.fake->answer_error("sync", FakeError{K::NotFound, gone});
    } else {
      h.fake->answer("sync", batch_of(imap_cursor("Lab", 5), {}));
    }
    auto r = cycle(h);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(*r, twice ? SyncCycleOutcome(outcome::Partial{1, false, true})
                        : SyncCycleOutcome(outcome::Complete{false, true}));
    EXPECT_EQ(h.fake->calls("list_sync_scopes"), 1u);
    std::vector<std::string> synced;
    for (const auto& c : h.fake->sync_cursors()) {
      const auto* imap = c ? std::get_if<core::sync_cursor::Imap>(&*c) : nullptr;
      synced.push_back(imap ? imap->mailbox : "none");
    }
    // INBOX starts without a cursor; the others from the account's.
    EXPECT_EQ(synced, (std::vector<std::string>{"none", "Lab", "Bench", "Lab"}));
    EXPECT_EQ(h.rt->scope_mailboxes, (std::vector<std::string>{"INBOX", "Bench", "Lab"}));
    EXPECT_EQ(h.stored_threads(), std::vector<std::string>{"b"});
    EXPECT_EQ(problems(h.take_events()),
              twice ? std::vector<std::string>{"folder_error(1): Lab: not found: " + gone}
                    : std::vector<std::string>{});
  }
}

// Two mailboxes not found in one cycle (one renamed, another now holding what a third was
// renamed to): the folders are listed once, every mailbox of the new list is synced, and
// each mailbox not found is tried once more after them, in the order they were not found,
// so that the provider forgets neither before the others had their turn.
TEST(SyncCycle, EveryMailboxNotFoundIsTriedAgainAfterTheNewList) {
  const auto scope = [](std::string key) {
    core::SyncScope s;
    s.scope_key = key;
    s.display_name = key;
    s.role = key == "INBOX" ? core::FolderRole(core::FolderRole::Kind::Inbox)
                            : core::FolderRole::custom(key);
    s.selectable = true;
    return s;
  };
  SyncHarness h;
  known_folders(h, {"INBOX", "Lab", "Pond", "Zoo"});
  h.fake->answer("sync", batch_of(imap_cursor("INBOX", 5), {}));
  h.fake->answer_error("sync", FakeError{K::NotFound, "Lab is gone"});
  // Listed: the new name and the ones still there; the provider offers the vanished last.
  h.fake->answer("list_sync_scopes", std::vector<core::SyncScope>{
                                         scope("INBOX"), scope("Bench"), scope("Pond"),
                                         scope("Zoo"), scope("Lab")});
  h.fake->answer("list_folder_tree", std::vector<core::SyncScope>{scope("INBOX"), scope("Bench"),
                                                                  scope("Pond"), scope("Zoo")});
  h.fake->answer("sync", batch_of(imap_cursor("Bench", 3), {}));
  h.fake->answer_error("sync", FakeError{K::NotFound, "Pond holds another mailbox"});
  h.fake->answer("sync", batch_of(imap_cursor("Zoo", 3), {}));
  h.fake->answer("sync", batch_of(imap_cursor("Lab", 5), {}));
  h.fake->answer("sync", batch_of(imap_cursor("Pond", 5), {}));
  auto r = cycle(h);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(*r, SyncCycleOutcome(outcome::Complete{false, false}));
  EXPECT_EQ(h.fake->calls("list_sync_scopes"), 1u);
  std::vector<std::string> synced;
  for (const auto& c : h.fake->sync_cursors()) {
    const auto* imap = c ? std::get_if<core::sync_cursor::Imap>(&*c) : nullptr;
    synced.push_back(imap ? imap->mailbox : "none");
  }
  EXPECT_EQ(synced,
            (std::vector<std::string>{"none", "Lab", "Bench", "Pond", "Zoo", "Lab", "Pond"}));
  EXPECT_TRUE(problems(h.take_events()).empty());
  EXPECT_TRUE(h.rt->folder_failures.empty());
}

TEST(SyncCycle, TheQuotaIsReportedEvenWhenItCannotBeRead) {
  SyncHarness h;
  known_folders(h, {});
  h.fake->answer_error("mailbox_quota", FakeError{K::Network, "gone"});
  EXPECT_EQ(good_cycle(h), SyncCycleOutcome(outcome::Complete{false, false}));
  auto events = h.take_events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0], core::EngineEvent(core::engine_event::MailboxQuota{
                           {kAccount},
                           core::mailbox_quota::Unavailable{
                               "mailbox quota read failed: network error: gone"}}));
}

// Back-to-back cycles (a first sync's windows) report the quota read less than a minute
// ago instead of asking the server each time; a failed read is never reported again.
TEST(SyncCycle, AQuotaReadLatelyIsReportedAgainWithoutAskingTheServer) {
  SyncHarness h;
  known_folders(h, {});
  auto quota_of = [&](const std::vector<core::EngineEvent>& events) {
    for (const auto& e : events) {
      if (const auto* q = std::get_if<core::engine_event::MailboxQuota>(&e)) return q->quota;
    }
    ADD_FAILURE() << "no mailbox_quota event";
    return core::MailboxQuota{};
  };
  const core::MailboxQuota first = core::mailbox_quota::Reported{1000, 5000, "STORAGE"};
  const core::MailboxQuota second = core::mailbox_quota::Reported{2000, 5000, "STORAGE"};
  const core::MailboxQuota failed = core::mailbox_quota::Unavailable{
      "mailbox quota read failed: network error: gone"};
  struct Step {
    std::chrono::seconds advance;
    std::optional<core::MailboxQuota> answer;  // nothing: the read fails
    std::size_t asked;                         // reads of the quota so far
    core::MailboxQuota reported;
  };
  const std::vector<Step> steps = {
      {std::chrono::seconds(0), first, 1, first},
      {std::chrono::seconds(59), second, 1, first},  // within the minute: not asked
      {std::chrono::seconds(1), second, 2, second},  // a minute on: asked again
      {std::chrono::seconds(60), std::nullopt, 3, failed},
      {std::chrono::seconds(0), second, 4, second},  // a failure is not kept
  };
  std::size_t queued = 0;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE(i);
    const Step& step = steps[i];
    h.clock.advance(step.advance);
    // Each read takes the next answer; a step whose read is skipped leaves it queued.
    if (queued < step.asked) {
      if (step.answer) {
        h.fake->answer("mailbox_quota", *step.answer);
      } else {
        h.fake->answer_error("mailbox_quota", FakeError{K::Network, "gone"});
      }
      ++queued;
    }
    EXPECT_EQ(good_cycle(h), SyncCycleOutcome(outcome::Complete{false, false}));
    EXPECT_EQ(quota_of(h.take_events()), step.reported);
    EXPECT_EQ(h.fake->calls("mailbox_quota"), step.asked);
  }
}

TEST(SyncCycle, AFailedIdentifierMigrationEndsEveryCycleUntilItSucceeds) {
  SyncHarness h(SyncHarness::Store::None);
  known_folders(h, {"INBOX"});
  h.fake->answer("migrate_ids", std::optional<std::vector<core::MessageIdChange>>(
                                    std::vector<core::MessageIdChange>{}));
  auto r = cycle(h);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), K::Store);
  EXPECT_FALSE(h.rt->ids_migrated);
  EXPECT_EQ(h.fake->calls("sync"), 0u);
  EXPECT_EQ(problems(h.take_events()),
            std::vector<std::string>{"error: graph id migration failed: " + r.error().text()});
  // No mapping: nothing to migrate, and the cycle goes on.
  good_cycle(h);
  EXPECT_TRUE(h.rt->ids_migrated);
  EXPECT_EQ(h.fake->calls("sync"), 1u);
}

TEST(SyncCycleTexts, PureHelpers) {
  EXPECT_TRUE(is_refresh_unreachable(core::ProviderError::network(
      "x could not reach the sign-in server to refresh the access token y")));
  EXPECT_FALSE(is_refresh_unreachable(core::ProviderError::remote(
      "could not reach the sign-in server to refresh the access token")));
  std::vector<core::ProviderError> errors;
  errors.push_back(core::ProviderError::auth("a"));
  errors.push_back(core::ProviderError::cursor_invalid());
  errors.push_back(core::ProviderError::certificate("c"));
  errors.push_back(core::ProviderError::pre_transport("p"));
  errors.push_back(core::ProviderError::store("s"));
  for (const auto& e : errors) {
    auto copy = clone_provider_error(e);
    EXPECT_EQ(copy.kind(), e.kind());
    EXPECT_EQ(copy.text(), e.text());
  }
}


// A restarted runtime reads the stored re-seen sets once, at the first mailbox it syncs;
// a mailbox synced later must still resume its own set, or its reconcile would either not
// run (a vanished thread kept for ever) or run against an empty set (every thread removed).
TEST(ResyncReconcile, EachMailboxResumesItsOwnStoredSetAfterARestart) {
  SyncHarness h;
  const std::vector<std::string> mailboxes = {"INBOX", "Archive"};
  auto scope = [&] {
    h.rt->scope_mailboxes = mailboxes;
    h.rt->scope_roles = default_scope_roles(mailboxes);
  };
  scope();
  const auto inbox = core::FolderRole(core::FolderRole::Kind::Inbox);
  const auto archive = core::FolderRole(core::FolderRole::Kind::Archive);
  auto a = header("a", {inbox}), b = header("b", {inbox});
  auto x = header("x", {archive}), y = header("y", {archive});
  auto sync_one = [&](const std::string& mailbox) {
    return h.run(h.rt->sync_one_mailbox(kAccount, h.events->sink, mailbox, 0, 1));
  };
  h.fake->answer("sync", batch_of(imap_cursor("INBOX", 10), {a, b}));
  ASSERT_TRUE(sync_one("INBOX"));
  h.fake->answer("sync", batch_of(imap_cursor("Archive", 10), {x, y}));
  ASSERT_TRUE(sync_one("Archive"));
  // Both mailboxes start over and stop half-way, each having seen one thread again.
  h.fake->answer_error("sync", FakeError{K::CursorInvalid, ""});
  h.fake->answer("sync", batch_of(imap_cursor("INBOX", 10, 5), {a}));
  ASSERT_TRUE(sync_one("INBOX"));
  h.fake->answer_error("sync", FakeError{K::CursorInvalid, ""});
  h.fake->answer("sync", batch_of(imap_cursor("Archive", 10, 5), {x}));
  ASSERT_TRUE(sync_one("Archive"));

  h.restart();
  scope();
  h.take_events();
  h.fake->answer("sync", batch_of(imap_cursor("INBOX", 12), {}));
  ASSERT_TRUE(sync_one("INBOX"));
  h.fake->answer("sync", batch_of(imap_cursor("Archive", 12), {}));
  ASSERT_TRUE(sync_one("Archive"));

  std::vector<std::vector<std::string>> removals;
  for (const auto& d : deltas(h.take_events())) {
    if (!d.removed.empty()) removals.push_back(ids(d.removed));
  }
  EXPECT_EQ(removals, (std::vector<std::vector<std::string>>{{"b"}, {"y"}}));
  EXPECT_EQ(h.stored_threads(), (std::vector<std::string>{"a", "x"}));
  EXPECT_TRUE(h.rt->resync_seen.empty());
}

}  // namespace
}  // namespace orlin::account::sync_testing
