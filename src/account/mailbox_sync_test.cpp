// Per-mailbox sync and the resync reconcile against the scripted provider and a real
// encrypted store, across a restart of the runtime.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <ostream>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "account/fault_points.h"
#include "account/sync_test_support.h"
#include "store/imap_index.h"
#include "store/test_support.h"
#include "testing/captured_log.h"

namespace orlin::account::sync_testing {
namespace {

using K = core::ProviderError::Kind;
using orlin::testing::FakeError;
namespace ss = core::sync_state;

Result<MailboxSyncOutcome, core::ProviderError> sync_mailbox(SyncHarness& h,
                                                             const std::string& mailbox,
                                                             std::uint32_t index = 0,
                                                             std::uint32_t count = 1) {
  return h.run(h.rt->sync_one_mailbox(kAccount, h.events->sink, mailbox, index, count));
}

// The runtime syncs two mailboxes, the inbox and Archive.
void sync_inbox_and_archive(SyncHarness& h) {
  using Role = core::FolderRole::Kind;
  h.rt->scope_mailboxes = {"INBOX", "Archive"};
  h.rt->scope_roles["INBOX"] = core::FolderRole(Role::Inbox);
  h.rt->scope_roles["Archive"] = core::FolderRole(Role::Archive);
}

std::int64_t armed_records(SyncHarness& h) {
  auto c = h.raw();
  return store::testing::query_int(
      c, "SELECT COUNT(*) FROM engine_sync_cursor WHERE mailbox LIKE '__d011_resync_seen/%'");
}

std::string armed_record(SyncHarness& h, const std::string& mailbox) {
  auto c = h.raw();
  return store::testing::query_text(c, "SELECT cursor_json FROM engine_sync_cursor WHERE mailbox = "
                                       "'__d011_resync_seen/" + mailbox + "'");
}

// What the store holds of the account's IMAP index: "<mailbox> <uid>=<entry>" per entry.
std::vector<std::string> stored_index(SyncHarness& h) {
  auto conn = h.raw();
  auto loaded = store::imap_index_load_on(conn, kAccount);
  EXPECT_TRUE(loaded) << loaded.error().display();
  std::vector<std::string> out;
  if (!loaded) return out;
  for (const auto& m : *loaded) {
    for (const auto& [uid, entry] : m.entries) {
      out.push_back(m.mailbox + " " + std::to_string(uid) + "=" + core::json::to_text(entry.value));
    }
  }
  return out;
}

core::SyncIndexRows index_rows(std::vector<std::uint32_t> uids, std::uint64_t through) {
  core::SyncIndexRows rows{"INBOX", 1, {}, {}, through};
  for (auto uid : uids) rows.upserts.emplace_back(uid, core::json::Value(std::int64_t{uid}));
  return rows;
}

TEST(ResyncReconcile, AVanishedThreadIsRemovedOnceAfterAResyncInterruptedByARestart) {
  SyncHarness h;
  h.rt->scope_mailboxes = {"INBOX"};
  const auto inbox = core::FolderRole(core::FolderRole::Kind::Inbox);
  auto a = header("a", {inbox}), b = header("b", {inbox}), c = header("c", {inbox});
  h.fake->answer("sync", batch_of(imap_cursor("INBOX", 10), {a, b, c}));
  ASSERT_TRUE(sync_mailbox(h, "INBOX"));
  EXPECT_EQ(h.stored_threads(), (std::vector<std::string>{"a", "b", "c"}));
  h.take_events();

  // The server drops the cursor; the full pass comes in two batches, the first unfinished.
  h.fake->answer_error("sync", FakeError{K::CursorInvalid, ""});
  h.fake->answer("sync", batch_of(imap_cursor("INBOX", 10, 5), {a}));
  auto first = sync_mailbox(h, "INBOX");
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->run_again);
  EXPECT_EQ(h.fake->sync_cursors().back(), std::nullopt);  // INBOX starts from scratch
  EXPECT_EQ(armed_record(h, "INBOX"), R"({"resync_seen":["a"]})");

  // The process stops mid-pass and starts again from what the store holds.
  h.restart();
  EXPECT_TRUE(h.rt->resync_seen.empty());
  h.rt->scope_mailboxes = {"INBOX"};
  h.fake->answer("sync", batch_of(imap_cursor("INBOX", 12), {c}));
  auto last = sync_mailbox(h, "INBOX");
  ASSERT_TRUE(last);
  EXPECT_FALSE(last->run_again);
  EXPECT_EQ(h.fake->sync_cursors().back(), std::optional(imap_cursor("INBOX", 10, 5)));

  std::vector<std::vector<std::string>> removals;
  for (const auto& d : deltas(h.take_events())) {
    if (!d.removed.empty()) removals.push_back(ids(d.removed));
  }
  EXPECT_EQ(removals, std::vector<std::vector<std::string>>{{"b"}});
  EXPECT_EQ(h.stored_threads(), (std::vector<std::string>{"a", "c"}));
  EXPECT_EQ(armed_records(h), 0);
  EXPECT_TRUE(h.rt->resync_seen.empty());
}

TEST(ResyncReconcile, TheHostHearsWhatTheStoreDidWithEachStaleThread) {
  // While Archive's cursor was dead one thread moved to the inbox and another was deleted.
  // Archive's reconcile takes Archive off the first, which the inbox still holds, and
  // deletes the second: the host is told the first changed, as the store now holds it,
  // and only the second is removed.
  SyncHarness h;
  using Role = core::FolderRole::Kind;
  const core::FolderRole inbox(Role::Inbox), archive(Role::Archive);
  sync_inbox_and_archive(h);
  h.fake->answer("sync", batch_of(imap_cursor("INBOX", 10), {header("moved", {inbox})}));
  ASSERT_TRUE(sync_mailbox(h, "INBOX"));
  h.fake->answer("sync", batch_of(imap_cursor("Archive", 10),
                                  {header("moved", {archive}), header("gone", {archive})}));
  ASSERT_TRUE(sync_mailbox(h, "Archive"));
  h.take_events();

  h.fake->answer_error("sync", FakeError{K::CursorInvalid, ""});
  h.fake->answer("sync", batch_of(imap_cursor("Archive", 11), {}));
  ASSERT_TRUE(sync_mailbox(h, "Archive"));

  std::vector<std::string> updated, removed;
  std::vector<std::vector<core::FolderRole>> updated_labels;
  for (const auto& d : deltas(h.take_events())) {
    for (const auto& u : d.updated) {
      updated.push_back(u.thread_id.text);
      updated_labels.push_back(u.labels);
    }
    for (const auto& r : d.removed) removed.push_back(r.text);
  }
  EXPECT_EQ(updated, std::vector<std::string>{"moved"});
  EXPECT_EQ(updated_labels, std::vector<std::vector<core::FolderRole>>{{inbox}});
  EXPECT_EQ(removed, std::vector<std::string>{"gone"});
  EXPECT_EQ(h.stored_threads(), std::vector<std::string>{"moved"});
  auto conn = h.raw();
  EXPECT_EQ(
      store::testing::query_text(conn, "SELECT labels_json FROM thread WHERE thread_id = 'moved'"),
      R"(["inbox"])");
  EXPECT_TRUE(h.rt->threads.knows(core::ThreadId{"moved"}));
  EXPECT_FALSE(h.rt->threads.knows(core::ThreadId{"gone"}));
}

TEST(MailboxSync, AThreadWhoseLastMessageTheServerDeletedIsRemovedForTheHost) {
  // The server deleted "t1" (all of thread t) and "u1" (one of u's two messages), and the
  // pass reports only the messages. The store keeps u with what is left and drops t, and
  // the host hears t removed, as the store no longer has it.
  SyncHarness h;
  const core::FolderRole inbox(core::FolderRole::Kind::Inbox);
  auto t = header("t", {inbox});
  auto u = header("u", {inbox});
  u.message_count = 2;
  u.unread_count = 2;
  ASSERT_TRUE(h.run(h.writer->persist_batch(
      inbox, {kAccount}, "INBOX", batch_of(imap_cursor("INBOX", 10), {t, u}),
      {message("t1", "t"), message("u1", "u"), message("u2", "u")})));
  core::SyncBatch deleted = batch_of(imap_cursor("INBOX", 11), {});
  deleted.removed_messages = {core::MessageId{"t1"}, core::MessageId{"u1"}};
  h.fake->answer("sync", deleted);
  ASSERT_TRUE(sync_mailbox(h, "INBOX"));

  std::vector<std::string> removed;
  for (const auto& d : deltas(h.take_events())) {
    for (const auto& r : d.removed) removed.push_back(r.text);
  }
  EXPECT_EQ(removed, std::vector<std::string>{"t"});
  EXPECT_EQ(h.stored_threads(), std::vector<std::string>{"u"});
  auto conn = h.raw();
  EXPECT_EQ(
      store::testing::query_text(
          conn, "SELECT message_count || '/' || unread_count FROM thread WHERE thread_id = 'u'"),
      "1/1");
  EXPECT_FALSE(h.rt->threads.knows(core::ThreadId{"t"}));
}

// The labels a stored thread carries, as the store writes them.
std::string stored_labels(SyncHarness& h, const std::string& thread) {
  auto conn = h.raw();
  return store::testing::query_text(
      conn, "SELECT labels_json FROM thread WHERE thread_id = '" + thread + "'");
}

std::int64_t stored_messages(SyncHarness& h, const std::string& thread) {
  auto conn = h.raw();
  return store::testing::query_int(
      conn, "SELECT COUNT(*) FROM message WHERE thread_id = '" + thread + "'");
}

TEST(BodyRetry, ARetryWritesTheThreadAsTheStoreHoldsItNowNotAsItWasQueued) {
  // "t" was queued for its bodies in the inbox; since, a pass took the inbox label off it
  // and gave it Archive's. "u" was queued too and has left the store since. The retry
  // stores t's message under the labels the store holds now, and leaves u out. The store
  // merges a header's labels into the row's for folder-scoped providers and takes them as
  // given for Gmail: the queued ones put the inbox back either way.
  using Role = core::FolderRole::Kind;
  const core::FolderRole inbox(Role::Inbox), archive(Role::Archive);
  struct Case {
    const char* name;
    core::SyncCursor cursor;
  };
  const Case cases[] = {
      {"folder-scoped", imap_cursor("INBOX", 11)},
      {"gmail", core::sync_cursor::Gmail{200, std::nullopt}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SyncHarness h;
    sync_inbox_and_archive(h);
    const bool gmail = std::holds_alternative<core::sync_cursor::Gmail>(c.cursor);
    ASSERT_TRUE(h.run(h.writer->persist_batch(inbox, {kAccount}, "INBOX",
                                              batch_of(c.cursor, {header("t", {inbox})}), {})));
    ASSERT_TRUE(h.run(h.writer->persist_batch(archive, {kAccount}, "Archive",
                                              batch_of(c.cursor, {header("t", {archive})}), {})));
    if (!gmail) {
      ASSERT_TRUE(h.run(h.writer->persist_batch(
          inbox, {kAccount}, "INBOX", batch_of(c.cursor, {}, {core::ThreadId{"t"}}), {})));
    }
    ASSERT_EQ(stored_labels(h, "t"), R"(["archive"])");
    h.rt->queue_body_retry("INBOX", header("t", {inbox}));
    h.rt->queue_body_retry("INBOX", header("u", {inbox}));
    h.server->serve("t", {message("t1", "t")});
    h.server->serve("u", {message("u1", "u")});

    h.fake->answer("sync", batch_of(c.cursor, {}));
    ASSERT_TRUE(sync_mailbox(h, "INBOX"));

    EXPECT_EQ(stored_labels(h, "t"), R"(["archive"])");
    EXPECT_EQ(stored_messages(h, "t"), 1);
    EXPECT_EQ(h.stored_threads(), std::vector<std::string>{"t"});
    EXPECT_EQ(h.server->fetched(), std::vector<std::string>{"t"});
    for (const auto& d : deltas(h.take_events())) {
      for (const auto& u : d.updated) {
        EXPECT_EQ(u.thread_id.text, "t");
        EXPECT_EQ(u.labels, std::vector<core::FolderRole>{archive});
      }
    }
    EXPECT_TRUE(h.rt->body_retry.empty());
  }
}

TEST(BodyRetry, AnOwedThreadThatOnlyLeavesThisFolderIsFetchedByThePass) {
  // "t" and "w" are in the inbox and Archive; t's message was never stored, w's was. Both
  // leave the inbox while the stored backlogs of both folders read as done (t's home
  // folder, the inbox when they were read, becomes Archive behind them): t is fetched by
  // the pass that moved it. So is w from Graph, whose message that left may be in a folder
  // no pass follows now; elsewhere w is not fetched at all.
  struct Case {
    const char* name;
    core::SyncCursor before, after;
    std::vector<std::string> fetched;
  };
  const Case cases[] = {
      {"imap", imap_cursor("INBOX", 10), imap_cursor("INBOX", 11), {"t"}},
      {"graph",
       core::sync_cursor::Graph{"https://graph.example/d10", "INBOX", false},
       core::sync_cursor::Graph{"https://graph.example/d11", "INBOX", false},
       {"t", "w"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SyncHarness h;
    using Role = core::FolderRole::Kind;
    const core::FolderRole inbox(Role::Inbox), archive(Role::Archive);
    sync_inbox_and_archive(h);
    ASSERT_TRUE(h.run(h.writer->persist_batch(
        inbox, {kAccount}, "INBOX",
        batch_of(c.before, {header("t", {inbox, archive}), header("w", {inbox, archive})}),
        {message("w1", "w")})));
    h.rt->body_retry_exhausted = {"INBOX", "Archive"};
    h.server->serve("t", {message("t1", "t")});
    h.server->serve("w", {message("w1", "w")});

    h.fake->answer("sync", batch_of(c.after, {}, {core::ThreadId{"t"}, core::ThreadId{"w"}}));
    ASSERT_TRUE(sync_mailbox(h, "INBOX"));

    auto fetched = h.server->fetched();
    std::sort(fetched.begin(), fetched.end());
    EXPECT_EQ(fetched, c.fetched);
    EXPECT_EQ(stored_messages(h, "t"), 1);
    EXPECT_EQ(stored_labels(h, "t"), R"(["archive"])");
    EXPECT_EQ(stored_labels(h, "w"), R"(["archive"])");
    EXPECT_TRUE(h.rt->body_retry.empty());
  }
}

TEST(ResyncReconcile, APassThatRedeliversEverythingRemovesNothingAndDisarms) {
  SyncHarness h;
  const auto inbox = core::FolderRole(core::FolderRole::Kind::Inbox);
  auto a = header("a", {inbox}), b = header("b", {inbox});
  h.fake->answer("sync", batch_of(imap_cursor("INBOX", 10), {a, b}));
  ASSERT_TRUE(sync_mailbox(h, "INBOX"));
  h.fake->answer_error("sync", FakeError{K::CursorInvalid, ""});
  h.fake->answer("sync", batch_of(imap_cursor("INBOX", 10, 2), {b}));
  ASSERT_TRUE(sync_mailbox(h, "INBOX"));
  h.fake->answer("sync", batch_of(imap_cursor("INBOX", 11), {a, b}));
  ASSERT_TRUE(sync_mailbox(h, "INBOX"));
  EXPECT_EQ(armed_records(h), 0);
  for (const auto& d : deltas(h.take_events())) EXPECT_TRUE(d.removed.empty());
  EXPECT_EQ(h.stored_threads(), (std::vector<std::string>{"a", "b"}));
}

TEST(ResyncReconcile, ARefusedRemovalRemovesNothingAndIsRetriedAfterTheNextFinishedPass) {
  SyncHarness h;
  orlin::testing::CapturedLog log;
  const auto inbox = core::FolderRole(core::FolderRole::Kind::Inbox);
  auto a = header("a", {inbox}), b = header("b", {inbox});
  h.fake->answer("sync", batch_of(imap_cursor("INBOX", 10), {a, b}));
  ASSERT_TRUE(sync_mailbox(h, "INBOX"));
  auto conn = h.raw();
  store::testing::exec(conn,
                       "CREATE TRIGGER keep BEFORE DELETE ON thread BEGIN "
                       "SELECT RAISE(ABORT, 'cannot delete'); END;");
  h.fake->answer_error("sync", FakeError{K::CursorInvalid, ""});
  h.fake->answer("sync", batch_of(imap_cursor("INBOX", 10), {a}));
  ASSERT_TRUE(sync_mailbox(h, "INBOX"));  // the reconcile's failure does not fail the sync
  EXPECT_EQ(h.stored_threads(), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(armed_records(h), 1);
  ASSERT_TRUE(h.rt->resync_seen.contains("INBOX"));
  bool reported = false;
  for (const auto& l : log.get()) {
    reported = reported || l.starts_with("orlin-mail-engined: acct/INBOX: resync reconcile could "
                                         "not remove 1 stale thread(s) (");
  }
  EXPECT_TRUE(reported);
  for (const auto& d : deltas(h.take_events())) EXPECT_TRUE(d.removed.empty());

  store::testing::exec(conn, "DROP TRIGGER keep;");
  h.fake->answer("sync", batch_of(imap_cursor("INBOX", 11), {}));
  ASSERT_TRUE(sync_mailbox(h, "INBOX"));
  EXPECT_EQ(h.stored_threads(), std::vector<std::string>{"a"});
  EXPECT_EQ(armed_records(h), 0);
  std::vector<std::vector<std::string>> removals;
  for (const auto& d : deltas(h.take_events())) {
    if (!d.removed.empty()) removals.push_back(ids(d.removed));
  }
  EXPECT_EQ(removals, std::vector<std::vector<std::string>>{{"b"}});
}

TEST(ResyncReconcile, WithoutARoleOrAStoreNothingIsRemovedAndTheReconcileDisarms) {
  for (bool with_store : {true, false}) {
    SCOPED_TRACE(with_store);
    SyncHarness h(with_store ? SyncHarness::Store::Real : SyncHarness::Store::None);
    h.rt->scope_roles.erase("INBOX");
    h.rt->resync_seen["INBOX"] = {};
    h.run(h.rt->reconcile_after_resync("INBOX", imap_cursor("INBOX", 2), h.events->sink));
    EXPECT_TRUE(h.rt->resync_seen.empty());
    EXPECT_TRUE(h.take_events().empty());
  }
}

TEST(MailboxSync, TheFirstCursorOfAMailboxFollowsTheAccountsLastCursor) {
  struct Case {
    std::string name;
    std::optional<core::SyncCursor> template_cursor;
    std::string mailbox;
    std::optional<core::SyncCursor> expected;
  };
  const std::vector<Case> cases = {
      {"INBOX starts from scratch", imap_cursor("Sent", 40), "INBOX", std::nullopt},
      // No modification sequence: the IMAP backend reads a present one as a cursor in step
      // with the server, and a validity of another mailbox then as a UIDVALIDITY change.
      {"IMAP keeps the validity, without a modification sequence", imap_cursor("INBOX", 40),
       "Archive", core::sync_cursor::Imap{"Archive", 7, 1, std::nullopt, std::nullopt}},
      {"Graph names the folder", core::sync_cursor::Graph{"https://x/delta", "INBOX", true},
       "Archive", core::sync_cursor::Graph{"", "Archive", false}},
      {"Gmail has no first cursor", core::sync_cursor::Gmail{99, std::nullopt}, "Archive",
       std::nullopt},
      {"no template", std::nullopt, "Archive", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SyncHarness h(SyncHarness::Store::None);
    h.rt->cursor_template = c.template_cursor;
    ASSERT_TRUE(sync_mailbox(h, c.mailbox));
    ASSERT_EQ(h.fake->sync_cursors().size(), 1u);
    EXPECT_EQ(h.fake->sync_cursors()[0], c.expected);
  }
}

TEST(MailboxSync, ARefusedCursorIsRetriedOnceFromScratchOrGivenUp) {
  struct Case {
    std::string name;
    std::string mailbox;
    std::optional<core::SyncCursor> template_cursor;
    int refusals;
    std::size_t fetches;
    bool ok;
    std::int64_t records;  // durable reconcile records afterwards
  };
  const std::vector<Case> cases = {
      {"INBOX restarts without a cursor", "INBOX", imap_cursor("INBOX", 9), 1, 2, true, 0},
      {"a second refusal ends the call", "INBOX", imap_cursor("INBOX", 9), 2, 2, false, 1},
      {"another mailbox of a Gmail account cannot restart", "Archive",
       core::sync_cursor::Gmail{5, std::nullopt}, 1, 1, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SyncHarness h;
    orlin::testing::CapturedLog log;
    h.rt->resume_from(c.template_cursor ? *c.template_cursor : imap_cursor("INBOX", 1));
    for (int i = 0; i < c.refusals; ++i) h.fake->answer_error("sync", FakeError{K::CursorInvalid, ""});
    auto r = sync_mailbox(h, c.mailbox);
    EXPECT_EQ(r.has_value(), c.ok);
    if (!r) {
      EXPECT_EQ(r.error().kind(), K::CursorInvalid);
    }
    EXPECT_EQ(h.fake->calls("sync"), c.fetches);
    EXPECT_EQ(armed_records(h), c.records);
    EXPECT_FALSE(h.rt->resumed_mailboxes.contains(c.mailbox) && !c.ok);
    auto lines = log.get();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0].rfind("orlin-mail-engined: acct/" + c.mailbox +
                                 ": provider requires a full resync (cursor invalid); dropped the "
                                 "stale cursor ",
                             0),
              0u);
    EXPECT_TRUE(lines[0].ends_with(" and resyncing this folder from scratch"));
  }
}

TEST(MailboxSync, AStoreWriteFailureKeepsTheOldCursorSoTheSameChangesComeAgain) {
  SyncHarness h;
  h.rt->resume_from(imap_cursor("INBOX", 10));
  auto conn = h.raw();
  store::testing::exec(conn,
                       "CREATE TRIGGER refuse BEFORE INSERT ON thread WHEN NEW.thread_id = 'x' "
                       "BEGIN SELECT RAISE(ABORT, 'refused'); END;");
  // The provider's index rows go with the batch: refused with it, and handed over again.
  auto batch = batch_of(imap_cursor("INBOX", 11), {header("x")});
  batch.index_rows = index_rows({10}, 4);
  h.fake->answer("sync", batch);
  auto r = sync_mailbox(h, "INBOX");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), K::Store);
  EXPECT_TRUE(deltas(h.take_events()).empty());
  EXPECT_EQ(*h.rt->cursors.get(cursor_key(kAccount, "INBOX")), imap_cursor("INBOX", 10));
  EXPECT_FALSE(h.rt->threads.knows(core::ThreadId{"x"}));
  EXPECT_TRUE(stored_index(h).empty());
  EXPECT_TRUE(h.fake->stored_index_rows().empty());

  store::testing::exec(conn, "DROP TRIGGER refuse;");
  h.fake->answer("sync", batch);
  ASSERT_TRUE(sync_mailbox(h, "INBOX"));
  EXPECT_EQ(h.fake->sync_cursors()[1], std::optional(imap_cursor("INBOX", 10)));
  EXPECT_EQ(*h.rt->cursors.get(cursor_key(kAccount, "INBOX")), imap_cursor("INBOX", 11));
  EXPECT_EQ(h.stored_threads(), std::vector<std::string>{"x"});
  EXPECT_EQ(stored_index(h), std::vector<std::string>{"INBOX 10=10"});
  // The provider hears what the rows covered, not the rows again.
  EXPECT_EQ(h.fake->stored_index_rows(),
            (std::vector<core::SyncIndexRows>{core::SyncIndexRows{"INBOX", 1, {}, {}, 4}}));
}

// A pass that finds nothing new commits nothing: its cursor is the one the store holds.
// It is still announced, and a pass that only moves the cursor, or one that starts from a
// cursor the store does not hold, still commits it.
TEST(MailboxSync, APassThatFindsNothingCommitsNothing) {
  SyncHarness h;
  h.rt->scope_mailboxes = {"INBOX", "Sent"};
  auto conn = h.raw();
  // Another connection's data_version moves with every commit of the daemon's writer.
  auto version = [&] { return store::testing::query_int(conn, "PRAGMA data_version"); };
  auto stored_cursor = [&](const std::string& mailbox) {
    return store::testing::query_text(
        conn, "SELECT cursor_json FROM engine_sync_cursor WHERE mailbox = '" + mailbox + "'");
  };
  h.fake->answer("sync", batch_of(imap_cursor("INBOX", 11), {header("x")}));
  ASSERT_TRUE(sync_mailbox(h, "INBOX"));
  (void)h.take_events();

  const auto before = version();
  h.fake->answer("sync", batch_of(imap_cursor("INBOX", 11), {}));
  auto quiet = sync_mailbox(h, "INBOX");
  ASSERT_TRUE(quiet);
  EXPECT_FALSE(quiet->changed);
  EXPECT_EQ(version(), before);
  const auto events = h.take_events();
  ASSERT_EQ(deltas(events).size(), 1u);
  EXPECT_TRUE(deltas(events)[0].added.empty());
  EXPECT_EQ(deltas(events)[0].cursor, imap_cursor("INBOX", 11));
  EXPECT_EQ(statuses(events).back(), core::SyncState(ss::Idle{}));

  h.fake->answer("sync", batch_of(imap_cursor("INBOX", 12), {}));
  ASSERT_TRUE(sync_mailbox(h, "INBOX"));
  EXPECT_NE(version(), before);
  EXPECT_EQ(stored_cursor("INBOX"), core::to_json(imap_cursor("INBOX", 12)));

  // A mailbox without a stored cursor starts from the account's; that one is written.
  const auto at_sent = version();
  h.fake->answer("sync", batch_of(imap_cursor("Sent", 1), {}));
  ASSERT_TRUE(sync_mailbox(h, "Sent"));
  EXPECT_NE(version(), at_sent);
  EXPECT_EQ(stored_cursor("Sent"), core::to_json(imap_cursor("Sent", 1)));
}

// After a restart the runtime knows no thread, yet a thread the store holds from the run
// before must still go when the server removes it (a reply first stored alone that joined
// its conversation, a thread deleted since), and the host hears of it then; a removal of a
// thread never stored, or of one that only leaves this folder, is no removal for the host.
TEST(MailboxSync, ARemovalOfAThreadStoredBeforeARestartReachesTheStoreAndTheHost) {
  SyncHarness h;
  h.rt->scope_mailboxes = {"INBOX"};
  const auto inbox = core::FolderRole(core::FolderRole::Kind::Inbox);
  const auto sent = core::FolderRole(core::FolderRole::Kind::Sent);
  h.fake->answer("sync", batch_of(imap_cursor("INBOX", 10),
                                  {header("solo", {inbox}), header("both", {inbox, sent}),
                                   header("stays", {inbox})}));
  ASSERT_TRUE(sync_mailbox(h, "INBOX"));
  EXPECT_EQ(h.stored_threads(), (std::vector<std::string>{"both", "solo", "stays"}));
  h.take_events();

  h.restart();
  h.rt->scope_mailboxes = {"INBOX"};
  EXPECT_EQ(h.rt->threads.known_count(), 0u);
  h.fake->answer("sync", batch_of(imap_cursor("INBOX", 11), {header("conv", {inbox})},
                                  {core::ThreadId{"solo"}, core::ThreadId{"never"},
                                   core::ThreadId{"both"}, core::ThreadId{"solo"}}));
  auto r = sync_mailbox(h, "INBOX");
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->changed);
  EXPECT_EQ(h.stored_threads(), (std::vector<std::string>{"both", "conv", "stays"}));
  auto conn = h.raw();
  EXPECT_EQ(store::testing::query_text(conn,
                                       "SELECT labels_json FROM thread WHERE thread_id = 'both'"),
            core::to_json(std::vector<core::FolderRole>{sent}));
  // The pass's own delta first; body enrichment of "conv" may follow.
  const auto d = deltas(h.take_events());
  ASSERT_GE(d.size(), 1u);
  for (std::size_t i = 1; i < d.size(); ++i) EXPECT_TRUE(d[i].removed.empty());
  EXPECT_EQ(ids(d[0].added), std::vector<std::string>{"conv"});
  EXPECT_EQ(ids(d[0].removed), std::vector<std::string>{"solo"});
  // The thread that keeps its Sent label is announced with what the store holds of it.
  ASSERT_EQ(ids(d[0].updated), std::vector<std::string>{"both"});
  EXPECT_EQ(d[0].updated[0].labels, std::vector<core::FolderRole>{sent});
  EXPECT_FALSE(h.rt->threads.knows(core::ThreadId{"solo"}));

  // A thread this run knows that leaves the folder but keeps another label is no removal
  // either; the same removal of "solo" again finds nothing stored: nothing to announce.
  const auto archive = core::FolderRole(core::FolderRole::Kind::Archive);
  h.fake->answer("sync", batch_of(imap_cursor("INBOX", 12), {header("moved", {inbox, archive})}));
  ASSERT_TRUE(sync_mailbox(h, "INBOX"));
  h.take_events();
  h.fake->answer("sync", batch_of(imap_cursor("INBOX", 13), {},
                                  {core::ThreadId{"solo"}, core::ThreadId{"moved"}}));
  ASSERT_TRUE(sync_mailbox(h, "INBOX"));
  const auto later = deltas(h.take_events());
  ASSERT_GE(later.size(), 1u);
  EXPECT_TRUE(later[0].removed.empty());
  ASSERT_EQ(ids(later[0].updated), std::vector<std::string>{"moved"});
  EXPECT_EQ(later[0].updated[0].labels, std::vector<core::FolderRole>{archive});
  EXPECT_TRUE(h.rt->threads.knows(core::ThreadId{"moved"}));
}

TEST(MailboxSync, ProgressEventsOfOneCall) {
  struct Case {
    std::uint32_t index, count;
    std::optional<std::uint32_t> backfill;  // an unfinished pass
    std::vector<std::string> statuses;
  };
  auto text = [](const core::SyncState& s) -> std::string {
    if (const auto* p = std::get_if<ss::Syncing>(&s)) {
      return p->progress ? std::to_string(*p->progress) : "null";
    }
    return std::holds_alternative<ss::Idle>(s) ? "idle" : "other";
  };
  const std::vector<Case> cases = {
      {0, 0, std::nullopt, {"null", "null", "idle"}},
      {1, 2, std::nullopt, {"0.500000", "0.750000", "idle"}},
      {1, 2, 3, {"0.500000", "0.750000", "1.000000"}},
      {0, 4, 3, {"0.000000", "0.125000", "0.250000"}},
  };
  for (const auto& c : cases) {
    SyncHarness h(SyncHarness::Store::None);
    h.fake->answer("sync", batch_of(imap_cursor("INBOX", 3, c.backfill), {}));
    auto r = sync_mailbox(h, "INBOX", c.index, c.count);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->run_again, c.backfill.has_value());
    EXPECT_FALSE(r->changed);
    std::vector<std::string> got;
    for (const auto& s : statuses(h.take_events())) got.push_back(text(s));
    EXPECT_EQ(got, c.statuses);
  }
}

TEST(MailboxSync, ALostSessionIsOpenedAgainOnceAndThePassRepeated) {
  struct Case {
    std::string name;
    std::vector<FakeError> sync_errors;  // the first answers of sync, in order
    std::optional<FakeError> connect_error;
    std::size_t syncs, connects;
    std::optional<K> failure;
  };
  const std::vector<Case> cases = {
      {"reconnect and repeat", {FakeError{K::Auth, "not connected"}}, std::nullopt, 2, 1,
       std::nullopt},
      {"never a second reconnect",
       {FakeError{K::Auth, "not connected"}, FakeError{K::Auth, "not connected"}}, std::nullopt,
       2, 1, K::Auth},
      {"the reconnect's own failure", {FakeError{K::Auth, "not connected"}},
       FakeError{K::Network, "no route"}, 1, 1, K::Network},
      {"other errors are returned at once", {FakeError{K::Network, "down"}}, std::nullopt, 1, 0,
       K::Network},
      {"credentials refused are not a lost session", {FakeError{K::Auth, "bad password"}},
       std::nullopt, 1, 0, K::Auth},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SyncHarness h(SyncHarness::Store::None);
    for (const auto& e : c.sync_errors) h.fake->answer_error("sync", e);
    if (c.connect_error) h.fake->answer_error("connect", *c.connect_error);
    auto r = h.run(h.rt->fetch_batch("INBOX", imap_cursor("INBOX", 4)));
    EXPECT_EQ(h.fake->calls("sync"), c.syncs);
    EXPECT_EQ(h.fake->calls("connect"), c.connects);
    ASSERT_EQ(r.has_value(), !c.failure);
    if (c.failure) {
      EXPECT_EQ(r.error().kind(), *c.failure);
    } else {
      // The repeated pass starts from the same cursor.
      EXPECT_EQ(h.fake->sync_cursors().back(), std::optional(imap_cursor("INBOX", 4)));
    }
  }
}

// A thread this runtime already stored comes back in a later batch. Only when its header
// changed in read or star state alone, its stored messages all have bodies and the totals
// settle each message's state does the pass skip the fetch and write the state itself.
TEST(MailboxSync, AFlagChangeRewritesStoredFlagsWithoutAFetchUnlessBodiesAreOwed) {
  struct Case {
    const char* name;
    std::size_t stored_messages;  // served at the first sync; 0: the fetch brought nothing
    bool stored_bodies;
    std::uint32_t message_count;  // of the later header
    std::uint32_t unread_count;
    bool starred;
    std::int64_t last_ms;
    bool fetched;
  };
  const Case cases[] = {
      {"read and starred", 1, true, 1, 0, true, 1'000, false},
      {"both of two read", 2, true, 2, 0, false, 1'000, false},
      {"both of two unread again", 2, true, 2, 2, false, 1'000, false},
      {"a new message", 1, true, 2, 0, false, 2'000, true},
      {"no message stored", 0, false, 1, 0, true, 1'000, true},
      {"a message stored without its body", 1, false, 1, 0, true, 1'000, true},
      {"one of two read", 2, true, 2, 1, false, 1'000, true},
      {"one of two starred", 2, true, 2, 0, true, 1'000, true},
  };
  const auto inbox = core::FolderRole(core::FolderRole::Kind::Inbox);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SyncHarness h;
    h.rt->scope_mailboxes = {"INBOX"};
    std::vector<core::Message> first;
    for (std::size_t i = 0; i < c.stored_messages; ++i) {
      first.push_back(message("m" + std::to_string(i), "x"));
      if (!c.stored_bodies) {
        first.back().body_text.reset();
        first.back().body_rev = 0;
      }
    }
    h.server->serve("x", first);
    auto before = header("x", {inbox});
    before.message_count = static_cast<std::uint32_t>(std::max<std::size_t>(c.stored_messages, 1));
    before.unread_count = before.message_count;
    h.fake->answer("sync", batch_of(imap_cursor("INBOX", 10), {before}));
    ASSERT_TRUE(sync_mailbox(h, "INBOX"));
    const std::size_t fetches_before = h.server->fetched().size();
    h.take_events();

    auto after = header("x", {inbox}, c.last_ms);
    after.message_count = c.message_count;
    after.unread_count = c.unread_count;
    after.starred = c.starred;
    std::vector<core::Message> served;
    for (std::uint32_t i = 0; i < c.message_count; ++i) {
      auto m = message("m" + std::to_string(i), "x");
      m.is_read = i >= c.unread_count;
      served.push_back(std::move(m));
    }
    h.server->serve("x", served);
    h.fake->answer("sync", batch_of(imap_cursor("INBOX", 11), {after}));
    ASSERT_TRUE(sync_mailbox(h, "INBOX"));

    EXPECT_EQ(h.server->fetched().size() - fetches_before, c.fetched ? 1u : 0u);
    if (!c.stored_bodies) continue;  // what a bodiless row becomes is the store's own matter
    auto conn = h.raw();
    EXPECT_EQ(store::testing::query_int(conn, "SELECT COUNT(*) FROM message WHERE thread_id = 'x'"),
              c.message_count);
    EXPECT_EQ(store::testing::query_int(
                  conn, "SELECT COUNT(*) FROM message WHERE thread_id = 'x' AND is_read = 0"),
              c.unread_count);
    if (!c.fetched) {
      EXPECT_EQ(store::testing::query_int(
                    conn, "SELECT COUNT(*) FROM message WHERE thread_id = 'x' AND is_starred = 1"),
                c.starred ? 1 : 0);
      // The host hears the thread's new state read back from the store.
      std::vector<std::uint32_t> unread_heard;
      for (const auto& d : deltas(h.take_events())) {
        for (const auto& u : d.updated) {
          if (u.thread_id.text == "x") unread_heard.push_back(u.unread_count);
        }
      }
      ASSERT_FALSE(unread_heard.empty());
      EXPECT_EQ(unread_heard.back(), c.unread_count);
    }
  }
}

// From a provider that keeps each message's state from its pass, a thread whose messages
// are all stored with their bodies takes each message's own read and star state without a
// fetch, whatever mix of states its totals hide, also after a restart (when the runtime
// holds no header of it). A message the store lacks, one that moved to another folder or a
// body still owed sends the thread to its fetch.
TEST(MailboxSync, AChangeThatKeepsAThreadsMessagesLandsPerMessageWithoutAFetch) {
  const auto inbox = core::FolderRole(core::FolderRole::Kind::Inbox);
  const auto archive = core::FolderRole(core::FolderRole::Kind::Archive);
  struct State {
    bool read;
    bool starred;
  };
  struct Case {
    const char* name;
    bool restart;  // the runtime starts again between the two passes
    bool stored_bodies;
    std::vector<State> later;  // each message's state on the server at the second pass
    std::size_t moved = 99;    // the message now filed under Archive, if any
    bool fetched;
  };
  const std::vector<Case> cases = {
      {"read, starred and unread mixed",
       false,
       true,
       {{true, true}, {false, false}, {true, false}},
       99,
       false},
      {"mixed after a restart",
       true,
       true,
       {{false, true}, {true, true}, {false, false}},
       99,
       false},
      {"a message the store lacks",
       false,
       true,
       {{true, false}, {true, false}, {true, false}, {false, true}},
       99,
       true},
      {"a message moved", false, true, {{true, false}, {false, true}, {true, false}}, 1, true},
      {"bodies still owed", false, false, {{true, true}, {false, false}, {true, false}}, 99, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SyncHarness h;
    h.server->keeps_states = true;
    h.rt->scope_mailboxes = {"INBOX"};
    std::vector<core::Message> first;
    for (std::size_t i = 0; i < 3; ++i) {
      first.push_back(message("m" + std::to_string(i), "x"));
      if (!c.stored_bodies) {
        first.back().body_text.reset();
        first.back().body_rev = 0;
      }
    }
    h.server->serve("x", first);
    auto before = header("x", {inbox});
    before.message_count = 3;
    before.unread_count = 3;
    h.fake->answer("sync", batch_of(imap_cursor("INBOX", 10), {before}));
    ASSERT_TRUE(sync_mailbox(h, "INBOX"));
    if (c.restart) {
      h.restart();
      h.server->keeps_states = true;
      h.rt->scope_mailboxes = {"INBOX"};
    }
    const std::size_t fetches_before = h.server->fetched().size();
    h.take_events();

    auto after = header("x", {inbox});
    after.message_count = static_cast<std::uint32_t>(c.later.size());
    after.unread_count = 0;
    std::vector<core::Message> served;
    for (std::size_t i = 0; i < c.later.size(); ++i) {
      auto m = message("m" + std::to_string(i), "x", {i == c.moved ? archive : inbox});
      m.is_read = c.later[i].read;
      m.is_starred = c.later[i].starred;
      after.unread_count += m.is_read ? 0 : 1;
      after.starred = after.starred || m.is_starred;
      served.push_back(std::move(m));
    }
    h.server->serve("x", served);
    h.fake->answer("sync", batch_of(imap_cursor("INBOX", 11), {after}));
    ASSERT_TRUE(sync_mailbox(h, "INBOX"));

    EXPECT_EQ(h.server->fetched().size() - fetches_before, c.fetched ? 1u : 0u);
    if (!c.stored_bodies) continue;  // what a bodiless row becomes is the store's own matter
    auto conn = h.raw();
    for (std::size_t i = 0; i < c.later.size(); ++i) {
      const std::string where = " FROM message WHERE message_id = 'm" + std::to_string(i) + "'";
      EXPECT_EQ(store::testing::query_int(conn, "SELECT is_read" + where), c.later[i].read ? 1 : 0)
          << i;
      EXPECT_EQ(store::testing::query_int(conn, "SELECT is_starred" + where),
                c.later[i].starred ? 1 : 0)
          << i;
    }
    if (!c.fetched) {
      // The host hears the thread again once its messages carry the change.
      std::vector<std::uint32_t> unread_heard;
      for (const auto& d : deltas(h.take_events())) {
        for (const auto* list : {&d.added, &d.updated}) {
          for (const auto& u : *list) {
            if (u.thread_id.text == "x") unread_heard.push_back(u.unread_count);
          }
        }
      }
      ASSERT_EQ(unread_heard.size(), 2u);
      EXPECT_EQ(unread_heard.back(), after.unread_count);
    }
  }
}

// A pickup of more changed threads than one store transaction takes: every thread's messages
// and counts land, whichever transaction writes them, and none is fetched.
TEST(MailboxSync, FlagChangesOverManyThreadsLandInEveryTransaction) {
  const auto inbox = core::FolderRole(core::FolderRole::Kind::Inbox);
  constexpr std::size_t kThreads = 300;  // a full store transaction and a partial one
  SyncHarness h;
  h.server->keeps_states = true;
  h.rt->scope_mailboxes = {"INBOX"};
  h.rt->sync_window = kThreads;  // the first pass stores every thread with its bodies
  // Thread i: message a read when i is odd, message b starred when i is a multiple of 3.
  auto read_a = [](std::size_t i) { return i % 2 == 1; };
  auto starred_b = [](std::size_t i) { return i % 3 == 0; };
  std::vector<core::ThreadHeader> before;
  for (std::size_t i = 0; i < kThreads; ++i) {
    const std::string t = tid("t", i);
    h.server->serve(t, {message(t + "a", t), message(t + "b", t)});
    auto hd = header(t, {inbox}, 1'000 + static_cast<std::int64_t>(i));
    hd.message_count = 2;
    hd.unread_count = 2;
    before.push_back(std::move(hd));
  }
  h.fake->answer("sync", batch_of(imap_cursor("INBOX", 10), before));
  ASSERT_TRUE(sync_mailbox(h, "INBOX"));
  const std::size_t fetches_before = h.server->fetched().size();
  h.take_events();

  std::vector<core::ThreadHeader> after;
  for (std::size_t i = 0; i < kThreads; ++i) {
    const std::string t = tid("t", i);
    auto a = message(t + "a", t);
    auto b = message(t + "b", t);
    a.is_read = read_a(i);
    b.is_starred = starred_b(i);
    h.server->serve(t, {a, b});
    auto hd = header(t, {inbox}, 1'000 + static_cast<std::int64_t>(i));
    hd.message_count = 2;
    hd.unread_count = read_a(i) ? 1 : 2;
    hd.starred = starred_b(i);
    after.push_back(std::move(hd));
  }
  h.fake->answer("sync", batch_of(imap_cursor("INBOX", 11), after));
  ASSERT_TRUE(sync_mailbox(h, "INBOX"));

  EXPECT_EQ(h.server->fetched().size(), fetches_before);
  std::map<std::string, std::uint32_t> last_heard;
  for (const auto& d : deltas(h.take_events())) {
    for (const auto& u : d.updated) last_heard[u.thread_id.text] = u.unread_count;
  }
  auto conn = h.raw();
  for (std::size_t i = 0; i < kThreads; ++i) {
    const std::string t = tid("t", i);
    SCOPED_TRACE(t);
    const std::string of = " FROM message WHERE message_id = '" + t;
    EXPECT_EQ(store::testing::query_int(conn, "SELECT is_read" + of + "a'"), read_a(i) ? 1 : 0);
    EXPECT_EQ(store::testing::query_int(conn, "SELECT is_read" + of + "b'"), 0);
    EXPECT_EQ(store::testing::query_int(conn, "SELECT is_starred" + of + "a'"), 0);
    EXPECT_EQ(store::testing::query_int(conn, "SELECT is_starred" + of + "b'"),
              starred_b(i) ? 1 : 0);
    EXPECT_EQ(store::testing::query_int(
                  conn, "SELECT unread_count FROM thread WHERE thread_id = '" + t + "'"),
              read_a(i) ? 1 : 2);
    auto heard = last_heard.find(t);
    ASSERT_NE(heard, last_heard.end());
    EXPECT_EQ(heard->second, read_a(i) ? 1u : 2u);
  }
}

// A stored row the pickup cannot read leaves the threads read with it to the fetch: the
// pickup writes none of their states, a readable thread's included.
TEST(MailboxSync, AnUnreadableStoredRowLeavesTheFlagChangesReadWithItToTheFetch) {
  const auto inbox = core::FolderRole(core::FolderRole::Kind::Inbox);
  SyncHarness h;
  h.server->keeps_states = true;
  h.rt->scope_mailboxes = {"INBOX"};
  std::vector<core::ThreadHeader> before, after;
  for (const std::string t : {"x", "y"}) {
    h.server->serve(t, {message(t + "a", t)});
    auto hd = header(t, {inbox});
    hd.message_count = 1;
    hd.unread_count = 1;
    before.push_back(hd);
    hd.unread_count = 0;
    after.push_back(hd);
  }
  h.fake->answer("sync", batch_of(imap_cursor("INBOX", 10), before));
  ASSERT_TRUE(sync_mailbox(h, "INBOX"));
  const std::size_t fetches_before = h.server->fetched().size();
  auto conn = h.raw();
  store::testing::exec(conn, "UPDATE message SET labels_json = 'not json' WHERE message_id = 'ya'");

  for (const std::string t : {"x", "y"}) {
    auto m = message(t + "a", t);
    m.is_read = true;
    h.server->serve(t, {m});
  }
  h.fake->answer("sync", batch_of(imap_cursor("INBOX", 11), after));
  (void)sync_mailbox(h, "INBOX");  // the fetch may meet the same row

  std::vector<std::string> fetched(h.server->fetched().begin() + fetches_before,
                                   h.server->fetched().end());
  std::sort(fetched.begin(), fetched.end());
  EXPECT_EQ(fetched, (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(store::testing::query_int(conn, "SELECT is_read FROM message WHERE message_id = 'ya'"),
            0);
  EXPECT_EQ(store::testing::query_int(conn, "SELECT is_read FROM message WHERE message_id = 'xa'"),
            0);
}

// What the store holds each time a window's headers and cursor are committed.
struct AtHeadersCommit {
  std::int64_t threads = -1;
  std::int64_t bodies = -1;  // messages of threads a and b stored with their body
  std::string cursor;        // the stored INBOX cursor
  bool operator==(const AtHeadersCommit&) const = default;
};
void PrintTo(const AtHeadersCommit& a, std::ostream* os) {
  *os << "{threads " << a.threads << ", bodies " << a.bodies << ", cursor " << a.cursor << "}";
}
constexpr const char* kWindowBodies =
    "SELECT COUNT(*) FROM message WHERE body_text IS NOT NULL AND thread_id IN ('a', 'b')";
SyncHarness* g_watched = nullptr;
std::vector<AtHeadersCommit> g_commits;

void note_headers_commit(std::string_view point) {
  if (point != "sync.headers_stored" || !g_watched) return;
  auto c = g_watched->raw();
  g_commits.push_back(AtHeadersCommit{
      store::testing::query_int(c, "SELECT COUNT(*) FROM thread"),
      store::testing::query_int(c, kWindowBodies),
      store::testing::query_text(
          c, "SELECT cursor_json FROM engine_sync_cursor WHERE mailbox = 'INBOX'")});
}

// Runs one pass with the fault hook noting each commit of the window's headers.
Result<MailboxSyncOutcome, core::ProviderError> sync_watched(SyncHarness& h) {
  g_watched = &h;
  g_commits.clear();
  set_fault_hook(&note_headers_commit);
  auto r = sync_mailbox(h, "INBOX");
  set_fault_hook(nullptr);
  g_watched = nullptr;
  return r;
}

std::string stored_cursor_json(SyncHarness& h) {
  auto c = h.raw();
  return store::testing::query_text(
      c, "SELECT cursor_json FROM engine_sync_cursor WHERE mailbox = 'INBOX'");
}

// A backfill window whose bodies came with its listing commits its headers, removals and
// cursor in the transaction of its bodies: when the headers are committed the bodies are
// there too and the thread it empties is gone. Any other window commits its headers first
// and its bodies after. Either way the host hears the threads added (and the emptied one
// removed), then updated with their bodies, and a restart resumes after the window.
TEST(MailboxSync, ABackfillWindowWithItsBodiesAtHandCommitsItsHeadersWithThem) {
  struct Case {
    const char* name;
    bool at_hand;
    std::optional<std::uint32_t> backfill;  // the window leaves this much backfill to do
    std::int64_t bodies_with_headers;
  };
  const Case cases[] = {
      {"backfill window, bodies at hand", true, 5, 2},
      {"backfill window, bodies still to fetch", false, 5, 0},
      {"the window that ends the backfill", true, std::nullopt, 0},
  };
  const auto inbox = core::FolderRole(core::FolderRole::Kind::Inbox);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SyncHarness h;
    h.rt->scope_mailboxes = {"INBOX"};
    h.rt->resume_from(imap_cursor("INBOX", 10, 60));
    h.server->serve("z", {message("z1", "z")});
    h.fake->answer("sync", batch_of(imap_cursor("INBOX", 10, 40), {header("z", {inbox})}));
    ASSERT_TRUE(sync_mailbox(h, "INBOX"));
    h.take_events();

    h.server->serve("a", {message("a1", "a")});
    h.server->serve("b", {message("b1", "b")});
    auto window = batch_of(imap_cursor("INBOX", 10, c.backfill),
                           {header("a", {inbox}), header("b", {inbox})}, {core::ThreadId{"z"}});
    window.bodies_at_hand = c.at_hand;
    h.fake->answer("sync", window);
    ASSERT_TRUE(sync_watched(h));

    const std::string after = stored_cursor_json(h);
    ASSERT_EQ(g_commits.size(), 1u);
    EXPECT_EQ(g_commits[0], (AtHeadersCommit{2, c.bodies_with_headers, after}));
    auto conn = h.raw();
    EXPECT_EQ(h.stored_threads(), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(store::testing::query_int(conn, kWindowBodies), 2);
    std::vector<std::string> heard;
    for (const auto& d : deltas(h.take_events())) {
      for (const auto& a : d.added) heard.push_back("added " + a.thread_id.text);
      for (const auto& r : d.removed) heard.push_back("removed " + r.text);
      for (const auto& u : d.updated) heard.push_back("updated " + u.thread_id.text);
    }
    EXPECT_EQ(heard, (std::vector<std::string>{"added a", "added b", "removed z", "updated a",
                                               "updated b"}));
    EXPECT_TRUE(h.rt->body_retry.empty());

    h.restart();
    ASSERT_NE(h.rt->cursors.get(cursor_key(kAccount, "INBOX")), nullptr);
    EXPECT_EQ(*h.rt->cursors.get(cursor_key(kAccount, "INBOX")),
              imap_cursor("INBOX", 10, c.backfill));
  }
}

// While a backfill window is stored with its bodies (once every window fetch is over), the
// provider may take the step the cycles ask for next, when that is a backfill step: the next
// mailbox in the cycle's order whose backfill is under way, past mailboxes done with theirs,
// or, wrapping into the next cycle, this mailbox's own next step. Nothing is taken ahead of a
// mailbox never passed, across a cycle that lands queued backfill first, or when no backfill
// is left.
TEST(MailboxSync, TheBackfillStepTheCyclesAskForNextIsTakenAhead) {
  enum class Next { None, InboxAfter, Sent };
  struct Case {
    const char* name;
    std::vector<std::string> order;
    bool sent_passed;
    bool sent_unfinished;
    std::optional<std::uint32_t> backfill;  // where the inbox's window leaves its backfill
    bool queued;                            // backfill items wait for the next cycle
    Next next;
  };
  const std::vector<std::string> inbox_first{"INBOX", "Sent"};
  const std::vector<std::string> sent_first{"Sent", "INBOX"};
  const Case cases[] = {
      {"the inbox's backfill is all that is left", inbox_first, true, false, 5, false,
       Next::InboxAfter},
      {"the next mailbox's backfill is under way", inbox_first, true, true, 5, false, Next::Sent},
      {"the next cycle begins with a mailbox whose backfill is under way", sent_first, true, true,
       5, false, Next::Sent},
      {"the next cycle lands queued backfill first", sent_first, true, true, 5, true, Next::None},
      {"the queue waits for the next cycle, the next mailbox comes first", inbox_first, true, true,
       5, true, Next::Sent},
      {"another mailbox was not passed yet", inbox_first, false, false, 5, false, Next::None},
      {"the window that ends the last backfill", inbox_first, true, false, std::nullopt, false,
       Next::None},
  };
  const auto inbox = core::FolderRole(core::FolderRole::Kind::Inbox);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SyncHarness h;
    h.rt->scope_mailboxes = c.order;
    const auto sent =
        imap_cursor("Sent", 10, c.sent_unfinished ? std::optional<std::uint32_t>(5) : std::nullopt);
    if (c.sent_passed) h.rt->resume_from(sent);
    h.rt->resume_from(imap_cursor("INBOX", 10, 40));
    if (c.queued) h.rt->backfill_queue.push_back(BackfillItem{"Sent", header("q", {}), sent});
    h.server->serve("a", {message("a1", "a")});
    h.server->serve("b", {message("b1", "b")});
    const auto after = imap_cursor("INBOX", 10, c.backfill);
    auto window = batch_of(after, {header("a", {inbox}), header("b", {inbox})});
    window.bodies_at_hand = true;
    h.fake->answer("sync", window);
    ASSERT_TRUE(sync_mailbox(h, "INBOX"));
    EXPECT_EQ(h.stored_threads(), (std::vector<std::string>{"a", "b"}));

    std::vector<std::string> expected;
    if (c.next == Next::InboxAfter) expected.push_back(core::to_json(core::SyncCursor(after)));
    if (c.next == Next::Sent) expected.push_back(core::to_json(core::SyncCursor(sent)));
    EXPECT_EQ(h.server->aheads(),
              expected.empty() ? std::vector<std::size_t>{} : std::vector<std::size_t>{2});
    std::vector<std::string> asked;
    for (const auto& call : h.fake->call_log()) {
      if (call.op == "sync_ahead") asked.push_back(call.arg);
    }
    EXPECT_EQ(asked, expected);
    EXPECT_EQ(core::is_mid_way(*h.rt->cursors.get(cursor_key(kAccount, "INBOX"))),
              c.backfill.has_value());
  }
}

// A window stored with its bodies never lets its cursor claim what is not stored: a thread
// whose fetch failed is stored without its body under the new cursor and owed its fetch
// (also when no fetch came back, the window is stored alone), and a window the store
// refuses leaves the old cursor, no thread and nothing announced or owed.
TEST(MailboxSync, AWindowStoredWithItsBodiesKeepsItsCursorInStepWithWhatItHolds) {
  struct Case {
    const char* name;
    std::vector<std::string> failing;  // threads whose fetch fails
    bool refused;                      // the store refuses thread b
    std::vector<std::string> threads;  // stored after the pass
    std::int64_t bodies;               // stored after the pass
    std::vector<std::string> owed;     // queued for a later fetch
  };
  const Case cases[] = {
      {"one fetch fails", {"a"}, false, {"a", "b"}, 1, {"a"}},
      {"every fetch fails", {"a", "b"}, false, {"a", "b"}, 0, {"a", "b"}},
      {"the store refuses the window", {}, true, {}, 0, {}},
  };
  const auto inbox = core::FolderRole(core::FolderRole::Kind::Inbox);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SyncHarness h;
    h.rt->scope_mailboxes = {"INBOX"};
    const auto before = imap_cursor("INBOX", 10, 40);
    h.rt->resume_from(before);
    h.server->serve("a", {message("a1", "a")});
    h.server->serve("b", {message("b1", "b")});
    for (const auto& t : c.failing) h.server->fail(t, K::Network, "link down");
    auto conn = h.raw();
    if (c.refused) {
      store::testing::exec(conn,
                           "CREATE TRIGGER refuse BEFORE INSERT ON thread WHEN NEW.thread_id = "
                           "'b' BEGIN SELECT RAISE(ABORT, 'refused'); END;");
    }
    const auto after = imap_cursor("INBOX", 10, 5);
    auto window = batch_of(after, {header("a", {inbox}), header("b", {inbox})});
    window.bodies_at_hand = true;
    window.index_rows = index_rows({41, 42}, 9);
    h.fake->answer("sync", window);
    auto r = sync_watched(h);
    // The window's index entries are committed with its cursor, or not at all.
    if (c.refused) {
      EXPECT_TRUE(stored_index(h).empty());
      EXPECT_TRUE(h.fake->stored_index_rows().empty());
    } else {
      EXPECT_EQ(stored_index(h), (std::vector<std::string>{"INBOX 41=41", "INBOX 42=42"}));
      ASSERT_EQ(h.fake->stored_index_rows().size(), 1u);
      EXPECT_EQ(h.fake->stored_index_rows()[0].through, 9u);
    }

    ASSERT_EQ(r.has_value(), !c.refused);
    if (c.refused) {
      EXPECT_EQ(r.error().kind(), K::Store);
      EXPECT_TRUE(g_commits.empty());
      EXPECT_TRUE(deltas(h.take_events()).empty());
      EXPECT_FALSE(h.rt->threads.knows(core::ThreadId{"a"}));
      EXPECT_EQ(*h.rt->cursors.get(cursor_key(kAccount, "INBOX")), before);
    } else {
      ASSERT_EQ(g_commits.size(), 1u);
      EXPECT_EQ(g_commits[0].threads, 2);
      EXPECT_EQ(g_commits[0].bodies, c.bodies);
    }
    EXPECT_EQ(h.stored_threads(), c.threads);
    EXPECT_EQ(store::testing::query_int(conn, kWindowBodies), c.bodies);
    std::vector<std::string> owed;
    for (const auto& e : h.rt->body_retry) owed.push_back(e.header.thread_id.text);
    std::sort(owed.begin(), owed.end());
    EXPECT_EQ(owed, c.owed);

    h.restart();
    const core::SyncCursor* resumed = h.rt->cursors.get(cursor_key(kAccount, "INBOX"));
    if (c.refused) {
      EXPECT_EQ(resumed, nullptr);  // nothing was ever stored for the mailbox
    } else {
      ASSERT_NE(resumed, nullptr);
      EXPECT_EQ(*resumed, after);
    }
  }
}

}  // namespace
}  // namespace orlin::account::sync_testing
