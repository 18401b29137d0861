// Backfill landing and the stored read-back of delta headers, against a real encrypted
// store; and the body-retry backlog read from the store a page at a time.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "account/sync_cycle.h"
#include "account/sync_test_support.h"
#include "store/test_support.h"
#include "testing/captured_log.h"

namespace orlin::account::sync_testing {
namespace {

using K = core::ProviderError::Kind;
using orlin::testing::FakeError;
namespace outcome = sync_cycle_outcome;

// Sets the state as if folder discovery had just finished, with the roles derived from the mailbox
// names, so a test can run a cycle on exactly these mailboxes.
void known_folders(SyncHarness& h, std::vector<std::string> mailboxes) {
  h.rt->scope_mailboxes = mailboxes;
  h.rt->scope_roles = default_scope_roles(mailboxes);
  h.rt->discovered = true;
  h.rt->last_discovery = h.clock.now();
}

// Stores headers as a sync pass would, without their messages.
void store_headers(SyncHarness& h, const std::string& mailbox, std::vector<core::ThreadHeader> hs) {
  // The empty message list is the point: threads stored this way lack their bodies and so form the
  // body-retry backlog.
  auto written = h.run(h.writer->persist_batch(well_known_role(mailbox), {kAccount}, mailbox,
                                               batch_of(imap_cursor(mailbox, 3), std::move(hs)),
                                               {}));
  ASSERT_TRUE(written) << written.error().display();
}

// The last INBOX item is cut off from the first two by a Sent item, so it must land separately and
// not join them.
TEST(BackfillLanding, AdjacentItemsOfOneMailboxLandTogetherUnderTheFirstCursor) {
  SyncHarness h;
  known_folders(h, {"INBOX", "Sent"});
  const auto inbox = core::FolderRole(core::FolderRole::Kind::Inbox);
  const auto sent = core::FolderRole(core::FolderRole::Kind::Sent);
  // Every item has its own cursor position, so each delta shows which item's cursor its group
  // took. Position 11 must not turn up, because a2 lands under the cursor of a1.
  h.rt->backfill_queue = {
      {"INBOX", header("a1", {inbox}), imap_cursor("INBOX", 10)},
      {"INBOX", header("a2", {inbox}), imap_cursor("INBOX", 11)},
      {"Sent", header("b1", {sent}), imap_cursor("Sent", 20)},
      {"INBOX", header("a3", {inbox}), imap_cursor("INBOX", 12)},
  };
  auto r = h.run(h.rt->sync_cycle(h.events->sink));
  ASSERT_TRUE(r);
  // The first value is false because nothing is left in the queue.
  EXPECT_EQ(*r, SyncCycleOutcome(outcome::Complete{false, true}));
  struct Landed {
    std::vector<std::string> added;
    core::SyncCursor cursor;
    bool operator==(const Landed&) const = default;
  };
  std::vector<Landed> landed;
  for (const auto& d : deltas(h.take_events())) {
    // Deltas without added threads are skipped; only the announcements of landed groups are
    // compared.
    if (!d.added.empty()) landed.push_back({ids(d.added), d.cursor});
  }
  EXPECT_EQ(landed, (std::vector<Landed>{{{"a1", "a2"}, imap_cursor("INBOX", 10)},
                                         {{"b1"}, imap_cursor("Sent", 20)},
                                         {{"a3"}, imap_cursor("INBOX", 12)}}));
  EXPECT_EQ(h.stored_threads(), (std::vector<std::string>{"a1", "a2", "a3", "b1"}));
  // A cycle that lands a backfill does not ask the provider for a sync.
  EXPECT_EQ(h.fake->calls("sync"), 0u);
}

// The stored subject and the provider's differ on purpose, so the subject in the result tells
// which form was used.
TEST(StoredHeaderReadBack, DeltasCarryTheStoredFormWhereTheStoreHasIt) {
  SyncHarness h;
  auto stored = header("s", {core::FolderRole::Kind::Inbox});
  stored.subject = "as stored";
  store_headers(h, "INBOX", {stored});
  auto given_s = header("s");
  given_s.subject = "as the provider sent it";
  // This thread is never stored, so it must come through as given.
  auto given_n = header("n");
  // The unstored thread comes first, which also shows that the result keeps the input order and
  // does not group the stored ones.
  const std::vector<core::ThreadHeader> given{given_n, given_s};
  struct Case {
    std::string name;
    core::SyncCursor cursor;
    bool with_store;
    std::vector<std::optional<std::string>> subjects;
  };
  const std::vector<Case> cases = {
      {"stored form, in input order", imap_cursor("INBOX", 3), true,
       {given_n.subject, "as stored"}},
      {"a Gmail cursor is not read back", core::sync_cursor::Gmail{5, std::nullopt}, true,
       {given_n.subject, "as the provider sent it"}},
      {"no store", imap_cursor("INBOX", 3), false, {given_n.subject, "as the provider sent it"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = h.run(stored_wire_headers(given, kAccount, c.cursor,
                                         c.with_store ? h.writer : std::nullopt));
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].subject, c.subjects[0]);
    EXPECT_EQ(out[1].subject, c.subjects[1]);
  }
  // No headers in, no headers out, even with a store at hand.
  EXPECT_TRUE(h.run(stored_wire_headers({}, kAccount, imap_cursor("INBOX", 3), h.writer)).empty());

  orlin::testing::CapturedLog log;
  auto conn = h.raw();
  // Removing the table makes the read-back fail. The headers must then go out as the provider sent
  // them, with a single log line for both.
  store::testing::exec(conn, "DROP TABLE thread");
  auto out = h.run(stored_wire_headers(given, kAccount, imap_cursor("INBOX", 3), h.writer));
  EXPECT_EQ(out, given);
  auto lines = log.get();
  ASSERT_EQ(lines.size(), 1u);
  // Only the start and the end of the line are checked, since the text between them is the
  // database's own error message.
  EXPECT_EQ(lines[0].rfind("orlin-mail-engined: acct: could not read back 2 stored thread "
                           "header(s) for the client delta (",
                           0),
            0u);
  EXPECT_TRUE(lines[0].ends_with("); sending the provider's own"));
}

// Covers the whole round: one page queued, the end noted, the backlog worked off, then a long wait
// before the store is read again.
TEST(BodyRetryBacklog, TheStoredBacklogIsReadAPageAtATimeAndAgainAfter120Syncs) {
  SyncHarness h;
  known_folders(h, {"INBOX"});
  store_headers(h, "INBOX", inbox_headers("t", 3));
  // Gives the mailbox a known position that matches the cursor its headers were stored under.
  h.rt->resume_from(imap_cursor("INBOX", 3));

  h.run(h.rt->hydrate_body_retry(kAccount, "INBOX"));
  EXPECT_EQ(h.rt->body_retry.size(), 3u);
  ASSERT_TRUE(h.rt->body_retry_page_cursor.contains("INBOX"));
  // The page cursor stands at the last thread read; with t000 to t002 on the page, that is t002.
  EXPECT_EQ(h.rt->body_retry_page_cursor.at("INBOX").thread_id.text, "t002");
  h.run(h.rt->hydrate_body_retry(kAccount, "INBOX"));
  // The second call finds nothing after t002 and marks the mailbox as exhausted.
  EXPECT_TRUE(h.rt->body_retry_exhausted.contains("INBOX"));
  EXPECT_EQ(h.rt->body_retry.size(), 3u);  // what was queued stays queued

  // The next sync works the backlog off (the server has no bodies for these threads).
  auto sync = [&] {
    // The assertion returns from the lambda only, so a failed sync is reported without ending the
    // test.
    auto r = h.run(h.rt->sync_one_mailbox(kAccount, h.events->sink, "INBOX", 0, 1));
    ASSERT_TRUE(r);
  };
  sync();
  // One fetch for each of the three threads. The server has no bodies for them, yet the syncs that
  // follow do not ask again.
  EXPECT_EQ(h.server->fetched().size(), 3u);
  // The sync above was the first, so this loop brings the total to 119, one short of the next
  // read.
  for (int i = 2; i <= 119; ++i) sync();
  EXPECT_EQ(h.server->fetched().size(), 3u);
  EXPECT_EQ(h.rt->body_retry_idle_cycles.at("INBOX"), 119u);
  // The 120th sync after the mark reads the stored backlog again from its newest thread.
  sync();
  // The fetch list adds up over the whole test: three from the first sync and three from the
  // 120th.
  EXPECT_EQ(h.server->fetched().size(), 6u);
}

TEST(BodyRetryBacklog, AThreadStoredWithFewerMessagesThanItsHeaderCountsIsFetchedAfterARestart) {
  // A stop between a header's commit and its messages' leaves "t" counting two messages
  // with only the first stored; after the restart the backlog fetches the thread again.
  SyncHarness h;
  known_folders(h, {"INBOX"});
  auto hdr = header("t", {core::FolderRole::Kind::Inbox});
  // The header promises two messages while only m1 is stored with it; this difference is what
  // marks the thread as short.
  hdr.message_count = 2;
  auto written =
      h.run(h.writer->persist_batch(well_known_role("INBOX"), {kAccount}, "INBOX",
                                    batch_of(imap_cursor("INBOX", 3), {hdr}), {message("m1", "t")}));
  ASSERT_TRUE(written) << written.error().display();
  h.restart();
  // The restart drops the runtime's state in memory, so the folders have to be set again. The
  // store keeps its contents.
  known_folders(h, {"INBOX"});
  // The server returns the whole thread, including the message that is already stored.
  h.server->serve("t", {message("m1", "t"), message("m2", "t")});

  h.run(h.rt->hydrate_body_retry(kAccount, "INBOX"));
  // The backlog is found from the store alone, as nothing was queued after the restart.
  ASSERT_EQ(h.rt->body_retry.size(), 1u);
  auto r = h.run(h.rt->sync_one_mailbox(kAccount, h.events->sink, "INBOX", 0, 1));
  ASSERT_TRUE(r);
  EXPECT_EQ(h.server->fetched(), std::vector<std::string>{"t"});
  auto conn = h.raw();
  // m1 arrives a second time but stays a single row, and m2 is added beside it.
  EXPECT_EQ(store::testing::query_column(
                conn, "SELECT message_id FROM message WHERE thread_id = 't' ORDER BY message_id"),
            (std::vector<std::string>{"m1", "m2"}));
}

// The mailbox's pass reads the stored backlog while it asks the server, and takes it in
// before the pass's own result counts: a restarted daemon's first sync fetches the thread
// its stop left short, and a pass that fails still leaves that thread owed.
TEST(BodyRetryBacklog, APassTakesInTheBacklogItReadBesideItself) {
  struct Case {
    const char* name;
    bool pass_fails;
  };
  // Both cases start from the same short thread and differ only in whether the provider's sync
  // answer fails.
  for (const Case c : {Case{"the pass succeeds", false}, Case{"the pass fails", true}}) {
    SCOPED_TRACE(c.name);
    SyncHarness h;
    known_folders(h, {"INBOX"});
    auto hdr = header("t", {core::FolderRole::Kind::Inbox});
    hdr.message_count = 2;
    auto written = h.run(h.writer->persist_batch(well_known_role("INBOX"), {kAccount}, "INBOX",
                                                 batch_of(imap_cursor("INBOX", 3), {hdr}),
                                                 {message("m1", "t")}));
    ASSERT_TRUE(written) << written.error().display();
    h.restart();
    known_folders(h, {"INBOX"});
    // The restart also forgot the mailbox's position, so it is set back to the one the header was
    // stored under.
    h.rt->resume_from(imap_cursor("INBOX", 3));
    h.server->serve("t", {message("m1", "t"), message("m2", "t")});
    if (c.pass_fails) h.fake->fail_next("sync", core::ProviderError::Kind::Network, "link down");

    auto r = h.run(h.rt->sync_one_mailbox(kAccount, h.events->sink, "INBOX", 0, 1));
    // Reading the backlog does not hide a failed pass: the error still reaches the caller.
    EXPECT_EQ(r.has_value(), !c.pass_fails);
    std::vector<std::string> owed;
    for (const auto& e : h.rt->body_retry) owed.push_back(e.header.thread_id.text);
    // After a failure, t sits in body_retry, so the backlog that was read was taken in and not
    // thrown away. After a success it has been fetched and nothing is owed.
    EXPECT_EQ(owed, c.pass_fails ? std::vector<std::string>{"t"} : std::vector<std::string>{});
    EXPECT_EQ(h.server->fetched(),
              c.pass_fails ? std::vector<std::string>{} : std::vector<std::string>{"t"});
    auto conn = h.raw();
    // After the failed pass the store still has only m1, because no fetch was made.
    EXPECT_EQ(
        store::testing::query_column(
            conn, "SELECT message_id FROM message WHERE thread_id = 't' ORDER BY message_id"),
        (c.pass_fails ? std::vector<std::string>{"m1"} : std::vector<std::string>{"m1", "m2"}));
  }
}

// A cycle starts the backlog reads of all its mailboxes before it asks for the quota, and
// each mailbox's pass takes in its own: every thread a stop left short is fetched in that one
// cycle. A read whose pass never comes (the inbox failed first) is dropped unread, so the next
// cycle reads it again; a cycle that lands a backfill instead starts none.
TEST(BodyRetryBacklog, ACycleReadsEveryMailboxsBacklogAndEachPassTakesItsOwn) {
  // The three ways the first cycle can go. They differ in which of the backlog reads are started
  // and which are taken in.
  enum class Cycle { Passes, InboxFails, LandsABackfill };
  struct Case {
    const char* name;
    Cycle cycle;
  };
  const Case cases[] = {{"every pass succeeds", Cycle::Passes},
                        {"the inbox's pass fails", Cycle::InboxFails},
                        {"a backfill lands instead", Cycle::LandsABackfill}};
  // Stores a thread whose header counts two messages but which has only the first, named after the
  // thread: t1 for t, s1 for s.
  auto short_thread = [](SyncHarness& h, const std::string& mailbox, const std::string& thread,
                         core::FolderRole::Kind role) {
    auto hdr = header(thread, {role});
    hdr.message_count = 2;
    auto written = h.run(h.writer->persist_batch(well_known_role(mailbox), {kAccount}, mailbox,
                                                 batch_of(imap_cursor(mailbox, 3), {hdr}),
                                                 {message(thread + "1", thread)}));
    ASSERT_TRUE(written) << written.error().display();
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SyncHarness h;
    short_thread(h, "INBOX", "t", core::FolderRole::Kind::Inbox);
    short_thread(h, "Sent", "s", core::FolderRole::Kind::Sent);
    // Everything set up so far must come back from the store, as it would in a newly started
    // daemon.
    h.restart();
    known_folders(h, {"INBOX", "Sent"});
    h.rt->resume_from(imap_cursor("INBOX", 3));
    h.rt->resume_from(imap_cursor("Sent", 3));
    h.server->serve("t", {message("t1", "t"), message("t2", "t")});
    h.server->serve("s", {message("s1", "s"), message("s2", "s")});
    if (c.cycle == Cycle::LandsABackfill) {
      const auto inbox = core::FolderRole(core::FolderRole::Kind::Inbox);
      h.server->serve("a", {message("a1", "a")});
      // A single queued item is enough to make the cycle land it instead of running the mailbox
      // passes.
      h.rt->backfill_queue = {{"INBOX", header("a", {inbox}), imap_cursor("INBOX", 3)}};
    }
    if (c.cycle == Cycle::InboxFails) {
      // The failure hits the first sync call, which is the inbox's, so the pass for Sent does not
      // run.
      h.fake->answer_error("sync", FakeError{K::Network, "link down"});
    } else {
      // The answers are given out in the order they are queued here, first for INBOX and then for
      // Sent.
      h.fake->answer("sync", batch_of(imap_cursor("INBOX", 3), {}));
      h.fake->answer("sync", batch_of(imap_cursor("Sent", 3), {}));
    }

    auto r = h.run(h.rt->sync_cycle(h.events->sink));
    EXPECT_EQ(r.has_value(), c.cycle != Cycle::InboxFails);
    std::vector<std::string> fetched = h.server->fetched();
    // Thread a belongs to the landed backfill. Its fetch says nothing about the backlog, so it is
    // left out.
    std::erase(fetched, "a");
    std::vector<std::string> owed;
    for (const auto& e : h.rt->body_retry) owed.push_back(e.header.thread_id.text);
    switch (c.cycle) {
      case Cycle::Passes:
        // t comes before s because the inbox's pass runs first.
        EXPECT_EQ(fetched, (std::vector<std::string>{"t", "s"}));
        EXPECT_TRUE(owed.empty());
        break;
      case Cycle::InboxFails:
        EXPECT_TRUE(fetched.empty());
        // Only t is owed: the inbox's pass took in its backlog before it failed, while the one for
        // Sent was never taken in.
        EXPECT_EQ(owed, std::vector<std::string>{"t"});
        // With neither an exhausted mark nor a page cursor, Sent looks as if it had not been read,
        // so the next cycle starts from its first page.
        EXPECT_FALSE(h.rt->body_retry_exhausted.contains("Sent"));
        EXPECT_FALSE(h.rt->body_retry_page_cursor.contains("Sent"));
        break;
      case Cycle::LandsABackfill:
        EXPECT_TRUE(fetched.empty());
        EXPECT_TRUE(owed.empty());
        // No mailbox has a mark or a cursor, which shows that the landing cycle took in no backlog
        // at all.
        EXPECT_TRUE(h.rt->body_retry_exhausted.empty());
        EXPECT_TRUE(h.rt->body_retry_page_cursor.empty());
        break;
    }
    // When every pass succeeded, both threads are complete already and a second cycle has nothing
    // to add.
    if (c.cycle == Cycle::Passes) continue;
    // The next cycle works off what this one left.
    h.fake->answer("sync", batch_of(imap_cursor("INBOX", 3), {}));
    // One answer for each mailbox again, this time both successful and without new threads.
    h.fake->answer("sync", batch_of(imap_cursor("Sent", 3), {}));
    ASSERT_TRUE(h.run(h.rt->sync_cycle(h.events->sink)));
    fetched = h.server->fetched();
    std::erase(fetched, "a");
    // The fetch list covers both cycles, but in these two cases the first one fetched neither
    // thread, so each must appear exactly once.
    EXPECT_EQ(fetched, (std::vector<std::string>{"t", "s"}));
    auto conn = h.raw();
    // Both threads end up whole in the store, whichever way the first cycle went.
    EXPECT_EQ(store::testing::query_column(
                  conn,
                  "SELECT message_id FROM message WHERE thread_id IN ('t', 's') ORDER BY "
                  "message_id"),
              (std::vector<std::string>{"s1", "s2", "t1", "t2"}));
  }
}

}  // namespace
}  // namespace orlin::account::sync_testing
