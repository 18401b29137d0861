/*
 * Checks snoozing from the classification of a task through queueing, clearing, promotion and
 * listing. The first two tests call plain functions on tasks; the rest work on a fixture queue and
 * read its rows back by status, so they also cover what enqueueing does to the schedule. Promotion
 * is passed the time to treat as now, which lets fixed wake times decide what is due. Account "a"
 * carries the main cases, while "b" and "c" each hold a single damaged row.
 */
#include "account/snooze.h"

#include <gtest/gtest.h>

#include "account/queue_test_fixture.h"
#include "account/send_later.h"

namespace orlin::account {
namespace {

namespace mt = core::mail_task;
using core::FolderRole;
using core::MessageId;
using testing::QueueTest;

core::MailTask move_to(std::string m, FolderRole to) {
  return mt::Move{MessageId{std::move(m)}, std::move(to), std::nullopt};
}
core::MailTask snooze(std::string m, std::string when) {
  return move_to(std::move(m), FolderRole::custom("snoozed:" + when));
}

constexpr std::int64_t kWake2030 = 1'893'484'800'000;  // 2030-01-01T08:00:00Z

TEST(ClassifyMove, SnoozeFoldersAndEverythingElse) {
  struct Case {
    const char* name;
    core::MailTask task;
    MoveClass want;
  };
  // 10:00 at +02:00 is 08:00 UTC, hence the same number. The fraction .0019 is 1.9 ms, of which 1
  // is kept. One second before 1970 gives -1000, a valid wake time and not an error mark. Without
  // an offset the text names no single instant and is refused.
  const Case cases[] = {
      {"utc wake time", snooze("m1", "2030-01-01T08:00:00Z"), move_class::Snooze{"m1", kWake2030}},
      {"offset names the same instant", snooze("m1", "2030-01-01T10:00:00+02:00"),
       move_class::Snooze{"m1", kWake2030}},
      {"sub-millisecond part dropped", snooze("m1", "2030-01-01T08:00:00.0019Z"),
       move_class::Snooze{"m1", kWake2030 + 1}},
      {"before 1970 is negative", snooze("m1", "1969-12-31T23:59:59Z"),
       move_class::Snooze{"m1", -1000}},
      {"empty rest", snooze("m1", ""),
       move_class::Invalid{"wake time '' is not RFC3339 \u2014 the message was not moved"}},
      {"not a date", snooze("m1", "tomorrow"),
       move_class::Invalid{"wake time 'tomorrow' is not RFC3339 \u2014 the message was not moved"}},
      {"no offset", snooze("m1", "2030-01-01T08:00:00"),
       move_class::Invalid{
           "wake time '2030-01-01T08:00:00' is not RFC3339 \u2014 the message was not moved"}},
      {"capital S is an ordinary folder",
       move_to("m1", FolderRole::custom("Snoozed:2030-01-01T08:00:00Z")), move_class::Unsnooze{"m1"}},
      {"move to a role", move_to("m2", FolderRole::Kind::Inbox), move_class::Unsnooze{"m2"}},
      {"archive", mt::Archive{MessageId{"m3"}}, move_class::Unsnooze{"m3"}},
      {"other task", mt::SetUnread{MessageId{"m4"}, true}, move_class::Unrelated{}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(classify_move(c.task), c.want);
  }
}

TEST(RemoteLeg, ASnoozeMoveReachesTheServerAsAnArchive) {
  EXPECT_EQ(core::to_json(remote_leg(snooze("m1", "2030-01-01T08:00:00Z"))),
            R"({"op":"archive","message_id":"m1"})");
  // The expected text comes from the task itself, so this checks that remote_leg changes nothing.
  const std::string plain = core::to_json(move_to("m1", FolderRole::custom("Work")));
  EXPECT_EQ(core::to_json(remote_leg(move_to("m1", FolderRole::custom("Work")))), plain);
  EXPECT_EQ(core::to_json(remote_leg(mt::SetStarred{MessageId{"m1"}, true})),
            R"({"op":"set_starred","message_id":"m1","starred":true})");
}

struct SnoozeTest : QueueTest {
  // A failed ASSERT here returns from this helper only; the calling test goes on.
  void enqueue_ok(const core::MailTask& t) { ASSERT_TRUE(queue->enqueue("a", t)); }
};

TEST_F(SnoozeTest, AQueuedSnoozeArmsOneResurfaceRow) {
  enqueue_ok(snooze("m1", "2030-01-01T08:00:00Z"));
  auto sched = rows("a", "scheduled");
  ASSERT_EQ(sched.size(), 1u);
  // Keys are stored in sorted order, so the inner move has "message_id" before "op", unlike the
  // text from core::to_json.
  EXPECT_EQ(sched[0].task_json,
            R"({"not_before_ms":1893484800000,"schedule":"resurface",)"
            R"("task":{"message_id":"m1","op":"move","to":"inbox"},"v":1})");
  EXPECT_EQ(sched[0].target_key, "m1");
  EXPECT_EQ(sched[0].coalesce_key, "resurface:m1");
  EXPECT_EQ(sched[0].next_attempt_ms, kWake2030);
  // The move itself is queued as usual.
  EXPECT_EQ(rows("a", "pending").size(), 1u);

  // Snoozing again replaces the wake time.
  enqueue_ok(snooze("m1", "2031-01-01T08:00:00Z"));
  auto items = list_snoozed(*queue, "a").value();
  ASSERT_EQ(items.size(), 1u);
  // This is 365 days of 86,400,000 ms after kWake2030. The single item shows that the old row was
  // replaced, not joined by a second.
  EXPECT_EQ(items[0].wake_ms, 1'925'020'800'000);
}

TEST_F(SnoozeTest, ArchiveOrAnyOtherMoveClearsTheSnooze) {
  const core::MailTask clears[] = {mt::Archive{MessageId{"m1"}},
                                   move_to("m1", FolderRole::custom("Work")),
                                   move_to("m1", FolderRole::custom("Snoozed:2030-01-01T08:00:00Z"))};
  for (const auto& t : clears) {
    SCOPED_TRACE(core::to_json(t));
    enqueue_ok(snooze("m1", "2030-01-01T08:00:00Z"));
    // m2 stays snoozed while m1 is cleared, which shows that clearing goes by message id.
    enqueue_ok(snooze("m2", "2030-01-01T08:00:00Z"));
    EXPECT_EQ(list_snoozed(*queue, "a").value().size(), 2u);
    enqueue_ok(t);
    auto items = list_snoozed(*queue, "a").value();
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].message_id.text, "m2");
    // Leaves no snooze behind for the next round. The temporary lock lives until the call has
    // finished.
    ASSERT_TRUE(clear_resurface(queue->lock().store(), "a", "m2"));
  }
}

TEST_F(SnoozeTest, AnUnparsableWakeTimeQueuesNothing) {
  auto r = queue->enqueue("a", snooze("m1", "soon"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(),
            "serialization error: snooze refused: wake time 'soon' is not RFC3339 \u2014 the "
            "message was not moved");
  // Neither the move nor a resurface row may exist after the refusal.
  EXPECT_TRUE(all_rows("a").empty());
}

TEST_F(SnoozeTest, PromotionAtTheWakeTimeMovesBackToTheInbox) {
  // The three wake times lie before, exactly at and 1 ms after the promotion time, so they pin the
  // comparison to include equality.
  enqueue_ok(snooze("early", "1969-12-31T23:59:59Z"));
  enqueue_ok(snooze("now", "2023-11-14T22:13:20Z"));  // == kStartMs
  enqueue_ok(snooze("later", "2023-11-14T22:13:20.001Z"));
  // A send-later row of the same account is never promoted.
  insert_scheduled("a", R"({"schedule":"send_later","not_before_ms":1,"task":{}})", "d1",
                   "send_later:d1", 1);
  auto promoted = promote_due_resurface(*queue, "a", testing::kStartMs);
  ASSERT_TRUE(promoted);
  EXPECT_EQ(*promoted, 2u);
  std::vector<std::string> pending_moves;
  for (const auto& r : rows("a", "pending")) {
    // The three snooze moves are pending too; the key picks out the promoted rows.
    if (r.coalesce_key && r.coalesce_key->starts_with("resurface:")) {
      // While the row waited this was its wake time; 0 makes it due at once.
      EXPECT_EQ(r.next_attempt_ms, 0);
      EXPECT_FALSE(r.last_error);
      pending_moves.push_back(core::to_json(OfflineOpQueue::task_of(r).value()));
    }
  }
  EXPECT_EQ(pending_moves,
            (std::vector<std::string>{R"({"op":"move","message_id":"early","to":"inbox"})",
                                      R"({"op":"move","message_id":"now","to":"inbox"})"}));
  auto left = list_snoozed(*queue, "a").value();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].message_id.text, "later");
  // A promoted resurface is an ordinary queued move: its chain is due now.
  bool found = false;
  for (const auto& chain : queue->replay_groups("a", false).value()) {
    found = found || chain.front().target_key == "now";
  }
  EXPECT_TRUE(found);
  EXPECT_EQ(rows("a", "scheduled").size(), 2u);  // "later" and the send-later row
}

TEST_F(SnoozeTest, ListingIsSortedAndFailsOnAnUnreadableRow) {
  // m1 and m2 share a wake time and go in out of order, so the id must break the tie. m0 wakes a
  // year later and comes last in spite of its id.
  enqueue_ok(snooze("m2", "2030-01-01T08:00:00Z"));
  enqueue_ok(snooze("m1", "2030-01-01T08:00:00Z"));
  enqueue_ok(snooze("m0", "2031-01-01T08:00:00Z"));
  auto items = list_snoozed(*queue, "a").value();
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0].message_id.text, "m1");
  EXPECT_EQ(items[1].message_id.text, "m2");
  EXPECT_EQ(items[2].message_id.text, "m0");

  // The envelope has no not_before_ms, so it cannot be parsed, and the three good rows do not save
  // the listing.
  insert_scheduled("a", R"({"schedule":"resurface","task":{}})", "bad", "resurface:bad", 0);
  auto broken = list_snoozed(*queue, "a");
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().display(), "serialization error: scheduled op is missing not_before_ms");
  // Promotion skips it and leaves it in place.
  EXPECT_EQ(promote_due_resurface(*queue, "a", kWake2030).value(), 2u);
  // What stays is m0, not due until 2031, and the unreadable row.
  EXPECT_EQ(rows("a", "scheduled").size(), 2u);

  // Here the envelope parses but its schedule contradicts the key. A separate account keeps the
  // bad row of "a" out of the result.
  insert_scheduled("b", R"({"schedule":"send_later","not_before_ms":5,"task":{}})", "x",
                   "resurface:x", 0);
  auto wrong = list_snoozed(*queue, "b");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().display(),
            "serialization error: scheduled resurface for 'x' has schedule \"send_later\", not "
            "resurface");
  // A key of just the prefix is caught before the envelope is parsed, so a well-formed envelope
  // does not help.
  insert_scheduled("c", R"({"schedule":"resurface","not_before_ms":5,"task":{}})", "", "resurface:",
                   0);
  auto nameless = list_snoozed(*queue, "c");
  ASSERT_FALSE(nameless);
  EXPECT_EQ(nameless.error().display(),
            "serialization error: scheduled resurface is missing its message id");
}

}  // namespace
}  // namespace orlin::account
