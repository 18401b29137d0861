/*
 * Runs mail tasks through an account runtime over a scripted provider and compares what the caller
 * is told, what the server was asked and which rows the offline queue still holds. Failures are
 * scripted before the call they should hit: fail_next affects one call, while fail_always stays
 * until it is given an empty optional. A change that fails for network reasons is answered "ok"
 * and kept as a row, which a later change to the same message, a due replay or a reconnect tries
 * again. Time moves only when a test advances the manual clock, so backoff deadlines can be
 * checked exactly.
 */
#include "account/task_execution.h"

#include <gtest/gtest.h>

#include "account/snooze.h"
#include "account/tasks_test_support.h"
#include "testing/captured_log.h"

namespace orlin::account {
namespace {

namespace mt = core::mail_task;
using core::FolderRole;
using core::MessageId;
using Kind = core::ProviderError::Kind;
using tasks_testing::kAccount;
using tasks_testing::TasksHarness;

core::MailTask star(std::string m) { return mt::SetStarred{MessageId{std::move(m)}, true}; }
// Marking as read means setting the unread flag to false, hence "unread":false in the expected
// JSON.
core::MailTask read(std::string m) { return mt::SetUnread{MessageId{std::move(m)}, false}; }
core::MailTask label(std::string m, std::string l) {
  return mt::AddLabel{MessageId{std::move(m)}, FolderRole::custom(std::move(l))};
}
core::MailTask move_to(std::string m, FolderRole to) {
  return mt::Move{MessageId{std::move(m)}, std::move(to), std::nullopt};
}

// Kind and text must both match. The second error has the text but the wrong kind; the third has
// the kind, but the substring search is case-sensitive. A wider match would set off reconnects for
// errors a new session cannot cure.
TEST(NotConnected, OnlyAnAuthErrorSayingSo) {
  EXPECT_TRUE(is_not_connected(core::ProviderError::auth("imap: not connected")));
  EXPECT_FALSE(is_not_connected(core::ProviderError::network("not connected")));
  EXPECT_FALSE(is_not_connected(core::ProviderError::auth("Not Connected")));
}

// The row is enqueued, claimed, acknowledged and closed within the single call, so afterwards it
// is neither live nor surfaced.
TEST(TaskExecution, AStarReachesTheServerAndLeavesNoRow) {
  TasksHarness h;
  EXPECT_EQ(h.exec(star("m1")), "ok");
  EXPECT_EQ(h.server_tasks(),
            (std::vector<std::string>{R"({"op":"set_starred","message_id":"m1","starred":true})"}));
  EXPECT_TRUE(h.live_rows().empty());
  EXPECT_TRUE(h.queue->list_surfaced(kAccount).value().empty());
}

TEST(TaskExecution, OfflineChangesWaitInTheQueueWithBackoff) {
  TasksHarness h;
  h.fake->fail_next("execute_task", Kind::Network, "offline");
  // "ok" means accepted, not applied: a failure classed as Retry is answered as success because
  // the row now carries the change.
  EXPECT_EQ(h.exec(read("m1")), "ok");
  auto rows = h.live_rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].status, "pending");
  EXPECT_EQ(rows[0].attempts, 1u);
  // One failure sets the next attempt 1000 ms ahead, the second 2000 ms. Both count from start_ms
  // because the clock stands still here.
  EXPECT_EQ(rows[0].next_attempt_ms, h.start_ms + 1000);
  EXPECT_EQ(rows[0].last_error, "network error: offline");

  // A move of the same message: the earlier change is tried again at once (and fails
  // again), the move stays queued behind it without being sent.
  h.fake->fail_next("execute_task", Kind::Network, "still offline");
  EXPECT_EQ(h.exec(move_to("m1", FolderRole::Kind::Trash)), "ok");
  rows = h.live_rows();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].attempts, 2u);
  EXPECT_EQ(rows[0].next_attempt_ms, h.start_ms + 2000);
  EXPECT_EQ(rows[1].status, "pending");
  EXPECT_EQ(rows[1].attempts, 0u);
  // One call for the first read change and one for its retry ahead of the move. The move returned
  // before it was claimed, so it has no attempts, and a retryable failure emits no event.
  EXPECT_EQ(h.fake->calls("execute_task"), 2u);
  EXPECT_TRUE(h.failures().empty());
}

TEST(TaskExecution, AFailedEarlierChangeDoesNotHoldTheNextOne) {
  TasksHarness h;
  h.fake->fail_next("execute_task", Kind::Remote, "invalid label");
  EXPECT_EQ(h.exec(label("m1", "Bad")), "provider rejected the request: invalid label");
  auto failed = h.failures();
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].kind, core::OfflineOpKind::AddLabel);
  EXPECT_EQ(failed[0].status, core::OfflineOpStatus::Failed);
  EXPECT_EQ(failed[0].message_id, MessageId{"m1"});
  EXPECT_EQ(failed[0].error, "provider rejected the request: invalid label");
  // The rejected row is no longer live, so it does not count as a predecessor of this one. That
  // gives two provider calls in all, not a third for the bad label.
  EXPECT_EQ(h.exec(label("m1", "Good")), "ok");
  EXPECT_EQ(h.fake->calls("execute_task"), 2u);
  EXPECT_TRUE(h.live_rows().empty());
}

TEST(TaskExecution, ARemovedMessageEndsDead) {
  TasksHarness h;
  h.fake->fail_next("execute_task", Kind::NotFound, "no such message");
  // NotFound is classed Dead, where the rejected label above was Failed. Both are final: the
  // caller gets the error and an event goes out.
  EXPECT_EQ(h.exec(mt::Archive{MessageId{"m9"}}), "not found: no such message");
  auto failed = h.failures();
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].kind, core::OfflineOpKind::Archive);
  EXPECT_EQ(failed[0].status, core::OfflineOpStatus::Dead);
  auto surfaced = h.queue->list_surfaced(kAccount).value();
  ASSERT_EQ(surfaced.size(), 1u);
  EXPECT_EQ(surfaced[0].status, "dead");
  // The event carries the row's own id, which is how a surfaced row is matched to its failure.
  EXPECT_EQ(surfaced[0].id, failed[0].op_id);
}

TEST(TaskExecution, ALostSessionReconnectsOnceAndTriesOnceMore) {
  TasksHarness h;
  h.fake->fail_next("execute_task", Kind::Auth, "not connected");
  EXPECT_EQ(h.exec(label("m1", "L")), "ok");
  EXPECT_EQ(h.fake->calls("connect"), 1u);
  EXPECT_EQ(h.fake->calls("execute_task"), 2u);
  EXPECT_TRUE(h.live_rows().empty());

  // The reconnect fails: its error is the answer and classes the row.
  h.fake->fail_next("execute_task", Kind::Auth, "not connected");
  h.fake->fail_next("connect", Kind::Auth, "password rejected");
  EXPECT_EQ(h.exec(label("m2", "L")),
            "authentication failed or token expired: password rejected");
  // Only one call is added for m2, taking the count from 2 to 3: when the reconnect fails, the
  // task is not sent again.
  EXPECT_EQ(h.fake->calls("execute_task"), 3u);
  auto surfaced = h.queue->list_surfaced(kAccount).value();
  ASSERT_EQ(surfaced.size(), 1u);
  EXPECT_EQ(surfaced[0].last_error, "authentication failed or token expired: password rejected");
}

TEST(TaskExecution, UnqueuedTasksAndFolderDiscovery) {
  TasksHarness h;
  EXPECT_FALSE(h.rt->rediscovery_requested);
  h.fake->fail_next("execute_task", Kind::Remote, "exists");
  EXPECT_EQ(h.exec(mt::CreateFolder{"F", std::nullopt}), "provider rejected the request: exists");
  // Only a folder task that succeeded asks for rediscovery; after a rejected one the server's
  // folders are unchanged.
  EXPECT_FALSE(h.rt->rediscovery_requested);
  EXPECT_EQ(h.exec(mt::CreateFolder{"F", std::nullopt}), "ok");
  EXPECT_TRUE(h.rt->rediscovery_requested);
  EXPECT_TRUE(h.live_rows().empty());
  EXPECT_TRUE(h.failures().empty());  // unqueued failures are only answered
}

// Discards branch off at the top of execute, before the check for queueable tasks, so no row is
// ever written for them.
TEST(TaskExecution, ADiscardNeverTouchesTheQueue) {
  TasksHarness h;
  h.fake->answer("discard_draft", std::vector<MessageId>{});
  EXPECT_EQ(h.exec(mt::DiscardDraft{"d1"}), "ok");
  EXPECT_EQ(h.fake->calls("discard_draft"), 1u);
  EXPECT_TRUE(h.live_rows().empty());
  EXPECT_TRUE(h.queue->list_surfaced(kAccount).value().empty());
}

TEST(QueueReplay, ChangesMadeOfflineReplayInOrderAfterARestart) {
  TasksHarness h;
  h.fake->fail_always("execute_task", orlin::testing::FakeError{Kind::Network, "offline"});
  EXPECT_EQ(h.exec(star("m1")), "ok");
  EXPECT_EQ(h.exec(label("m1", "Work")), "ok");
  EXPECT_EQ(h.exec(move_to("m1", FolderRole::Kind::Archive)), "ok");
  EXPECT_EQ(h.exec(read("m2")), "ok");
  EXPECT_EQ(h.live_rows().size(), 4u);
  // The fake records failed attempts too, so this mark separates them from what is sent after the
  // restart.
  const std::size_t tried = h.fake->tasks().size();

  h.restart();
  h.fake->fail_always("execute_task", std::nullopt);
  // A normal replay runs only chains whose head is due: none yet.
  h.run(h.rt->replay_opqueue_chains(h.events->sink, false));
  // The clock has not moved since the failures, and even m2's row, which failed once, is due only
  // 1000 ms after the start.
  EXPECT_EQ(h.fake->tasks().size(), tried);
  // A reconnect replays every chain at once, each in id order.
  auto r = h.run(h.rt->reconnect(h.events->sink));
  ASSERT_TRUE(r);
  std::vector<std::string> sent;
  for (std::size_t i = tried; i < h.fake->tasks().size(); ++i) {
    sent.push_back(core::to_json(h.fake->tasks()[i]));
  }
  EXPECT_EQ(sent, (std::vector<std::string>{
                      R"({"op":"set_starred","message_id":"m1","starred":true})",
                      R"({"op":"add_label","message_id":"m1","label":{"custom":"Work"}})",
                      R"({"op":"move","message_id":"m1","to":"archive"})",
                      R"({"op":"set_unread","message_id":"m2","unread":false})"}));
  EXPECT_TRUE(h.live_rows().empty());
  auto events = h.take_events();
  ASSERT_FALSE(events.empty());
  EXPECT_TRUE(std::holds_alternative<core::engine_event::SyncStatus>(events[0]));
}

TEST(QueueReplay, AFailingHeadStopsItsChainOnly) {
  TasksHarness h;
  h.fake->fail_always("execute_task", orlin::testing::FakeError{Kind::Network, "offline"});
  h.exec(star("m1"));
  h.exec(label("m1", "A"));
  h.exec(read("m2"));
  h.fake->fail_always("execute_task", std::nullopt);
  const std::size_t before = h.fake->tasks().size();
  // m1's head (tried twice: alone, then before the label change) fails once more when it
  // is due again; m2 still runs.
  h.fake->fail_next("execute_task", Kind::Network, "flaky");
  // m1's head has failed twice and is due at 2000 ms, so two seconds reach exactly that moment.
  // m2's row, with one failure, was due at 1000 ms.
  h.clock.advance(std::chrono::seconds(2));
  h.run(h.rt->replay_opqueue_chains(h.events->sink, false));
  // The two calls are m1's star, which fails, and m2's read change. The label behind the star is
  // not sent, so both rows left belong to m1.
  EXPECT_EQ(h.fake->tasks().size(), before + 2);
  auto rows = h.live_rows();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].target_key, "m1");
  EXPECT_EQ(rows[0].attempts, 3u);
  EXPECT_EQ(rows[1].attempts, 0u);  // never tried behind its head
}

TEST(QueueReplay, AckedRowsFinishWithoutTheServerAndCorruptRowsFail) {
  TasksHarness h;
  h.fake->fail_always("execute_task", orlin::testing::FakeError{Kind::Network, "offline"});
  h.exec(star("m1"));
  h.exec(read("m1"));
  h.exec(label("m2", "X"));
  h.fake->fail_always("execute_task", std::nullopt);
  auto rows = h.live_rows();
  ASSERT_EQ(rows.size(), 3u);
  // Recreates a stop between the server accepting the star and the row being closed. Sending it
  // again would repeat a change already applied.
  ASSERT_TRUE(h.queue->mark_remote_acked(rows[0].id));
  {
    // The inner scope ends the lock before the replay below needs the queue.
    auto l = h.queue->lock();
    // The text is still valid JSON, but "warp" names no known operation, so the row cannot be
    // turned back into a task.
    store::testing::exec(l->connection_for_testing(),
                         "UPDATE offline_op_queue SET task_json = '{\"op\":\"warp\",\"v\":1}' WHERE "
                         "target_key = 'm2'");
  }
  const std::size_t before = h.fake->tasks().size();
  // Passing true runs chains before their backoff is over; the clock has not moved since the
  // failures.
  h.run(h.rt->replay_opqueue_chains(h.events->sink, true));
  // Only the read change reached the server: the acked star was finished locally.
  ASSERT_EQ(h.fake->tasks().size(), before + 1);
  EXPECT_EQ(core::to_json(h.fake->tasks().back()),
            R"({"op":"set_unread","message_id":"m1","unread":false})");
  auto failed = h.failures();
  ASSERT_EQ(failed.size(), 1u);
  // Kind and message id are both read from the task. With no readable task the event says Unknown
  // and leaves the message out, and only op_id identifies the row.
  EXPECT_EQ(failed[0].kind, core::OfflineOpKind::Unknown);
  EXPECT_FALSE(failed[0].message_id);
  EXPECT_TRUE(failed[0].error.starts_with("corrupt task_json: serialization error: ")) << failed[0].error;
  // The corrupt row leaves the live set as well, so it cannot block later changes to m2.
  EXPECT_TRUE(h.live_rows().empty());
}

TEST(QueueReplay, ReconnectFailureAndSendAsIdentities) {
  TasksHarness h;
  h.fake->fail_always("execute_task", orlin::testing::FakeError{Kind::Network, "offline"});
  h.exec(star("m1"));
  h.fake->fail_always("execute_task", std::nullopt);
  // Drops the events of the setup, so the counts below cover the reconnect alone.
  h.take_events();
  h.fake->fail_next("connect", Kind::Network, "refused");
  auto r = h.run(h.rt->reconnect(h.events->sink));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "network error: refused");
  // A failed connect ends before any replay, so the star is still waiting. The successful
  // reconnects below empty the queue.
  EXPECT_EQ(h.live_rows().size(), 1u);
  auto events = h.take_events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(core::to_json(events[0]),
            R"({"event":"sync_status","account_id":"acct","state":{"state":"connecting"}})");

  core::SendAsIdentity alias;
  alias.address.email = "alias@example.org";
  h.fake->answer("list_send_as_identities", std::vector<core::SendAsIdentity>{alias});
  ASSERT_TRUE(h.run(h.rt->reconnect(h.events->sink)));
  EXPECT_EQ(h.rt->summary.send_as_identities.size(), 1u);
  std::size_t updates = 0;
  for (const auto& e : h.take_events()) {
    updates += std::holds_alternative<core::engine_event::AccountState>(e) ? 1 : 0;
  }
  // The identity list went from empty to one entry, which is announced once. The next reconnect
  // brings the same list and must stay silent, or clients would get an update on every reconnect.
  EXPECT_EQ(updates, 1u);
  h.fake->answer("list_send_as_identities", std::vector<core::SendAsIdentity>{alias});
  ASSERT_TRUE(h.run(h.rt->reconnect(h.events->sink)));
  for (const auto& e : h.take_events()) {
    EXPECT_FALSE(std::holds_alternative<core::engine_event::AccountState>(e));
  }
  EXPECT_TRUE(h.live_rows().empty());
}

TEST(Snooze, ArchivedOnTheServerListedAndMovedBackAtItsWakeTime) {
  TasksHarness h;
  const std::int64_t wake = h.start_ms + 60'000;
  const std::string when = core::json::format_rfc3339_auto_ms(wake);
  // A snooze is a move to a custom folder named "snoozed:" plus the wake time. The server only
  // sees a plain archive; the wake time stays in the local queue.
  EXPECT_EQ(h.exec(move_to("m1", FolderRole::custom("snoozed:" + when))), "ok");
  EXPECT_EQ(h.server_tasks(),
            (std::vector<std::string>{R"({"op":"archive","message_id":"m1"})"}));
  auto listed = list_snoozed(*h.queue, kAccount).value();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].wake_ms, wake);

  // The wake time is inclusive: one millisecond earlier promotes nothing, the exact moment
  // promotes one row.
  EXPECT_EQ(promote_due_resurface(*h.queue, kAccount, wake - 1).value(), 0u);
  EXPECT_EQ(promote_due_resurface(*h.queue, kAccount, wake).value(), 1u);
  EXPECT_TRUE(list_snoozed(*h.queue, kAccount).value().empty());
  // Promotion only makes the move back to the inbox ready in the queue; this replay sends it. The
  // row is due at once, as a normal replay picks it up without the clock moving.
  h.run(h.rt->replay_opqueue_chains(h.events->sink, false));
  EXPECT_EQ(h.server_tasks().back(), R"({"op":"move","message_id":"m1","to":"inbox"})");
  EXPECT_TRUE(h.live_rows().empty());
}

TEST(Snooze, ALaterArchiveClearsIt) {
  TasksHarness h;
  h.exec(move_to("m1", FolderRole::custom("snoozed:2030-01-01T08:00:00Z")));
  EXPECT_EQ(list_snoozed(*h.queue, kAccount).value().size(), 1u);
  // The server is asked to archive either way, but the plain archive replaces the snooze, so the
  // message will not come back to the inbox later.
  h.exec(mt::Archive{MessageId{"m1"}});
  EXPECT_TRUE(list_snoozed(*h.queue, kAccount).value().empty());
}

TEST(StarWriteThrough, AStoreFailureIsOnlyLogged) {
  TasksHarness h;
  // The capture has to exist before the call, because the write to the store and any log line
  // about it happen inside exec, after the queue row is closed.
  orlin::testing::CapturedLog log;
  // The message is not in the store: the write changes nothing and is not an error.
  EXPECT_EQ(h.exec(star("unknown")), "ok");
  // Only the line about a failed local write is ruled out; other log output is allowed.
  for (const auto& line : log.get()) EXPECT_EQ(line.find("could not be recorded"), std::string::npos);
}

}  // namespace
}  // namespace orlin::account
