/*
 * Checks how a confirmed draft is queued to go out later, and how the queued row is then read,
 * replaced, withdrawn and reported. The scheduling tests start from request(), whose fields pass
 * validation, hand it to enqueue_send_later and look at the stored row or at what the reading
 * functions return. Rows reach other statuses through calls on the queue or by direct SQL, not by
 * a send being carried out. Error texts and the stored JSON are compared exactly, so rewording
 * either one breaks these tests.
 */
#include "account/send_later.h"

#include <gtest/gtest.h>

#include "account/queue_test_fixture.h"
#include "account/send_confirmation.h"
#include "account/send_release.h"
#include "store/test_support.h"

namespace orlin::account {
namespace {

using testing::QueueTest;

// The token in request() carries the digest of exactly these bytes, and the expected JSON in
// TheEnvelopeIsStoredWithSortedKeys spells them out again, so a change here must be made there
// too.
constexpr std::string_view kMessage = "From: a@x\r\nTo: b@y\r\nSubject: Hi\r\n\r\nHello\r\n";

// The baseline that passes the checks: the digest in the token is computed from the same bytes as
// rfc822, and the confirmation expires 600,000 ms (ten minutes) after the send time. Tests change
// one field to reach one rule.
SendLaterRequest request(std::string draft = "d1") {
  SendLaterRequest r;
  r.draft_id = std::move(draft);
  r.rfc822 = std::string(kMessage);
  r.intent = "nonce-1;sha256=" + send_content_digest(kMessage);
  r.subject = "Hi";
  r.recipients = {"b@y", "c@z"};
  r.from_identity = "a@x";
  r.send_at_ms = 2'000'000'000'000;
  r.confirm_expires_ms = 2'000'000'600'000;
  return r;
}

struct SendLaterTest : QueueTest {
  // A refusal is recorded as a failure but does not stop the test; the caller then gets -1 in
  // place of a row id.
  std::int64_t schedule(const SendLaterRequest& r, const std::string& account = "a") {
    auto id = enqueue_send_later(*queue, account, r);
    EXPECT_TRUE(id) << (id ? "" : id.error().display());
    return id.value_or(-1);
  }
};

// Each case spoils one field of a good request and expects its own refusal text. The 129-byte id
// and the expiry one millisecond before the send time are the nearest neighbours of the values
// that EdgesThatAreAccepted lets through.
TEST_F(SendLaterTest, RefusalsWriteNothing) {
  struct Case {
    const char* name;
    std::function<void(SendLaterRequest&)> change;
    std::string want;  // after "serialization error: send-later refused: "
  };
  const std::string dash = " \u2014 nothing was scheduled";
  const Case cases[] = {
      {"empty draft id", [](auto& r) { r.draft_id = ""; },
       "draft id \"\" is not a valid engine draft id" + dash},
      {"129-byte draft id", [](auto& r) { r.draft_id = std::string(129, 'd'); },
       "draft id \"" + std::string(129, 'd') + "\" is not a valid engine draft id" + dash},
      {"slash", [](auto& r) { r.draft_id = "a/b"; },
       "draft id \"a/b\" is not a valid engine draft id" + dash},
      {"space and quote escaped", [](auto& r) { r.draft_id = "a \"b\""; },
       "draft id \"a \\\"b\\\"\" is not a valid engine draft id" + dash},
      {"non-ASCII letter", [](auto& r) { r.draft_id = "d\u00e9"; },
       "draft id \"d\u00e9\" is not a valid engine draft id" + dash},
      {"no message", [](auto& r) { r.rfc822 = ""; }, "there is no message to send" + dash},
      {"send time unset", [](auto& r) { r.send_at_ms = 0; },
       "the scheduled time and the confirmation expiry must both be set" + dash},
      {"negative expiry", [](auto& r) { r.confirm_expires_ms = -5; },
       "the scheduled time and the confirmation expiry must both be set" + dash},
      {"expiry before the send time",
       [](auto& r) { r.confirm_expires_ms = r.send_at_ms - 1; },
       "the confirmation would expire before the scheduled time" + dash},
      {"malformed token", [](auto& r) { r.intent = "n;sha256=abc"; },
       "the intent token's confirmed-content digest is malformed (expected "
       "`<nonce>;sha256=<64 lowercase hex>`)" +
           dash},
      {"no digest", [](auto& r) { r.intent = "nonce-only"; },
       "the confirmation has no ;sha256= digest, so the bytes are not bound to what was "
       "confirmed" +
           dash},
      {"other bytes", [](auto& r) { r.rfc822 += "P.S."; },
       "the message is not the message that was confirmed (confirmed-content digest mismatch)" +
           dash},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Built anew for each case, so that one case's change cannot cause the refusal expected from
    // the next.
    SendLaterRequest r = request();
    c.change(r);
    auto id = enqueue_send_later(*queue, "a", r);
    ASSERT_FALSE(id);
    EXPECT_EQ(id.error().display(), "serialization error: send-later refused: " + c.want);
  }
  // One look after the loop covers all the cases, since they share account "a": a row left by any
  // of them would show up here.
  EXPECT_TRUE(all_rows("a").empty());
}

// The limits are inclusive: a confirmation may expire at the very millisecond of the send, and a
// draft id may be 128 bytes long. The third id runs through the punctuation that is allowed beside
// letters and digits.
TEST_F(SendLaterTest, EdgesThatAreAccepted) {
  SendLaterRequest equal = request("d-equal");
  equal.confirm_expires_ms = equal.send_at_ms;
  schedule(equal);
  schedule(request(std::string(128, 'x')));
  schedule(request("Az09+-.:_"));
  // The ids differ, so the three rows stand side by side; a repeated id would have replaced its
  // earlier row.
  EXPECT_EQ(all_rows("a").size(), 3u);
}

// The row holds two tasks: "save", which carries the message bytes, and "task", which sends the
// draft under the confirmed token. Keys are in alphabetical order at each level, so equal requests
// give equal text.
TEST_F(SendLaterTest, TheEnvelopeIsStoredWithSortedKeys) {
  const std::int64_t id = schedule(request());
  const auto row = queue->get(id).value().value();
  EXPECT_EQ(row.status, "scheduled");
  EXPECT_EQ(row.target_key, "d1");
  EXPECT_EQ(row.coalesce_key, "send_later:d1");
  // The queue's due time is the request's send_at_ms, the same number that the envelope repeats as
  // not_before_ms.
  EXPECT_EQ(row.next_attempt_ms, 2'000'000'000'000);
  const std::string digest = send_content_digest(kMessage);
  // In the raw literals \r\n stands for the JSON escape sequences and not for real line breaks.
  // Only the digest is computed, and it is spliced into the token.
  EXPECT_EQ(row.task_json,
            R"({"not_before_ms":2000000000000,"save":{"draft_id":"d1","from_identity":"a@x",)"
            R"("op":"save_draft","rfc822":"From: a@x\r\nTo: b@y\r\nSubject: Hi\r\n\r\nHello\r\n"},)"
            R"("schedule":"send_later","summary":{"from_identity":"a@x","recipients":["b@y","c@z"],)"
            R"("subject":"Hi"},"task":{"draft_id":"d1","intent":"nonce-1;sha256=)" +
                digest + R"(","op":"send_draft"},"token_expires_ms":2000000600000,"v":1})");
  auto env = parse_envelope(row.task_json).value();
  EXPECT_EQ(env.schedule, "send_later");
  EXPECT_EQ(env.token_expires_ms, 2'000'000'600'000);
}

// The reader is strict about what it needs and lenient about the rest. not_before_ms must be an
// integer that fits 64 signed bits, so 1.5 and 9223372036854775808 (one above the maximum) count
// as missing, while -5 is fine. The task must be present but may be null. An expiry of the wrong
// type, such as 2.0 or "7", reads as no expiry instead of failing the envelope.
TEST_F(SendLaterTest, EnvelopeReader) {
  struct Case {
    const char* text;
    std::string want;  // error display, or "ok <expiry or none>"
  };
  const Case cases[] = {
      {"not json", "serialization error: expected ident at line 1 column 2"},
      {R"({"task":{}})", "serialization error: scheduled op is missing not_before_ms"},
      {R"({"not_before_ms":1.5,"task":{}})",
       "serialization error: scheduled op is missing not_before_ms"},
      {R"({"not_before_ms":9223372036854775808,"task":{}})",
       "serialization error: scheduled op is missing not_before_ms"},
      {R"({"not_before_ms":-5})", "serialization error: scheduled op is missing its task"},
      {R"({"not_before_ms":-5,"task":null})", "ok none"},
      {R"({"not_before_ms":5,"task":1,"token_expires_ms":2.0})", "ok none"},
      {R"({"not_before_ms":5,"task":1,"token_expires_ms":"7"})", "ok none"},
      {R"({"not_before_ms":5,"task":1,"token_expires_ms":7,"v":1})", "ok 7"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto env = parse_envelope(c.text);
    if (!env) {
      EXPECT_EQ(env.error().display(), c.want);
    } else {
      EXPECT_EQ("ok " + (env->token_expires_ms ? std::to_string(*env->token_expires_ms)
                                               : std::string("none")),
                c.want);
    }
  }
}

// Scheduling a draft again swaps its row for a new one with a new id, whether the old row was
// waiting or parked. Once the row is claimed the swap is refused, because a second row could then
// send the draft twice.
TEST_F(SendLaterTest, SchedulingAgainReplacesButNeverWhileSending) {
  const std::int64_t first = schedule(request());
  const std::int64_t second = schedule(request());
  ASSERT_NE(first, second);
  ASSERT_EQ(all_rows("a").size(), 1u);
  // A parked send is replaced too.
  ASSERT_TRUE(queue->lock()->park_awaiting_confirm(second, "parked"));
  const std::int64_t third = schedule(request());
  auto left = all_rows("a");
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].id, third);
  // While the send is claimed, nothing else is scheduled and nothing is cancelled.
  ASSERT_TRUE(queue->lock()->claim_scheduled(third).value());
  auto refused = enqueue_send_later(*queue, "a", request());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(),
            "serialization error: send-later refused: a send of draft 'd1' is already in flight "
            "\u2014 nothing else was scheduled");
  // A claimed send is reported to both callers as an ordinary outcome, not as an error, and its
  // row stays in place.
  EXPECT_EQ(cancel_send_later(*queue, "a", "d1").value(), CancelOutcome::InFlight);
  EXPECT_EQ(supersede_send_later(*queue, "a", "d1").value(), SupersedeOutcome::InFlight);
  EXPECT_EQ(all_rows("a").size(), 1u);
  // Another account's draft of the same id is its own.
  schedule(request(), "b");
}

// Repeating each call shows that the first one removed the schedule. Cancelling d1 must leave d2
// alone, or the supersede of d2 would find nothing.
TEST_F(SendLaterTest, CancelAndSupersedeOutcomes) {
  schedule(request("d1"));
  schedule(request("d2"));
  EXPECT_EQ(cancel_send_later(*queue, "a", "d1").value(), CancelOutcome::Cancelled);
  EXPECT_EQ(cancel_send_later(*queue, "a", "d1").value(), CancelOutcome::NothingScheduled);
  EXPECT_EQ(supersede_send_later(*queue, "a", "d2").value(), SupersedeOutcome::Superseded);
  EXPECT_EQ(supersede_send_later(*queue, "a", "d2").value(), SupersedeOutcome::NothingScheduled);
  // A failed send is not touched by a cancel.
  const std::int64_t id = schedule(request("d3"));
  ASSERT_TRUE(queue->mark_failed(id, "boom"));
  EXPECT_EQ(cancel_send_later(*queue, "a", "d3").value(), CancelOutcome::NothingScheduled);
  EXPECT_EQ(rows("a", "failed").size(), 1u);
}

// The state comes from the status and from the marker [send-uncertain] anywhere in last_error. A
// claimed row is Sending even with the marker; parked, failed and dead rows are Uncertain with it
// and NotSent without it. The rows are built in memory and never enter the queue.
TEST_F(SendLaterTest, StatesAsTheHostSeesThem) {
  struct Case {
    const char* status;
    std::optional<std::string> last_error;
    core::ScheduledSendState want;
  };
  const Case cases[] = {
      {"scheduled", std::nullopt, core::ScheduledSendState::Scheduled},
      {"send_claimed", "x [send-uncertain]", core::ScheduledSendState::Sending},
      {"awaiting_confirm", std::nullopt, core::ScheduledSendState::NotSent},
      {"awaiting_confirm", "[send-uncertain] interrupted", core::ScheduledSendState::Uncertain},
      {"failed", "was NOT sent", core::ScheduledSendState::NotSent},
      {"dead", "a [send-uncertain] b", core::ScheduledSendState::Uncertain},
  };
  for (const auto& c : cases) {
    store::OpQueueRow row;
    row.status = c.status;
    row.last_error = c.last_error;
    EXPECT_EQ(scheduled_send_state(row), c.want) << c.status;
  }
}

TEST_F(SendLaterTest, ListingReadingAndParkedRows) {
  const std::int64_t d1 = schedule(request("d1"));
  SendLaterRequest later = request("d2");
  // Left out to show that a missing sender identity is read back as missing and not as an empty
  // string.
  later.from_identity.reset();
  // Both times move by 5 ms together, which keeps the expiry ten minutes after the send.
  later.send_at_ms += 5;
  later.confirm_expires_ms += 5;
  const std::int64_t d2 = schedule(later);
  // A snooze row and an unreadable row are not sends.
  insert_scheduled("a", R"({"schedule":"resurface","not_before_ms":1,"task":{}})", "m",
                   "resurface:m", 1);
  // Unreadable because the envelope has no not_before_ms. The listing must skip such a row instead
  // of failing for the whole account.
  insert_scheduled("a", R"({"schedule":"send_later","task":{}})", "d9", "send_later:d9", 1);
  ASSERT_TRUE(queue->lock()->park_awaiting_confirm(d2, "[send-uncertain] interrupted"));

  auto infos = scheduled_sends(*queue, "a").value();
  ASSERT_EQ(infos.size(), 2u);
  EXPECT_EQ(infos[0].op_id, d1);
  EXPECT_EQ(infos[0].draft_id, "d1");
  EXPECT_EQ(infos[0].send_at_ms, 2'000'000'000'000);
  EXPECT_EQ(infos[0].confirm_expires_ms, 2'000'000'600'000);
  EXPECT_EQ(infos[0].state, core::ScheduledSendState::Scheduled);
  EXPECT_EQ(infos[0].subject, "Hi");
  EXPECT_EQ(infos[0].recipients, (std::vector<std::string>{"b@y", "c@z"}));
  EXPECT_FALSE(infos[0].error);
  EXPECT_EQ(infos[1].state, core::ScheduledSendState::Uncertain);
  EXPECT_EQ(infos[1].error, "[send-uncertain] interrupted");

  auto payload = scheduled_send_payload(*queue, "a", "d1").value();
  ASSERT_TRUE(payload);
  EXPECT_EQ(payload->rfc822, kMessage);
  EXPECT_EQ(payload->from_identity, "a@x");
  EXPECT_EQ(payload->state, core::ScheduledSendState::Scheduled);
  auto parked = scheduled_send_payload(*queue, "a", "d2").value();
  ASSERT_TRUE(parked);
  EXPECT_FALSE(parked->from_identity);
  EXPECT_EQ(parked->state, core::ScheduledSendState::Uncertain);
  // An unknown draft is a successful answer with nothing in it, unlike a row that exists without
  // its message, which is an error.
  EXPECT_FALSE(scheduled_send_payload(*queue, "a", "nope").value());

  auto waiting = awaiting_confirm_rows(*queue, "a").value();
  ASSERT_EQ(waiting.size(), 1u);
  EXPECT_EQ(waiting[0], (std::pair<std::int64_t, std::string>{d2, "[send-uncertain] interrupted"}));
}

TEST_F(SendLaterTest, PayloadOfTheNewestRowAndWithoutAMessage) {
  const std::int64_t old_id = schedule(request("d1"));
  ASSERT_TRUE(queue->mark_failed(old_id, "scheduled send of draft 'd1' was NOT sent"));
  SendLaterRequest again = request("d1");
  // The 1000 ms shift is what tells the two rows apart: the payload must carry the later time, not
  // that of the failed row.
  again.send_at_ms += 1000;
  again.confirm_expires_ms += 1000;
  schedule(again);
  auto payload = scheduled_send_payload(*queue, "a", "d1").value();
  ASSERT_TRUE(payload);
  EXPECT_EQ(payload->send_at_ms, again.send_at_ms);

  insert_scheduled("b", R"({"schedule":"send_later","not_before_ms":1,"task":{"draft_id":"d5"}})",
                   "d5", "send_later:d5", 1);
  // The inserted envelope has a task but no "save" part, so there are no bytes to return.
  auto missing = scheduled_send_payload(*queue, "b", "d5");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(),
            "serialization error: the scheduled send of draft 'd5' has no stored message");
  EXPECT_TRUE(awaiting_confirm_rows(*queue, "b").value().empty());
  {
    // The braces give the lock back before the queue is read again. The SQL parks the row with a
    // NULL reason, so the reader has to supply the text expected below.
    auto l = queue->lock();
    store::testing::exec(l->connection_for_testing(),
                         "UPDATE offline_op_queue SET status = 'awaiting_confirm', last_error = "
                         "NULL WHERE account_id = 'b'");
  }
  auto waiting = awaiting_confirm_rows(*queue, "b").value();
  ASSERT_EQ(waiting.size(), 1u);
  EXPECT_EQ(waiting[0].second, "a scheduled send is waiting and was not sent");
}

}  // namespace
}  // namespace orlin::account
