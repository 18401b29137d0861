/*
 * Checks the offline operation queue from its key and failure tables up to a reopen of the
 * database file. The stateless rules (queue keys, failure classes, retry delays) run as tables of
 * input and expected result. The other queue tests drive a real queue database: a task is queued,
 * usually claimed, given an outcome, and then the stored row or chain is read back. Time comes
 * from a manual clock, so backoff is tested to the millisecond without sleeping. Row ids carry
 * much of the proof: an id that comes back means a merge, a new id means a separate row.
 */
#include "account/offline_op_queue.h"

#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

#include "account/snooze.h"
#include "store/test_support.h"

namespace orlin::account {
namespace {

namespace mt = core::mail_task;
using core::FolderRole;
using core::MessageId;
using core::ProviderError;
using Kind = core::ProviderError::Kind;

// Start time of the manual clocks. Due times are checked as now_ms() plus a delay, so they do not
// depend on this value.
constexpr std::int64_t kStartMs = 1'700'000'000'000;

// Builds an error of a kind chosen at run time, so that tables can list kinds as data. The
// cursor-invalid factory takes no text, so `detail` is dropped for that kind.
ProviderError testing_error(Kind kind, std::string detail) {
  switch (kind) {
    case Kind::Auth:
      return ProviderError::auth(std::move(detail));
    case Kind::Network:
      return ProviderError::network(std::move(detail));
    case Kind::Remote:
      return ProviderError::remote(std::move(detail));
    case Kind::CursorInvalid:
      return ProviderError::cursor_invalid();
    case Kind::NotFound:
      return ProviderError::not_found(std::move(detail));
    case Kind::Unsupported:
      return ProviderError::unsupported(std::move(detail));
    case Kind::Store:
      return ProviderError::store(std::move(detail));
    case Kind::PreTransport:
      return ProviderError::pre_transport(std::move(detail));
    case Kind::Certificate:
      return ProviderError::certificate(std::move(detail));
  }
  // Reached only for a value outside the listed kinds. The switch has no default, which lets a
  // compiler with switch warnings point out a newly added kind.
  return ProviderError::network(std::move(detail));
}

core::MailTask unread(std::string m, bool v) { return mt::SetUnread{MessageId{std::move(m)}, v}; }
core::MailTask starred(std::string m, bool v) { return mt::SetStarred{MessageId{std::move(m)}, v}; }
// The role is taken as a FolderRole, so callers may pass a built-in FolderRole::Kind, which
// converts, or the result of FolderRole::custom.
core::MailTask add_label(std::string m, FolderRole r) {
  return mt::AddLabel{MessageId{std::move(m)}, std::move(r)};
}
core::MailTask remove_label(std::string m, FolderRole r) {
  return mt::RemoveLabel{MessageId{std::move(m)}, std::move(r)};
}
core::MailTask archive(std::string m) { return mt::Archive{MessageId{std::move(m)}}; }
core::MailTask move(std::string m, FolderRole to) {
  return mt::Move{MessageId{std::move(m)}, std::move(to), std::nullopt};
}

struct QueueFixture : ::testing::Test {
  // Must stay declared before `queue`. Members are destroyed in reverse order, so the clock
  // outlives the queue that keeps a pointer to it.
  core::ManualClock clock{core::Clock::WallTime(std::chrono::milliseconds(kStartMs))};
  OfflineOpQueuePtr queue = OfflineOpQueue::open_in_memory(clock).value();

  // Queues a task and returns the id of the row that now holds it, whether that row is new or was
  // rewritten. Callers compare the result with an earlier id to tell a merge from an insert. A
  // refusal or a non-queueable task is recorded as a test failure and gives -1; the fatal ASSERT
  // macros cannot be used here because the function returns a value.
  std::int64_t put(const std::string& account, const core::MailTask& task) {
    auto out = queue->enqueue(account, task);
    EXPECT_TRUE(out.has_value()) << (out ? "" : out.error().display());
    if (!out) return -1;
    if (auto* i = std::get_if<enqueue_outcome::Inserted>(&*out)) return i->op_id;
    if (auto* c = std::get_if<enqueue_outcome::Coalesced>(&*out)) return c->op_id;
    ADD_FAILURE() << "not queueable";
    return -1;
  }
  // Reads pending and in-flight rows whatever their due time, so a row waiting for its backoff is
  // still counted.
  std::vector<store::OpQueueRow> live(const std::string& account = "a") {
    return queue->list_for_reconnect(account).value();
  }
  // Decodes the stored task and encodes it again, so the comparison is about the task and not the
  // stored bytes. The two texts differ: the stored form also has a "v" field and another key
  // order.
  std::string task_text(const store::OpQueueRow& row) {
    return core::to_json(OfflineOpQueue::task_of(row).value());
  }
};

TEST(QueueMeta, KeysPerKind) {
  struct Case {
    const char* name;
    core::MailTask task;
    std::optional<QueueMeta> want;
  };
  const Case cases[] = {
      {"unread", unread("m1", true), QueueMeta{"m1", "unread:m1"}},
      {"starred", starred("m1", false), QueueMeta{"m1", "starred:m1"}},
      {"built-in label", add_label("m1", FolderRole::Kind::Spam), QueueMeta{"m1", "label:m1:Spam"}},
      {"custom label quoted and escaped", add_label("m1", FolderRole::custom("Wo\"rk\\")),
       QueueMeta{"m1", R"(label:m1:Custom("Wo\"rk\\"))"}},
      {"removal shares the key of the addition", remove_label("m1", FolderRole::custom("Work")),
       QueueMeta{"m1", R"(label:m1:Custom("Work"))"}},
      {"archive has no coalesce key", archive("m2"), QueueMeta{"m2", std::nullopt}},
      {"move has no coalesce key", move("m3", FolderRole::Kind::Trash), QueueMeta{"m3", std::nullopt}},
      {"save draft is not queueable", mt::SaveDraft{"d", "x", std::nullopt}, std::nullopt},
      {"send draft is not queueable", mt::SendDraft{"d", "n;sha256=00"}, std::nullopt},
      {"discard draft is not queueable", mt::DiscardDraft{"d"}, std::nullopt},
      {"folders are not queueable", mt::CreateFolder{"f", std::nullopt}, std::nullopt},
      {"empty trash is not queueable", mt::EmptyTrash{}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(queue_meta(c.task), c.want);
    // Both functions must agree: a task is queueable exactly when it has keys.
    EXPECT_EQ(is_queueable(c.task), c.want.has_value());
  }
}

TEST(FailureClass, ByKindAndText) {
  struct Case {
    Kind kind;
    const char* detail;
    FailureClass want;
  };
  // For Auth the text must match in case: "session not connected" is retried while "Not Connected"
  // fails. Remote texts are retried in mixed case too, and a bare status such as "502" is enough.
  // An Auth or Remote text that matches nothing fails, so a permanent refusal is not repeated.
  const Case cases[] = {
      {Kind::Auth, "session not connected", FailureClass::Retry},
      {Kind::Auth, "Not Connected", FailureClass::Failed},  // case-sensitive
      {Kind::Auth, "bad password", FailureClass::Failed},
      {Kind::Network, "connection reset", FailureClass::Retry},
      {Kind::Remote, "HTTP 503 from server", FailureClass::Retry},
      {Kind::Remote, "Service UNAVAILABLE", FailureClass::Retry},
      {Kind::Remote, "read Timeout", FailureClass::Retry},
      {Kind::Remote, "Temporarily deferred", FailureClass::Retry},
      {Kind::Remote, "429 too many", FailureClass::Retry},
      {Kind::Remote, "502", FailureClass::Retry},
      {Kind::Remote, "500", FailureClass::Retry},
      {Kind::Remote, "invalid label", FailureClass::Failed},
      {Kind::CursorInvalid, "", FailureClass::Failed},
      {Kind::NotFound, "message gone", FailureClass::Dead},
      {Kind::Unsupported, "nope", FailureClass::Failed},
      {Kind::Store, "disk", FailureClass::Retry},
      {Kind::PreTransport, "dns", FailureClass::Retry},
      {Kind::Certificate, "expired", FailureClass::Retry},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(core::kind_name(c.kind)) + " " + c.detail);
    EXPECT_EQ(classify_failure(testing_error(c.kind, c.detail)), c.want);
  }
}

TEST(RetryDelay, DoublesFromOneSecondToFiveMinutes) {
  // The delay is 1000 ms doubled attempts - 1 times. Nine attempts give 1000 * 256 = 256000; ten
  // would give 512000 and are cut to 300000. Zero attempts count like one. The largest count
  // checks that the doubling is bounded before it could run past 64 bits.
  const std::pair<std::uint32_t, std::int64_t> cases[] = {
      {0, 1000},      {1, 1000},      {2, 2000},      {3, 4000},       {5, 16000},
      {9, 256'000},   {10, 300'000},  {17, 300'000},  {18, 300'000},   {40, 300'000},
      {UINT32_MAX, 300'000},
  };
  for (auto [attempts, want] : cases) {
    SCOPED_TRACE(attempts);
    EXPECT_EQ(retry_delay_ms(attempts), want);
  }
}

TEST_F(QueueFixture, RetrySchedulesOnTheClockAfterEachClaim) {
  const std::int64_t id = put("a", unread("m1", false));
  // Each failure after a claim: 1 s, 2 s, 4 s ... from the moment it is recorded.
  const std::int64_t want[] = {1000, 2000, 4000, 8000};
  // Each pass leaves the row due again, so the next pass can claim it and reach the next delay.
  // The claim is what raises the attempt count; recording the failure only reads it.
  for (std::int64_t delay : want) {
    ASSERT_TRUE(queue->claim_inflight(id));
    // Separates the time of the claim from the time of the failure. Without this step the test
    // could not tell which of the two the delay is counted from.
    clock.advance(std::chrono::milliseconds(250));
    auto cls = queue->apply_failure_for(id, unread("m1", false), ProviderError::network("offline"));
    ASSERT_TRUE(cls);
    EXPECT_EQ(*cls, FailureClass::Retry);
    // The first value() unwraps the store result, the second the optional row.
    const auto row = queue->get(id).value().value();
    EXPECT_EQ(row.status, "pending");
    EXPECT_EQ(row.next_attempt_ms, queue->now_ms() + delay);
    EXPECT_EQ(row.last_error, "network error: offline");
    // Not due a millisecond early; due exactly on time.
    clock.advance(std::chrono::milliseconds(delay - 1));
    EXPECT_TRUE(queue->list_replayable("a").value().empty());
    clock.advance(std::chrono::milliseconds(1));
    EXPECT_EQ(queue->list_replayable("a").value().size(), 1u);
  }
}

TEST_F(QueueFixture, RetryOfAMissingRowAndOfAnAckedRow) {
  // An outcome for a row that is gone is reported as an error, so the caller learns that nothing
  // was rescheduled.
  auto missing = queue->mark_retry(999, "x");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(), "not found: op 999");

  const std::int64_t id = put("a", starred("m1", true));
  ASSERT_TRUE(queue->claim_inflight(id));
  ASSERT_TRUE(queue->mark_remote_acked(id));
  // The call succeeds although it leaves the row as it was: once the server has acknowledged the
  // change, a late failure is neither an error for the caller nor a reason to run the task again.
  ASSERT_TRUE(queue->mark_retry(id, "late failure"));
  const auto row = queue->get(id).value().value();
  EXPECT_EQ(row.status, "in_flight");  // an applied change is never retried
  EXPECT_FALSE(row.last_error);
}

TEST_F(QueueFixture, FailureClassesLandInTheirStates) {
  struct Case {
    const char* name;
    core::MailTask task;
    Kind kind;
    const char* detail;
    FailureClass want;
    const char* status;
  };
  // The uncertain mark means the server may already have applied the change. Setting a read state
  // or a star twice ends in the same state, so these are retried, while the move fails and is left
  // to the user. The mark counts anywhere in the text of a Network error; on a Remote error it is
  // ignored and the "503" decides. Each case has its own message, so no row merges with or holds
  // back another.
  const Case cases[] = {
      {"remote 503 is retried", add_label("m1", FolderRole::custom("X")), Kind::Remote,
       "503 Service Unavailable", FailureClass::Retry, "pending"},
      {"invalid label fails", add_label("m2", FolderRole::custom("X")), Kind::Remote,
       "invalid label", FailureClass::Failed, "failed"},
      {"gone message is dead", archive("m3"), Kind::NotFound, "no such message",
       FailureClass::Dead, "dead"},
      {"uncertain network failure fails a move", move("m4", FolderRole::Kind::Trash),
       Kind::Network, "[send-uncertain] dropped", FailureClass::Failed, "failed"},
      {"uncertain network failure retries a read change", unread("m5", true), Kind::Network,
       "[send-uncertain] dropped", FailureClass::Retry, "pending"},
      {"uncertain network failure retries a star", starred("m6", true), Kind::Network,
       "x [send-uncertain]", FailureClass::Retry, "pending"},
      {"uncertain mark on another kind goes by the table", archive("m7"), Kind::Remote,
       "[send-uncertain] 503", FailureClass::Retry, "pending"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::int64_t id = put("a", c.task);
    ASSERT_TRUE(queue->claim_inflight(id));
    // Takes the task as well as the error, because the uncertain mark is judged by the kind of
    // task; classify_failure alone sees only the error.
    auto cls = queue->apply_failure_for(id, c.task, testing_error(c.kind, c.detail));
    ASSERT_TRUE(cls);
    EXPECT_EQ(*cls, c.want);
    const auto row = queue->get(id).value().value();
    EXPECT_EQ(row.status, c.status);
    EXPECT_EQ(row.last_error, testing_error(c.kind, c.detail).text());
  }
  // Only failed and dead rows are surfaced.
  EXPECT_EQ(queue->list_surfaced("a").value().size(), 3u);
}

TEST_F(QueueFixture, CoalescingKeepsTheFirstIdAndTheLastWish) {
  const std::int64_t first = put("a", unread("m1", true));
  ASSERT_TRUE(queue->claim_inflight(first));  // in flight still takes the newer wish
  // Rewriting a claimed row puts it back to pending, so the new wish still has to be sent even if
  // the running attempt succeeds with the old one.
  EXPECT_EQ(put("a", unread("m1", false)), first);
  EXPECT_EQ(put("a", unread("m1", true)), first);
  auto rows = live();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].id, first);
  EXPECT_EQ(rows[0].status, "pending");
  // The merge keeps the attempt count. The next claim makes it 2, so a failure after that waits 2
  // s, not 1 s.
  EXPECT_EQ(rows[0].attempts, 1u);
  EXPECT_EQ(rows[0].task_json, R"({"message_id":"m1","op":"set_unread","unread":true,"v":1})");
}

TEST_F(QueueFixture, ArchiveAndMoveAreBarriers) {
  const std::int64_t a = put("a", unread("m1", true));
  const std::int64_t b = put("a", archive("m1"));
  // Not merged into `a`, although the key is the same: the archive lies between them, and
  // rewriting `a` would send this change ahead of the archive. The move before `e` separates it
  // from `c` in the same way.
  const std::int64_t c = put("a", unread("m1", false));
  const std::int64_t d = put("a", move("m1", FolderRole::Kind::Inbox));
  const std::int64_t e = put("a", unread("m1", true));
  EXPECT_EQ(put("a", unread("m1", false)), e);  // merges only after the last barrier
  EXPECT_EQ((std::vector<std::int64_t>{a, b, c, d, e}.size()), live().size());
  std::vector<std::int64_t> ids;
  for (const auto& r : live()) ids.push_back(r.id);
  // Comparing the ids in order also shows that the live rows are listed oldest first.
  EXPECT_EQ(ids, (std::vector<std::int64_t>{a, b, c, d, e}));
}

TEST_F(QueueFixture, LabelAddAndRemoveShareAKey) {
  const std::int64_t id = put("a", add_label("m1", FolderRole::custom("Work")));
  // The add has not reached the server, so the removal takes over its row: the id stays and the
  // stored operation changes from add to remove.
  EXPECT_EQ(put("a", remove_label("m1", FolderRole::custom("Work"))), id);
  ASSERT_EQ(live().size(), 1u);
  EXPECT_EQ(task_text(live()[0]),
            R"({"op":"remove_label","message_id":"m1","label":{"custom":"Work"}})");
  // Two different labels of one message, and the same label of another message: rows of
  // their own.
  put("a", add_label("m1", FolderRole::custom("Home")));
  put("a", add_label("m2", FolderRole::custom("Work")));
  EXPECT_EQ(live().size(), 3u);
}

TEST_F(QueueFixture, AckedFailedAndOtherAccountsRowsAreNotRewritten) {
  const std::int64_t acked = put("a", starred("m1", true));
  ASSERT_TRUE(queue->claim_inflight(acked));
  ASSERT_TRUE(queue->mark_remote_acked(acked));
  // The server already has the first star change, so rewriting its row would lose the new wish. It
  // needs a row of its own.
  EXPECT_NE(put("a", starred("m1", false)), acked);

  const std::int64_t failed = put("a", unread("m2", true));
  ASSERT_TRUE(queue->mark_failed(failed, "x"));
  // A failed row is no longer live. A new wish starts afresh instead of reviving it.
  EXPECT_NE(put("a", unread("m2", false)), failed);

  const std::int64_t other = put("b", unread("m3", true));
  // Accounts share one table and may use the same message ids, so the search for a row to merge
  // into must be limited to the account.
  EXPECT_NE(put("a", unread("m3", true)), other);
}

TEST_F(QueueFixture, CapRefusesInsertsButAcceptsCoalescing) {
  // 511 live rows written directly, the 512th through the queue.
  {
    // The inner scope matters: the guard holds the queue's mutex, which is not recursive, so a
    // put() before the guard is gone would lock it a second time on the same thread.
    auto l = queue->lock();
    // The recursion yields i = 0 to 510, which is 511 rows. Even rows are in flight and odd ones
    // pending, so both states must count towards the limit. The coalesce keys have the form
    // queue_meta produces, which lets the later change to m7 find its row.
    store::testing::exec(l->connection_for_testing(), R"sql(
      WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 510)
      INSERT INTO offline_op_queue(account_id, task_json, target_key, coalesce_key, status,
                                   created_at_ms, updated_at_ms)
      SELECT 'a', '{"message_id":"m' || i || '","op":"set_unread","unread":true,"v":1}',
             'm' || i, 'unread:m' || i, CASE WHEN i % 2 THEN 'pending' ELSE 'in_flight' END, 1, 1
      FROM n)sql");
  }
  ASSERT_GE(put("a", unread("m511", true)), 0);
  // A 513th live row with a key that matches nothing, so it can only be an insert and is refused.
  auto refused = queue->enqueue("a", unread("new", true));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(),
            "sqlite error: offline op queue at cap (512) for account a");
  EXPECT_EQ(live().size(), 512u);
  // A change that merges into a live row inserts nothing and is still accepted.
  auto merged = queue->enqueue("a", unread("m7", false));
  ASSERT_TRUE(merged);
  EXPECT_TRUE(std::holds_alternative<enqueue_outcome::Coalesced>(*merged));
  // Other accounts are unaffected.
  EXPECT_GE(put("b", unread("m1", true)), 0);
}

TEST_F(QueueFixture, SurfacedRowsArePrunedToTheNewest64) {
  std::vector<std::int64_t> ids;
  // Failed and dead rows alternate because the limit of 64 covers both together. Pruning starts at
  // i = 65, where 65 rows are already surfaced and ids[0] goes; the insert at i = 69 removes
  // ids[4]. That leaves ids[5] to ids[69], 65 rows.
  for (int i = 0; i < 70; ++i) {
    const std::int64_t id = put("a", archive("m" + std::to_string(i)));
    ASSERT_TRUE(i % 2 ? queue->mark_failed(id, "f") : queue->mark_dead(id, "d"));
    ids.push_back(id);
  }
  // Each insert prunes before it adds: the 70th row failed after the last prune.
  put("b", archive("other"));  // another account's insert prunes nothing of "a"
  EXPECT_EQ(queue->list_surfaced("a").value().size(), 65u);
  put("a", archive("next"));
  const auto kept = queue->list_surfaced("a").value();
  ASSERT_EQ(kept.size(), 64u);
  // The insert of "next" pruned ids[5], the oldest one left, so ids[6] to ids[69] remain.
  EXPECT_EQ(kept.front().id, ids[6]);
  EXPECT_EQ(kept.back().id, ids[69]);
}

TEST_F(QueueFixture, ResendCleanupIsOneChainPerDraft) {
  ASSERT_TRUE(queue->enqueue_resend_cleanup("a", "d1"));
  // Queuing the same draft again succeeds but adds no row. Callers need not check whether a
  // clean-up is already waiting.
  ASSERT_TRUE(queue->enqueue_resend_cleanup("a", "d1"));
  ASSERT_TRUE(queue->enqueue_resend_cleanup("a", "d2"));
  auto rows = live();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].target_key, "resend-cleanup:d1");
  // There is no coalesce key, so repeats are held back by the check for a live row of the same
  // draft, not by merging.
  EXPECT_FALSE(rows[0].coalesce_key);
  EXPECT_EQ(task_text(rows[0]), R"({"op":"discard_draft","draft_id":"d1"})");
  // Once the first is gone, a new clean-up of the draft is queued again.
  ASSERT_TRUE(queue->mark_done(rows[0].id));
  ASSERT_TRUE(queue->enqueue_resend_cleanup("a", "d1"));
  EXPECT_EQ(live().size(), 2u);
}

TEST_F(QueueFixture, AHeadInBackoffHoldsItsChainOnly) {
  const std::int64_t head = put("a", starred("m1", true));
  const std::int64_t second = put("a", add_label("m1", FolderRole::custom("L")));
  const std::int64_t third = put("a", move("m1", FolderRole::Kind::Archive));
  const std::int64_t other = put("a", unread("m2", true));
  ASSERT_TRUE(queue->claim_inflight(head));
  // The head waits 60 s (attempts 7 gives 64 s; set directly).
  for (int i = 0; i < 6; ++i) ASSERT_TRUE(queue->claim_inflight(head));
  ASSERT_TRUE(queue->mark_retry(head, "offline"));
  EXPECT_EQ(queue->get(head).value()->next_attempt_ms, queue->now_ms() + 64'000);

  // The label and the move on m1 are pending and due, but their chain is left out because its
  // oldest row still waits. Only the chain of m2 remains.
  auto due = queue->replay_groups("a", false).value();
  ASSERT_EQ(due.size(), 1u);
  EXPECT_EQ(due[0].front().id, other);

  auto all = queue->replay_groups("a", true).value();
  // With `replay_all` the backoff is ignored. The chain of m1 comes first because its head is
  // older than the row of m2.
  ASSERT_EQ(all.size(), 2u);
  std::vector<std::int64_t> chain;
  for (const auto& r : all[0]) chain.push_back(r.id);
  EXPECT_EQ(chain, (std::vector<std::int64_t>{head, second, third}));
  EXPECT_EQ(all[1].front().id, other);

  // Predecessors are the live rows of m1 with a smaller id than `third`: the head, although it is
  // in backoff, and `second`.
  auto preds = queue->live_predecessors("a", "m1", third).value();
  ASSERT_EQ(preds.size(), 2u);
  EXPECT_EQ(preds[1].id, second);
  EXPECT_TRUE(queue->is_live(head).value());
  EXPECT_FALSE(queue->is_live(12345).value());

  // Exactly the backoff of the head. It is now due, and its whole chain becomes available with it.
  clock.advance(std::chrono::seconds(64));
  EXPECT_EQ(queue->replay_groups("a", false).value().size(), 2u);
}

TEST_F(QueueFixture, InFlightHeadIsAlwaysDue) {
  const std::int64_t id = put("a", archive("m1"));
  ASSERT_TRUE(queue->claim_inflight(id));
  // A row claimed but without a recorded outcome, as after a stop in the middle of a task, has to
  // be offered again; otherwise it would block its chain for good.
  auto due = queue->replay_groups("a", false).value();
  ASSERT_EQ(due.size(), 1u);
  EXPECT_EQ(due[0][0].status, "in_flight");
}

TEST_F(QueueFixture, UndecodablePayloadIsASerializationError) {
  store::OpQueueRow row;
  // Well-formed JSON with an unknown operation: the error comes from reading the task, not from
  // parsing the text. The row needs no database, as task_of is static.
  row.task_json = R"({"op":"warp","v":1})";
  auto t = OfflineOpQueue::task_of(row);
  ASSERT_FALSE(t);
  EXPECT_TRUE(t.error().display().starts_with("serialization error: "));
}

TEST_F(QueueFixture, PurgeAndRekeyTouchEveryStatus) {
  put("a", archive("m1"));
  const std::int64_t f = put("a", archive("m2"));
  ASSERT_TRUE(queue->mark_failed(f, "x"));
  put("b", archive("m3"));
  // The count of 2 covers the pending row and the failed one, so surfaced failures follow the
  // account to its new id. The row of "b" is not counted.
  EXPECT_EQ(queue->rekey_account("a", "a2").value(), 2u);
  EXPECT_TRUE(live("a").empty());
  EXPECT_EQ(queue->list_surfaced("a2").value().size(), 1u);
  auto same = queue->rekey_account("x", "x");
  ASSERT_FALSE(same);
  EXPECT_EQ(same.error().display(),
            "conflict: rekey_account needs two distinct non-empty account ids");
  EXPECT_EQ(queue->purge_account("a2").value(), 2u);
  EXPECT_EQ(live("b").size(), 1u);
}

TEST_F(QueueFixture, AHolderThatThrowsPoisonsTheQueue) {
  // The guard is destroyed while the exception unwinds the block, and that is how it knows to
  // poison the queue. A guard that goes out of scope normally leaves the queue usable.
  EXPECT_THROW(
      {
        auto l = queue->lock();
        throw std::runtime_error("holder failed");
      },
      std::runtime_error);
  // Written out by hand because the message is checked as well as the type. The std::logic_error
  // comes from the queue's own check and cannot be confused with the holder's std::runtime_error.
  try {
    (void)queue->get(1);
    ADD_FAILURE() << "a poisoned queue answered";
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "opqueue mutex poisoned");
  }
}

TEST(QueueFile, RowsAndTheirOrderSurviveAReopen) {
  store::testing::TempDir dir;
  const auto path = dir.file("orlin-mail-opqueue.sqlite");
  core::ManualClock clock{core::Clock::WallTime(std::chrono::milliseconds(kStartMs))};
  std::vector<std::int64_t> ids;
  {
    // Lives only in this scope, so the first queue is closed before the same file is opened again
    // and the rows read later must come from disk.
    auto q = OfflineOpQueue::open(path, clock).value();
    ids.push_back(std::get<enqueue_outcome::Inserted>(q->enqueue("a", starred("m1", true)).value()).op_id);
    ids.push_back(std::get<enqueue_outcome::Inserted>(
                      q->enqueue("a", add_label("m1", FolderRole::custom("L"))).value())
                      .op_id);
    ids.push_back(std::get<enqueue_outcome::Inserted>(
                      q->enqueue("a", move("m1", FolderRole::Kind::Trash)).value())
                      .op_id);
    ASSERT_TRUE(q->claim_inflight(ids[0]));  // stopped while executing
  }
  auto q = OfflineOpQueue::open(path, clock).value();
  // Asks only for chains that may run now. The claimed head has no outcome, but it is in flight
  // and therefore due, so all three rows come back.
  auto chains = q->replay_groups("a", false).value();
  ASSERT_EQ(chains.size(), 1u);
  ASSERT_EQ(chains[0].size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(chains[0][i].id, ids[i]);
  EXPECT_EQ(chains[0][0].status, "in_flight");
  // Reopening neither resets nor raises the count: the claim made before the stop is still
  // counted, so the backoff continues from there.
  EXPECT_EQ(chains[0][0].attempts, 1u);
}

}  // namespace
}  // namespace orlin::account
